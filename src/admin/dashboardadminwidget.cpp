/*
 * Builds the status page as one rich-text label. StateText has a line for each printer, identifier
 * processor and bank card processor, then the cash box's error, the hub connection and the masked
 * token. Update sets that label again and enables error clearing only when the device map has
 * latched errors. Device state changes reach Update through a zero-interval single-shot timer. The
 * two test buttons print a non-fiscal receipt on the chosen printer and a fiscal one of 10.00 on
 * the printer GetPrinterDevice(true) returns.
 */
#include "admin/dashboardadminwidget.h"

#include <QDateTime>
#include <QList>
#include <QMessageBox>

#include <algorithm>

#include "admin/cashboxadminwidget.h"
#include "core/maker.h"
#include "core/configfile.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/devicemap.h"
#include "hardcore/idprocessordevice.h"
#include "hub/hubclient.h"
#include "printers/printerdevice.h"
#include "sync/connection.h"
#include "ui_dashboardadminwidget.h"

namespace {

const char kTimeFormat[] = "dd.MM.yyyy hh:mm:ss";

// Device names, uids, error strings and the hub URL pass through this before entering the label,
// so their text cannot act as markup.
QString Html(const QString& text) {
  return text.toHtmlEscaped();
}

// Icon, class, name and uid, then the errors (sorted, so the line does not jump between
// refreshes).
QString DeviceStatusLine(Device* device) {
  const Device::ErrorSet error_set = device->GetErrorSet();
  QString icon = QStringLiteral("<img src=':/qrc/ok.png'/>");
  // A device that is not ready gets the error icon even when it lists no errors. A ready device
  // with errors gets the warning icon, and only a ready device without errors gets the ok icon.
  if (!device->IsReady())
    icon = QStringLiteral("<img src=':/qrc/error.png'/>");
  else if (!error_set.isEmpty())
    icon = QStringLiteral("<img src=':/qrc/warning.png'/>");
  QString line = QStringLiteral("<b>") + icon + QLatin1Char(' ') + Html(device->GetDeviceClassNameHr()) +
                 QLatin1Char(':') + Html(device->GetName()) + QStringLiteral(" (") + Html(device->GetUid()) +
                 QStringLiteral(")</b><br/>");
  if (!error_set.isEmpty()) {
    QList<Device::Error> errors = error_set.values();
    std::sort(errors.begin(), errors.end(), [](const Device::Error& a, const Device::Error& b) {
      // Ordered by text, then by type, so two errors with the same text keep a fixed order.
      return a.errstr != b.errstr ? a.errstr < b.errstr : a.type < b.type;
    });
    line += QStringLiteral("Ошибки: ");
    for (const Device::Error& error : errors)
      line += QLatin1Char(' ') + Html(error.errstr) + QStringLiteral(" (") +
              (error.type == Device::Error::DEVICE_ERROR_LATCHED ? QStringLiteral("latched")
                                                                 : QStringLiteral("tmp")) +
              QLatin1Char(')');
    line += QStringLiteral("<br/>");
  }
  return line;
}

QString StateText() {
  QString text =
      QStringLiteral("<p style='line-height: 24px;'><b>Версия Ostrel: </b> " OSTREL_VERSION "<br/>");
  DeviceMap* device_map = DeviceMap::device_map;
  if (device_map) {
    // Without a config the length is 0, and every printer then shows 0 m left.
    const int paper_length = Configfile::config ? Configfile::config->Get(QStringLiteral("printer"))
                                                      .toMap()
                                                      .value(QStringLiteral("paper_length"))
                                                      .toInt()
                                                : 0;
    for (Device* device : device_map->GetDeviceList(DEVICE_PRINTER)) {
      text += DeviceStatusLine(device);
      // The length taken off is the printer's total cheque length divided by 1000 in integers.
      // With paper_length 80 and a total of 25500, 25 is taken off and 55 is shown. Below zero the
      // line shows 0. A printer that is not a PrinterDevice shows the full length.
      int rest = paper_length;
      if (auto* printer = qobject_cast<PrinterDevice*>(device))
        rest -= printer->GetTotalChequeLength() / 1000;
      text +=
          QStringLiteral("Остаток бумаги: ") + QString::number(std::max(rest, 0)) + QStringLiteral("м<br/>");
    }
    for (Device* device : device_map->GetDeviceList(DEVICE_ID_PROCESSOR)) text += DeviceStatusLine(device);
    for (Device* device : device_map->GetDeviceList(DEVICE_BANKCARD_PROCESSOR))
      text += DeviceStatusLine(device);
    const QString cashbox_error = CashBoxAdminWidget::ErrorText(device_map->GetCashBox());
    if (!cashbox_error.isEmpty())
      text += QStringLiteral("<b><img src=':/qrc/warning.png'/> Денежный ящик</b><br/>") +
              Html(cashbox_error).replace(QLatin1Char('\n'), QStringLiteral("<br/>")) +
              QStringLiteral("<br/>");
  }
  HubClient* hub = HubClient::hub_client;
  // The hub section is left out entirely while no URL is set.
  if (hub && !hub->GetCurrentUrl().isEmpty()) {
    text += QStringLiteral("<b>");
    text += hub->GetConnectionState().is_connected ? QStringLiteral("<img src=':/qrc/ok.png'/> ")
                                                   : QStringLiteral("<img src=':/qrc/error.png'/> ");
    text += QStringLiteral("Подключение к Веларис / Lumora: </b> ") + Html(hub->GetCurrentUrl()) +
            QStringLiteral("<br/>");
    // The screen faces customers: the token is shown only as far as the log shows it.
    const QByteArray token = hub->GetToken();
    if (!token.isEmpty())
      text += QStringLiteral("Токен: ") + Html(QString::fromLatin1(Sync::MaskToken(token))) +
              QStringLiteral("<br/>");
  }
  text += QStringLiteral("</p>");
  return text;
}

// The time and the closing lines shared by both test receipts.
QString ReceiptTail(const QString& time) {
  return QStringLiteral("\n\n\nВерсия ПО: " OSTREL_VERSION "\nТекущее время: ") + time +
         QStringLiteral("\n\nПожалуйста, Сохраняйте чек!\n||ean13:123456789012\n");
}

}  // namespace

DashboardAdminWidget::DashboardAdminWidget(QWidget* parent)
    : AdminWidget(parent), ui(new Ui::DashboardAdminWidget) {
  ui->setupUi(this);
  if (DeviceMap* device_map = DeviceMap::device_map) {
    for (Device* printer : device_map->GetDeviceList(DEVICE_PRINTER))
      ui->combo_printer->addItem(printer->GetName(), printer->GetUid());
    // The timer is the connection's context, so the connection goes with the widget's member.
    // Queued delivery and the isActive check fold a burst of state changes into one Update.
    connect(
        device_map, &DeviceMap::DeviceStateChangedSignal, &update_timer,
        [this]() {
          if (!update_timer.isActive()) update_timer.start();
        },
        Qt::QueuedConnection);
  }
  update_timer.setSingleShot(true);
  // Zero interval: the refresh runs on the next turn of the event loop, after the queued signals
  // of the burst.
  update_timer.setInterval(0);
  connect(&update_timer, &QTimer::timeout, this, &DashboardAdminWidget::Update);
  connect(ui->button_printer_test, &QPushButton::clicked, this, &DashboardAdminWidget::PrinterTest);
  connect(ui->button_clear_errors, &QPushButton::clicked, this, &DashboardAdminWidget::ClearLatchedErrors);
  connect(ui->button_fiscal_test, &QPushButton::clicked, this, &DashboardAdminWidget::FiscalPrinterTest);
  Update();
}

DashboardAdminWidget::~DashboardAdminWidget() {
  delete ui;
}

void DashboardAdminWidget::Update() {
  ui->label_state->setText(StateText());
  // The button is disabled when there is no device map.
  ui->button_clear_errors->setEnabled(DeviceMap::device_map && DeviceMap::device_map->HasLatchedErrors());
}

void DashboardAdminWidget::ClearLatchedErrors() {
  if (DeviceMap::device_map) DeviceMap::device_map->ClearLatchedErrors();
  // Refreshes at once, so the cleared errors and the disabled button show without waiting for a
  // device signal.
  Update();
}

void DashboardAdminWidget::PrinterTest() {
  if (!DeviceMap::device_map) return;
  auto* printer = qobject_cast<PrinterDevice*>(
      DeviceMap::device_map->GetDevice(ui->combo_printer->currentData().toString()));
  // A printer missing from the map by the time of the click is ignored without a message.
  if (!printer) return;
  DirectPrintTask task;
  // A zero fiscal amount makes this receipt non-fiscal, as its own text says.
  task.fiscal_amount = 0;
  task.fiscal_mode = DirectPrintTask::CASH;
  task.particial_cut = false;
  task.subject = QStringLiteral("product");
  task.content = QStringLiteral("Тестовый НЕФИСКАЛЬНЫЙ чек") +
                 ReceiptTail(QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat))) +
                 QStringLiteral("\nАвтоматизировано: ") + FooterWebAddress() + QLatin1Char('\n');
  printer->Print(task);
}

void DashboardAdminWidget::FiscalPrinterTest() {
  if (!DeviceMap::device_map) return;
  PrinterDevice* printer = DeviceMap::device_map->GetPrinterDevice(true);
  if (!printer) return;
  // A real sale of 10.00 is registered: never on one tap.
  if (QMessageBox::question(this, tr("Фискальный тестовый чек"),
                            tr("Напечатать фискальный тестовый чек на кассе «%1» (%2)?\n\n"
                               "Касса зарегистрирует продажу на 10.00 руб. наличными.")
                                .arg(printer->GetName(), printer->GetUid()),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  DirectPrintTask task;
  // The amount is in hundredths: 1000 is the 10.00 the dialog names.
  task.fiscal_amount = 1000;
  task.fiscal_mode = DirectPrintTask::CASH;
  task.subject = QStringLiteral("product");
  task.content = QStringLiteral("Фискальный тестовый чек") +
                 ReceiptTail(QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat))) +
                 QStringLiteral("||bar128:123456789\n\nАвтоматизировано: ") + FooterWebAddress() +
                 QLatin1Char('\n');
  printer->Print(task);
}
