/*
 * Star model for the simple printer driver. The base class's run loop calls these overrides to
 * build command bytes in its buffer, to probe the port and to decode status answers. A probe sends
 * the rule's three-byte request and waits for seven answer bytes, of which CheckProbeResponse
 * judges the first five. Status polling appends RequestStatus's two bytes and hands the answer to
 * ProcessStatus, whose error set replaces the device's temporary errors.
 */
#include "starprinter.h"

StarPrinter::StarPrinter(QString device_uid) : SimplePrinterDevice(device_uid) {}

PortSettings StarPrinter::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_19200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

SimplePrinterProbeRule StarPrinter::GetProbeRule() {
  SimplePrinterProbeRule rule;
  rule.request = QByteArray("\x1B\x06\x01", 3);
  // The base waits for this many bytes before CheckProbeResponse reads r[0] to r[4].
  rule.min_response_size = 7;
  return rule;
}

bool StarPrinter::CheckProbeResponse(unsigned char* r) {
  // b0: bit 0 set, bits 4 and 7 clear; the fixed-zero bits of b1 to b4 clear; b5, b6 free.
  return (r[0] & 0x01) && !(r[0] & 0x90) && !(r[1] & 0xD1) && !(r[2] & 0x91) && !(r[3] & 0x92) &&
         !(r[4] & 0x91);
}

void StarPrinter::Init(Buffer& b) {
  Append(b, {0x1B, 0x1D, 0x74, 0x0A});
  Append(b, {0x1B, 0x16, 0x31, 0x14});
}

void StarPrinter::PrintCut(Buffer& b) {
  Append(b, {0x0A, 0x1B, 0x64, 0x01});
}
void StarPrinter::PrintDoubleWidth(Buffer& b, bool on) {
  Append(b, {on ? 0x0E : 0x14});
}
void StarPrinter::PrintHightlight(Buffer& b, bool on) {
  Append(b, {0x1B, on ? 0x45 : 0x46});
}
void StarPrinter::PrintUnderline(Buffer& b, bool on) {
  Append(b, {0x1B, 0x2D, on ? 0x01 : 0x00});
}
void StarPrinter::PrintLeft(Buffer& b) {
  Append(b, {0x1B, 0x1D, 0x61, 0x00});
}
void StarPrinter::PrintCenter(Buffer& b) {
  Append(b, {0x1B, 0x1D, 0x61, 0x01});
}
void StarPrinter::PrintRight(Buffer& b) {
  Append(b, {0x1B, 0x1D, 0x61, 0x02});
}
void StarPrinter::RequestStatus(Buffer& b) {
  Append(b, {0x04, 0x05});
}

// An answer shorter than two bytes returns before SetStatusErrors, so the errors of the last full
// answer stay; a full answer with no bit set clears them.
void StarPrinter::ProcessStatus(const char* data, int size) {
  if (size < 2) return;
  ErrstrSet errors;
  if (Bit(data, 0, 0x02)) errors << QStringLiteral("error_system");
  if (Bit(data, 0, 0x04)) errors << QStringLiteral("error_sensor_inner");
  if (Bit(data, 0, 0x08)) errors << QStringLiteral("error_paper_end");
  if (Bit(data, 0, 0x20)) errors << QStringLiteral("error_sensor_outer");
  if (Bit(data, 0, 0x40)) errors << QStringLiteral("error_jam");
  if (Bit(data, 1, 0x01) || Bit(data, 1, 0x02) || Bit(data, 1, 0x40))
    errors << QStringLiteral("error_system");
  // One cover bit reports two errors at once.
  if (Bit(data, 1, 0x04)) errors << QStringLiteral("error_common") << QStringLiteral("error_cover_opened");
  if (Bit(data, 1, 0x08)) errors << QStringLiteral("error_paper_end");
  SetStatusErrors(errors);
}
