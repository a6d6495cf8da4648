// Arbitrary bytes as everything the card dispenser sends: the frame reader never crashes, hangs
// or writes past the caller's buffer; an exchange it calls successful carries a status that the
// status table lets through, and a link failure leaves the buffer alone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bytesport.h"
#include "dispenser/ddm.h"

namespace {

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
