/*
 * Implements the printer hooks for both CustomPrinterType values by switching on type. Each Init,
 * Print and RequestStatus call appends fixed command bytes to the caller's buffer. ProcessStatus
 * turns the status answer into the set of error names handed to SetStatusErrors.
 */
#include "customprinter.h"

CustomPrinter::CustomPrinter(QString device_uid, CustomPrinterType printer_type)
    : SimplePrinterDevice(device_uid), type(printer_type) {}

PortSettings CustomPrinter::GetRecommendedSettings() {
  return PortSettings(PortSettings::BAUDRATE_19200, PortSettings::PORT_PARITY_NONE, PortSettings::BITS_8,
                      PortSettings::STOPBIT_ENABLE);
}

// The answer needs only one byte, which CheckProbeResponse compares with the value expected for
// the type.
SimplePrinterProbeRule CustomPrinter::GetProbeRule() {
  SimplePrinterProbeRule rule;
  rule.request = QByteArray("\x1D\x49\x01", 3);
  rule.min_response_size = 1;
  return rule;
}

// Reads only response[0]; the probe rule's minimum size of 1 guarantees it exists.
bool CustomPrinter::CheckProbeResponse(unsigned char* response) {
  switch (type) {
    case PRINTER_CUSTOM_VKP80:
      return response[0] == 0x5D;
    case PRINTER_CUSTOM_TG2480H:
      return response[0] == 0xA8;
  }
  // A type value outside the enum never matches a probe.
  return false;
}

void CustomPrinter::Init(Buffer& b) {
  // Any type other than PRINTER_CUSTOM_VKP80 gets the second sequence, here and in PrintCut.
  if (type == PRINTER_CUSTOM_VKP80)
    Append(b, {0x1B, 0x52, 0x03});
  else
    Append(b, {0x1B, 0x40});
}

void CustomPrinter::PrintCut(Buffer& b) {
  if (type == PRINTER_CUSTOM_VKP80)
    Append(b, {0x0A, 0x0C});
  else
    Append(b, {0x1B, 0x69});
}

void CustomPrinter::PrintHightlight(Buffer& b, bool on) {
  Append(b, {0x1B, 0x45, on ? 0x01 : 0x00});
}
void CustomPrinter::PrintUnderline(Buffer& b, bool on) {
  Append(b, {0x1B, 0x2D, on ? 0x01 : 0x00});
}
void CustomPrinter::PrintLeft(Buffer& b) {
  Append(b, {0x1B, 0x61, 0x00});
}
void CustomPrinter::PrintCenter(Buffer& b) {
  Append(b, {0x1B, 0x61, 0x01});
}
void CustomPrinter::PrintRight(Buffer& b) {
  Append(b, {0x1B, 0x61, 0x02});
}
void CustomPrinter::RequestStatus(Buffer& b) {
  Append(b, {0x10, 0x04, 0x14});
}
double CustomPrinter::LineHeight() {
  return 3.13;
}
double CustomPrinter::WrapHeight() {
  return 26.0;
}

void CustomPrinter::ProcessStatus(const char* data, int size) {
  // A shorter answer leaves the previous status errors as they were.
  if (size < 6) return;
  ErrstrSet errors;
  if (type == PRINTER_CUSTOM_VKP80) {
    // Only bytes 2 to 5 of the answer are examined; the two types read different bits of them.
    if (Bit(data, 2, 0x01)) errors << QStringLiteral("error_paper_end");
    if (Bit(data, 3, 0x01) || Bit(data, 3, 0x02)) errors << QStringLiteral("error_cover_opened");
    if (Bit(data, 4, 0x01)) errors << QStringLiteral("error_overheat");
    if (Bit(data, 4, 0x02) || Bit(data, 4, 0x08)) errors << QStringLiteral("error_system");
    if (Bit(data, 4, 0x40)) errors << QStringLiteral("error_jam");
    if (Bit(data, 5, 0x01)) errors << QStringLiteral("error_cut");
    if (Bit(data, 5, 0x04) || Bit(data, 5, 0x08) || Bit(data, 5, 0x40))
      errors << QStringLiteral("error_system");
  } else {
    if (Bit(data, 2, 0x01)) errors << QStringLiteral("error_paper_end");
    if (Bit(data, 2, 0x04)) errors << QStringLiteral("error_paper_near_end");
    if (Bit(data, 3, 0x01)) errors << QStringLiteral("error_head_up");
    if (Bit(data, 3, 0x02)) errors << QStringLiteral("error_cover_up");
    if (Bit(data, 4, 0x01)) errors << QStringLiteral("error_overheat");
    if (Bit(data, 5, 0x01) || Bit(data, 5, 0x04) || Bit(data, 5, 0x08))
      errors << QStringLiteral("error_system");
  }
  // The whole set is passed each time, so a condition that has cleared drops out of the status.
  SetStatusErrors(errors);
}
