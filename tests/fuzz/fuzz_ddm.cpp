// Arbitrary bytes as everything the card dispenser sends: the frame reader never crashes, hangs
// or writes past the caller's buffer; an exchange it calls successful carries a status that the
// status table lets through, and a link failure leaves the buffer alone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dispenser/ddm.h"
#include "hardcore/port.h"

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

const size_t kKeep[] = {1, 2, 3, 7, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  BytesPort port(data + 1, size - 1);
  Ddm ddm{QString()};
  Ddm::Timing timing;
  timing.header_timeout_msec = 1;
  timing.rest_timeout_msec = 1;
  timing.event_repeat_msec = 1000;
  ddm.SetTiming(timing);
  const size_t keep = kKeep[data[0] % 5];
  const uint8_t request[] = {0x91};
  for (int i = 0; i < 4; ++i) {
    uint8_t buffer[64 + 16];
    memset(buffer, 0xEE, sizeof buffer);
    const bool ok = ddm.SendRecv(&port, request, sizeof request, buffer, keep);
    for (size_t j = keep; j < sizeof buffer; ++j)
      if (buffer[j] != 0xEE) abort();  // written past the caller's buffer
    const bool link_down = ddm.HasError(QStringLiteral("io_error"));
    if (ok) {
      if (buffer[0] != 0 && !Ddm::StatusSuccess(buffer[0])) abort();
      if (link_down) abort();
    } else if (link_down) {
      // Either nothing was copied, or an answer of events only (the last event is in the buffer).
      if (buffer[0] != 0xEE && !Ddm::IsEventStatus(buffer[0])) abort();
    } else if (Ddm::StatusSuccess(buffer[0]) || buffer[0] == 0) {
      abort();
    }
  }
  return 0;
}
