#include "admin/printeradminwidget.h"

#include "hardcore/devicemap.h"
#include "printers/printerdevice.h"
#include "ui_printeradminwidget.h"

PrinterAdminWidget::PrinterAdminWidget(QWidget* parent)
    : AdminWidget(parent), ui(new Ui::PrinterAdminWidget) {
  ui->setupUi(this);
  connect(ui->button_x_report, &QPushButton::clicked, this, &PrinterAdminWidget::PrintXReport);
  connect(ui->button_z_report, &QPushButton::clicked, this, &PrinterAdminWidget::PrintZReport);
  connect(ui->button_print_rejected, &QPushButton::clicked, this, &PrinterAdminWidget::PrintRejected);
  connect(ui->button_clear_rejected, &QPushButton::clicked, this, &PrinterAdminWidget::ClearRejected);
  Update();
}

PrinterAdminWidget::~PrinterAdminWidget() {
  delete ui;
}

PrinterDevice* PrinterAdminWidget::FiscalPrinter() {
  return DeviceMap::device_map ? DeviceMap::device_map->GetPrinterDevice(true) : nullptr;
}

void PrinterAdminWidget::Update() {
  PrinterDevice* printer = FiscalPrinter();
  const int count = printer ? printer->GetRejectedTaskCount() : 0;
  ui->label_rejected_count->setText(QString::number(count));
  ui->button_print_rejected->setEnabled(count != 0);
}

void PrinterAdminWidget::PrintXReport() {
  if (PrinterDevice* printer = FiscalPrinter()) printer->PrintXReport();
}

void PrinterAdminWidget::PrintZReport() {
  if (PrinterDevice* printer = FiscalPrinter()) printer->PrintZReport();
}

// Both show the count that is left at once, so the page never offers receipts that are gone.
void PrinterAdminWidget::PrintRejected() {
  if (PrinterDevice* printer = FiscalPrinter()) printer->PrintRejectedTasks();
  Update();
}

void PrinterAdminWidget::ClearRejected() {
  if (PrinterDevice* printer = FiscalPrinter()) printer->ClearRejectedTasks();
  Update();
}
