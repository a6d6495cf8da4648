#pragma once

#include <QByteArray>

#include <string>

// A growable queue of bytes in one contiguous heap block: a driver appends a whole command
// sequence and then drains it to the port in as few writes as possible.
//
// The block is always capacity + 5 bytes: four bytes of headroom in front of the data area and one
// behind it, so the unread data is always followed by a zero byte. Growth is exact (no doubling)
// and the capacity never shrinks; an empty buffer rewinds to offset 0 at the next write.
class Buffer {
 public:
  explicit Buffer(unsigned int buffer_size);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Appends all bytes (zero bytes included).
  void Write(const QByteArray& data);
  void Write(const std::string& data);
  void Write(const char* data, unsigned int size);
  // Appends a zero-terminated string without its terminator.
  void Write(const char* str);
  void Write(char c);

  // The first unread byte; the unread range is followed by a zero byte.
  const char* GetReadPos() const { return buffer + read_pos; }
  unsigned int GetDataSize() const { return write_pos - read_pos; }
  bool IsEmpty() const { return read_pos == write_pos; }
  // Marks n more bytes as consumed. Never moves past the written data.
  void SetRead(unsigned int n);

  // Capacity of the data area, its start and the two offsets (for diagnostics and tests).
  unsigned int GetBufferSize() const { return buffer_size; }
  const char* GetData() const { return buffer; }
  unsigned int GetReadOffset() const { return read_pos; }
  unsigned int GetWriteOffset() const { return write_pos; }

 private:
  void Reallocate(unsigned int new_size);

  char* alloc_buffer = nullptr;
  char* buffer = nullptr;
  unsigned int buffer_size = 0;
  unsigned int read_pos = 0;
  unsigned int write_pos = 0;
};
