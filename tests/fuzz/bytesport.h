#pragma once

// A Port whose input is a fuzzer's bytes, handed out in chunks of the sizes the bytes pick, so
// that a frame reader meets every chunk boundary; what is written is swallowed.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hardcore/port.h"

class BytesPort : public Port {
 public:
  BytesPort(const uint8_t* bytes, size_t n) : Port(QStringLiteral("fuzz")), data(bytes), size(n) {}
  bool Open(const PortSettings&) override { return true; }
  void Close() override {}
  bool ReadChunk(unsigned char* out, int* out_size, unsigned int) override {
    const int capacity = *out_size;
    *out_size = 0;
    if (capacity <= 0 || at >= size) return false;
    int n = static_cast<int>(qMin<size_t>(size - at, static_cast<size_t>(capacity)));
    n = qMin(n, 1 + data[at] % 64);  // chunk boundaries vary with the input
    memcpy(out, data + at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    *out_size = n;
    return true;
  }
  bool Write(const unsigned char*, int) override { return true; }
  bool Flush() override { return true; }
  bool FlushIn() override { return true; }
  bool FlushOut() override { return true; }

 private:
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};
