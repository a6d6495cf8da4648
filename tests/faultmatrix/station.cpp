// faultmatrix-station: the workstation as the fault-matrix suite runs it, in a process of its own
// so that the suite can kill it at any moment and start it again from what reached the disk.
//
// It puts the program together as the start-up does (configuration, log, storage, ports, device
// map, hub client, the collection's recovery, the card purchase record) from $OSTREL_HOME/.ostrel, with every
// protocol interval shortened, and plays the page: it calls the page objects that a page's scripts get
// ("controller", "cashbox", the bank card processor) as a page does, and listens to them as a page
// does. Commands come one a line on standard input; what the page sees goes to standard output,
// one line each, written before the next step, so that a kill loses none of what was said:
//
//   cash ID AMOUNT   fiscal receipt paid in cash; then the cash goes into the cash box
//                    -> "print ID true|false", "added ID AMOUNT true|false"
//   card ID AMOUNT   card purchase; when approved, the fiscal receipt paid by card
//                    -> "purchase ID true|false", "approved ID" | "declined ID" | "uncertain ID"
//                       (the line went before the end), "print ID ..."
//   reload           the page is loaded again: what it waited for is forgotten -> "reloaded"
//   collect          cash collection -> "collected AMOUNT true|false"
//   quit             normal tear-down -> "bye"
// Unasked: "ready" once everything runs, "outcome ID OUTCOME" when the controller reports how a
// job ended, "nooutcome" at start when the controller has no such report.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTextCodec>

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "admin/cashcollection.h"
#include "app/cardpurchases.h"
#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/cashbox.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "hub/cardpurchasestore.h"
#include "hub/hubclient.h"
#include "payment/ingenico.h"
#include "payment/paymentdrivers.h"
#include "printers/payonlineprinter.h"
#include "printers/printerdrivers.h"
#include "web/jscontroller.h"

namespace {

void Say(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  // One write a line: once it returned, the line is in the pipe whatever happens to the process.
  [[maybe_unused]] const ssize_t n =
      ::write(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString Bool(const QVariant& value) {
  return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
}

PayonlinePrinter::Timing RegisterTiming() {
  PayonlinePrinter::Timing t;
  t.link.enq_answer_msec = 100;
  t.link.drain_msec = 20;
  t.link.ack_msec = 1000;
  t.link.answer_msec = 400;
  // One status query at the start: the receipt's own commands are the steps the suite counts.
  t.status_interval_msec = 600000;
  t.idle_wait_msec = 20;
  t.resume_retry_msec = 50;
  t.shift_open_pause_msec = 10;
  return t;
}

Ingenico::Timing TerminalTiming() {
  Ingenico::Timing t;
  t.frame_timeout_msec = 500;
  t.socket_timeout_msec = 1000;
  t.pass_interval_msec = 20;
  t.stop_slice_msec = 20;
  return t;
}

// One loaded page: a sale it started and the reports it listens to. A reload makes a new one;
// whatever the old one waited for is gone with it.
class Page : public QObject {
  Q_OBJECT
 public:
  Page(JSController* page_controller, QObject* page_cashbox, QObject* page_bank)
      : controller(page_controller), cashbox(page_cashbox), bank(page_bank) {
    if (bank) connect(bank, SIGNAL(Result(QVariantMap)), this, SLOT(OnResult(QVariantMap)));
    has_outcome = connect(controller, SIGNAL(PrintOutcome(QVariantMap)), this, SLOT(OnOutcome(QVariantMap)));
  }

  bool has_outcome = false;

  void Cash(const QString& id, int amount) {
    const QVariant printed = controller->Print(Content(id), Options(id, amount, QStringLiteral("cash")));
    Say(QStringLiteral("print %1 %2").arg(id, Bool(printed)));
    if (!printed.toBool()) return;
    bool added = false;
    QMetaObject::invokeMethod(cashbox, "AddAmount", Qt::DirectConnection, Q_RETURN_ARG(bool, added),
                              Q_ARG(QVariant, QVariant(amount)));
    Say(QStringLiteral("added %1 %2 %3").arg(id).arg(amount).arg(Bool(added)));
  }

  void Card(const QString& id, int amount) {
    QVariant started;
    if (bank)
      QMetaObject::invokeMethod(bank, "Purchase", Qt::DirectConnection, Q_RETURN_ARG(QVariant, started),
                                Q_ARG(QVariant, QVariant(amount)));
    if (started.toBool()) card_sales.insert(amount, id);
    Say(QStringLiteral("purchase %1 %2").arg(id, Bool(started)));
  }

 private slots:
  void OnResult(QVariantMap result) {
    const int amount = result.value(QStringLiteral("amount")).toInt();
    if (!card_sales.contains(amount)) return;  // not this page's purchase
    const QString id = card_sales.take(amount);
    if (result.value(QStringLiteral("uncertain")).toBool()) {
      // The line went before the terminal finished: not paid for sure, so no receipt; the
      // administrator settles it with the bank.
      Say(QStringLiteral("uncertain ") + id);
      return;
    }
    if (!result.value(QStringLiteral("result")).toBool()) {
      Say(QStringLiteral("declined ") + id);
      return;
    }
    Say(QStringLiteral("approved ") + id);
    QVariantMap options = Options(id, amount, QStringLiteral("card"));
    // The purchase the receipt is paid with, as the terminal's result names it.
    if (result.contains(QStringLiteral("purchase_id")))
      options.insert(QStringLiteral("card_purchase"), result.value(QStringLiteral("purchase_id")));
    const QVariant printed = controller->Print(Content(id), options);
    Say(QStringLiteral("print %1 %2").arg(id, Bool(printed)));
  }

  void OnOutcome(QVariantMap outcome) {
    Say(QStringLiteral("outcome %1 %2")
            .arg(outcome.value(QStringLiteral("job_id")).toString(),
                 outcome.value(QStringLiteral("outcome")).toString()));
  }

 private:
  static QString Content(const QString& id) { return QStringLiteral("sale ") + id; }
  static QVariantMap Options(const QString& id, int amount, const QString& mode) {
    QVariantMap line;
    line.insert(QStringLiteral("name"), QString(QStringLiteral("Товар ") + id));
    line.insert(QStringLiteral("price"), double(amount));
    line.insert(QStringLiteral("count"), 1.0);
    QVariantMap options;
    options.insert(QStringLiteral("fiscal_amount"), double(amount));
    options.insert(QStringLiteral("fiscal_mode"), mode);
    options.insert(QStringLiteral("cashier_name"), QStringLiteral("Кассир"));
    options.insert(QStringLiteral("lines"), QVariantList() << line);
    options.insert(QStringLiteral("job_id"), id);
    return options;
  }

  JSController* controller;
  QPointer<QObject> cashbox;
  QPointer<QObject> bank;
  QMap<int, QString> card_sales;  // amount -> sale, as the terminal reports by amount
};

class Station : public QObject {
  Q_OBJECT
 public:
  Station() : controller(nullptr), input(STDIN_FILENO, QSocketNotifier::Read) {
    connect(&input, &QSocketNotifier::activated, this, &Station::ReadInput);
    Reload();
    if (!page->has_outcome) Say(QStringLiteral("nooutcome"));
  }

 private slots:
  void ReadInput() {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      qApp->quit();
      return;
    }
    pending.append(buffer, static_cast<int>(n));
    int end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(pending.left(end)).trimmed();
      pending.remove(0, end + 1);
      Run(line.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }
  }

 private:
  void Reload() {
    DeviceMap* map = DeviceMap::device_map;
    const QList<BankCardProcessorDevice*> terminals = map->GetBankCardProcessorDevices();
    BankCardProcessorDevice* terminal = terminals.isEmpty() ? nullptr : terminals.first();
    page.reset(new Page(&controller, controller.GetPageObjects().For(map->GetCashBox()),
                        controller.GetPageObjects().For(terminal)));
  }

  void Run(const QStringList& words) {
    if (words.isEmpty()) return;
    const QString& verb = words.at(0);
    if (verb == QLatin1String("cash") && words.size() == 3) {
      page->Cash(words.at(1), words.at(2).toInt());
    } else if (verb == QLatin1String("card") && words.size() == 3) {
      page->Card(words.at(1), words.at(2).toInt());
    } else if (verb == QLatin1String("reload")) {
      Reload();
      Say(QStringLiteral("reloaded"));
    } else if (verb == QLatin1String("collect")) {
      CashCollection collection(DeviceMap::device_map->GetCashBox(), HubClient::hub_client);
      const bool ok = collection.Collect(QDateTime::currentDateTimeUtc());
      Say(QStringLiteral("collected %1 %2").arg(collection.Amount()).arg(ok ? "true" : "false"));
    } else if (verb == QLatin1String("quit")) {
      qApp->quit();
    } else {
      Say(QStringLiteral("unknown ") + words.join(QLatin1Char(' ')));
    }
  }

  JSController controller;
  QSocketNotifier input;
  QByteArray pending;
  std::unique_ptr<Page> page;
};

}  // namespace

int main(int argc, char** argv) {
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  QApplication app(argc, argv);
  qRegisterMetaType<QVariant>("QVariant");
  CheatFactory::Create();

  const QString home = QString::fromUtf8(qgetenv("OSTREL_HOME"));
  QDir(home).mkdir(QStringLiteral(".ostrel"));
  const QString config_dir = QDir(home).absoluteFilePath(QStringLiteral(".ostrel"));
  Configfile::Create();
  Configfile::config->SetPath(config_dir + QStringLiteral("/config.dat"));
  config.home_path = config_dir;
  if (!Configfile::config->Load()) {
    std::fprintf(stderr, "faultmatrix-station: no configuration in %s\n", qPrintable(config_dir));
    return 2;
  }
  Log::log.Open(config_dir + QStringLiteral("/ostrel.log"));
  qInstallMessageHandler(Log::LogMsgHandler);
  Storage::Create();
  Storage::storage->Load();

  DeviceTable table;
  RegisterPrinterDrivers(&table);
  RegisterPaymentDrivers(&table);
  table.Register(QStringLiteral("payonline"), [](const QString& uid) -> Device* {
    auto* printer = new PayonlinePrinter(uid);
    printer->SetTiming(RegisterTiming());
    return printer;
  });
  table.Register(QStringLiteral("ingenico"), [](const QString& uid) -> Device* {
    auto* terminal = new Ingenico(uid);
    terminal->SetTiming(TerminalTiming());
    return terminal;
  });

  int status = 0;
  {
    PortMap port_map;
    port_map.Scan();
    // Outlives the devices: the terminal's thread records into it.
    CardPurchaseStore card_purchases;
    if (!card_purchases.Open(config_dir)) {
      std::fprintf(stderr, "faultmatrix-station: card purchases cannot be recorded: %s\n",
                   qPrintable(card_purchases.LastError()));
      return 2;
    }
    DeviceMap::Create(port_map, table);
    DeviceMap::device_map->Start();
    HubClient::Settings settings;
    settings.short_delay_ms = 50;
    settings.long_delay_ms = 200;
    settings.reconnect_interval_ms = 100;
    settings.connect_timeout_ms = 2000;
    settings.storage_retry_ms = 50;
    HubClient::Create(settings);
    CashCollection::Recover(DeviceMap::device_map->GetCashBox(), HubClient::hub_client);
    // Every purchase the terminal approves is recorded before the page hears of it, and settled
    // when its receipt is taken, exactly as the workstation wires it.
    CardPurchaseStore::card_purchase_store = &card_purchases;
    ConnectCardPurchases(&card_purchases, DeviceMap::device_map, HubClient::hub_client);
    {
      Station station;
      Say(QStringLiteral("ready"));
      status = QApplication::exec();
    }
    HubClient::Destroy();
    DeviceMap::Destroy();
    CardPurchaseStore::card_purchase_store = nullptr;
  }
  Storage::Destroy();
  Configfile::Destroy();
  CheatFactory::Destroy();
  qInstallMessageHandler(nullptr);
  Say(QStringLiteral("bye"));
  return status;
}

#include "station.moc"
