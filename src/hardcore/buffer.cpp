#include "hardcore/buffer.h"

#include <QtGlobal>

#include <cstring>

namespace {
// Bytes in front of the data area; one more byte behind it holds the terminating zero.
const unsigned int kHeadroom = 4;
}  // namespace

Buffer::Buffer(unsigned int size) {
  Reallocate(size);
}

Buffer::~Buffer() {
  delete[] alloc_buffer;
}

void Buffer::Reallocate(unsigned int new_size) {
  char* block = new char[static_cast<size_t>(new_size) + kHeadroom + 1];
  std::memset(block, 0, static_cast<size_t>(new_size) + kHeadroom + 1);
  char* data = block + kHeadroom;
  // The unread range keeps its offsets; the consumed prefix is not compacted away.
  if (buffer && write_pos > read_pos) std::memcpy(data + read_pos, buffer + read_pos, write_pos - read_pos);
  delete[] alloc_buffer;
  alloc_buffer = block;
  buffer = data;
  buffer_size = new_size;
}

void Buffer::Write(const QByteArray& data) {
  Write(data.constData(), static_cast<unsigned int>(data.size()));
}

void Buffer::Write(const std::string& data) {
  Write(data.data(), static_cast<unsigned int>(data.size()));
}

void Buffer::Write(const char* str) {
  if (str) Write(str, static_cast<unsigned int>(std::strlen(str)));
}

void Buffer::Write(char c) {
  Write(&c, 1);
}

void Buffer::Write(const char* data, unsigned int n) {
  if (IsEmpty()) {
    read_pos = write_pos = 0;
    if (buffer_size < n) Reallocate(n);
  } else if (buffer_size - write_pos < n) {
    Reallocate(write_pos + n);
  }
  if (n > 0) std::memcpy(buffer + write_pos, data, n);
  write_pos += n;
  buffer[write_pos] = 0;
  if (write_pos > buffer_size) qCritical("Write pos is more then buffer size");
}

void Buffer::SetRead(unsigned int n) {
  if (n > write_pos - read_pos) {
    // Consuming more than was written would expose bytes that were never written (or memory
    // outside the block): stop at the end of the data.
    if (static_cast<unsigned long long>(read_pos) + n > buffer_size)
      qCritical("Read pos is more then buffer size");
    else
      qCritical("Read pos is more then write pos");
    read_pos = write_pos;
    return;
  }
  read_pos += n;
}
