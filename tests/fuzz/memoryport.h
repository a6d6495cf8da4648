#pragma once

// A Port that reads from a byte buffer and swallows what is written: a driver's receive code
// runs on fuzz input without a device and without waiting (an empty buffer is silence at once).

#include <QByteArray>

#include <cstring>

#include "hardcore/port.h"

class MemoryPort : public Port {
 public:
  explicit MemoryPort(const QByteArray& input) : Port(QStringLiteral("memory")), bytes(input) {}

  bool Open(const PortSettings&) override { return true; }
  void Close() override {}
  bool ReadChunk(unsigned char* data, int* data_size, unsigned int) override {
    const int n = qMin(*data_size, bytes.size() - at);
    *data_size = n > 0 ? n : 0;
    if (n <= 0) return false;
    std::memcpy(data, bytes.constData() + at, size_t(n));
    at += n;
    return true;
  }
  bool Write(const unsigned char*, int data_size) override {
    written += data_size;
    return true;
  }
  bool Flush() override { return true; }
  bool FlushIn() override { return true; }
  bool FlushOut() override { return true; }

  int Left() const { return bytes.size() - at; }

 private:
  QByteArray bytes;
  int at = 0;
  qint64 written = 0;
};
