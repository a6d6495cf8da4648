#pragma once

#include <QString>
#include <QTimer>

#include "admin/adminwidget.h"

namespace Ui {
class DashboardAdminWidget;
}

// Status page: every printer, identifier processor and bank card processor with its state and
// errors, the paper left, the hub connection; test receipts and clearing of latched errors.
class DashboardAdminWidget : public AdminWidget {
  Q_OBJECT
 public:
  explicit DashboardAdminWidget(QWidget* parent = nullptr);
  ~DashboardAdminWidget() override;

 public slots:
  void PrinterTest();
  void ClearLatchedErrors();
  void FiscalPrinterTest();
  void Update() override;

 private:
  Ui::DashboardAdminWidget* ui;
  // Device changes come in bursts (one per poll of each device); they are folded into one
  // refresh on the next turn of the event loop.
  QTimer update_timer;
};
