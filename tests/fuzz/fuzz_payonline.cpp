// Arbitrary bytes as everything the fiscal register sends: the link's answer reader never
// crashes or reads past what it was given, and an answer it accepts is a whole, checked frame
// that echoes the command.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hardcore/port.h"
#include "printers/payonlinelink.h"

namespace {

// A port whose input is the fuzzer's bytes, handed out in chunks of the sizes the bytes pick.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const quint16 cmd = (data[0] & 1) ? 0xFF46 : 0x10;
  BytesPort port(data + 1, size - 1);
  Log::Local log;
  PayonlineLink link(&log);
  for (int i = 0; i < 3; ++i) {
    QByteArray answer;
    const PayonlineLink::Result result = link.Exchange(&port, cmd, QByteArray(3, 'x'), &answer);
    if (result != PayonlineLink::RESULT_OK) {
      if (!answer.isEmpty()) abort();
      continue;
    }
    const int code_size = Payonline::CodeSize(cmd);
    if (answer.size() < code_size + 1 || answer.size() > 255) abort();
    if (static_cast<unsigned char>(answer.at(code_size - 1)) != (cmd & 0xFF)) abort();
    if (PayonlineLink::ErrorCode(cmd, answer) < 0) abort();
  }
  return 0;
}
