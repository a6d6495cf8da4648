#pragma once

#include "admin/adminwidget.h"

class BankCardProcessorDevice;

namespace Ui {
class BankCardProcessorAdminWidget;
}

// Bank page, on the first bank card processor: end-of-day reconciliation and the terminal's
// administrator and cashier menus (the terminal's driver runs them).
class BankCardProcessorAdminWidget : public AdminWidget {
  Q_OBJECT
 public:
  explicit BankCardProcessorAdminWidget(QWidget* parent = nullptr);
  ~BankCardProcessorAdminWidget() override;

 public slots:
  void Reconciliation();
  void AdminMenu();
  void CashierMenu();

 private:
  static BankCardProcessorDevice* Processor();

  Ui::BankCardProcessorAdminWidget* ui;
};
