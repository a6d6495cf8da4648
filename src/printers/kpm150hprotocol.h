#pragma once

// The Custom KPM150H's command set as data: what the driver sends, what the printer answers, and
// which status bit means which device error. The printer simulator in tools/sim reads the same
// table, so a change to a command is made here once.

#include <QByteArray>

#include <initializer_list>

#include "hardcore/statusbits.h"

namespace Kpm150h {

// Name of the TrueType font inside the printer, and the program's copy of it.
inline const char* const kFontName = "tessel.ttf";
inline const char* const kFontResource = ":/hardcore/tessel.ttf";

inline QByteArray Cmd(std::initializer_list<int> bytes) {
  QByteArray out;
  for (int b : bytes) out.append(static_cast<char>(b));
  return out;
}

inline QByteArray Reset() {
  return Cmd({0x1B, 0x40});
}
// Answered with kStatusAnswerSize bytes.
inline QByteArray StatusQuery() {
  return Cmd({0x10, 0x04, 0x16});
}
// Answered with up to 256 bytes of printer information, which the driver only drains.
inline QByteArray StartupQuery() {
  return Cmd({0x1D, 0xEA, 0x43});
}
// "Select font": 1C 66 01, the name's length, the name. One answer byte, kAck when the font is
// present and now selected.
inline QByteArray SelectFont() {
  const QByteArray name(kFontName);
  return Cmd({0x1C, 0x66, 0x01, name.size()}) + name;
}
// Sent once the font is selected; one answer byte, not used.
inline QByteArray AfterFontSelection() {
  return Cmd({0x1C, 0x65, 0x31});
}
inline QByteArray Ean13Prefix() {
  return Cmd({0x1D, 0x6B, 0x02});
}
inline QByteArray Ean13End() {
  return Cmd({0x00});
}
inline QByteArray LineEnd() {
  return Cmd({0x0A});
}
inline QByteArray Cut() {
  return Cmd({0x1B, 0x69});
}

// Font download ("file download" of the printer's flash file system): the 4-byte command
// 1D E9 00 50, the file's size as a 32-bit big-endian number, then the text ",C,<name>," and
// the file's bytes. The printer stores the file under <name>. This one function builds the
// request; the driver sends it and the simulator parses it.
inline QByteArray DownloadHeaderCommand() {
  return Cmd({0x1D, 0xE9, 0x00, 0x50});
}
inline QByteArray DownloadRequest(const QByteArray& font) {
  const quint32 size = static_cast<quint32>(font.size());
  return DownloadHeaderCommand() +
         Cmd({int((size >> 24) & 0xFF), int((size >> 16) & 0xFF), int((size >> 8) & 0xFF),
              int(size & 0xFF)}) +
         QByteArray(",C,") + QByteArray(kFontName) + QByteArray(",") + font;
}
// Bytes of the request before the file itself.
inline int DownloadHeaderSize() {
  return DownloadRequest(QByteArray()).size();
}

const char kAck = 0x06;
const int kEan13Digits = 12;
const int kStatusAnswerSize = 10;
const int kStartupAnswerCapacity = 256;
const int kDownloadAnswerCapacity = 256;
const int kDownloadPieceSize = 1400;

// A status answer begins with these two bytes; bytes 2 to 5 carry the bits below.
const unsigned char kStatusLead0 = 0x10;
const unsigned char kStatusLead1 = 0xFF;

inline const StatusBits kStatusBits = {
    {2, 0x01, "error_paper_not_present"},
    {2, 0x04, "error_near_paper_end", -1, Device::Error::DEVICE_ERROR_TMP, StatusBit::WARNING},
    {3, 0x01, "error_head_up"},
    {3, 0x02, "error_cover_opened"},
    {4, 0x01, "error_head_temperature"},
    {4, 0x02, "error_rs232"},
    {4, 0x08, "error_voltage"},
    {4, 0x40, "error_paper_jam"},
    {5, 0x01, "error_cutter"},
    {5, 0x02, "error_cutter_cover_opened"},
    {5, 0x04, "error_ram"},
    {5, 0x08, "error_eeprom"},
};

}  // namespace Kpm150h
