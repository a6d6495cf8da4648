#pragma once

#include "admin/adminwidget.h"

class PrinterDevice;

namespace Ui {
class PrinterAdminWidget;
}

// Printer page, on the first fiscal printer: X and Z reports, and the receipts the fiscal
// register rejected (count, reprint, discard). Every action does nothing without a fiscal printer.
class PrinterAdminWidget : public AdminWidget {
  Q_OBJECT
 public:
  explicit PrinterAdminWidget(QWidget* parent = nullptr);
  ~PrinterAdminWidget() override;

 public slots:
  void PrintXReport();
  void PrintZReport();
  void PrintRejected();
  void ClearRejected();
  void Update() override;

 private:
  static PrinterDevice* FiscalPrinter();

  Ui::PrinterAdminWidget* ui;
};
