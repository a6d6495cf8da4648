/*
 * Drives the page's script objects (controller, cashbox, hub_client, bankcard_processor and the
 * identifier reader) through a WebFixture that serves a page, evaluates script in it and reads the
 * answer back. Most tests start the fixture with the recording printers "p1" and "f1" through
 * StartWithPrinters, then check which recorder got a DirectPrintTask and what fields it carries.
 * Others bind a real driver to a printer or register simulator on a pseudo-terminal with
 * BindSimulated and check the bytes or documents the simulator received. QtTest calls init before
 * each test and each data row and cleanup after it, so every row starts from a fresh fixture, and
 * every test here fills env and config_values before calling f.Begin().
 */
#include "hardcore/portposix.h"
#include <QtTest>

#include <QJsonDocument>

#include "core/configfile.h"
#include "payonlinesim.h"
#include "printers/payonlineprinter.h"
#include "printers/printerdrivers.h"
#include "printers/simpleprinterdevice.h"
#include "printersim.h"
#include "support/webfixture.h"

// The page's "controller" driven from scripts of a real page served from the hub client's cache.
class TestJSController : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void printsOnSimulatedPrinter();
  void printerOnHeldPort();
  void fiscalReceiptOnSimulatedRegister();
  void printOutcome();
  void print_data();
  void print();
  void extraCopies_data();
  void extraCopies();
  void printerStatus_data();
  void printerStatus();
  void processors();
  void scriptInterface_data();
  void scriptInterface();
  void objectsAfterReload();
  void admin();
  void badInput_data();
  void badInput();

 private:
  // Starts the window on a blank page with a plain printer "p1" (vkp80) and a fiscal "f1"; with
  // all_objects also a payment terminal and the keyboard-wedge identifier reader.
  void StartWithPrinters(bool all_objects = false);
  // Wraps the expression in JSON.stringify inside the page, so arrays and maps come back as one
  // string that can be compared whole; key order is whatever the page's JSON.stringify produces.
  QString Json(const QString& expression) {
    return f.Eval(QStringLiteral("JSON.stringify(") + expression + QStringLiteral(")")).toString();
  }

  // The simulator on a pseudo-terminal in ports, the port scan limited to that directory, and the
  // "devices" entry of a driver bound to it. The link's path; empty when the simulator did not start.
  QString BindSimulated(Simulator* sim, const QTemporaryDir& ports, const QString& name, QVariantMap device) {
    // The link is a path inside the temporary directory; sim->Start creates the pseudo-terminal
    // behind it, and on failure the empty return tells the caller to stop.
    const QString link = ports.path() + QLatin1Char('/') + name;
    if (!sim->Start(link)) return QString();
    // Every caller binds before f.Begin() and sets nothing in env or config_values afterwards.
    f.env.insert("OSTREL_PORT_DIR", ports.path().toLocal8Bit());
    // port_id names the link as the port this entry uses.
    device.insert(QStringLiteral("port_id"), link);
    // The devices list is replaced, not appended to, so each test has exactly one configured
    // device.
    f.config_values.insert(QStringLiteral("devices"), QVariantList() << device);
    // Registers the printer drivers in the fixture's table, so the entry's device_id has a driver
    // to match.
    RegisterPrinterDrivers(&f.table);
    return link;
  }
  // Builds one devices entry: device_id selects the driver, uid is the name the tests later pass
  // to DeviceMap::GetDevice, and settings is passed on as the line setting string.
  static QVariantMap Entry(const QString& device_id, const QString& uid, const QString& settings) {
    return QVariantMap{{QStringLiteral("device_id"), device_id},
                       {QStringLiteral("uid"), uid},
                       {QStringLiteral("settings"), settings}};
  }

  // One fixture for the whole test object; init and cleanup reuse it for every test and every data
  // row.
  WebFixture f;
  // Set by StartWithPrinters or printerStatus and reset to null in init, so they stay null in
  // tests that add no printers.
  RecordingPrinter* plain = nullptr;
  RecordingPrinter* fiscal = nullptr;
};

// Clears whatever the previous test or row left in env and config_values, fixes the window size,
// and gives every test the same hub entry.
void TestJSController::init() {
  f.env.clear();
  f.env.insert("OSTREL_WINDOW_SIZE", "800x600");
  f.config_values.clear();
  QVariantMap hub;
  hub.insert(QStringLiteral("url"), QStringLiteral("127.0.0.1:9"));
  f.config_values.insert(QStringLiteral("hub"), hub);
  // Cleared so that a test adding no printers never sees the previous run's recorders.
  plain = fiscal = nullptr;
}

// Some tests already call f.End() themselves, so for them this is a second call.
void TestJSController::cleanup() {
  f.End();
}

void TestJSController::StartWithPrinters(bool all_objects) {
  // use_hid_id_reader goes in before f.Begin(), like every config value in these tests.
  if (all_objects) {
    QVariantMap common;
    common.insert(QStringLiteral("use_hid_id_reader"), true);
    f.config_values.insert(QStringLiteral("common"), common);
  }
  f.Begin();
  // The last argument marks the fiscal one: p1 is plain and f1 is fiscal, and the print tests tell
  // them apart by which recorder got the task.
  plain = f.AddPrinter(QStringLiteral("p1"), QStringLiteral("vkp80"), false);
  fiscal = f.AddPrinter(QStringLiteral("f1"), QStringLiteral("payonline"), true);
  // The terminal is added between Begin and Start, the same order processors uses, so the page
  // gets a bankcard_processor.
  if (all_objects) DeviceMap::device_map->AddDevice(new RecordingTerminal);
  f.Start();
  // A failed ServePage fails the test here, but QVERIFY only returns from this helper, so the
  // caller's next checks still run.
  QVERIFY(f.ServePage(QStringLiteral("<p>sale</p>")));
}

// Prints through the real VKP80 driver and renders the bytes the simulator received back to text,
// then shows status polling turning a simulated paper-end bit into an error the page can see.
void TestJSController::printsOnSimulatedPrinter() {
  // A VKP80 driver on a pseudo-terminal with the printer simulator on the other side.
  QTemporaryDir ports;
  PrinterSimulator sim(PrinterSimCore::MODEL_VKP80);
  QVERIFY(!BindSimulated(&sim, ports, QStringLiteral("ttyVKP80"), Entry("vkp80", "vkp80:0", "19200:none:8:1"))
               .isEmpty());
  f.Begin();
  f.Start();
  auto* printer =
      qobject_cast<SimplePrinterDevice*>(DeviceMap::device_map->GetDevice(QStringLiteral("vkp80:0")));
  QVERIFY(printer);
  // The shortened timings make status polls and timeouts fast enough for the QTRY waits below,
  // whose default timeout is five seconds.
  SimplePrinterDevice::Timing timing;
  timing.status_interval_msec = 100;
  timing.status_timeout_msec = 300;
  timing.answer_gap_msec = 20;
  timing.idle_wait_msec = 50;
  printer->SetTiming(timing);
  // An empty page still gets the script objects, as the Eval calls after it show.
  QVERIFY(f.ServePage(QString()));

  // The \\n in the C++ literal reaches the script as \n, so the printed text has two lines.
  QVERIFY(f.Eval(QString::fromUtf8("controller.Print('Чек 17\\nИтого: 180.00', {})")).toBool());
  // Waits up to ten seconds for one whole receipt, then renders its bytes as the VKP80 model would
  // print them, so the check is made on text rather than on command bytes.
  QVERIFY(sim.WaitForReceipts(1, 10000));
  const QString printed =
      PrinterSimCore::Render(PrinterSimCore::MODEL_VKP80, sim.GetReceipts().first().bytes);
  QVERIFY2(
      printed.contains(QString::fromUtf8("Чек 17")) && printed.contains(QString::fromUtf8("Итого: 180.00")),
      qPrintable(printed));

  // At least two status polls have reached the simulator before readiness is checked.
  QVERIFY(sim.WaitForStatusRequests(2, 5000));
  QTRY_VERIFY(f.Eval(QStringLiteral("controller.PrinterStatus().ready")).toBool());
  // With no errors, errors comes back as an empty string, not an empty list.
  QCOMPARE(f.Eval(QStringLiteral("controller.PrinterStatus().errors")).toString(), QString());
  sim.SetStatusBit(2, 0x01, true);  // paper end
  // The simulated fault comes back unlatched, and ready turns false with it.
  QTRY_COMPARE(
      f.Eval(QStringLiteral("JSON.stringify(controller.PrinterStatus())")).toString(),
      QStringLiteral("{\"errors\":[{\"errstr\":\"error_paper_end\",\"latched\":false}],\"ready\":false}"));
  f.End();  // the driver lets the port go before the simulator closes it
}

// Holds the pseudo-terminal exclusively after Begin and before Start, so the driver first tries
// the line while it is taken; the page must then see a latched connect error.
void TestJSController::printerOnHeldPort() {
  // Another program holds the printer's line when the workstation starts.
  QTemporaryDir ports;
  PrinterSimulator sim(PrinterSimCore::MODEL_VKP80);
  const QString link =
      BindSimulated(&sim, ports, QStringLiteral("ttyVKP80"), Entry("vkp80", "vkp80:0", "19200:none:8:1"));
  QVERIFY(!link.isEmpty());
  f.Begin();
  const int holder = PortPosix::OpenExclusive(link.toLocal8Bit());
  QVERIFY(holder >= 0);
  f.Start();
  QVERIFY(f.ServePage(QString()));
  QTRY_COMPARE(
      f.Eval(QStringLiteral("JSON.stringify(controller.PrinterStatus())")).toString(),
      QStringLiteral("{\"errors\":[{\"errstr\":\"error_connect\",\"latched\":true}],\"ready\":false}"));
  f.End();
  // Released only after f.End(), so the driver never gets the line during the test.
  PortPosix::CloseExclusive(holder);
}

// Sends a card receipt with two sale lines and two barcode lines through the real register driver,
// then checks the document the simulator assembled.
void TestJSController::fiscalReceiptOnSimulatedRegister() {
  // The fiscal register driver on a pseudo-terminal with the register simulator on the other side.
  QTemporaryDir ports;
  PayonlineSimulator sim;
  QVariantMap device = Entry("payonline", "payonline:0", "115200:none:8:1");
  // taxmode reaches the driver through the entry's params map.
  device.insert(QStringLiteral("params"), QVariantMap{{QStringLiteral("taxmode"), 1}});
  QVERIFY(!BindSimulated(&sim, ports, QStringLiteral("ttyPayonline"), device).isEmpty());
  f.Begin();
  f.Start();
  QVERIFY(qobject_cast<PayonlinePrinter*>(DeviceMap::device_map->GetDevice(QStringLiteral("payonline:0"))));
  QVERIFY(f.ServePage(QString()));
  QVERIFY(sim.WaitForCommands(3, 10000));  // start-up: continue, cancel, status

  // The total is 2 × 18000 + 1 × 15000 = 51000, which matches fiscal_amount; the content lines
  // starting with || ask for barcodes.
  QVERIFY(
      f
          .Eval(QString::fromUtf8(
              "controller.Print('Кофейня\\n||ean13:460123456789\\n||bar128:A1', {fiscal_amount: 51000, "
              "fiscal_mode: 'card', cashier_inn: '771234567890', cashier_name: 'Анна', subject: 'service', "
              "lines: [{name: 'Капучино', price: 18000, count: 2}, {name: 'Круассан', price: 15000, count: "
              "1}]})"))
          .toBool());
  QVERIFY(sim.WaitForDocuments(1, 10000));
  QStringList commands;
  // mid(3) drops the three start-up commands already waited for; each remaining code is written in
  // upper-case hex, and the list must match the driver's exact order for this receipt.
  for (quint16 c : sim.GetCommands().mid(3)) commands << QString::number(c, 16).toUpper();
  QCOMPARE(commands, QStringList({"10", "FF46", "FF46", "FF0C", "FF0C", "17", "17", "C2", "C5", "17", "85"}));
  const PayonlineSimCore::Document receipt = sim.GetDocuments().first();
  QCOMPARE(receipt.kind, PayonlineSimCore::DOC_RECEIPT);
  QCOMPARE(receipt.Total(), Q_INT64_C(51000));
  // For a card sale the whole total sits in slot 1 of the payments.
  QCOMPARE(receipt.payments[1], Q_INT64_C(51000));
  // A count of 2 reaches the register as 2000000, that is a million per unit.
  QCOMPARE(receipt.lines.at(0).quantity, Q_INT64_C(2000000));
  QCOMPARE(receipt.lines.at(1).name, QString::fromUtf8("Круассан"));
  QCOMPARE(receipt.lines.at(1).tax, 2);
  QCOMPARE(receipt.lines.at(1).subject, 4);
  QCOMPARE(receipt.cashier_name, QString::fromUtf8("Анна"));
  QCOMPARE(receipt.cashier_inn, QStringLiteral("771234567890"));
  // The 12-digit code gains its check digit: weights 1,3,1,3… over 4,6,0,1,2,3,4,5,6,7,8,9 sum to
  // 117, and 10 − 7 = 3 gives 4601234567893.
  QVERIFY2(receipt.text.contains(QStringLiteral("[EAN-13 4601234567893]")) &&
               receipt.text.contains(QStringLiteral("[CODE128 A1]")),
           qPrintable(receipt.text.join(QLatin1Char('|'))));
  // fiscal_amount: 0 points the status call at the register, which is ready again once the receipt
  // is done.
  QTRY_VERIFY(f.Eval(QStringLiteral("controller.PrinterStatus({fiscal_amount: 0}).ready")).toBool());
  f.End();  // the driver lets the port go before the simulator closes it
}

// A page that names its receipt hears how it ended: registered by the register, or kept for
// reprinting when the register cannot take it. Pages that do not name it hear nothing.
void TestJSController::printOutcome() {
  // Only receipts given a job_id produce a PrintOutcome: sale-1 is registered, the receipt without
  // a job_id adds nothing, and sale-3 is kept once the register fails.
  QTemporaryDir ports;
  PayonlineSimulator sim;
  QVERIFY(!BindSimulated(&sim, ports, QStringLiteral("ttyPayonline"),
                         Entry("payonline", "payonline:0", "115200:none:8:1"))
               .isEmpty());
  f.Begin();
  f.Start();
  auto* printer =
      qobject_cast<PayonlinePrinter*>(DeviceMap::device_map->GetDevice(QStringLiteral("payonline:0")));
  QVERIFY(printer);
  PayonlinePrinter::Timing timing;
  timing.status_interval_msec = 100;
  timing.idle_wait_msec = 20;
  timing.link.answer_msec = 2000;
  // Shorter status and idle intervals let the QTRY waits below see the fault in time.
  printer->SetTiming(timing);
  QVERIFY(f.ServePage(QString()));
  QVERIFY(sim.WaitForCommands(3, 10000));
  // Collects every PrintOutcome the page hears, in order, into window.outcomes.
  f.Eval(
      QStringLiteral("window.outcomes = []; controller.PrintOutcome.connect(function (o) { "
                     "window.outcomes.push(o); });"));

  QVERIFY(
      f.Eval(QStringLiteral("controller.Print('Чек 1', {fiscal_amount: 1000, job_id: 'sale-1'})")).toBool());
  // No job_id here: this receipt is registered too, yet the list must still hold exactly one
  // outcome.
  QVERIFY(f.Eval(QStringLiteral("controller.Print('Чек 2', {fiscal_amount: 2000})")).toBool());
  QVERIFY(sim.WaitForDocuments(2, 10000));
  QTRY_COMPARE(Json(QStringLiteral("window.outcomes")),
               QString::fromUtf8(
                   "[{\"job_id\":\"sale-1\",\"message\":\"Чек напечатан\",\"outcome\":\"registered\"}]"));

  // The register runs out of paper: the sale is kept, and the page is told so, not "printed".
  sim.FailNext(0x10, 0x6B, 100000);
  // Waits until a status poll has seen the fault, so the next Print meets a register that is not
  // ready.
  QTRY_VERIFY(!f.Eval(QStringLiteral("controller.PrinterStatus({fiscal_amount: 0}).ready")).toBool());
  QVERIFY(
      f.Eval(QStringLiteral("controller.Print('Чек 3', {fiscal_amount: 3000, job_id: 'sale-3'})")).toBool());
  // The second outcome belongs to sale-3; sale-1's stays first.
  QTRY_COMPARE(f.Eval(QStringLiteral("window.outcomes.length")).toInt(), 2);
  QCOMPARE(f.Eval(QStringLiteral("window.outcomes[1].job_id + ' ' + window.outcomes[1].outcome")).toString(),
           QStringLiteral("sale-3 kept"));
  QVERIFY(f.Eval(QStringLiteral("window.outcomes[1].message"))
              .toString()
              .contains(QString::fromUtf8("повторной печати")));
  // The refused job is counted once, and the simulator still holds only the two earlier documents.
  QCOMPARE(printer->GetRejectedTaskCount(), 1);
  QCOMPARE(sim.GetDocuments().size(), 2);

  // A job_id that is not text is refused whole.
  QVERIFY(!f.Eval(QStringLiteral("controller.Print('x', {fiscal_amount: 100, job_id: {}})")).toBool());
  f.End();
}

// Each row gives a script call, the boolean it must return, which recorder gets exactly one task
// (empty: no task at all), and that task's amount, mode and lines; rows without a fiscal mode
// expect mode 0.
void TestJSController::print_data() {
  QTest::addColumn<QString>("call");  // script expression
  QTest::addColumn<bool>("result");
  QTest::addColumn<QString>("printer");  // uid that got the task, empty: none
  QTest::addColumn<int>("amount");
  QTest::addColumn<int>("mode");
  QTest::addColumn<QString>("lines");  // "name:price:count" joined by ","

  // Used by the card row: 2 × 5000 + 1 × 4000 = 14000, the fiscal_amount that row passes.
  const QString lines =
      QStringLiteral("lines: [{name: 'Чай', price: 5000, count: 2}, {name: 'Хлеб', price: 4000, count: 1}]");
  QTest::newRow("plain") << "controller.Print('text', {})" << true << "p1" << 0 << 0 << "";
  // Any fiscal_amount key, even 0, routes the task to f1; without the key p1 gets it.
  QTest::newRow("fiscal amount 0 picks the fiscal printer")
      << "controller.Print('text', {fiscal_amount: 0})" << true << "f1" << 0 << 0 << "";
  QTest::newRow("fiscal by card") << "controller.Print('text', {fiscal_amount: 14000, fiscal_mode: 'card', " +
                                         lines + "})"
                                  << true << "f1" << 14000 << int(DirectPrintTask::CARD)
                                  << QString::fromUtf8("Чай:5000:2,Хлеб:4000:1");
  // 'CARD' is not 'card', so the mode falls back to cash rather than the call failing.
  QTest::newRow("mode is case-sensitive")
      << "controller.Print('text', {fiscal_amount: 100, fiscal_mode: 'CARD'})" << true << "f1" << 100
      << int(DirectPrintTask::CASH) << "";
  QTest::newRow("card refund") << "controller.Print('text', {fiscal_amount: 100, fiscal_mode: 'card_back'})"
                               << true << "f1" << 100 << int(DirectPrintTask::CARD_BACK) << "";
  QTest::newRow("cash refund") << "controller.Print('text', {fiscal_amount: 100, fiscal_mode: 'cash_back'})"
                               << true << "f1" << 100 << int(DirectPrintTask::CASH_BACK) << "";
  QTest::newRow("device_id") << "controller.Print('text', {device_id: 'payonline'})" << true << "f1" << 0 << 0
                             << "";
  // device_id picks p1 although a fiscal_amount is given, and the amount still travels in the
  // task.
  QTest::newRow("device_id wins over fiscal_amount")
      << "controller.Print('text', {device_id: 'vkp80', fiscal_amount: 300})" << true << "p1" << 300 << 0
      << "";
  QTest::newRow("unknown device_id") << "controller.Print('text', {device_id: 'tsc'})" << false << "" << 0
                                     << 0 << "";
  // One bad line refuses the whole call, and no task reaches either printer.
  QTest::newRow("count 0 among valid lines") << "controller.Print('t', {fiscal_amount: 1, lines: [{name: "
                                                "'a', price: 1, count: 1}, {name: 'b', price: 1, "
                                                "count: 0}]})"
                                             << false << "" << 0 << 0 << "";
  QTest::newRow("price 0") << "controller.Print('t', {lines: [{name: 'a', price: 0, count: 1}]})" << false
                           << "" << 0 << 0 << "";
  QTest::newRow("empty name") << "controller.Print('t', {lines: [{name: '', price: 1, count: 1}]})" << false
                              << "" << 0 << 0 << "";
  QTest::newRow("negative price") << "controller.Print('t', {lines: [{name: 'a', price: -100, count: 1}]})"
                                  << false << "" << 0 << 0 << "";
  QTest::newRow("fractional count") << "controller.Print('t', {lines: [{name: 'a', price: 100, count: 1.5}]})"
                                    << false << "" << 0 << 0 << "";
  QTest::newRow("line not an object")
      << "controller.Print('t', {lines: ['a']})" << false << "" << 0 << 0 << "";
  QTest::newRow("lines not a list") << "controller.Print('t', {lines: 'a'})" << false << "" << 0 << 0 << "";
  // Existing pages route a non-fiscal slip to the fiscal printer with these.
  QTest::newRow("fiscal amount null")
      << "controller.Print('text', {fiscal_amount: null})" << true << "f1" << 0 << 0 << "";
  QTest::newRow("fiscal amount empty text")
      << "controller.Print('text', {fiscal_amount: ''})" << true << "f1" << 0 << 0 << "";
  QTest::newRow("fiscal amount false")
      << "controller.Print('text', {fiscal_amount: false})" << true << "f1" << 0 << 0 << "";
  // true is refused while false counts as 0, so a boolean is not simply converted to a number.
  QTest::newRow("fiscal amount true")
      << "controller.Print('text', {fiscal_amount: true})" << false << "" << 0 << 0 << "";
  QTest::newRow("fiscal amount NaN as text")
      << "controller.Print('text', {fiscal_amount: 'NaN'})" << false << "" << 0 << 0 << "";
  QTest::newRow("fiscal amount text")
      << "controller.Print('text', {fiscal_amount: 'abc'})" << false << "" << 0 << 0 << "";
  QTest::newRow("negative amount") << "controller.Print('t', {fiscal_amount: -100})" << false << "" << 0 << 0
                                   << "";
  // Amounts must be whole numbers: 10.5 is refused, not rounded.
  QTest::newRow("fractional amount") << "controller.Print('t', {fiscal_amount: 10.5})" << false << "" << 0
                                     << 0 << "";
  QTest::newRow("content not text") << "controller.Print(42, {})" << false << "" << 0 << 0 << "";
  // Both arguments are required: a call without options is refused.
  QTest::newRow("no options") << "controller.Print('text')" << false << "" << 0 << 0 << "";
  QTest::newRow("options not a map") << "controller.Print('text', 'x')" << false << "" << 0 << 0 << "";
}

// Checks the call's boolean, that no recorder other than the named one got a task, and that task's
// content, amount, mode and lines.
void TestJSController::print() {
  QFETCH(QString, call);
  QFETCH(bool, result);
  QFETCH(QString, printer);
  QFETCH(int, amount);
  QFETCH(int, mode);
  QFETCH(QString, lines);
  StartWithPrinters();

  const QVariant answer = f.Eval(call);
  // The answer must be a real boolean, not just a truthy value.
  QCOMPARE(answer.type(), QVariant::Bool);
  QCOMPARE(answer.toBool(), result);
  // Counts both recorders, so a task sent to the wrong printer fails here too.
  QCOMPARE(plain->tasks.size() + fiscal->tasks.size(), printer.isEmpty() ? 0 : 1);
  if (printer.isEmpty()) return;
  // Any name other than p1 is taken to mean f1.
  RecordingPrinter* target = printer == QLatin1String("p1") ? plain : fiscal;
  QCOMPARE(target->tasks.size(), 1);
  const DirectPrintTask& task = target->tasks.first();
  // No header or footer configured: one empty line around the text.
  QCOMPARE(task.content, QStringLiteral("\ntext\n"));
  QCOMPARE(task.fiscal_amount, amount);
  QCOMPARE(int(task.fiscal_mode), mode);
  QStringList got;
  // Rebuilds the name:price:count form of the data column from the task's lines.
  for (const DirectPrintTaskLine& line : task.lines)
    got << line.name + QLatin1Char(':') + QString::number(line.price) + QLatin1Char(':') +
               QString::number(line.count);
  QCOMPARE(got.join(QLatin1Char(',')), lines);
}

// extra_count goes into the printer config as a QVariant, so int, unsigned and text values can
// each be tried; copies counts the tasks after the first.
void TestJSController::extraCopies_data() {
  QTest::addColumn<QVariant>("extra_count");
  QTest::addColumn<QString>("options");
  QTest::addColumn<int>("copies");
  QTest::newRow("absent") << QVariant() << "{}" << 0;
  QTest::newRow("two after a plain receipt") << QVariant(2) << "{}" << 2;
  QTest::newRow("two after a fiscal receipt") << QVariant(2u) << "{fiscal_amount: 500}" << 2;
  QTest::newRow("negative") << QVariant(-1) << "{}" << 0;
  QTest::newRow("not a number") << QVariant(QStringLiteral("many")) << "{}" << 0;
  // 100000 is cut down to JSController::kMaxExtraCount copies.
  QTest::newRow("limited") << QVariant(100000) << "{}" << int(JSController::kMaxExtraCount);
}

// extra_count is in the config before the start, while the templates are set through
// Configfile::config afterwards and still apply, so Print reads the printer settings when it is
// called.
void TestJSController::extraCopies() {
  QFETCH(QVariant, extra_count);
  QFETCH(QString, options);
  QFETCH(int, copies);
  QVariantMap printer;
  printer.insert(QStringLiteral("extra_count"), extra_count);
  QVariantMap header;
  f.config_values.insert(QStringLiteral("printer"), printer);
  StartWithPrinters();
  // Templates wrap every copy exactly once.
  printer.insert(QStringLiteral("template_header"), QStringLiteral("HEAD"));
  printer.insert(QStringLiteral("template_footer"), QStringLiteral("FOOT"));
  // Set replaces the whole printer map, which is why extra_count stays in it alongside the
  // templates.
  Configfile::config->Set(QStringLiteral("printer"), printer);

  QVERIFY(f.Eval(QStringLiteral("controller.Print('text', ") + options + QStringLiteral(")")).toBool());
  // Only the fiscal row mentions fiscal in its options, and that decides which recorder is
  // checked.
  RecordingPrinter* target = options.contains(QLatin1String("fiscal")) ? fiscal : plain;
  QCOMPARE(target->tasks.size(), 1 + copies);
  for (int i = 0; i < target->tasks.size(); ++i) {
    // Every task, the original included, carries the same header, text and footer.
    QCOMPARE(target->tasks.at(i).content, QStringLiteral("HEAD\ntext") + QStringLiteral("FOOT\n"));
    // Copies carry no fiscal amount, so only the first task is a fiscal receipt.
    if (i > 0) QCOMPARE(target->tasks.at(i).fiscal_amount, 0);
  }
  // The original keeps the 500 given in the options.
  if (target == fiscal) QCOMPARE(fiscal->tasks.first().fiscal_amount, 500);
}

// errors lists faults to set on p1 before the start, each written text:latched or text:tmp and
// joined by |; expected is the status after printerStatus has put its keys in order.
void TestJSController::printerStatus_data() {
  QTest::addColumn<bool>("with_printer");
  QTest::addColumn<QString>("errors");  // "text:latched|text:tmp"
  QTest::addColumn<QString>("call");
  QTest::addColumn<QString>("expected");
  // The answer for any status call that finds no printer: one latched error, and not ready.
  const QString none = QString::fromUtf8(
      "{\"errors\":[{\"errstr\":\"Не сконфигурирован\",\"latched\":true}],\"ready\":false}");
  QTest::newRow("ready") << true << ""
                         << "controller.PrinterStatus()"
                         << "{\"errors\":\"\",\"ready\":true}";
  QTest::newRow("temporary error")
      << true << "error_paper_end:tmp"
      << "controller.PrinterStatus({})"
      << "{\"errors\":[{\"errstr\":\"error_paper_end\",\"latched\":false}],\"ready\":false}";
  // error_paper_near_end is set as a temporary error, yet errors stays empty and ready stays true.
  QTest::newRow("paper near its end still prints") << true << "error_paper_near_end:tmp"
                                                   << "controller.PrinterStatus()"
                                                   << "{\"errors\":\"\",\"ready\":true}";
  QTest::newRow("latched error")
      << true << "error_connect:latched"
      << "controller.PrinterStatus()"
      << "{\"errors\":[{\"errstr\":\"error_connect\",\"latched\":true}],\"ready\":false}";
  QTest::newRow("no printer") << false << ""
                              << "controller.PrinterStatus()" << none;
  // An unknown device_id gets the same answer as having no printer at all.
  QTest::newRow("no such device_id") << true << ""
                                     << "controller.PrinterStatus({device_id: 'tsc'})" << none;
  // fiscal_amount: null selects f1, which is ready.
  QTest::newRow("fiscal printer by fiscal_amount") << true << ""
                                                   << "controller.PrinterStatus({fiscal_amount: null})"
                                                   << "{\"errors\":\"\",\"ready\":true}";
  // Options that are not a map fall back to p1, whose paper-end error shows.
  QTest::newRow("options not a map: default printer")
      << true << "error_paper_end:tmp"
      << "controller.PrinterStatus('x')"
      << "{\"errors\":[{\"errstr\":\"error_paper_end\",\"latched\":false}],\"ready\":false}";
}

// Errors are set on p1 only; f1 never gets any.
void TestJSController::printerStatus() {
  QFETCH(bool, with_printer);
  QFETCH(QString, errors);
  QFETCH(QString, call);
  QFETCH(QString, expected);
  f.Begin();
  if (with_printer) {
    plain = f.AddPrinter(QStringLiteral("p1"), QStringLiteral("vkp80"), false);
    fiscal = f.AddPrinter(QStringLiteral("f1"), QStringLiteral("payonline"), true);
    // SkipEmptyParts makes an empty errors column set nothing.
    for (const QString& error : errors.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
      const QStringList parts = error.split(QLatin1Char(':'));
      plain->SetError(parts.at(0),
                      parts.at(1) == QLatin1String("latched") ? Device::Error::DEVICE_ERROR_LATCHED
                                                              : Device::Error::DEVICE_ERROR_TMP,
                      true);
    }
  }
  f.Start();
  QVERIFY(f.ServePage(QString()));
  // Keys in a fixed order, whatever the bridge's map order.
  const QString sorted =
      f.Eval(QStringLiteral("(function(s) { var o = {errors: s.errors, ready: s.ready};"
                            " if (typeof o.errors !== 'string') o.errors = o.errors.map(function(e) {"
                            "   return {errstr: e.errstr, latched: e.latched}; });"
                            " return JSON.stringify(o); })(") +
             call + QStringLiteral(")"))
          .toString();
  QCOMPARE(sorted, expected);
}

// Starts the fixture twice in one test: first bare, then after f.End() with the reader turned on
// and a terminal added, to compare what the page is given each time.
void TestJSController::processors() {
  // Without a terminal and without identifier readers.
  f.Begin();
  f.Start();
  QVERIFY(f.ServePage(QString()));
  // Without a terminal the page gets no bankcard_processor at all, yet cashbox is present.
  QCOMPARE(f.Eval(QStringLiteral("typeof bankcard_processor")).toString(), QStringLiteral("undefined"));
  QCOMPARE(f.Eval(QStringLiteral("controller.GetBankCardProcessorDevice({}) === null")).toBool(), true);
  QCOMPARE(f.Eval(QStringLiteral("controller.GetIdProcessorDevice({}) === null")).toBool(), true);
  QCOMPARE(f.Eval(QStringLiteral("typeof cashbox.AddAmount")).toString(), QStringLiteral("function"));
  // Ended here so the second half can begin again with the reader enabled; cleanup then ends it
  // once more.
  f.End();

  // With a terminal and the keyboard-wedge reader.
  QVariantMap common;
  common.insert(QStringLiteral("use_hid_id_reader"), true);
  f.config_values.insert(QStringLiteral("common"), common);
  f.Begin();
  auto* terminal = new RecordingTerminal;
  DeviceMap::device_map->AddDevice(terminal);
  f.Start();
  QVERIFY(f.ServePage(QString()));
  QCOMPARE(f.Eval(QStringLiteral("typeof bankcard_processor.Purchase")).toString(),
           QStringLiteral("function"));
  // Purchase through the controller's getter reaches the same RecordingTerminal, which keeps the
  // amount.
  QVERIFY(f.Eval(QStringLiteral("controller.GetBankCardProcessorDevice({}).Purchase(15000)")).toBool());
  QCOMPARE(terminal->purchases, QList<int>() << 15000);
  QCOMPARE(f.Eval(QStringLiteral("controller.GetIdProcessorDevice({}).GetState().id")).toString(),
           QStringLiteral("hididreaderdevice"));
  // A reader asked for by its driver id.
  QCOMPARE(f.Eval(QStringLiteral(
                      "controller.GetIdProcessorDevice({device_id: 'hididreaderdevice'}).GetState().id"))
               .toString(),
           QStringLiteral("hididreaderdevice"));
  // A driver id that is not configured gives null rather than some other reader.
  QCOMPARE(f.Eval(QStringLiteral("controller.GetIdProcessorDevice({device_id: 'tesselreader'}) === null"))
               .toBool(),
           true);
}

// Lists, for each object, the members a for-in loop finds besides the five every page object has;
// overloads show up as separate names carrying their argument types.
void TestJSController::scriptInterface_data() {
  QTest::addColumn<QString>("object");
  QTest::addColumn<QStringList>("members");  // as the page sees them, besides what every object has
  QTest::newRow("controller") << "controller"
                              << QStringList{"Admin()",
                                             "GetBankCardProcessorDevice(QVariantMap)",
                                             "GetIdProcessorDevice(QVariantMap)",
                                             "Print(QVariant)",
                                             "Print(QVariant,QVariant)",
                                             "PrintOutcome(QVariantMap)",
                                             "PrinterStatus()",
                                             "PrinterStatus(QVariant)"};
  QTest::newRow("cashbox") << "cashbox" << QStringList{"AddAmount(QVariant)"};
  QTest::newRow("hub_client") << "hub_client"
                              << QStringList{"AddSyncJournal(QVariant)",
                                             "AddSyncJournalRow(QVariant,QVariant)",
                                             "AddSyncOvTree(QVariant)",
                                             "AddSyncRR(QVariant)",
                                             "ApplyDownloadedCache()",
                                             "GetCachedFile(QVariant)",
                                             "IsUsed()",
                                             "OnCacheReady()",
                                             "OnRRResponse(QVariant)",
                                             "RRRequest(QVariant)",
                                             "UpdateSyncOvTree(QVariant,QVariant)"};
  // All device objects share these three members, and each device row adds its own.
  const QStringList device{"Event(QVariant,QVariant)", "GetState()", "UpdateStateSignal()"};
  QTest::newRow("bankcard_processor")
      << "bankcard_processor" << device + QStringList{"Purchase(QVariant)", "Result(QVariantMap)"};
  QTest::newRow("id processor") << "controller.GetIdProcessorDevice({})"
                                << device + QStringList{"Capture(QVariant)",       "Dispense(QVariant)",
                                                        "Read(QVariant,QVariant)", "Return(QVariant)",
                                                        "StartRead(QVariant)",     "StopRead(QVariant)"};
}

// Sorting both lists before comparing makes order irrelevant, while an extra exposed member fails
// just as a missing one does.
void TestJSController::scriptInterface() {
  QFETCH(QString, object);
  QFETCH(QStringList, members);
  StartWithPrinters(true);
  // What every script object has: its name, its two notifications and deleteLater (which does
  // nothing to these objects).
  const QStringList common{"deleteLater()", "destroyed()", "destroyed(QObject*)", "objectName",
                           "objectNameChanged(QString)"};
  // for-in yields each property name, with methods named with their argument types; joining with ;
  // and splitting back turns them into a list.
  QStringList got =
      f.Eval(
           QStringLiteral("(function(o) { var k = []; for (var n in o) k.push(n); return k.join(';'); })(") +
           object + QStringLiteral(")"))
          .toString()
          .split(QLatin1Char(';'), Qt::SkipEmptyParts);
  got.sort();
  QStringList expected = members + common;
  expected.sort();
  QCOMPARE(got, expected);
}

// A page variable set before the reload is gone afterwards, while the script objects are back and
// the printer added before the start still answers ready.
void TestJSController::objectsAfterReload() {
  f.Begin();
  f.AddPrinter(QStringLiteral("p1"), QStringLiteral("vkp80"), false);
  f.Start();
  QVERIFY(f.ServePage(QStringLiteral("<a id='next' href='/other.html'>next</a>")));
  f.Eval(QStringLiteral("window.marker = 1"));

  // The spy is made before reload so the loadFinished signal cannot be missed.
  QSignalSpy loaded(f.window.data(), &QWebView::loadFinished);
  f.window->reload();
  QVERIFY(loaded.wait(10000));
  QCOMPARE(f.Eval(QStringLiteral("typeof window.marker")).toString(), QStringLiteral("undefined"));
  QCOMPARE(f.Eval(QStringLiteral("typeof controller.Print")).toString(), QStringLiteral("function"));
  QVERIFY(f.Eval(QStringLiteral("controller.PrinterStatus().ready")).toBool());
  QCOMPARE(f.Eval(QStringLiteral("typeof hub_client.RRRequest")).toString(), QStringLiteral("function"));
}

// Replaces the admin runner with a counter, calls controller.Admin() once, and checks the runner
// ran once with the window as its parent.
void TestJSController::admin() {
  f.Begin();
  f.Start();
  QVERIFY(f.ServePage(QString()));
  int runs = 0;
  QWidget* parent = nullptr;
  Webwindow::SetAdminRunner([&](QWidget* p) {
    ++runs;
    parent = p;
  });
  // == null holds for both null and undefined, so either answer passes.
  QVERIFY(f.Eval(QStringLiteral("controller.Admin() == null")).toBool());
  // Cleared straight away, so the counter, which captures this test's locals by reference, is not
  // called after the test ends.
  Webwindow::SetAdminRunner(nullptr);
  QCOMPARE(runs, 1);
  QCOMPARE(parent, static_cast<QWidget*>(f.window.data()));
}

// Each row is an expression whose String() form must equal expected; badInput also checks that
// nothing was printed and that the objects survive a reload.
void TestJSController::badInput_data() {
  QTest::addColumn<QString>("script");  // evaluates to the value that must come back
  QTest::addColumn<QString>("expected");
  // A chain of 100000 nested maps, each holding the next under a.
  const QString deep =
      QStringLiteral("(function() { var o = {}; for (var i = 0; i < 100000; ++i) o = {a: o}; return o; })()");
  // new Array(3 << 20).join('x') makes 3145727 x's: 3 << 20 is 3145728 empty slots, joined with
  // one fewer separator.
  QTest::newRow("huge content") << "controller.Print(new Array(3 << 20).join('x'), {})"
                                << "false";
  QTest::newRow("huge line name")
      << "controller.Print('t', {lines: [{name: new Array(3 << 20).join('x'), price: 1, count: 1}]})"
      << "false";
  QTest::newRow("deep content") << "controller.Print(" + deep + ", {})"
                                << "false";
  QTest::newRow("deep lines") << "controller.Print('t', {lines: [" + deep + "]})"
                              << "false";
  // 1e300 is a number, but far too large for an amount, and is refused.
  QTest::newRow("huge amount") << "controller.Print('t', {fiscal_amount: 1e300})"
                               << "false";
  QTest::newRow("function as content") << "controller.Print(function() {}, {})"
                                       << "false";
  // Deep options do not stop PrinterStatus: the answer is still ready.
  QTest::newRow("status of deep options") << "controller.PrinterStatus(" + deep + ").ready"
                                          << "true";
  // Whether the string argument throws in the page or not, the wrapper turns the outcome into
  // null.
  QTest::newRow("id processor with a string")
      << "(function() { try { return controller.GetIdProcessorDevice('x'); } catch (e) { return null; } })()"
      << "null";
  // Deep options still yield the reader, with StartRead present.
  QTest::newRow("id processor with deep options")
      << "typeof controller.GetIdProcessorDevice(" + deep + ").StartRead"
      << "function";
  QTest::newRow("cash box with text") << "cashbox.AddAmount('abc')"
                                      << "false";
  QTest::newRow("cash box with deep object") << "cashbox.AddAmount(" + deep + ")"
                                             << "false";
  // RRRequest gives back something other than undefined for deep input, but false for text.
  QTest::newRow("hub query with deep object") << "hub_client.RRRequest(" + deep + ") !== undefined"
                                              << "true";
  QTest::newRow("hub query with text") << "hub_client.RRRequest('x')"
                                       << "false";
  // No script can delete an object it was given (checked after a reload below).
  QTest::newRow("delete controller") << "controller.deleteLater()"
                                     << "undefined";
  // deleteLater answers undefined; whether it deleted anything is checked after the reload in
  // badInput.
  QTest::newRow("delete cash box") << "cashbox.deleteLater()"
                                   << "undefined";
  QTest::newRow("delete hub client") << "hub_client.deleteLater()"
                                     << "undefined";
  QTest::newRow("delete terminal") << "bankcard_processor.deleteLater()"
                                   << "undefined";
  QTest::newRow("delete terminal from controller")
      << "controller.GetBankCardProcessorDevice({}).deleteLater()"
      << "undefined";
  QTest::newRow("delete id processor") << "controller.GetIdProcessorDevice({}).deleteLater()"
                                       << "undefined";
  // Nothing past the script interface: not the transport's callbacks, not the internal slots.
  for (const char* name : {"ConnectTimeoutCb", "ReconnectTimeoutCb", "EncryptedCb", "ErrorCb", "SslErrorsCb",
                           "SyncStatus", "DeviceStateChanged", "OnCashEvent", "ReadCb"})
    QTest::newRow(QByteArray(QByteArray("hub client ") + name).constData())
        << QStringLiteral("typeof hub_client.") + QLatin1String(name) << "undefined";
  // Internal slots are not script members, so typeof gives undefined.
  QTest::newRow("cash box storage") << "typeof cashbox.UpdateStorage"
                                    << "undefined";
  QTest::newRow("terminal menu") << "typeof bankcard_processor.AdminMenu"
                                 << "undefined";
  QTest::newRow("device map of a device") << "typeof controller.GetIdProcessorDevice({}).ConfigChangedSlot"
                                          << "undefined";
}

// Runs each row with the full set of objects, then shows that no printer got a task, the page
// still evaluates, and every object still answers after a reload.
void TestJSController::badInput() {
  QFETCH(QString, script);
  QFETCH(QString, expected);
  StartWithPrinters(true);
  // String() turns undefined, null and booleans into their names, so one text column covers every
  // row.
  QCOMPARE(f.Eval(QStringLiteral("String(") + script + QStringLiteral(")")).toString(), expected);
  QCOMPARE(plain->tasks.size() + fiscal->tasks.size(), 0);
  QCOMPARE(f.Eval(QStringLiteral("1 + 1")).toInt(), 2);  // the page still runs

  // Whatever a script asked to delete is still there after a reload, and still answers.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QSignalSpy loaded(f.window.data(), &QWebView::loadFinished);
  f.window->reload();
  QVERIFY(loaded.wait(10000));
  // A second flush catches deletions posted while the page reloaded.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(f.Eval(QStringLiteral("controller.PrinterStatus().ready")).toBool());
  QVERIFY(f.Eval(QStringLiteral("cashbox.AddAmount(100)")).toBool());
  // bankcard_processor exists because StartWithPrinters(true) added a RecordingTerminal.
  QVERIFY(f.Eval(QStringLiteral("bankcard_processor.Purchase(100)")).toBool());
  QCOMPARE(f.Eval(QStringLiteral("controller.GetIdProcessorDevice({}).GetState().id")).toString(),
           QStringLiteral("hididreaderdevice"));
  // IsUsed is true with the hub entry that init puts into every configuration.
  QCOMPARE(f.Eval(QStringLiteral("hub_client.IsUsed()")).toBool(), true);
}

QTEST_MAIN(TestJSController)
#include "tst_jscontroller.moc"
