/*
 * Builds this printer's commands as bytes in a Buffer, and the SimplePrinterDevice base class
 * drives probing, printing and status polling with them. Each on/off style method ends its command
 * with 1 or 0. The alignment methods end theirs with 0, 1 or 2. The status answer becomes a set of
 * error names.
 */
#include "ppuprinter.h"

PpuPrinter::PpuPrinter(QString device_uid) : SimplePrinterDevice(device_uid) {}

PortSettings PpuPrinter::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_19200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

SimplePrinterProbeRule PpuPrinter::GetProbeRule() {
  SimplePrinterProbeRule rule;
  // The length of three is given explicitly, so the request is exactly these bytes.
  rule.request = QByteArray("\x1D\x49\x01", 3);
  rule.min_response_size = 1;
  return rule;
}

bool PpuPrinter::CheckProbeResponse(unsigned char* response) {
  // Detection rests on one expected first byte; min_response_size of 1 keeps this read inside the
  // answer.
  return response[0] == 0x75;
}

void PpuPrinter::Init(Buffer& b) {
  Append(b, {0x1B, 0x40, 0x1B, 0x74, 0x07});
}
void PpuPrinter::PrintCut(Buffer& b) {
  // The command starts with the byte PrintBr appends, so the current line is fed out before the
  // cut.
  Append(b, {0x0A, 0x1B, 0x6D});
}
void PpuPrinter::PrintDoubleWidth(Buffer& b, bool on) {
  Append(b, {0x1B, 0x47, on ? 0x01 : 0x00});
}
void PpuPrinter::PrintHightlight(Buffer& b, bool on) {
  Append(b, {0x1B, 0x45, on ? 0x01 : 0x00});
}
void PpuPrinter::PrintUnderline(Buffer& b, bool on) {
  Append(b, {0x1B, 0x2D, on ? 0x01 : 0x00});
}
void PpuPrinter::PrintRightTurn(Buffer& b, bool on) {
  Append(b, {0x1B, 0x56, on ? 0x01 : 0x00});
}
void PpuPrinter::PrintLeft(Buffer& b) {
  Append(b, {0x1B, 0x61, 0x00});
}
void PpuPrinter::PrintCenter(Buffer& b) {
  Append(b, {0x1B, 0x61, 0x01});
}
void PpuPrinter::PrintRight(Buffer& b) {
  Append(b, {0x1B, 0x61, 0x02});
}
void PpuPrinter::PrintInvert(Buffer& b) {
  Append(b, {0x1B, 0x7B, 0x01});
}
void PpuPrinter::PrintNormal(Buffer& b) {
  Append(b, {0x1B, 0x7B, 0x00});
}
void PpuPrinter::PrintBr(Buffer& b) {
  Append(b, {0x0A});
}

void PpuPrinter::RequestStatus(Buffer& b) {
  // The six requests differ only in their last byte, n from 1 to 6, so one poll yields the six
  // answer bytes ProcessStatus needs.
  for (int n = 1; n <= 6; ++n) Append(b, {0x10, 0x04, n});
}

void PpuPrinter::ProcessStatus(const char* data, int size) {
  // A short answer returns before SetStatusErrors, so the errors of the last full answer stay. A
  // full answer builds the set from nothing each time. Bit is read at indexes 1 to 5, and where
  // two or three bits are tested, one error name covers them all.
  if (size < 6) return;
  ErrstrSet errors;
  if (Bit(data, 1, 0x04)) errors << QStringLiteral("error_cover_opened");
  if (Bit(data, 1, 0x20)) errors << QStringLiteral("error_stop_paper");
  if (Bit(data, 1, 0x40)) errors << QStringLiteral("error_common");
  if (Bit(data, 2, 0x04)) errors << QStringLiteral("error_presenter");
  if (Bit(data, 2, 0x08)) errors << QStringLiteral("error_cut");
  if (Bit(data, 3, 0x04) || Bit(data, 3, 0x08)) errors << QStringLiteral("error_sensor_outer");
  if (Bit(data, 3, 0x20) || Bit(data, 3, 0x40)) errors << QStringLiteral("error_sensor_inner");
  if (Bit(data, 4, 0x08)) errors << QStringLiteral("error_overheat");
  if (Bit(data, 5, 0x04) || Bit(data, 5, 0x08) || Bit(data, 5, 0x40))
    errors << QStringLiteral("error_system");
  SetStatusErrors(errors);
}
