/*
 * Bank page. It lists the store's unsettled card purchases and rebuilds the table in Update each
 * time the store emits Changed. The selection survives the rebuild because each row keeps its
 * purchase id in column 0 under Qt::UserRole. RegisterReceipt prints a card-paid fiscal receipt
 * for the selected purchase. Reconciliation and the two menus are forwarded to bank card processor
 * 0, whose ServiceResult answers reach ShowServiceResult through a queued connection.
 */
#include "admin/bankcardprocessoradminwidget.h"

#include <QDateTime>
#include <QHeaderView>
#include <QTableWidgetItem>

#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hub/cardpurchasestore.h"
#include "printers/printerdevice.h"
#include "ui_bankcardprocessoradminwidget.h"

namespace {

// Turns kopecks into rubles with two decimal places: 12345 gives "123.45" and 5 gives "0.05".
QString Rubles(int kopecks) {
  return QString::number(kopecks / 100) + QLatin1Char('.') +
         QStringLiteral("%1").arg(kopecks % 100, 2, 10, QLatin1Char('0'));
}

}  // namespace

BankCardProcessorAdminWidget::BankCardProcessorAdminWidget(QWidget* parent, CardPurchaseStore* card_store)
    : AdminWidget(parent),
      ui(new Ui::BankCardProcessorAdminWidget),
      store(card_store ? card_store : CardPurchaseStore::card_purchase_store) {
  ui->setupUi(this);
  ui->table_unsettled->setColumnCount(5);
  ui->table_unsettled->setHorizontalHeaderLabels({QStringLiteral("№"), QStringLiteral("Время"),
                                                  QStringLiteral("Сумма"), QStringLiteral("Терминал"),
                                                  QStringLiteral("Состояние")});
  ui->table_unsettled->horizontalHeader()->setStretchLastSection(true);
  ui->table_unsettled->verticalHeader()->hide();
  connect(ui->button_reconciliation, &QPushButton::clicked, this,
          &BankCardProcessorAdminWidget::Reconciliation);
  connect(ui->button_admin_menu, &QPushButton::clicked, this, &BankCardProcessorAdminWidget::AdminMenu);
  connect(ui->button_cashier_menu, &QPushButton::clicked, this, &BankCardProcessorAdminWidget::CashierMenu);
  connect(ui->button_register_receipt, &QPushButton::clicked, this,
          &BankCardProcessorAdminWidget::RegisterReceipt);
  // With no store there is no Changed signal, and the list stays empty.
  if (store) connect(store, &CardPurchaseStore::Changed, this, &BankCardProcessorAdminWidget::Update);
  if (BankCardProcessorDevice* processor = Processor())
    connect(processor, &BankCardProcessorDevice::ServiceResult, this,
            &BankCardProcessorAdminWidget::ShowServiceResult, Qt::QueuedConnection);
  Update();
}

BankCardProcessorAdminWidget::~BankCardProcessorAdminWidget() {
  delete ui;
}

BankCardProcessorDevice* BankCardProcessorAdminWidget::Processor() {
  if (!DeviceMap::device_map) return nullptr;
  return qobject_cast<BankCardProcessorDevice*>(
      DeviceMap::device_map->GetDevice(DEVICE_BANKCARD_PROCESSOR, 0));
}

void BankCardProcessorAdminWidget::Update() {
  // Remembers the selected purchase id before the rows are rebuilt. 0 stands for no selection, so
  // a purchase with id 0 is not reselected.
  const qint64 selected =
      ui->table_unsettled->currentRow() >= 0
          ? ui->table_unsettled->item(ui->table_unsettled->currentRow(), 0)->data(Qt::UserRole).toLongLong()
          : 0;
  const CardPurchaseList purchases = store ? store->Unsettled() : CardPurchaseList();
  QTableWidget* table = ui->table_unsettled;
  // The row count is set first, and every cell of every row is then replaced with a new item.
  table->setRowCount(purchases.size());
  for (int row = 0; row < purchases.size(); ++row) {
    const CardPurchase& p = purchases.at(row);
    auto* number = new QTableWidgetItem(QString::number(p.id));
    // Column 0's UserRole id is what ListedPurchases, SelectPurchase and RegisterReceipt read
    // back.
    number->setData(Qt::UserRole, p.id);
    table->setItem(row, 0, number);
    table->setItem(row, 1,
                   new QTableWidgetItem(QDateTime::fromSecsSinceEpoch(p.time).toString(
                       QStringLiteral("dd.MM.yyyy hh:mm:ss"))));
    table->setItem(row, 2, new QTableWidgetItem(Rubles(p.amount)));
    table->setItem(row, 3, new QTableWidgetItem(p.device_uid));
    // An uncertain one may not have been charged: the bank's report says whether it was.
    table->setItem(row, 4,
                   new QTableWidgetItem(p.uncertain ? QStringLiteral("Не подтверждена, сверьте с банком")
                                                    : QStringLiteral("Одобрена, чека нет")));
  }
  ui->label_unsettled->setText(purchases.isEmpty() ? QStringLiteral("Оплаты картой без чека: нет")
                                                   : QStringLiteral("Оплаты картой без чека: ") +
                                                         QString::number(purchases.size()));
  // The selection is cleared and then restored by id. If the purchase has left the unsettled list,
  // no row stays selected.
  table->clearSelection();
  table->setCurrentCell(-1, -1);
  if (selected) SelectPurchase(selected);
  // Registration is offered only while there is at least one unsettled purchase.
  ui->button_register_receipt->setEnabled(!purchases.isEmpty());
}

QList<qint64> BankCardProcessorAdminWidget::ListedPurchases() const {
  QList<qint64> ids;
  for (int row = 0; row < ui->table_unsettled->rowCount(); ++row)
    ids << ui->table_unsettled->item(row, 0)->data(Qt::UserRole).toLongLong();
  return ids;
}

QString BankCardProcessorAdminWidget::Note() const {
  return ui->label_receipt_note->text();
}

bool BankCardProcessorAdminWidget::SelectPurchase(qint64 id) {
  // A row index equals the id's position in ListedPurchases, because both follow table order.
  const int row = ListedPurchases().indexOf(id);
  if (row < 0) return false;
  ui->table_unsettled->selectRow(row);
  ui->table_unsettled->setCurrentCell(row, 0);
  return true;
}

bool BankCardProcessorAdminWidget::RegisterReceipt() {
  const int row = ui->table_unsettled->currentRow();
  CardPurchase purchase;
  // The purchase is looked up again in the store, because it may have been settled since the table
  // was drawn. On any failure a prompt is shown and the list is refreshed.
  if (!store || row < 0 ||
      !store->Get(ui->table_unsettled->item(row, 0)->data(Qt::UserRole).toLongLong(), &purchase) ||
      purchase.settled) {
    ui->label_receipt_note->setText(QStringLiteral("Выберите оплату в списке"));
    Update();
    return false;
  }
  PrinterDevice* printer = DeviceMap::device_map ? DeviceMap::device_map->GetPrinterDevice(true) : nullptr;
  // Without a fiscal printer only the note changes, and the list is left as it is.
  if (!printer) {
    ui->label_receipt_note->setText(QStringLiteral("Фискальный регистратор не найден"));
    return false;
  }
  DirectPrintTask task;
  task.content = QStringLiteral("Оплата картой № ") + QString::number(purchase.id) + QStringLiteral(" от ") +
                 QDateTime::fromSecsSinceEpoch(purchase.time).toString(QStringLiteral("dd.MM.yyyy hh:mm")) +
                 QLatin1Char('\n');
  // The receipt amount is in kopecks, the same unit that Rubles formats.
  task.fiscal_amount = purchase.amount;
  task.fiscal_mode = DirectPrintTask::CARD;
  // The purchase id travels with the task, and the existing comment ties settlement to printing
  // it.
  task.card_purchase_id = purchase.id;
  // The same path as the page's receipts: the printer takes it, and the purchase is settled.
  printer->Print(task);
  ui->label_receipt_note->setText(QStringLiteral("Чек на ") + Rubles(purchase.amount) +
                                  QStringLiteral(" руб. передан в фискальный регистратор"));
  // After printing, the list is refreshed from the store, so a purchase that is now settled drops
  // out.
  Update();
  return true;
}

void BankCardProcessorAdminWidget::Reconciliation() {
  BankCardProcessorDevice* processor = Processor();
  if (!processor) return;
  // Only the request is confirmed here. The outcome arrives later through ShowServiceResult.
  processor->StartReconciliation();
  ui->label_service_outcome->setText(
      QStringLiteral("Сверка итогов запрошена: следуйте указаниям терминала…"));
}

QString BankCardProcessorAdminWidget::ServiceOutcome() const {
  return ui->label_service_outcome->text();
}

void BankCardProcessorAdminWidget::ShowServiceResult(const QVariantMap& outcome) {
  // Answers to other service operations, such as the menus, are ignored.
  if (outcome.value(QStringLiteral("operation")).toString() != QLatin1String("reconciliation")) return;
  const int code = outcome.value(QStringLiteral("code")).toInt();
  const bool has_slip = !outcome.value(QStringLiteral("cheque")).toString().trimmed().isEmpty();
  QString text;
  // A false result means failure whatever the code. Otherwise code 0 is success, a negative code
  // means none was given, and a positive code is printed. For example, result true, code 3 and an
  // empty cheque give the code-3 sentence followed by the note that no report was sent.
  if (!outcome.value(QStringLiteral("result")).toBool())
    text = QStringLiteral(
        "Сверка итогов не выполнена: терминал не завершил операцию. Повтор каждую секунду, "
        "пока терминал не ответит.");
  else if (code == 0)
    text = QStringLiteral("Сверка итогов выполнена.");
  else if (code < 0)
    text = QStringLiteral("Сверка итогов завершена без кода результата.");
  else
    text = QStringLiteral("Сверка итогов завершена с кодом %1.").arg(code);
  // The slip remark is added only after a completed operation.
  if (outcome.value(QStringLiteral("result")).toBool())
    text += has_slip ? QStringLiteral(" Отчёт терминала печатается на принтере чеков.")
                     : QStringLiteral(" Терминал не прислал отчёт.");
  ui->label_service_outcome->setText(text);
}

void BankCardProcessorAdminWidget::AdminMenu() {
  // Does nothing when there is no processor.
  if (BankCardProcessorDevice* processor = Processor()) processor->AdminMenu();
}

void BankCardProcessorAdminWidget::CashierMenu() {
  if (BankCardProcessorDevice* processor = Processor()) processor->CashierMenu();
}
