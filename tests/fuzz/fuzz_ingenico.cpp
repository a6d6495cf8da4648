// Arbitrary bytes from the terminal's line: the frame reader takes them apart, every payload
// goes through the command parser, and the commands that need no network are carried out on a
// socket table. Nothing may crash, and the parser's fields must agree with the payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "memoryport.h"
#include "payment/ingenicoprotocol.h"
#include "payment/ingenicorelay.h"

using IngenicoProtocol::Command;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryPort port(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
  IngenicoProtocol::FrameLink link(&port, 1, 1, nullptr, nullptr);
  IngenicoRelay relay(0, 1, nullptr, 32);  // the terminal's production socket cap
  QByteArray payload;
  while (link.Recv(payload)) {
    if (payload.size() > IngenicoProtocol::kMaxPayload) abort();
    const Command c = Command::Parse(payload);
    if (!c.well_formed) continue;
    switch (c.kind) {
      case Command::WRITE:
        if (!payload.endsWith(c.data)) abort();
        relay.Write(c.index, c.data);
        break;
      case Command::DEVICEOPEN:
        if (relay.Size() < 64) relay.Open();
        break;
      case Command::IOCTL:
        relay.SetTimeout(c.index, 0);
        break;
      case Command::READ:
        relay.Read(c.index, static_cast<int>(qBound<qint64>(0, c.value, IngenicoProtocol::kMaxPayload)));
        break;
      case Command::DISCONNECT:
        relay.Disconnect(c.index);
        break;
      case Command::OTHER:
        if (c.ends_exchange != payload.startsWith("ENDTR")) abort();
        break;
      default:
        break;
    }
    if (relay.OpenCount() != 0) abort();  // nothing here connects
    // A reply frame never exceeds what a frame can carry.
    if (IngenicoProtocol::EncodeFrame(payload).size() != payload.size() + 3) abort();
  }
  return 0;
}
