/*
 * Star printer model on the simple printer driver, with a fixed name, a fixed id and 19200-baud
 * port settings. It overrides only the probe, initialisation, full cut, width, emphasis,
 * underline, alignment and status operations; every other model operation keeps
 * SimplePrinterDevice's behaviour.
 */
#pragma once

#include "printers/simpleprinterdevice.h"

// Star TUP900 in Star's own command mode.
class StarPrinter : public SimplePrinterDevice {
  Q_OBJECT
 public:
  explicit StarPrinter(QString device_uid);

  QString GetName() override { return QStringLiteral("StarMicronics TUP900"); }
  QString GetId() override { return QStringLiteral("tup900"); }
  PortSettings GetRecommendedSettings() override;

  SimplePrinterProbeRule GetProbeRule() override;
  bool CheckProbeResponse(unsigned char* response) override;
  void Init(Buffer& b) override;
  void PrintCut(Buffer& b) override;
  void PrintDoubleWidth(Buffer& b, bool on) override;
  void PrintHightlight(Buffer& b, bool on) override;
  void PrintUnderline(Buffer& b, bool on) override;
  void PrintLeft(Buffer& b) override;
  void PrintCenter(Buffer& b) override;
  void PrintRight(Buffer& b) override;
  void RequestStatus(Buffer& b) override;
  void ProcessStatus(const char* data, int size) override;
};
