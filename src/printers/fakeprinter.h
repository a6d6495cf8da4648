#pragma once

#include "printers/printerdevice.h"

// Stands in for a printer without hardware: every job is written to the log.
class FakePrinter : public PrinterDevice {
  Q_OBJECT
 public:
  explicit FakePrinter(QString device_uid);

  QString GetName() override { return QStringLiteral("FAKE printer"); }
  QString GetId() override { return QStringLiteral("fakeprinter"); }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
  bool Probe(Port*, PortSettings&) override { return false; }
  bool Run(Port*, PortSettings, QVariantMap) override { return false; }
  bool IsFiscal() override { return true; }
  void AddDirectPrintTask(const DirectPrintTask& task) override;
};
