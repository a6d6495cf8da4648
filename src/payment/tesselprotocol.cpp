/*
 * Builds outgoing reader packets and checks incoming ones; Build writes the CRC that Parse
 * recomputes. Le32, ReadLe32 and IdText convert numbers in the packets' little-endian form.
 */
#include "payment/tesselprotocol.h"

#include <QString>

namespace TesselProtocol {

uint16_t Crc16Kermit(const unsigned char* data, int size) {
  uint16_t crc = 0;
  for (int i = 0; i < size; ++i) {
    crc ^= data[i];
    // Bitwise reflected CRC: shift right, and XOR the reflected polynomial whenever the bit
    // shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

QByteArray Le32(uint32_t value) {
  QByteArray out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

uint32_t ReadLe32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

QByteArray Build(unsigned char cmd, const QByteArray& data) {
  // Longer data is refused, so the size byte never exceeds kMaxSize: 48 data bytes give 7 + 48 =
  // 55.
  if (data.size() > kMaxData) return QByteArray();
  QByteArray p;
  p.append(static_cast<char>(kSync));
  p.append(static_cast<char>(kMinSize + data.size()));
  p.append('\0');
  p.append('\0');
  p.append(static_cast<char>(cmd));
  p.append(data);
  const uint16_t crc = Crc16Kermit(p);
  p.append(static_cast<char>(crc & 0xFF));
  p.append(static_cast<char>(crc >> 8));
  return p;
}

Packet Parse(const QByteArray& bytes) {
  Packet p;
  // Fewer than two bytes, or fewer than the size byte announces, leave check at SHORT.
  if (bytes.size() < 2) return p;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.constData());
  if (b[0] != kSync || b[1] < kMinSize || b[1] > kMaxSize) {
    p.check = Packet::BAD_HEADER;
    return p;
  }
  p.size = b[1];
  if (bytes.size() < p.size) return p;
  p.cmd = b[4];
  p.data = bytes.mid(kHeaderSize, p.size - kMinSize);
  // The stored CRC sits in the last two bytes of the announced size, low byte first.
  const uint16_t stored = uint16_t(b[p.size - 2] | (b[p.size - 1] << 8));
  p.check = Crc16Kermit(b, p.size - 2) == stored ? Packet::OK : Packet::BAD_CRC;
  return p;
}

QString IdText(uint32_t id) {
  // Zero-padded to 8 digits: 0x1A2B becomes "00001A2B".
  return QStringLiteral("%1").arg(id, 8, 16, QLatin1Char('0')).toUpper();
}

}  // namespace TesselProtocol
