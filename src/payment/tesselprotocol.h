#pragma once

#include <QByteArray>

#include <cstdint>

// Packets of the Tessel identifier reader, the same in both directions (numbers little-endian):
//
//   0 sync 0x55 | 1 size (whole packet, 7..55) | 2 tmp1 | 3 tmp2 | 4 cmd | 5.. data | CRC (2)
//
// The CRC is CRC-16/KERMIT (0x1021 reflected as 0x8408, initial 0, no final XOR) over every byte
// before it, stored low byte first.
namespace TesselProtocol {

enum Cmd : unsigned char {
  HPROTO_CMD_PING = 1,
  HPROTO_CMD_STATUS = 2,
  HPROTO_CMD_CARD = 3,  // reader -> driver: 4 bytes identifier, 4 bytes serial
  HPROTO_CMD_WRITE_SERIAL = 4,
  HPROTO_CMD_ID = 255,  // answer: device type (3), major and minor version
};

const unsigned char kSync = 0x55;
const int kMinSize = 7;
const int kMaxSize = 55;
const int kHeaderSize = 5;
const int kMaxData = kMaxSize - kHeaderSize - 2;  // 48
const unsigned char kReaderType = 3;

uint16_t Crc16Kermit(const unsigned char* data, int size);
inline uint16_t Crc16Kermit(const QByteArray& data) {
  return Crc16Kermit(reinterpret_cast<const unsigned char*>(data.constData()), data.size());
}

// A whole packet with sync, zero reserved bytes and the CRC; empty when the data is too long.
QByteArray Build(unsigned char cmd, const QByteArray& data = QByteArray());
QByteArray Le32(uint32_t value);
uint32_t ReadLe32(const unsigned char* p);

// A received packet, checked field by field.
struct Packet {
  enum Check { OK, BAD_HEADER, SHORT, BAD_CRC };
  Check check = SHORT;
  unsigned char cmd = 0;
  int size = 0;
  QByteArray data;  // size - 7 bytes
};

// Parses one packet from the start of bytes (exactly one packet's worth or more).
Packet Parse(const QByteArray& bytes);
// A card report's identifier text: 8 upper-case hexadecimal digits of the little-endian number.
QString IdText(uint32_t id);

}  // namespace TesselProtocol
