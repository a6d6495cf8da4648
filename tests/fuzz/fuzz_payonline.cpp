// Arbitrary bytes as everything the fiscal register sends: the link's answer reader never
// crashes or reads past what it was given, and an answer it accepts is a whole, checked frame
// that echoes the command.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bytesport.h"
#include "printers/payonlinelink.h"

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
