/*
 * Drives the fiscal printer that GetPrinterDevice(true) returns. The X report prints on one click,
 * and the Z report only after the operator confirms. Receipts the register rejected are counted,
 * reprinted or discarded. Update sets the count label and the reprint button, and each
 * rejected-receipt action calls it again afterwards.
 */
#include "admin/printeradminwidget.h"

#include <QMessageBox>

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
  // Null when there is no device map, which every caller treats as nothing to do.
  return DeviceMap::device_map ? DeviceMap::device_map->GetPrinterDevice(true) : nullptr;
}

void PrinterAdminWidget::Update() {
  PrinterDevice* printer = FiscalPrinter();
  const int count = printer ? printer->GetRejectedTaskCount() : 0;
  const int doubtful = printer ? printer->GetPossiblyRegisteredTaskCount() : 0;
  // Receipts that the register may have registered already are counted apart: each is asked about
  // before it is printed again.
  ui->label_rejected_count->setText(
      doubtful == 0 ? QString::number(count)
                    : tr("%1, из них возможно уже зарегистрированы: %2").arg(count).arg(doubtful));
  // Only reprinting depends on the count; the clear button stays enabled.
  ui->button_print_rejected->setEnabled(count != 0);
}

void PrinterAdminWidget::PrintXReport() {
  if (PrinterDevice* printer = FiscalPrinter()) printer->PrintXReport();
}

void PrinterAdminWidget::PrintZReport() {
  PrinterDevice* printer = FiscalPrinter();
  if (!printer) return;
  // The Z report closes the shift: the operator says which register's shift, once more.
  if (QMessageBox::question(this, tr("Закрытие смены"),
                            tr("Закрыть текущую смену кассы «%1» (%2) и напечатать Z-отчёт?\n\n"
                               "Закрытую смену открыть снова нельзя; следующая продажа откроет новую смену.")
                                .arg(printer->GetName(), printer->GetUid()),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  printer->PrintZReport();
}

// Both show the count that is left at once, so the page never offers receipts that are gone.
void PrinterAdminWidget::PrintRejected() {
  if (PrinterDevice* printer = FiscalPrinter()) {
    // PrintRejectedTasks hands this callback a task and takes its answer. Only an explicit Yes
    // gives true, so closing the dialog counts as No.
    printer->PrintRejectedTasks([this](const DirectPrintTask& task) {
      // The amount is in hundredths: 1550 shows as "15.50".
      const QString amount = QString::number(task.fiscal_amount / 100.0, 'f', 2);
      const QString cashier =
          task.cashier_name.isEmpty() ? QString() : tr(", кассир %1").arg(task.cashier_name);
      return QMessageBox::question(
                 this, tr("Возможно, чек уже зарегистрирован"),
                 tr("Чек на сумму %1 руб.%2 мог быть уже зарегистрирован фискальным регистратором "
                    "(работа прервалась во время его печати).\n\nПроверьте журнал регистратора. "
                    "Напечатать этот чек снова?")
                     .arg(amount, cashier),
                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    });
  }
  Update();
}

void PrinterAdminWidget::ClearRejected() {
  // Nothing here asks the operator first; the page's count drops as soon as Update runs.
  if (PrinterDevice* printer = FiscalPrinter()) printer->ClearRejectedTasks();
  Update();
}
