// Arbitrary bytes from the identifier reader's line: the packet parser checks them field by
// field, and the driver's identification reads them as answers. Nothing may crash; a packet that
// parses as good must carry its own CRC.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "memoryport.h"
#include "payment/tesselprotocol.h"
#include "payment/tesselreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const TesselProtocol::Packet p = TesselProtocol::Parse(bytes);
  if (p.check == TesselProtocol::Packet::OK) {
    if (p.size < TesselProtocol::kMinSize || p.size > TesselProtocol::kMaxSize || p.data.size() != p.size - 7)
      abort();
    // With zero reserved bytes, building the packet again gives the same bytes.
    if (bytes[2] == 0 && bytes[3] == 0 && TesselProtocol::Build(p.cmd, p.data) != bytes.left(p.size)) abort();
  }
  MemoryPort port(bytes);
  TesselReader reader{QString()};
  TesselReader::Timing timing;
  timing.read_timeout_msec = 1;
  reader.SetTiming(timing);
  PortSettings settings;
  for (int i = 0; i < 64 && port.Left() > 0; ++i) reader.Probe(&port, settings);
  return 0;
}
