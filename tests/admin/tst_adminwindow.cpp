/*
 * Qt Test suite for the administration window, run against an AdminRig that holds recording, test
 * and simulated devices. It covers the menu and page set, the status page's device lines, paper
 * and error clearing, test receipts and fiscal reports, and the bank page's service calls and card
 * purchase receipts. It also covers cash collection, including failed writes and recovery after a
 * cut, a damaged storage file, the console's filters, colours, scrolling and timer, and the PIN
 * gate. init gives each test a fresh rig and cleanup drops it. Devices are added before
 * rig->Start(), and a window is built only after that, because it reads the devices and state it
 * shows when it is made. Modal boxes are answered by handlers registered through OnNextModal
 * before the click that opens them, with Answer choosing the button. The helpers find widgets by
 * object name, so renaming a widget in the window breaks these tests.
 */
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableWidget>
#include <QStackedWidget>
#include <QTextBlock>
#include <QtTest>

#include <atomic>
#include <thread>

#include "admin/adminpindialog.h"
#include "admin/adminwidget.h"
#include "admin/adminwindow.h"
#include "admin/bankcardprocessoradminwidget.h"
#include "admin/cashboxadminwidget.h"
#include "admin/cashcollection.h"
#include "admin/consoleadminwidget.h"
#include "admin/printeradminwidget.h"
#include "adminfixture.h"
#include "app/cardpurchases.h"
#include "app/terminalslips.h"
#include "core/config.h"
#include "hub/cardpurchasestore.h"
#include "hardcore/cashbox.h"
#include "hub/hubjournalstore.h"
#include "printers/payonlineprinter.h"
#include "printers/simpleprinterdevice.h"
#include "web/keyboard.h"

namespace {

// The status label starts with this version line; dashboardDeviceLines compares the whole label
// text, so any change here must be matched there.
const QString kHead = QStringLiteral("<p style='line-height: 24px;'><b>Версия Ostrel: </b> 1.41<br/>");

template <class W>
W* Child(QWidget* parent, const char* name) {
  // Searches the parent's children by object name and returns nullptr when none has that name.
  return parent->findChild<W*>(QLatin1String(name));
}

QPushButton* Button(QWidget* parent, const char* name) {
  return Child<QPushButton>(parent, name);
}

// Page 0 is the status page; windowAndMenu checks that order.
QString StateText(AdminWindow& window) {
  return Child<QLabel>(window.GetAdminWidgets().at(0), "label_state")->text();
}

template <class P>
P* Page(AdminWindow& window) {
  for (AdminWidget* page : window.GetAdminWidgets())
    if (auto* p = qobject_cast<P*>(page)) return p;
  return nullptr;
}

QStringList MenuTexts(AdminWindow& window) {
  // Menu item texts in row order, compared with the expected list in windowAndMenu.
  QStringList texts;
  auto* menu = Child<QListWidget>(&window, "setup_menu");
  for (int i = 0; i < menu->count(); ++i) texts.append(menu->item(i)->text());
  return texts;
}

// Presses the box's button for the answer (Yes, No) or Escape on it.
void Answer(QWidget* modal, const QString& answer) {
  auto* box = qobject_cast<QMessageBox*>(modal);
  // Modals that are not message boxes are left alone, so the handler does nothing for other
  // dialogs.
  if (!box) return;
  // "escape" presses Escape on the box; any answer other than "yes" presses No.
  if (answer == QLatin1String("escape"))
    QTest::keyClick(box, Qt::Key_Escape);
  else
    box->button(answer == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No)->click();
}

// Date and time as dd.mm.yyyy hh:mm:ss, escaped for QRegularExpression; it stands for the current
// time printed in receipts and reports, whose digits vary.
const char kTimePattern[] = "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d";

}  // namespace

// The slots are declared here and defined below, grouped by page; rig is the only state, and it is
// rebuilt for every test.
class TestAdminWindow : public QObject {
  Q_OBJECT

 private slots:
  // A new rig for each test, so configuration, storage and devices from one test never reach the
  // next.
  void init() { rig.reset(new AdminRig); }
  void cleanup() { rig.reset(); }

  void windowAndMenu_data();
  void windowAndMenu();
  void exitButtonAndEscapeClose();

  void dashboardDeviceLines_data();
  void dashboardDeviceLines();
  void dashboardPaperRemainder_data();
  void dashboardPaperRemainder();
  void dashboardListsDeviceClassesAndFollowsChanges();
  void dashboardSurvivesStormOfStateChanges();
  void dashboardShowsUnpluggedSimulatedPrinter();
  void testReceiptsReachPrinters();

  void fiscalRegisterSimulator();
  void printerPageOnFiscalPrinter();
  void printerPageWithoutFiscalPrinter();
  void bankPageDrivesTerminal();
  void reconciliationOutcome_data();
  void reconciliationOutcome();
  void bankPageListsAndRegisters();
  void cardReceiptSettlesPurchase_data();
  void cardReceiptSettlesPurchase();

  void collection_data();
  void collection();
  void collectionNotWrittenKeepsTotal_data();
  void collectionNotWrittenKeepsTotal();
  void collectionCutShortIsSettledAtStart_data();
  void collectionCutShortIsSettledAtStart();
  void damagedStorageShownUntilClearedAndCollected();

  void consoleFilters_data();
  void consoleFilters();
  void consoleColoursAndControlCharacters();
  void consoleRedrawsFromOldestAfterFilterChange();
  void consoleKeepsScrollPositionUnlessAtEnd();
  void consoleTimerRunsOnlyWhileShown();

  void adminPin_data();
  void adminPin();

 private:
  // Owns the test's devices, home directory and configuration; the window and the checks reach its
  // devices through the device map and rig->Cashbox().
  std::unique_ptr<AdminRig> rig;
};

// --- window ----------------------------------------------------------------------------------

void TestAdminWindow::windowAndMenu_data() {
  // with_terminal decides whether the bank page exists; the menu texts and the page classes are
  // listed in the same order, with the bank page between the printer and cash box pages.
  QTest::addColumn<bool>("with_terminal");
  QTest::addColumn<QStringList>("menu");
  QTest::addColumn<QStringList>("classes");
  QTest::newRow("without bank card processor")
      << false << QStringList{"Статус", "Принтер", "Денежный ящик", "Консоль"}
      << QStringList{"DashboardAdminWidget", "PrinterAdminWidget", "CashBoxAdminWidget",
                     "ConsoleAdminWidget"};
  QTest::newRow("with bank card processor")
      << true << QStringList{"Статус", "Принтер", "Банковский модуль", "Денежный ящик", "Консоль"}
      << QStringList{"DashboardAdminWidget", "PrinterAdminWidget", "BankCardProcessorAdminWidget",
                     "CashBoxAdminWidget", "ConsoleAdminWidget"};
}

void TestAdminWindow::windowAndMenu() {
  QFETCH(bool, with_terminal);
  QFETCH(QStringList, menu);
  QFETCH(QStringList, classes);
  // The terminal must be in the rig before Start, because the window builds its pages from the
  // devices present when it is made.
  if (with_terminal) rig->Add(new RecordingTerminal);
  rig->Start();

  AdminWindow window;
  QCOMPARE(window.windowTitle(), QStringLiteral("Администрирование АРМ"));
  // The window has a fixed size of 1149 by 633.
  QCOMPARE(window.size(), QSize(1149, 633));
  QCOMPARE(MenuTexts(window), menu);
  QStringList page_classes;
  for (AdminWidget* page : window.GetAdminWidgets()) page_classes.append(page->metaObject()->className());
  QCOMPARE(page_classes, classes);

  auto* list = Child<QListWidget>(&window, "setup_menu");
  auto* stack = Child<QStackedWidget>(&window, "tab_setup");
  QVERIFY(list->maximumWidth() <= 250);
  QVERIFY(Button(&window, "button_exit")->minimumWidth() >= 300);
  QCOMPARE(Button(&window, "button_exit")->text(), QStringLiteral("Выход (ESC)"));
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // The status page first, with no row selected; a row shows its page.
  QCOMPARE(list->currentRow(), -1);
  QCOMPARE(stack->currentWidget(), window.GetAdminWidgets().at(0));
  // Rows are walked from last to first, so each setCurrentRow is a change and the stack switches
  // each time, ending on row 0.
  for (int row = menu.size() - 1; row >= 0; --row) {
    list->setCurrentRow(row);
    QCOMPARE(stack->currentWidget(), window.GetAdminWidgets().at(row));
  }
}

void TestAdminWindow::exitButtonAndEscapeClose() {
  rig->Start();
  for (const bool escape : {false, true}) {
    AdminWindow window;
    // A zero-delay timer fires only once exec has started its event loop, so the click or the key
    // reaches a running dialog; both ways out reject it.
    QTimer::singleShot(0, &window, [&window, escape]() {
      if (escape)
        QTest::keyClick(&window, Qt::Key_Escape);
      else
        Button(&window, "button_exit")->click();
    });
    QCOMPARE(window.exec(), int(QDialog::Rejected));
  }
}

// --- status page -----------------------------------------------------------------------------

void TestAdminWindow::dashboardDeviceLines_data() {
  // Each row gives the printer's ready flag, its latched and temporary error texts, and the device
  // line expected on the status page.
  QTest::addColumn<bool>("ready");
  QTest::addColumn<QStringList>("latched");
  QTest::addColumn<QStringList>("tmp");
  QTest::addColumn<QString>("line");
  // Builds the expected line: an icon chosen by state, the device's name and id in bold, then the
  // error text, if any.
  auto line = [](const char* icon, const char* errors) {
    return QString(QStringLiteral("<b><img src=':/qrc/") + QLatin1String(icon) +
                   QStringLiteral(".png'/> Принтер:Recording printer (rec:0)</b><br/>") +
                   QString::fromUtf8(errors));
  };
  // The icon is ok when ready with no errors, warning when ready with errors, and error whenever
  // the device is not ready, even with no errors.
  QTest::newRow("ready, no errors") << true << QStringList() << QStringList() << line("ok", "");
  QTest::newRow("ready with a temporary error") << true << QStringList() << QStringList{"paper_near_end"}
                                                << line("warning", "Ошибки:  paper_near_end (tmp)<br/>");
  QTest::newRow("not ready, empty error set") << false << QStringList() << QStringList() << line("error", "");
  // Errors are sorted by their shown text, so for cover_open the latched entry comes before the
  // tmp one.
  QTest::newRow("latched and temporary errors, sorted")
      << false << QStringList{"io_error", "cover_open"} << QStringList{"error_paper_end", "cover_open"}
      << line("error",
              "Ошибки:  cover_open (latched) cover_open (tmp) error_paper_end (tmp) io_error (latched)<br/>");
  // Error texts are HTML-escaped before they go into the label.
  QTest::newRow("markup in an error text is shown as text")
      << true << QStringList() << QStringList{"<b>x</b>"}
      << line("warning", "Ошибки:  &lt;b&gt;x&lt;/b&gt; (tmp)<br/>");
}

void TestAdminWindow::dashboardDeviceLines() {
  QFETCH(bool, ready);
  QFETCH(QStringList, latched);
  QFETCH(QStringList, tmp);
  QFETCH(QString, line);
  auto* printer = rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  rig->Start();
  // The state is set after Start and before the window exists, so the window's first render must
  // already show it.
  printer->ready = ready;
  for (const QString& text : latched) printer->SetError(text, Device::Error::DEVICE_ERROR_LATCHED, true);
  for (const QString& text : tmp) printer->SetError(text, Device::Error::DEVICE_ERROR_TMP, true);

  AdminWindow window;
  // The whole label is the head, the device line, and a paper line of 0m, because no roll length
  // is configured here.
  QCOMPARE(StateText(window), QString(kHead + line + QStringLiteral("Остаток бумаги: 0м<br/></p>")));
  auto* clear = Button(window.GetAdminWidgets().at(0), "button_clear_errors");
  // The clear button follows the device map's latched flag; the two checks below pin down the rows
  // with and without latched errors.
  QCOMPARE(clear->isEnabled(), DeviceMap::device_map->HasLatchedErrors());
  if (!latched.isEmpty()) QVERIFY(clear->isEnabled());
  if (latched.isEmpty() && tmp.isEmpty()) QVERIFY(!clear->isEnabled());

  // Clearing drops the latched errors only, and the page shows it at once.
  clear->click();
  // Every error left is temporary.
  for (const Device::Error& e : printer->GetErrorSet()) QCOMPARE(e.type, Device::Error::DEVICE_ERROR_TMP);
  QVERIFY(!StateText(window).contains(QStringLiteral("(latched)")));
  QCOMPARE(clear->isEnabled(), DeviceMap::device_map->HasLatchedErrors());
}

void TestAdminWindow::dashboardPaperRemainder_data() {
  QTest::addColumn<QVariant>("paper_length");  // metres
  QTest::addColumn<int>("printed_mm");
  QTest::addColumn<QString>("shown");
  // 30500 mm printed from a 100 m roll shows 70m, not 69m.
  QTest::newRow("fresh roll") << QVariant(100) << 0 << "Остаток бумаги: 100м<br/>";
  QTest::newRow("whole metres printed") << QVariant(100) << 30500 << "Остаток бумаги: 70м<br/>";
  // The remainder never goes below zero: 150 m printed from a 100 m roll shows 0m.
  QTest::newRow("more printed than the roll") << QVariant(100) << 150000 << "Остаток бумаги: 0м<br/>";
  // Without a configured length the remainder is 0m, however much was printed.
  QTest::newRow("no roll length configured") << QVariant() << 2000 << "Остаток бумаги: 0м<br/>";
}

void TestAdminWindow::dashboardPaperRemainder() {
  QFETCH(QVariant, paper_length);
  QFETCH(int, printed_mm);
  QFETCH(QString, shown);
  if (paper_length.isValid())
    rig->SetConfig(QStringLiteral("printer"), QStringLiteral("paper_length"), paper_length);
  auto* printer = rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  rig->Start();
  // The printed length is registered only for rows that have one.
  if (printed_mm) printer->RegisterChequeLength(printed_mm);
  AdminWindow window;
  QVERIFY2(StateText(window).contains(shown), qPrintable(StateText(window)));
}

void TestAdminWindow::dashboardListsDeviceClassesAndFollowsChanges() {
  auto* terminal = rig->Add(new RecordingTerminal);
  auto* reader = rig->Add(new TestReader(QStringLiteral("tesselreader:0")));
  rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  // The fiscal printer has a display name, which the combo shows as its text.
  rig->Add(new RecordingPrinter(QStringLiteral("rec:1"), true, QStringLiteral("Fiscal")));
  rig->Start();

  AdminWindow window;
  window.show();
  const QString text = StateText(window);
  // Printers in the device map's order (each with its paper), then readers, then terminals.
  const int p0 = text.indexOf(QStringLiteral("(rec:0)"));
  const int p1 = text.indexOf(QStringLiteral("(rec:1)"));
  const int r = text.indexOf(QStringLiteral("Процессор идентификаторов:Tessel Reader (tesselreader:0)"));
  const int t = text.indexOf(QStringLiteral("Процессор банковских карт:Ingenico (ingenico:0)"));
  // p0 > 0 holds because the head line precedes every device line.
  QVERIFY2(p0 > 0 && p0 < p1 && p1 < r && r < t, qPrintable(text));
  // One paper line for each printer, and none for the reader or the terminal.
  QCOMPARE(text.count(QStringLiteral("Остаток бумаги")), 2);
  // No hub client: no connection line.
  QVERIFY(!text.contains(QStringLiteral("Lumora")));
  // The test receipt combo lists both printers, with the device id as item data and the display
  // name as text.
  auto* combo = Child<QComboBox>(window.GetAdminWidgets().at(0), "combo_printer");
  QCOMPARE(combo->count(), 2);
  QCOMPARE(combo->itemData(1).toString(), QStringLiteral("rec:1"));
  QCOMPARE(combo->itemText(1), QStringLiteral("Fiscal"));

  // A change on a driver's thread reaches the page through the device map's signal.
  auto* clear = Button(window.GetAdminWidgets().at(0), "button_clear_errors");
  QVERIFY(!clear->isEnabled());
  // The error is set on another thread, which is joined at once; QTRY then waits for the queued
  // signal to reach the page on the GUI thread.
  std::thread([reader]() {
    reader->SetError(QStringLiteral("io_error"), Device::Error::DEVICE_ERROR_LATCHED);
  }).join();
  QTRY_VERIFY(StateText(window).contains(QStringLiteral("io_error (latched)")));
  QVERIFY(clear->isEnabled());
  // The terminal's changed ready flag is announced through UpdateState, and the page redraws when
  // the change arrives.
  terminal->ready = false;
  terminal->UpdateState();
  QTRY_VERIFY(StateText(window).contains(
      QStringLiteral("<img src=':/qrc/error.png'/> Процессор банковских карт:Ingenico")));
  clear->click();
  // After a click the page is updated at once, so these checks need no QTRY.
  QVERIFY(!StateText(window).contains(QStringLiteral("io_error")));
  QVERIFY(!clear->isEnabled());
}

// Two thousand set and clear calls on another thread must not leave the page showing a stale
// error, nor crash it.
void TestAdminWindow::dashboardSurvivesStormOfStateChanges() {
  auto* reader = rig->Add(new TestReader(QStringLiteral("tesselreader:0")));
  rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  rig->Start();
  AdminWindow window;
  window.show();
  std::atomic<bool> done{false};
  std::thread storm([&]() {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2)
        reader->ClearError();
      else
        reader->SetError(QStringLiteral("error_connect"));
    }
    // Set without a type, the last error shows as (tmp), as the check below expects.
    reader->SetError(QStringLiteral("last_error"));
    done = true;
  });
  while (!done) QCoreApplication::processEvents();
  storm.join();
  QTRY_VERIFY(StateText(window).contains(QStringLiteral("last_error (tmp)")));
  // error_connect must be gone: the page ends on the latest state, not on one of the earlier ones.
  QVERIFY(!StateText(window).contains(QStringLiteral("error_connect")));
}

void TestAdminWindow::dashboardShowsUnpluggedSimulatedPrinter() {
  PrinterSimulator* sim = rig->AddSimPrinter(QStringLiteral("vkp80"));
  QVERIFY(sim);
  rig->Start();
  auto* printer =
      qobject_cast<SimplePrinterDevice*>(DeviceMap::device_map->GetDevice(QStringLiteral("vkp80:0")));
  QVERIFY(printer);
  // Short intervals make the driver poll often and time out an unanswered status after 200 ms, so
  // the waits below stay well under 10 s.
  SimplePrinterDevice::Timing timing;
  timing.status_interval_msec = 50;
  timing.status_timeout_msec = 200;
  timing.idle_wait_msec = 20;
  printer->SetTiming(timing);

  AdminWindow window;
  window.show();
  QTRY_VERIFY_WITH_TIMEOUT(StateText(window).contains(
                               QStringLiteral("<img src=':/qrc/ok.png'/> Принтер:Custom VKP80II (vkp80:0)")),
                           10000);
  sim->ClosePty();  // the printer is unplugged while the window is open
  // Temporary while the status goes unanswered, latched once the line itself has failed.
  QTRY_VERIFY_WITH_TIMEOUT(StateText(window).contains(QStringLiteral("error_connect (")), 10000);
  // The device keeps its line while it is unplugged.
  QVERIFY(StateText(window).contains(QStringLiteral("Custom VKP80II (vkp80:0)")));
}

void TestAdminWindow::testReceiptsReachPrinters() {
  PrinterSimulator* sim = rig->AddSimPrinter(QStringLiteral("vkp80"));
  QVERIFY(sim);
  auto* fiscal = rig->Add(new RecordingPrinter(QStringLiteral("fiscal:0"), true));
  rig->Start();

  AdminWindow window;
  QWidget* dashboard = window.GetAdminWidgets().at(0);
  auto* combo = Child<QComboBox>(dashboard, "combo_printer");
  // The simulated printer and the fiscal recorder, the two printers in the rig.
  QCOMPARE(combo->count(), 2);
  combo->setCurrentIndex(combo->findData(QStringLiteral("vkp80:0")));
  Button(dashboard, "button_printer_test")->click();
  // Waits up to 10 s for the receipt's bytes, which are then rendered as text for the simulated
  // model.
  QVERIFY(sim->WaitForReceipts(1, 10000));
  const QString printed = PrinterSimCore::Render(PrinterSimCore::MODEL_VKP80, sim->GetReceipts().at(0).bytes);
  QVERIFY2(printed.contains(QRegularExpression(
               QStringLiteral("Тестовый НЕФИСКАЛЬНЫЙ чек\n\n\nВерсия ПО: 1\\.41\nТекущее время: ") +
               kTimePattern + QStringLiteral("\n\nПожалуйста, Сохраняйте чек!\n"))),
           qPrintable(printed));
  QVERIFY2(printed.contains(QStringLiteral("\nАвтоматизировано: ostrel.example\n")), qPrintable(printed));
  // The non-fiscal test receipt goes only to the chosen printer.
  QVERIFY(fiscal->tasks.isEmpty());

  // The non-fiscal test receipt on the fiscal register when that one is chosen.
  combo->setCurrentIndex(combo->findData(QStringLiteral("fiscal:0")));
  Button(dashboard, "button_printer_test")->click();
  QCOMPARE(fiscal->tasks.size(), 1);
  // On the fiscal printer the test receipt is still non-fiscal, with amount 0, and uses a full
  // cut.
  QCOMPARE(fiscal->tasks.at(0).fiscal_amount, 0);
  QCOMPARE(fiscal->tasks.at(0).particial_cut, false);

  // The fiscal test receipt registers a sale: it is asked first, and "Нет" prints nothing.
  {
    QObject scope;
    QString question;
    OnNextModal(&scope, [&](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) question = box->text();
      Answer(modal, QStringLiteral("no"));
    });
    Button(dashboard, "button_fiscal_test")->click();
    // The question names the 10.00 amount and the fiscal printer's id.
    QVERIFY2(question.contains(QStringLiteral("10.00 руб")) && question.contains(QStringLiteral("fiscal:0")),
             qPrintable(question));
    // After "Нет" still only the one earlier task.
    QCOMPARE(fiscal->tasks.size(), 1);
  }
  // It always goes to the first fiscal printer, wrapped in the (empty) header and footer.
  QObject scope;
  OnNextModal(&scope, [](QWidget* modal) { Answer(modal, QStringLiteral("yes")); });
  Button(dashboard, "button_fiscal_test")->click();
  QCOMPARE(fiscal->tasks.size(), 2);
  const DirectPrintTask task = fiscal->tasks.at(1);
  // 1000 is in kopecks, the 10.00 of the question, paid in cash as a product.
  QCOMPARE(task.fiscal_amount, 1000);
  QCOMPARE(task.fiscal_mode, DirectPrintTask::CASH);
  QCOMPARE(task.subject, QStringLiteral("product"));
  // The content starts and ends with a line break from the empty header and footer, and it carries
  // an ean13 and a bar128 line after the closing phrase.
  QVERIFY2(QRegularExpression(
               QStringLiteral("^\nФискальный тестовый чек\n\n\nВерсия ПО: 1\\.41\nТекущее время: ") +
               kTimePattern +
               QStringLiteral("\n\nПожалуйста, Сохраняйте чек!\n\\|\\|ean13:123456789012\n"
                              "\\|\\|bar128:123456789\n\nАвтоматизировано: ostrel\\.example\n\n$"))
               .match(task.content)
               .hasMatch(),
           qPrintable(task.content));
  // The simulated printer still holds only its one receipt, so the fiscal test did not go there.
  QCOMPARE(sim->GetReceipts().size(), 1);
}

// The fiscal test receipt and the reports on the fiscal register's simulator.
void TestAdminWindow::fiscalRegisterSimulator() {
  PayonlineSimulator* sim = rig->AddFiscalSim();
  QVERIFY(sim);
  // The shift is open before Start, so the Z report at the end has one to close, which IsShiftOpen
  // confirms.
  sim->SetShiftOpen(true);
  rig->Start();
  auto* fiscal =
      qobject_cast<PayonlinePrinter*>(DeviceMap::device_map->GetDevice(QStringLiteral("payonline:0")));
  QVERIFY(fiscal);
  // Shorter waits in the driver keep the 20 s waits below from being reached in a normal run.
  PayonlinePrinter::Timing timing = fiscal->GetTiming();
  timing.idle_wait_msec = 20;
  timing.resume_retry_msec = 50;
  timing.shift_open_pause_msec = 10;
  fiscal->SetTiming(timing);

  AdminWindow window;
  {
    QObject scope;
    OnNextModal(&scope, [](QWidget* modal) { Answer(modal, QStringLiteral("yes")); });
    Button(window.GetAdminWidgets().at(0), "button_fiscal_test")->click();
  }
  QVERIFY(sim->WaitForDocuments(1, 20000));
  const PayonlineSimCore::Document receipt = sim->GetDocuments().at(0);
  QCOMPARE(receipt.kind, PayonlineSimCore::DOC_RECEIPT);
  // The receipt's first payment is 1000, the 10.00 of the test receipt.
  QCOMPARE(receipt.payments[0], qint64(1000));
  const QString text = receipt.text.join(QLatin1Char('\n'));
  QVERIFY2(text.contains(QStringLiteral("Фискальный тестовый чек")), qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("Автоматизировано: ostrel.example")), qPrintable(text));
  // The bar128 line comes out as a CODE128 barcode in the simulator's text.
  QVERIFY2(text.contains(QStringLiteral("[CODE128 123456789]")), qPrintable(text));

  auto* page = Page<PrinterAdminWidget>(window);
  // The X report needs no confirmation; the Z report below is answered "yes".
  Button(page, "button_x_report")->click();
  QVERIFY(sim->WaitForDocuments(2, 20000));
  QCOMPARE(sim->GetDocuments().at(1).kind, PayonlineSimCore::DOC_X_REPORT);
  {
    QObject scope;
    OnNextModal(&scope, [](QWidget* modal) { Answer(modal, QStringLiteral("yes")); });
    Button(page, "button_z_report")->click();
  }
  QVERIFY(sim->WaitForDocuments(3, 20000));
  QCOMPARE(sim->GetDocuments().at(2).kind, PayonlineSimCore::DOC_Z_REPORT);
  // The Z report closed the shift.
  QVERIFY(!sim->IsShiftOpen());
}

// --- printer and bank pages ------------------------------------------------------------------

void TestAdminWindow::printerPageOnFiscalPrinter() {
  auto* plain = rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  auto* fiscal = rig->Add(new RecordingPrinter(QStringLiteral("fiscal:0"), true));
  rig->Start();
  DirectPrintTask a;
  a.content = QStringLiteral("receipt A");
  a.fiscal_amount = 1500;
  DirectPrintTask b;
  b.content = QStringLiteral("receipt B");
  b.fiscal_amount = 700;
  // Two rejected tasks are stored before the window opens, so the page shows "2" at once and
  // enables reprint.
  fiscal->RejectPrintTask(a);
  fiscal->RejectPrintTask(b);

  AdminWindow window;
  auto* page = Page<PrinterAdminWidget>(window);
  auto* count = Child<QLabel>(page, "label_rejected_count");
  auto* reprint = Button(page, "button_print_rejected");
  QCOMPARE(count->text(), QStringLiteral("2"));
  QVERIFY(reprint->isEnabled());

  // The X report runs without a question.
  Button(page, "button_x_report")->click();
  // The Z report closes the shift: asked first, naming the register; "Нет" and Escape do nothing.
  QStringList questions;
  // Answered "no", then Escape, then "yes"; z_reports stays 0 until the third round.
  for (const QString& answer : {QStringLiteral("no"), QStringLiteral("escape"), QStringLiteral("yes")}) {
    QObject scope;
    OnNextModal(&scope, [&](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) questions << box->text();
      Answer(modal, answer);
    });
    Button(page, "button_z_report")->click();
    QCOMPARE(fiscal->z_reports, answer == QLatin1String("yes") ? 1 : 0);
  }
  // The question is asked on each of the three presses.
  QCOMPARE(questions.size(), 3);
  QVERIFY2(questions.first().contains(QStringLiteral("Закрыть текущую смену")) &&
               questions.first().contains(QStringLiteral("fiscal:0")),
           qPrintable(questions.first()));
  QCOMPARE(fiscal->x_reports, 1);
  QCOMPARE(fiscal->z_reports, 1);
  // Reports go only to the fiscal printer.
  QCOMPARE(plain->x_reports + plain->z_reports, 0);

  // Reprint hands the stored tasks back unchanged (their header and footer are already in).
  reprint->click();
  QCOMPARE(fiscal->tasks.size(), 2);
  QCOMPARE(fiscal->tasks.at(0).content, QStringLiteral("receipt A"));
  QCOMPARE(fiscal->tasks.at(1).fiscal_amount, 700);
  // After the reprint the stored list is empty, so the count reads 0 and reprint is disabled.
  QCOMPARE(count->text(), QStringLiteral("0"));
  QVERIFY(!reprint->isEnabled());
  QVERIFY(plain->tasks.isEmpty());

  fiscal->RejectPrintTask(a);
  // The task was rejected while the page was open, so the count changes only on Update.
  page->Update();
  QCOMPARE(count->text(), QStringLiteral("1"));
  Button(page, "button_clear_rejected")->click();
  QCOMPARE(fiscal->GetRejectedTaskCount(), 0);
  QCOMPARE(count->text(), QStringLiteral("0"));
  fiscal->LoadRejectedPrintTasks();  // the stored file is empty as well
  QCOMPARE(fiscal->GetRejectedTaskCount(), 0);
  // Reloading from the empty file reprinted nothing.
  QCOMPARE(fiscal->tasks.size(), 2);
}

// Without a fiscal printer the plain printer's rejected task is not counted, and none of the
// page's actions touch it.
void TestAdminWindow::printerPageWithoutFiscalPrinter() {
  auto* plain = rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  plain->RejectPrintTask(DirectPrintTask());
  rig->Start();
  AdminWindow window;
  auto* page = Page<PrinterAdminWidget>(window);
  QCOMPARE(Child<QLabel>(page, "label_rejected_count")->text(), QStringLiteral("0"));
  QVERIFY(!Button(page, "button_print_rejected")->isEnabled());
  for (const char* name : {"button_x_report", "button_z_report", "button_clear_rejected"})
    Button(page, name)->click();
  // Calling PrintRejected directly does nothing either; the task stays rejected.
  page->PrintRejected();
  QCOMPARE(plain->x_reports + plain->z_reports, 0);
  QVERIFY(plain->tasks.isEmpty());
  QCOMPARE(plain->GetRejectedTaskCount(), 1);
}

// Each button press makes one terminal call: one reconciliation, two admin menus and one cashier
// menu.
void TestAdminWindow::bankPageDrivesTerminal() {
  auto* terminal = rig->Add(new RecordingTerminal);
  rig->Start();
  AdminWindow window;
  auto* page = Page<BankCardProcessorAdminWidget>(window);
  QVERIFY(page);
  Button(page, "button_reconciliation")->click();
  Button(page, "button_admin_menu")->click();
  Button(page, "button_admin_menu")->click();
  Button(page, "button_cashier_menu")->click();
  QCOMPARE(terminal->reconciliations, 1);
  QCOMPARE(terminal->admin_menus, 2);
  QCOMPARE(terminal->cashier_menus, 1);
}

// What the terminal answers to a reconciliation shows on the page, and its slip comes out of the
// receipt printer as the terminal sent it (also when the window is gone by then).
void TestAdminWindow::reconciliationOutcome_data() {
  // Each row gives the terminal's answer (completed flag, code and slip) and the text the page
  // must show for it.
  QTest::addColumn<bool>("completed");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("slip");
  QTest::addColumn<QString>("shown");
  // Code 0 with a slip prints it; code 12 shows the code; an empty slip is reported as missing; a
  // failed reconciliation prints nothing.
  QTest::newRow("completed") << true << 0 << QStringLiteral("СВЕРКА ИТОГОВ\nИТОГО 3 ОПЕРАЦИИ\n")
                             << QStringLiteral("Сверка итогов выполнена. Отчёт терминала печатается");
  QTest::newRow("completed with a code")
      << true << 12 << QStringLiteral("ОШИБКА 12\n") << QStringLiteral("Сверка итогов завершена с кодом 12.");
  QTest::newRow("no slip") << true << 0 << QString() << QStringLiteral("Терминал не прислал отчёт.");
  QTest::newRow("failed") << false << -1 << QStringLiteral("ЧАСТЬ\n")
                          << QStringLiteral("Сверка итогов не выполнена");
}

void TestAdminWindow::reconciliationOutcome() {
  QFETCH(bool, completed);
  QFETCH(int, code);
  QFETCH(QString, slip);
  QFETCH(QString, shown);
  auto* printer = rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  auto* terminal = rig->Add(new RecordingTerminal);
  rig->Start();
  // Hooks terminal slips up to the printer; the print checks below depend on it.
  ConnectTerminalSlips(DeviceMap::device_map);
  AdminWindow window;
  auto* page = Page<BankCardProcessorAdminWidget>(window);
  Button(page, "button_reconciliation")->click();
  // Before any answer the page says the reconciliation was requested.
  QVERIFY(page->ServiceOutcome().startsWith(QStringLiteral("Сверка итогов запрошена")));
  // The answer is sent as the terminal's signal would send it: the operation name, the result, the
  // code and the slip text.
  emit terminal->ServiceResult({{QStringLiteral("operation"), QStringLiteral("reconciliation")},
                                {QStringLiteral("result"), completed},
                                {QStringLiteral("code"), code},
                                {QStringLiteral("cheque"), slip}});
  // The outcome reaches the page asynchronously, so QTRY polls for it.
  QTRY_VERIFY2(page->ServiceOutcome().contains(shown), qPrintable(page->ServiceOutcome()));
  // A short wait lets a print that should not happen show up before its absence is checked.
  QTest::qWait(50);
  // Only a completed reconciliation's slip is printed, exactly as sent.
  if (completed && !slip.isEmpty()) {
    QCOMPARE(printer->tasks.size(), 1);
    QVERIFY2(printer->tasks.at(0).content.contains(slip), qPrintable(printer->tasks.at(0).content));
    QCOMPARE(printer->tasks.at(0).fiscal_amount, 0);
  } else {
    QCOMPARE(printer->tasks.size(), 0);
  }
}

namespace {

// The workstation's card purchase store in the test's home, wired as start-up wires it.
class CardPurchases {
 public:
  // Opens the store in the configured home, publishes it as the global store, and connects it to
  // the device map as start-up does.
  CardPurchases() {
    ok = store.Open(config.home_path);
    CardPurchaseStore::card_purchase_store = &store;
    ConnectCardPurchases(&store, DeviceMap::device_map, nullptr);
  }
  // Clears the global pointer so it does not outlive the store member that is destroyed with this
  // object.
  ~CardPurchases() { CardPurchaseStore::card_purchase_store = nullptr; }
  CardPurchaseStore store;
  // Whether Open succeeded; the tests check it before using the store.
  bool ok = false;
};

}  // namespace

void TestAdminWindow::bankPageListsAndRegisters() {
  auto* terminal = rig->Add(new RecordingTerminal);
  auto* fiscal = rig->Add(new RecordingPrinter(QStringLiteral("fiscal:0"), true));
  rig->Start();
  CardPurchases purchases;
  QVERIFY(purchases.ok);
  // Two approved purchases whose page never printed a receipt, and one the line left uncertain.
  terminal->SetResult(1500, true, QStringLiteral("ОДОБРЕНО\n"));
  // The 9.90 purchase is the uncertain one: its table row says it is not confirmed.
  terminal->SetResult(990, false, QStringLiteral("ОДОБРЕНО\n"), 0, true);
  terminal->SetResult(2500, true, QStringLiteral("ОДОБРЕНО\n"));
  const CardPurchaseList open = purchases.store.Unsettled();
  QCOMPARE(open.size(), 3);
  // While purchases are unsettled the terminal's state carries the unsettled warning.
  QCOMPARE(terminal->GetState().toMap().value(QStringLiteral("warning")).toString(),
           QString::fromLatin1(BankCardProcessorDevice::kWarningUnsettled));

  AdminWindow window;
  auto* page = Page<BankCardProcessorAdminWidget>(window);
  auto* table = Child<QTableWidget>(page, "table_unsettled");
  // Listed in the store's order; amounts are in kopecks, so 1500 shows as 15.00 and 990 as 9.90.
  QCOMPARE(page->ListedPurchases(), (QList<qint64>{open[0].id, open[1].id, open[2].id}));
  QCOMPARE(table->item(0, 2)->text(), QStringLiteral("15.00"));
  QCOMPARE(table->item(1, 2)->text(), QStringLiteral("9.90"));
  QCOMPARE(table->item(1, 4)->text(), QStringLiteral("Не подтверждена, сверьте с банком"));
  QCOMPARE(table->item(2, 4)->text(), QStringLiteral("Одобрена, чека нет"));
  QCOMPARE(Child<QLabel>(page, "label_unsettled")->text(), QStringLiteral("Оплаты картой без чека: 3"));

  // Nothing selected: nothing printed.
  QVERIFY(!page->RegisterReceipt());
  QVERIFY(fiscal->tasks.isEmpty());

  // The newer 25.00 purchase gets its receipt: a fiscal receipt paid by card, naming it.
  QVERIFY(page->SelectPurchase(open[2].id));
  Button(page, "button_register_receipt")->click();
  QCOMPARE(fiscal->tasks.size(), 1);
  const DirectPrintTask task = fiscal->tasks.at(0);
  // A fiscal receipt for 2500 kopecks, paid by card and linked to the purchase id, which the
  // content also names.
  QCOMPARE(task.fiscal_amount, 2500);
  QCOMPARE(task.fiscal_mode, DirectPrintTask::CARD);
  QCOMPARE(task.card_purchase_id, open[2].id);
  QVERIFY2(task.content.contains(QStringLiteral("Оплата картой № ") + QString::number(open[2].id)),
           qPrintable(task.content));
  // The settled purchase leaves the list and is marked settled in the store.
  QCOMPARE(page->ListedPurchases(), (QList<qint64>{open[0].id, open[1].id}));
  CardPurchase settled;
  QVERIFY(purchases.store.Get(open[2].id, &settled));
  QVERIFY(settled.settled);

  // The uncertain one, once the bank's report shows it charged, is registered by name.
  QVERIFY(page->SelectPurchase(open[1].id));
  QVERIFY(page->RegisterReceipt());
  QCOMPARE(fiscal->tasks.at(1).fiscal_amount, 990);
  QCOMPARE(page->ListedPurchases(), QList<qint64>{open[0].id});
  QVERIFY(page->SelectPurchase(open[0].id));
  QVERIFY(page->RegisterReceipt());
  QVERIFY(page->ListedPurchases().isEmpty());
  // With nothing left the register button is disabled and the label reads "нет".
  QVERIFY(!Button(page, "button_register_receipt")->isEnabled());
  QCOMPARE(Child<QLabel>(page, "label_unsettled")->text(), QStringLiteral("Оплаты картой без чека: нет"));
  // The terminal's count follows the store asynchronously; once it reaches 0 the warning is gone
  // as well.
  QTRY_COMPARE(terminal->GetState().toMap().value(QStringLiteral("unsettled_purchases")).toInt(), 0);
  QVERIFY(!terminal->GetState().toMap().contains(QStringLiteral("warning")));
}

// A receipt printed as a page prints it (through PrinterDevice::Print): whether it settles the
// open 15.00 card purchase.
void TestAdminWindow::cardReceiptSettlesPurchase_data() {
  // Each row gives the receipt's payment mode, whether it prints on a fiscal printer, its amount
  // in kopecks, and whether the 15.00 purchase ends up settled.
  QTest::addColumn<int>("mode");
  QTest::addColumn<bool>("on_fiscal");
  QTest::addColumn<int>("amount");
  QTest::addColumn<bool>("settles");

  // Only a card payment of exactly the purchase's amount, printed on a fiscal printer, settles it.
  QTest::newRow("paid by card, same amount") << int(DirectPrintTask::CARD) << true << 1500 << true;
  QTest::newRow("paid by card, other amount") << int(DirectPrintTask::CARD) << true << 1600 << false;
  QTest::newRow("paid in cash") << int(DirectPrintTask::CASH) << true << 1500 << false;
  QTest::newRow("card refund") << int(DirectPrintTask::CARD_BACK) << true << 1500 << false;
  QTest::newRow("plain printer") << int(DirectPrintTask::CARD) << false << 1500 << false;
}

void TestAdminWindow::cardReceiptSettlesPurchase() {
  QFETCH(int, mode);
  QFETCH(bool, on_fiscal);
  QFETCH(int, amount);
  QFETCH(bool, settles);
  auto* terminal = rig->Add(new RecordingTerminal);
  auto* printer = rig->Add(new RecordingPrinter(QStringLiteral("printer:0"), on_fiscal));
  rig->Start();
  CardPurchases purchases;
  QVERIFY(purchases.ok);
  // One approved 15.00 purchase with no slip, which the store holds as unsettled.
  terminal->SetResult(1500, true, QString());
  QCOMPARE(purchases.store.Unsettled().size(), 1);

  DirectPrintTask task;
  task.content = QStringLiteral("Кофе");
  task.fiscal_amount = amount;
  // The data column carries the mode as an int, turned back into the enum here.
  task.fiscal_mode = DirectPrintTask::FiscalMode(mode);
  printer->Print(task);
  QCOMPARE(printer->tasks.size(), 1);
  // Settled before Print returned.
  QCOMPARE(purchases.store.Unsettled().size(), settles ? 0 : 1);
  // The terminal's count follows asynchronously, hence QTRY.
  QTRY_COMPARE(terminal->GetUnsettledCount(), settles ? 0 : 1);
}

// --- cash box page ---------------------------------------------------------------------------

void TestAdminWindow::collection_data() {
  // Each row gives the answer to the confirmation, whether a printer is present, and whether the
  // cash is collected.
  QTest::addColumn<QString>("answer");
  QTest::addColumn<bool>("with_printer");
  QTest::addColumn<bool>("collected");
  QTest::newRow("yes") << "yes" << true << true;
  // With neither a printer nor a hub the collection still goes through.
  QTest::newRow("yes without printer and hub") << "yes" << false << true;
  QTest::newRow("no") << "no" << true << false;
  QTest::newRow("escape") << "escape" << true << false;
}

void TestAdminWindow::collection() {
  QFETCH(QString, answer);
  QFETCH(bool, with_printer);
  QFETCH(bool, collected);
  RecordingPrinter* printer =
      with_printer ? rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false)) : nullptr;
  rig->Start();
  rig->Cashbox()->AddAmount(123456);  // 1234 roubles 56 kopecks

  AdminWindow window;
  auto* page = Page<CashBoxAdminWidget>(window);
  auto* state = Child<QLabel>(page, "label_state");
  // The label shows whole roubles and drops the kopecks: 123456 shows as 1234 roubles.
  QCOMPARE(state->text(), QStringLiteral("Сумма: 1234 руб"));

  LogTail log;
  QString title;
  QString text;
  QObject scope;
  // Records the box's title and text before answering it, so the question can be checked after the
  // click returns.
  OnNextModal(&scope, [&](QWidget* modal) {
    title = modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) text = box->text();
    Answer(modal, answer);
  });
  Button(page, "button_collect")->click();
  // The title names the amount in whole roubles.
  QCOMPARE(title, QStringLiteral("Инкассация на сумму 1234 руб"));
  QCOMPARE(text, QStringLiteral("Продолжить?"));

  unsigned int total = 0;
  rig->Cashbox()->GetTotal(total, false);
  QCOMPARE(total, collected ? 0u : 123456u);
  QCOMPARE(state->text(), collected ? QStringLiteral("Сумма: 0 руб") : QStringLiteral("Сумма: 1234 руб"));
  // The reset total is on disk at once, before the event loop turns.
  if (collected) {
    QVariantMap stored;
    // Reads the storage file from disk rather than from memory.
    QCOMPARE(VariantFile::Load(Storage::storage->Path(), &stored), VariantFile::LoadResult::Ok);
    QCOMPARE(stored.value(QStringLiteral("cashbox")).toMap().value(QStringLiteral("total_amount")).toUInt(),
             0u);
  }

  // The debug line with "collection at" and the amount in kopecks is written only when the cash is
  // collected.
  QCOMPARE(log.Contains(QStringLiteral("collection at"), QtDebugMsg), collected);
  if (collected) QVERIFY(log.Contains(QStringLiteral("amount 123456"), QtDebugMsg));
  // Without a printer there is no report to check.
  if (!printer) return;
  QCOMPARE(printer->tasks.size(), collected ? 1 : 0);
  if (!collected) return;
  const DirectPrintTask report = printer->tasks.at(0);
  QCOMPARE(report.fiscal_amount, 0);
  QCOMPARE(report.subject, QStringLiteral("product"));
  // The report is non-fiscal: a heading, the time followed by a space, the total in whole roubles,
  // then the footer.
  QVERIFY2(
      QRegularExpression(QStringLiteral("^\nОтчет об инкассации\n\nВремя: ") + kTimePattern +
                         QStringLiteral(" \n\nИтого: 1234 руб\n\nАвтоматизировано: ostrel\\.example\n\n\n$"))
          .match(report.content)
          .hasMatch(),
      qPrintable(report.content));
}

namespace {

// A hub that is configured (not reachable, so nothing is ever sent or acknowledged).
void UseUnreachableHub(AdminRig* rig) {
  // Port 1 on loopback is never reached, and the 60 s retry keeps the client from trying again
  // during the test.
  rig->SetConfig(QStringLiteral("hub"), QStringLiteral("url"), QStringLiteral("127.0.0.1:1"));
  rig->SetConfig(QStringLiteral("hub"), QStringLiteral("device_uid"), QStringLiteral("ws-1"));
  HubClient::Settings settings;
  settings.reconnect_interval_ms = 60000;
  HubClient::Create(settings);
}

QVariantMap StoredCashbox() {
  QVariantMap stored;
  // Reads the cashbox section straight from the storage file, not from the in-memory storage.
  VariantFile::Load(Storage::storage->Path(), &stored);
  return stored.value(QStringLiteral("cashbox")).toMap();
}

}  // namespace

void TestAdminWindow::collectionNotWrittenKeepsTotal_data() {
  QTest::addColumn<QString>("unwritable");  // the file that cannot be written
  // A phrase the error box must contain, naming the file that failed.
  QTest::addColumn<QString>("told");
  QTest::newRow("journal") << "hubjournal"
                           << "журнал не удалось сохранить";
  QTest::newRow("storage") << "storage.dat"
                           << "файл хранилища не удалось сохранить";
}

void TestAdminWindow::collectionNotWrittenKeepsTotal() {
  QFETCH(QString, unwritable);
  QFETCH(QString, told);
  auto* printer = rig->Add(new RecordingPrinter(QStringLiteral("rec:0"), false));
  rig->Start();
  rig->Cashbox()->AddAmount(50000);
  // Saved first, so the storage file holds the 50000 total before its path is blocked.
  QVERIFY(Storage::storage->Save());
  // Directories where the file (for the journal: the store and its fallback file) would be.
  const QStringList blocked =
      unwritable == QLatin1String("hubjournal")
          ? QStringList{QStringLiteral("hubjournal.sqlite"), QStringLiteral("hubjournal.dat")}
          : QStringList{QStringLiteral("storage.dat")};
  QDir home(rig->home.Path());
  // Each file is replaced by a directory of the same name, so writing to that path fails.
  for (const QString& name : blocked) {
    QFile::remove(home.filePath(name));
    QVERIFY(home.mkdir(name));
  }
  UseUnreachableHub(rig.get());
  // The hub is configured, so the collection must also write its journal row.
  QVERIFY(HubClient::hub_client->IsUsed());

  AdminWindow window;
  auto* page = Page<CashBoxAdminWidget>(window);
  LogTail log;
  QString text;
  QObject scope;
  // The first handler, for the confirmation, registers a second one for the error box that
  // follows, then answers "yes".
  OnNextModal(&scope, [&](QWidget* question) {
    OnNextModal(
        &scope,
        [&](QWidget* error) {
          if (auto* box = qobject_cast<QMessageBox*>(error)) {
            text = box->text();
            box->button(QMessageBox::Ok)->click();
          }
        },
        question);
    Answer(question, QStringLiteral("yes"));
  });
  Button(page, "button_collect")->click();
  // The error box names the file that could not be written and says the total was not reset.
  QVERIFY2(text.contains(told) && text.contains(QStringLiteral("не сброшена")), qPrintable(text));
  unsigned int total = 0;
  rig->Cashbox()->GetTotal(total, false);
  QCOMPARE(total, 50000u);
  QCOMPARE(Child<QLabel>(page, "label_state")->text(), QStringLiteral("Сумма: 500 руб"));
  QVERIFY(log.Contains(QStringLiteral("not "), QtCriticalMsg));
  QVERIFY(!log.Contains(QStringLiteral("collection at"), QtDebugMsg));
  QVERIFY(printer->tasks.isEmpty());
  quint32 pending_amount = 0;
  qint64 pending_time = 0;
  // A failed collection leaves neither a pending collection nor an unsent journal row behind.
  QVERIFY(!rig->Cashbox()->PendingCollection(&pending_amount, &pending_time));
  QVERIFY(!HubClient::hub_client->HasUnsentJournalRow(QStringLiteral("collections"), QVariantMap()));

  // Once the files can be written, the same collection goes through.
  QVERIFY(home.rmdir(blocked.last()));
  OnNextModal(&scope, [&](QWidget* question) { Answer(question, QStringLiteral("yes")); });
  Button(page, "button_collect")->click();
  rig->Cashbox()->GetTotal(total, false);
  QCOMPARE(total, 0u);
  QCOMPARE(printer->tasks.size(), 1);
  QCOMPARE(StoredCashbox().value(QStringLiteral("total_amount")).toUInt(), 0u);
  // The unsent row carries the 50000 bill amount.
  QVERIFY(HubClient::hub_client->HasUnsentJournalRow(QStringLiteral("collections"),
                                                     QVariantMap{{QStringLiteral("bill_amount"), 50000u}}));
}

// The power goes between the steps of a collection; the next start settles it from what is on
// disk: the cash is counted once, whether or not the row had been written.
void TestAdminWindow::collectionCutShortIsSettledAtStart_data() {
  QTest::addColumn<bool>("hub");
  QTest::addColumn<int>("steps");  // of Begin, Record, Finish, done before the cut
  QTest::addColumn<uint>("total_after");
  QTest::addColumn<bool>("row_after");
  QTest::addColumn<QString>("told");
  QTest::addColumn<bool>("delivered");  // the row reached the hub (and left the journal) before the start
  // With only Begin done, the total is kept and no row exists; with Record also done, the total is
  // reset and the row stays unsent.
  QTest::newRow("after the note") << true << 1 << 50000u << false << "cut short before it was recorded"
                                  << false;
  QTest::newRow("after the record") << true << 2 << 0u << true
                                    << "was recorded before the workstation stopped" << false;
  // The reset total could not be written, and the row went out before the next start: the
  // collection is still counted once.
  QTest::newRow("after the record, row delivered")
      << true << 2 << 0u << false << "was recorded before the workstation stopped" << true;
  // A finished collection leaves nothing to settle, and nothing is logged.
  QTest::newRow("finished") << true << 3 << 0u << true << "" << false;
  // Without a hub, a cut after the note still keeps the total.
  QTest::newRow("no hub, after the note")
      << false << 1 << 50000u << false << "cut short before it was recorded" << false;
}

void TestAdminWindow::collectionCutShortIsSettledAtStart() {
  QFETCH(bool, hub);
  QFETCH(int, steps);
  QFETCH(uint, total_after);
  QFETCH(bool, row_after);
  QFETCH(QString, told);
  QFETCH(bool, delivered);
  rig->Start();
  rig->Cashbox()->AddAmount(50000);
  // The hub is configured before the collection, so Record writes a journal row.
  if (hub) UseUnreachableHub(rig.get());
  // A fixed time, so the expected row can be rebuilt with JournalRow from the same amount and
  // seconds.
  const QDateTime when = QDateTime::fromSecsSinceEpoch(1796000000);
  {
    // The collection lives only in this scope; once it is gone, only what its steps wrote is left.
    // hub_client is null in the no-hub row.
    CashCollection collection(rig->Cashbox(), HubClient::hub_client);
    QVERIFY(collection.Begin(when));
    if (steps >= 2) QVERIFY(collection.Record());
    if (steps >= 3) QVERIFY(collection.Finish());
  }
  const QVariantMap row = CashCollection::JournalRow(50000, when.toSecsSinceEpoch());

  // The next start reads only what reached the disk.
  HubClient::Destroy();
  if (delivered) {
    // What the client does when the hub acknowledges the row: it leaves the store.
    HubJournalStore store;
    QVERIFY(store.Open(rig->home.Path()));
    Sync::JournalRowList rows;
    QVERIFY(store.ReadJournalRows("collections", rows));
    QCOMPARE(rows.size(), 1);
    // Writes the journal back with the one row's index in the last list, which drops that row from
    // the store.
    QVERIFY(store.WriteJournalRows("collections", {}, {}, {rows.first().idx}));
  }
  // The storage is reloaded from disk, so nothing held in memory from before the cut is used.
  Storage::storage->Load();
  if (hub) UseUnreachableHub(rig.get());
  // Before recovery, an unsent row exists only when Record ran and the row was not delivered.
  QCOMPARE(
      HubClient::hub_client && HubClient::hub_client->HasUnsentJournalRow(QStringLiteral("collections"), row),
      steps >= 2 && !delivered);
  // A new cash box, standing for the one made after a restart.
  CashBox restarted;
  LogTail log;
  CashCollection::Recover(&restarted, HubClient::hub_client);

  unsigned int total = 0;
  restarted.GetTotal(total, false);
  // The settled total must match in memory and on disk.
  QCOMPARE(total, total_after);
  QCOMPARE(StoredCashbox().value(QStringLiteral("total_amount")).toUInt(), total_after);
  quint32 pending_amount = 0;
  qint64 pending_time = 0;
  // Recovery clears the pending marker, both in the box and in the stored section.
  QVERIFY(!restarted.PendingCollection(&pending_amount, &pending_time));
  QVERIFY(StoredCashbox().value(QStringLiteral("collection_pending")).toMap().isEmpty());
  QCOMPARE(
      HubClient::hub_client && HubClient::hub_client->HasUnsentJournalRow(QStringLiteral("collections"), row),
      row_after);
  // With no expected warning, no warning about the collection may appear at all.
  if (told.isEmpty())
    QVERIFY(!log.Contains(QStringLiteral("the collection of"), QtWarningMsg));
  else
    QVERIFY(log.Contains(told, QtWarningMsg));
  // The note that the row was recorded goes with the settled collection.
  if (hub)
    QVERIFY(HubClient::hub_client
                ->JournalNote(QStringLiteral("collections"), QStringLiteral("recorded_collection"))
                .isEmpty());

  // Settled once: a second start finds nothing to do.
  LogTail again;
  CashCollection::Recover(&restarted, HubClient::hub_client);
  restarted.GetTotal(total, false);
  QCOMPARE(total, total_after);
  QVERIFY(!again.Contains(QStringLiteral("the collection of"), QtWarningMsg));
}

// A storage file one byte short lost the total: the operator sees it on the status and cash box
// pages (in words, not error keys) until the errors are cleared and the box is collected.
void TestAdminWindow::damagedStorageShownUntilClearedAndCollected() {
  // A valid storage image with a total of 75000, written one byte short, so loading it fails.
  const QByteArray good = VariantFile::Serialize({{"cashbox", QVariantMap{{"total_amount", 75000u}}}});
  {
    QFile file(Storage::storage->Path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(good.left(good.size() - 1));
  }
  // The storage is restarted so it reads the damaged file.
  rig->home.RestartStorage();
  rig->Start();
  // The 20000 added afterwards is all the label can show: 200 roubles, with the lost 750 not
  // counted.
  rig->Cashbox()->AddAmount(20000);

  AdminWindow window;
  auto* page = Page<CashBoxAdminWidget>(window);
  auto* state = Child<QLabel>(page, "label_state");
  const QString incomplete = QStringLiteral("Сумма неполная: файл хранилища был повреждён");
  const QString copy =
      QStringLiteral("Файл хранилища был повреждён, его копия сохранена: ") + Storage::storage->DamagedCopy();
  QVERIFY2(state->text().startsWith(QStringLiteral("Сумма: 200 руб\n") + incomplete),
           qPrintable(state->text()));
  QVERIFY(state->text().endsWith(copy));
  QVERIFY(StateText(window).contains(QStringLiteral("Денежный ящик</b><br/>") + incomplete));
  // On the status page the copy's path is HTML-escaped, as the label is HTML.
  QVERIFY(StateText(window).contains(copy.toHtmlEscaped()));
  // The status page shows the words, never the storage_damaged key.
  QVERIFY(!StateText(window).contains(QStringLiteral("storage_damaged")));

  // The damage counts as an error to clear; clearing drops the line about the copy, but the note
  // that the total is incomplete stays until the box is collected.
  auto* clear = Button(window.GetAdminWidgets().at(0), "button_clear_errors");
  QVERIFY(clear->isEnabled());
  clear->click();
  QVERIFY(!clear->isEnabled());
  QVERIFY(!StateText(window).contains(copy.toHtmlEscaped()));
  QVERIFY(StateText(window).contains(incomplete));

  QString informative;
  QObject scope;
  OnNextModal(&scope, [&](QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) informative = box->informativeText();
    Answer(modal, QStringLiteral("yes"));
  });
  Button(page, "button_collect")->click();
  // The confirmation's informative text warns that the total is incomplete.
  QVERIFY2(informative.contains(QStringLiteral("Сумма неполная")), qPrintable(informative));
  QCOMPARE(state->text(), QStringLiteral("Сумма: 0 руб"));
  // The status page refreshes after the collection asynchronously; the cash box line then
  // disappears.
  QTRY_VERIFY(!StateText(window).contains(QStringLiteral("Денежный ящик")));
  QVERIFY(rig->Cashbox()->GetError().isEmpty());
}

// --- console ---------------------------------------------------------------------------------

namespace {

// Writes one line per level for two modules, each carrying the marker.
void WriteConsoleLines(const QString& marker) {
  // Each Log::Local takes a module id and a display name; the console lists modules by that name.
  Log::Local a(QStringLiteral("mod_a"), QStringLiteral("Module A"));
  Log::Local b(QStringLiteral("mod_b"), QStringLiteral("Module B"));
  a.debug() << marker << "a0";
  a.warning() << marker << "a1";
  a.critical() << marker << "a2";
  b.debug() << marker << "b0";
  b.warning() << marker << "b1";
  b.critical() << marker << "b2";
}

QPlainTextEdit* ConsoleView(ConsoleAdminWidget* console) {
  return Child<QPlainTextEdit>(console, "text_console");
}

// The view's lines that carry the marker, by their last word.
QStringList MarkedLines(ConsoleAdminWidget* console, const QString& marker) {
  QStringList lines;
  for (const QString& line : ConsoleView(console)->toPlainText().split(QLatin1Char('\n')))
    if (line.contains(marker)) lines.append(line.trimmed().section(QLatin1Char(' '), -1));
  return lines;
}

void SelectData(QComboBox* combo, const QVariant& data) {
  // Fails the test when no item has that data; QVERIFY returns from this function only, and the
  // caller goes on.
  const int index = combo->findData(data);
  QVERIFY(index >= 0);
  combo->setCurrentIndex(index);
}

}  // namespace

void TestAdminWindow::consoleFilters_data() {
  QTest::addColumn<QString>("module");
  QTest::addColumn<int>("type");
  QTest::addColumn<QStringList>("shown");
  // Type -1 shows every level; 0 to 3 are debug, warning, error and fatal, as the combo check
  // below spells out.
  QTest::newRow("all") << QString() << -1 << QStringList{"a0", "a1", "a2", "b0", "b1", "b2"};
  QTest::newRow("one module") << "mod_b" << -1 << QStringList{"b0", "b1", "b2"};
  QTest::newRow("warnings") << QString() << 1 << QStringList{"a1", "b1"};
  QTest::newRow("errors of one module") << "mod_a" << 2 << QStringList{"a2"};
  QTest::newRow("fatal: none") << QString() << 3 << QStringList();
}

void TestAdminWindow::consoleFilters() {
  QFETCH(QString, module);
  QFETCH(int, type);
  QFETCH(QStringList, shown);
  rig->Start();
  // The marker carries the data tag, so lines from earlier rows that are still in the shared log
  // do not match.
  const QString marker = QStringLiteral("filter<%1>").arg(QLatin1String(QTest::currentDataTag()));
  WriteConsoleLines(marker);
  AdminWindow window;
  auto* console = Page<ConsoleAdminWidget>(window);
  auto* modules = Child<QComboBox>(console, "combo_module");
  auto* types = Child<QComboBox>(console, "combo_type");
  // Item 0 shows everything; the modules are listed by display name, with the module id as data.
  QCOMPARE(modules->itemText(0), QStringLiteral("-- Все сообщения --"));
  QCOMPARE(modules->itemText(modules->findData(QStringLiteral("mod_a"))), QStringLiteral("Module A"));
  QStringList type_texts;
  for (int i = 0; i < types->count(); ++i)
    type_texts.append(types->itemText(i) + "=" + types->itemData(i).toString());
  QCOMPARE(type_texts, (QStringList{"-- Все сообщения --=-1", "Отладочные сообщения=0", "Предупреждения=1",
                                    "Ошибки=2", "Фатальные ошибки=3"}));

  SelectData(modules, module);
  SelectData(types, type);
  // The shown lines come in the order they were written.
  QCOMPARE(MarkedLines(console, marker), shown);
}

void TestAdminWindow::consoleColoursAndControlCharacters() {
  rig->Start();
  AdminWindow window;
  auto* console = Page<ConsoleAdminWidget>(window);
  Log::Local local(QStringLiteral("mod_c"), QStringLiteral("Module C"));
  local.debug() << "colour-debug";
  local.warning() << "colour-warning";
  local.critical() << "colour-critical";
  // A fatal line is put into the log through Flush, because qFatal would abort the test process.
  Log::log.Flush(QtFatalMsg, QStringLiteral("colour-fatal"), QStringLiteral("mod_c"));
  Log::log.Flush(QtWarningMsg, QStringLiteral("colour-control \x1b[31m\r\x7f\x01 end"),
                 QStringLiteral("mod_c"));
  // The view is updated directly, without waiting for the timer.
  console->UpdateConsole();

  QMap<QString, QString> colours;
  QString control_line;
  for (QTextBlock block = ConsoleView(console)->document()->begin(); block.isValid(); block = block.next()) {
    const QString text = block.text();
    const int at = text.indexOf(QStringLiteral("colour-"));
    if (at < 0) continue;
    // Takes the word that starts with "colour-", without quotes, in case the message was written
    // quoted.
    const QString word = text.mid(at).section(QLatin1Char(' '), 0, 0).remove(QLatin1Char('"'));
    // The colour of the block's first fragment stands for the line's colour.
    colours.insert(word, block.begin().fragment().charFormat().foreground().color().name());
    if (word == QLatin1String("colour-control")) control_line = text;
  }
  // Debug lines are dark blue, warnings yellow, errors and fatal lines red; the control line is a
  // warning and is coloured as one.
  QCOMPARE(colours.value(QStringLiteral("colour-debug")), QStringLiteral("#0000aa"));
  QCOMPARE(colours.value(QStringLiteral("colour-warning")), QStringLiteral("#aaaa00"));
  QCOMPARE(colours.value(QStringLiteral("colour-critical")), QStringLiteral("#ff0000"));
  QCOMPARE(colours.value(QStringLiteral("colour-fatal")), QStringLiteral("#ff0000"));
  QCOMPARE(colours.value(QStringLiteral("colour-control")), QStringLiteral("#aaaa00"));
  // Control characters are shown as their pictures, on one line.
  QVERIFY2(control_line.endsWith(QString::fromUtf8("colour-control ␛[31m␍␡␁ end")), qPrintable(control_line));
}

void TestAdminWindow::consoleRedrawsFromOldestAfterFilterChange() {
  rig->Start();
  Log::log.SetLogMessageListSize(20);  // a short list: the oldest lines drop out while the page is open
  AdminWindow window;
  auto* console = Page<ConsoleAdminWidget>(window);
  Log::Local local(QStringLiteral("mod_r"), QStringLiteral("Module R"));
  // 30 warnings go into a list that holds 20, so the oldest drop out while the view still shows
  // them.
  for (int i = 0; i < 30; ++i) local.warning() << "redraw" << i;
  console->UpdateConsole();
  QStringList before = ConsoleView(console)->toPlainText().split(QLatin1Char('\n'));

  // Changing the filter redraws the view from the log's retained list.
  SelectData(Child<QComboBox>(console, "combo_type"), 1);
  const QStringList after = ConsoleView(console)->toPlainText().split(QLatin1Char('\n'));
  // The normal size is restored before the checks, so a failure cannot leave the short list in
  // place.
  Log::log.SetLogMessageListSize(5000);
  // Exactly the retained lines, oldest first.
  const Log::LogMessageList retained = Log::log.GetLogMessageList(0, QString(), 1);
  QCOMPARE(after.size(), retained.size());
  // The view's lines must match the log's retained lines, oldest first.
  QCOMPARE(after.first(), retained.first().text.chopped(1));  // without its line break
  QCOMPARE(after.last(), retained.last().text.chopped(1));
  // The stored text ends in a space after the number, as the log stream writes it.
  QVERIFY(after.last().endsWith(QStringLiteral("redraw 29 ")));
  QVERIFY(before.size() > after.size());  // the view had kept lines the log has dropped since
}

void TestAdminWindow::consoleKeepsScrollPositionUnlessAtEnd() {
  rig->Start();
  AdminWindow window;
  window.show();
  auto* console = Page<ConsoleAdminWidget>(window);
  Log::Local local(QStringLiteral("mod_s"), QStringLiteral("Module S"));
  for (int i = 0; i < 200; ++i) local.debug() << "scroll" << i;
  console->UpdateConsole();
  QScrollBar* bar = ConsoleView(console)->verticalScrollBar();
  // 200 lines overflow the view, so the scroll bar has a range.
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());  // following the end

  bar->setValue(0);  // the operator reads older lines
  for (int i = 0; i < 50; ++i) local.debug() << "scroll more" << i;
  const int old_max = bar->maximum();
  console->UpdateConsole();
  QVERIFY(bar->maximum() > old_max);
  // Away from the end, the position stays where the operator left it while lines are added.
  QCOMPARE(bar->value(), 0);

  // Back at the end, the view follows new lines again.
  bar->setValue(bar->maximum());
  for (int i = 0; i < 50; ++i) local.debug() << "scroll end" << i;
  const int max_before = bar->maximum();
  console->UpdateConsole();
  QVERIFY(bar->maximum() > max_before);
  QCOMPARE(bar->value(), bar->maximum());
}

void TestAdminWindow::consoleTimerRunsOnlyWhileShown() {
  rig->Start();
  AdminWindow window;
  auto* console = Page<ConsoleAdminWidget>(window);
  auto* timer = console->findChild<QTimer*>(QStringLiteral("console_update_timer"));
  QVERIFY(timer);
  // The timer runs every 200 ms, and not before the console page is shown.
  QCOMPARE(timer->interval(), 200);
  QVERIFY(!timer->isActive());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QVERIFY(!timer->isActive());  // the status page is shown
  auto* menu = Child<QListWidget>(&window, "setup_menu");
  // Selecting the console's row starts the timer.
  menu->setCurrentRow(window.GetAdminWidgets().indexOf(console));
  QVERIFY(timer->isActive());

  // The timer brings new lines in by itself.
  timer->setInterval(10);
  Log::Local local(QStringLiteral("mod_t"), QStringLiteral("Module T"));
  local.debug() << "timer-line";
  QTRY_VERIFY(ConsoleView(console)->toPlainText().contains(QStringLiteral("timer-line")));

  // Leaving the page stops the timer, and coming back starts it again; hiding the window stops it
  // too.
  menu->setCurrentRow(0);
  QVERIFY(!timer->isActive());
  menu->setCurrentRow(window.GetAdminWidgets().indexOf(console));
  QVERIFY(timer->isActive());
  window.hide();
  QVERIFY(!timer->isActive());
}

// --- PIN -------------------------------------------------------------------------------------

void TestAdminWindow::adminPin_data() {
  QTest::addColumn<QVariant>("pin");   // configured ("admin"/"pin"); invalid: none
  QTest::addColumn<QString>("typed");  // keys pressed on the on-screen keyboard, "<" is backspace
  QTest::addColumn<bool>("cancel");
  QTest::addColumn<bool>("opened");
  // With no PIN, or an empty one, no dialog is shown and the window opens at once.
  QTest::newRow("no PIN") << QVariant() << QString() << false << true;
  QTest::newRow("empty PIN") << QVariant(QString()) << QString() << false << true;
  QTest::newRow("right PIN") << QVariant(QStringLiteral("4711")) << "4711" << false << true;
  // "<" is backspace: "479<11" removes the 9 and enters 4711.
  QTest::newRow("right PIN after a correction")
      << QVariant(QStringLiteral("4711")) << "479<11" << false << true;
  // A PIN configured as a number is compared as text, so 2580 matches the typed "2580".
  QTest::newRow("PIN configured as a number") << QVariant(2580) << "2580" << false << true;
  QTest::newRow("wrong PIN") << QVariant(QStringLiteral("4711")) << "4712" << false << false;
  QTest::newRow("nothing typed") << QVariant(QStringLiteral("4711")) << QString() << false << false;
  // Cancelling does not open the window, even with the right PIN typed.
  QTest::newRow("cancelled") << QVariant(QStringLiteral("4711")) << "4711" << true << false;
}

void TestAdminWindow::adminPin() {
  QFETCH(QVariant, pin);
  QFETCH(QString, typed);
  QFETCH(bool, cancel);
  QFETCH(bool, opened);
  if (pin.isValid()) rig->SetConfig(QStringLiteral("admin"), QStringLiteral("pin"), pin);
  rig->Start();

  bool asked = false;
  bool window_opened = false;
  // When the admin window comes up as a modal, this marks it opened and rejects it, so the run
  // returns.
  auto on_window = [&](QWidget* modal) {
    if (auto* window = qobject_cast<AdminWindow*>(modal)) {
      window_opened = true;
      window->reject();
    }
  };
  QObject scope;
  // The first modal is the PIN dialog or, with no PIN, the admin window itself.
  OnNextModal(&scope, [&](QWidget* modal) {
    auto* dialog = qobject_cast<AdminPinDialog*>(modal);
    if (!dialog) {
      on_window(modal);
      return;
    }
    asked = true;
    // For each character, finds a visible keyboard button showing it, or the backspace key for
    // "<"; when several match, the last one found is used.
    for (const QChar ch : typed) {
      KeyboardButton* key = nullptr;
      for (KeyboardButton* candidate : dialog->findChildren<KeyboardButton*>())
        if (candidate->isVisible() && (ch == QLatin1Char('<') ? candidate->GetKey() == Qt::Key_Backspace
                                                              : candidate->GetStr() == QString(ch)))
          key = candidate;
      // The dialog is rejected before failing, so its modal loop ends and the test does not hang.
      if (!key) {
        dialog->reject();
        QFAIL("no visible key for a typed character");
      }
      key->click();
    }
    // The expected PIN is the typed text with each character-and-"<" pair removed: "479<11" gives
    // "4711".
    QCOMPARE(dialog->EnteredPin(), QString(typed).remove(QRegularExpression(QStringLiteral(".<"))));
    // The admin window may come up as the next modal after OK, so its handler is registered before
    // the button is pressed.
    OnNextModal(&scope, on_window, dialog);
    Button(dialog, cancel ? "button_cancel" : "button_ok")->click();
  });
  LogTail log;
  RunAdminWindow(nullptr);
  // The window may open a little after RunAdminWindow returns, so the compare is retried for up to
  // 200 ms.
  QTRY_COMPARE_WITH_TIMEOUT(window_opened, opened, 200);
  // The dialog is shown only for a non-empty PIN; a numeric PIN's toString is its digits, so it
  // counts as non-empty.
  QCOMPARE(asked, !pin.toString().isEmpty());
  // The wrong-PIN warning is logged only when the dialog was confirmed and the window did not
  // open, never for a cancel.
  QCOMPARE(log.Contains(QStringLiteral("wrong administrator PIN"), QtWarningMsg),
           asked && !opened && !cancel);
}

QTEST_MAIN(TestAdminWindow)
#include "tst_adminwindow.moc"
