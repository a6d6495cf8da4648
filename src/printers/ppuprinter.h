/*
 * Declares the overrides SimplePrinterDevice calls. Init and the Print* methods append fixed
 * command bytes to a Buffer. GetProbeRule and CheckProbeResponse decide detection, and
 * RequestStatus and ProcessStatus turn status answers into error names.
 */
#pragma once

#include "printers/simpleprinterdevice.h"

// Citizen PPU700: ESC/POS commands, status by six one-byte requests 10 04 01 to 10 04 06.
class PpuPrinter : public SimplePrinterDevice {
  Q_OBJECT
 public:
  explicit PpuPrinter(QString device_uid);

  QString GetName() override { return QStringLiteral("Citizen PPU700"); }
  QString GetId() override { return QStringLiteral("ppu700"); }
  PortSettings GetRecommendedSettings() override;

  SimplePrinterProbeRule GetProbeRule() override;
  // Looks only at response[0]; the probe rule asks for at least one byte.
  bool CheckProbeResponse(unsigned char* response) override;
  void Init(Buffer& b) override;
  void PrintCut(Buffer& b) override;
  void PrintDoubleWidth(Buffer& b, bool on) override;
  void PrintHightlight(Buffer& b, bool on) override;
  void PrintUnderline(Buffer& b, bool on) override;
  void PrintRightTurn(Buffer& b, bool on) override;
  void PrintLeft(Buffer& b) override;
  void PrintCenter(Buffer& b) override;
  void PrintRight(Buffer& b) override;
  void PrintInvert(Buffer& b) override;
  void PrintNormal(Buffer& b) override;
  void PrintBr(Buffer& b) override;
  void RequestStatus(Buffer& b) override;
  // Needs at least six bytes; a shorter answer changes nothing.
  void ProcessStatus(const char* data, int size) override;
};
