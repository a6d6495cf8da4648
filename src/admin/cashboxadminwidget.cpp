/*
 * Cash box page. Update shows the whole-ruble total and, when the cash box reports an error,
 * ErrorText's explanation. Collect asks for confirmation and then reads the total again. It runs
 * CashCollection's Begin and Record and, only if both succeed, Finish. Finally it prints a
 * collection report when a printer exists and refreshes the page.
 */
#include "admin/cashboxadminwidget.h"

#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>

#include "admin/adminwindow.h"
#include "admin/cashcollection.h"
#include "core/maker.h"
#include "hardcore/cashbox.h"
#include "hardcore/devicemap.h"
#include "hub/hubclient.h"
#include "printers/printerdevice.h"
#include "ui_cashboxadminwidget.h"

namespace {

CashBox* GetCashBox() {
  return DeviceMap::device_map ? DeviceMap::device_map->GetCashBox() : nullptr;
}

// Whole rubles only, with kopecks dropped: 12345 gives "123".
QString Rubles(unsigned int kopecks) {
  return QString::number(kopecks / 100);
}

}  // namespace

CashBoxAdminWidget::CashBoxAdminWidget(QWidget* parent)
    : AdminWidget(parent),
      Log::Local(QStringLiteral("admin"), QString::fromUtf8("Администрирование")),
      ui(new Ui::CashBoxAdminWidget) {
  ui->setupUi(this);
  ui->label_state->setWordWrap(true);
  connect(ui->button_collect, &QPushButton::clicked, this, &CashBoxAdminWidget::Collect);
  Update();
}

CashBoxAdminWidget::~CashBoxAdminWidget() {
  delete ui;
}

void CashBoxAdminWidget::Update() {
  unsigned int total = 0;
  CashBox* cashbox = GetCashBox();
  // With no cash box the total stays 0 and no error text is added.
  if (cashbox) cashbox->GetTotal(total, false);
  QString text = QStringLiteral("Сумма: ") + Rubles(total) + QStringLiteral(" руб");
  const QString error = ErrorText(cashbox);
  if (!error.isEmpty()) text += QLatin1Char('\n') + error;
  ui->label_state->setText(text);
}

QString CashBoxAdminWidget::ErrorText(const CashBox* cashbox) {
  // Text is built only when the cash box reports an error. Even then it is empty unless the total
  // is incomplete or errors are latched.
  if (!cashbox || cashbox->GetError().isEmpty()) return QString();
  QStringList lines;
  if (cashbox->IsTotalIncomplete())
    lines << QStringLiteral(
        "Сумма неполная: файл хранилища был повреждён, учтены только деньги, поступившие после "
        "этого. Пересчитайте наличные при инкассации.");
  if (cashbox->HasLatchedErrors()) {
    const QString copy = cashbox->DamagedStorageCopy();
    // An empty copy path means no copy was saved, and the text then explains that changes are not
    // written to disk.
    lines << (copy.isEmpty() ? QStringLiteral("Файл хранилища повреждён; чтобы не затереть его, изменения не "
                                              "записываются на диск.")
                             : QStringLiteral("Файл хранилища был повреждён, его копия сохранена: ") + copy);
  }
  return lines.join(QLatin1Char('\n'));
}

void CashBoxAdminWidget::Collect() {
  CashBox* cashbox = GetCashBox();
  if (!cashbox) return;
  unsigned int total = 0;
  cashbox->GetTotal(total, false);

  QMessageBox question(QMessageBox::Question,
                       QStringLiteral("Инкассация на сумму ") + Rubles(total) + QStringLiteral(" руб"),
                       QStringLiteral("Продолжить?"), QMessageBox::Yes | QMessageBox::No, this);
  // No is both the default and the escape button, so Enter or Escape does not start a collection.
  question.setDefaultButton(QMessageBox::No);
  question.setEscapeButton(QMessageBox::No);
  // A kiosk shows no window titles: the sum is repeated inside the box.
  QString informative = QStringLiteral("Сумма: ") + Rubles(total) + QStringLiteral(" руб");
  if (cashbox->IsTotalIncomplete())
    informative += QStringLiteral("\nСумма неполная: файл хранилища был повреждён. Пересчитайте наличные.");
  question.setInformativeText(informative);
  question.setStyleSheet(AdminWindow::TouchStyleSheet());
  if (question.exec() != QMessageBox::Yes) return;

  // The box ran an event loop, in which the page may still have added to the total: what is
  // recorded and what is reset must be the same amount, read here with nothing in between.
  cashbox = GetCashBox();
  if (!cashbox) return;
  unsigned int asked = total;
  cashbox->GetTotal(total, false);
  if (total != asked)
    warning() << "cash total changed while the collection was asked, from" << asked << "to" << total;

  CashCollection collection(cashbox, HubClient::hub_client);
  const bool begun = collection.Begin(QDateTime::currentDateTime());
  // Begin failing and Record failing give different messages. In both cases Finish is skipped and
  // the total is not reset.
  if (!begun || !collection.Record()) {
    QMessageBox box(
        QMessageBox::Critical, QStringLiteral("Инкассация"),
        (begun ? QStringLiteral("Инкассация не записана: журнал не удалось сохранить на диск.\n")
               : QStringLiteral("Инкассация не записана: файл хранилища не удалось сохранить на диск.\n")) +
            QStringLiteral("Сумма в денежном ящике не сброшена."),
        QMessageBox::Ok, this);
    box.setStyleSheet(AdminWindow::TouchStyleSheet());
    box.exec();
    Update();
    return;
  }
  collection.Finish();
  const QDateTime now = collection.Time();
  // The report uses the time and amount the collection itself recorded, not the value read before.
  total = collection.Amount();

  if (DeviceMap::device_map) {
    // The report is printed only when a printer exists, and a missing printer does not undo the
    // collection.
    if (PrinterDevice* printer = DeviceMap::device_map->GetPrinterDevice(false)) {
      DirectPrintTask task;
      task.subject = QStringLiteral("product");
      task.content =
          QStringLiteral("Отчет об инкассации\n\nВремя: %1 \n\nИтого: %2 руб\n\nАвтоматизировано: %3\n\n")
              .arg(now.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")), Rubles(total), FooterWebAddress());
      printer->Print(task);
    }
  }
  Update();
}
