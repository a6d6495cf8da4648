#pragma once

#include "printers/printerdevice.h"

// Stands in for a printer without hardware: every job is written to the log.
class FakePrinter : public PrinterDevice {
  Q_OBJECT
 public:
  explicit FakePrinter(QString device_uid);
  ~FakePrinter() override { StopAndJoin(); }

  QString GetName() override { return QStringLiteral("FAKE printer"); }
  QString GetId() override { return QStringLiteral("fakeprinter"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
  bool Probe(Port*, PortSettings&) override { return false; }
  // No line to watch: the loop only waits for the stop.
  bool Run(Port*, PortSettings, QVariantMap) override {
    Pause(-1);
    return true;
  }
  bool IsFiscal() override { return true; }
  void AddDirectPrintTask(const DirectPrintTask& task) override;
};
