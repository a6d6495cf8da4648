#include "admin/bankcardprocessoradminwidget.h"

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "ui_bankcardprocessoradminwidget.h"

BankCardProcessorAdminWidget::BankCardProcessorAdminWidget(QWidget* parent)
    : AdminWidget(parent), ui(new Ui::BankCardProcessorAdminWidget) {
  ui->setupUi(this);
  connect(ui->button_reconciliation, &QPushButton::clicked, this,
          &BankCardProcessorAdminWidget::Reconciliation);
  connect(ui->button_admin_menu, &QPushButton::clicked, this, &BankCardProcessorAdminWidget::AdminMenu);
  connect(ui->button_cashier_menu, &QPushButton::clicked, this, &BankCardProcessorAdminWidget::CashierMenu);
}

BankCardProcessorAdminWidget::~BankCardProcessorAdminWidget() {
  delete ui;
}

BankCardProcessorDevice* BankCardProcessorAdminWidget::Processor() {
  if (!DeviceMap::device_map) return nullptr;
  return qobject_cast<BankCardProcessorDevice*>(
      DeviceMap::device_map->GetDevice(DEVICE_BANKCARD_PROCESSOR, 0));
}

void BankCardProcessorAdminWidget::Reconciliation() {
  if (BankCardProcessorDevice* processor = Processor()) processor->StartReconciliation();
}

void BankCardProcessorAdminWidget::AdminMenu() {
  if (BankCardProcessorDevice* processor = Processor()) processor->AdminMenu();
}

void BankCardProcessorAdminWidget::CashierMenu() {
  if (BankCardProcessorDevice* processor = Processor()) processor->CashierMenu();
}
