// Print jobs, receipt templates, paper counters and the rejected-task store.

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QtTest>

#include "core/configfile.h"
#include "core/log.h"
#include "printers/fakeprinter.h"
#include "printers/jobspool.h"
#include "hardcore/devicemap.h"
#include "printers/printerdevice.h"
#include "printers/printerdrivers.h"
#include "printers/printtemplate.h"
#include "printers/rejectedtaskfile.h"
#include "support/env.h"
#include "support/logtail.h"
#include "support/testhome.h"

namespace {

// Records every queued job; optionally rejects each one again, as a failing fiscal register does.
class RecordingPrinter : public PrinterDevice {
 public:
  // Hooking the printer to the configuration file reader is what lets the "printer" section set
  // through Configfile::config in headerAndFooter and templatedPrintTask reach this printer's
  // header, footer and template lookups.
  explicit RecordingPrinter(QString device_uid) : PrinterDevice(device_uid) {
    SetConfigReader(DeviceMap::ConfigfileReader());
  }
  QString GetId() override { return QStringLiteral("recording"); }
  PortSettings GetRecommendedSettings() override { return PortSettings(); }
  // Probe and Run both report failure, so this test double never claims a port; it only exercises
  // the shared PrinterDevice logic around queuing and rejection.
  bool Probe(Port*, PortSettings&) override { return false; }
  bool Run(Port*, PortSettings, QVariantMap) override { return false; }
  void AddDirectPrintTask(const DirectPrintTask& task) override {
    queued.append(task);
    // With reject_again set, every resubmitted job lands back in the rejected store, which is how
    // rejectedReprint imitates a register that fails a second time.
    if (reject_again) RejectPrintTask(task);
  }

  // Every task handed to AddDirectPrintTask, in arrival order; tests read first(), last() and
  // at(i) from it.
  DirectPrintTaskList queued;
  // Off by default, so a plain print only records the task.
  bool reject_again = false;
};

// Fills every field with awkward values: XML metacharacters, quotes, CR LF, raw control bytes, a
// line name with an embedded newline and a line with an empty name and count -1. Round trips
// through the rejected-task file must keep all of it.
DirectPrintTask FullTask() {
  DirectPrintTask task;
  task.content =
      QStringLiteral("\nООО «Ромашка»\nЧай <зелёный> & \"сахар\"\r\nИтого: 150.00\n\x1B\x45\x01жирный\n");
  task.fiscal_amount = 15000;
  task.fiscal_mode = DirectPrintTask::CARD_BACK;
  task.particial_cut = true;
  task.cashier_inn = QStringLiteral("771234567890");
  task.cashier_name = QStringLiteral("Иванова А. \"старший\" <кассир>");
  task.subject = QStringLiteral("service");
  task.lines << DirectPrintTaskLine{QStringLiteral("Чай зелёный & <мята>"), 2, 5000}
             << DirectPrintTaskLine{QStringLiteral("Булка\nс маком"), 1, 5000}
             << DirectPrintTaskLine{QString(), -1, 0};
  return task;
}

// A file that cannot be opened reads as an empty array, which tests then feed to
// RejectedTaskFile::Parse or compare against expected bytes.
QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncate ensures no tail of an earlier, longer file survives under the new content.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

}  // namespace

class TestPrintCore : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void expandTemplate_data();
  void expandTemplate();
  void headerAndFooter_data();
  void headerAndFooter();
  void templatedPrintTask();

  void paperCountersSurviveRestart();

  void rejectedRoundTripAcrossRestart();
  void rejectedFileKeepsLongStandingForm();
  void rejectedOldForm_data();
  void rejectedOldForm();
  void rejectedReprint_data();
  void rejectedReprint();
  void rejectedDiscardAcrossRestart();
  void rejectedFileNotXmlIsKeptAside();
  void rejectedFileUnwritable();
  void receiptFilesOwnerOnly_data();
  void receiptFilesOwnerOnly();

  void fakePrinterLog_data();
  void fakePrinterLog();
  void driverRegistration();

 private:
  void Restart();
  // The same file name is what rejectedFileUnwritable blocks with a directory and what the
  // damaged-file glob in rejectedFileNotXmlIsKeptAside is built on.
  QString SpoolPath() const { return home->Path() + QStringLiteral("/rejecteddirectprint.xml"); }

  // A fresh home per test function, so spool files, counters and kept-aside files from one test
  // never reach the next.
  std::unique_ptr<TestHome> home;
};

void TestPrintCore::init() {
  // Created before each test; every file path used below lives under it.
  home.reset(new TestHome);
  QVERIFY(home->IsValid());
  Log::log.SetLogMessageListSize(2000);
}

void TestPrintCore::cleanup() {
  // Destroying the home after each test is what isolates the next one's files and storage.
  home.reset();
}

// Tests build printers in scopes around this call, so anything they expect after it must have been
// persisted, not just held in memory.
void TestPrintCore::Restart() {
  home->RestartStorage();  // saves, then loads again
}

void TestPrintCore::expandTemplate_data() {
  QTest::addColumn<QString>("print_template");
  QTest::addColumn<QVariantMap>("params");
  QTest::addColumn<QString>("expected");

  // Rows run to the longest list: three names against two counts gives three lines, and the
  // missing third count prints as "-".
  QTest::newRow("lists of different lengths")
      << "<%name%> x<%count%>"
      << QVariantMap{{"name", QVariantList{"чай", "булка", "сок"}}, {"count", QVariantList{2, 1}}}
      << "чай x2\nбулка x1\nсок x-\n";
  QTest::newRow("lists and a scalar")
      << "<%n%>. <%name%> (<%shop%>)"
      << QVariantMap{{"n", QVariantList{1, 2}}, {"name", QVariantList{"tea", "bun"}}, {"shop", "K1"}}
      << "1. tea (K1)\n2. bun (K1)\n";
  // Both occurrences on a line take the same row's element, giving "x/x" then "y/y" rather than
  // advancing through the list.
  QTest::newRow("same list twice on a line")
      << "<%a%>/<%a%>" << QVariantMap{{"a", QVariantList{"x", "y"}}} << "x/x\ny/y\n";
  QTest::newRow("scalars only, once")
      << "Итого: <%sum%> руб. <%sum%>" << QVariantMap{{"sum", 150}} << "Итого: 150 руб. 150\n";
  // A name absent from params and an empty list both expand to "-".
  QTest::newRow("missing name") << "[<%nobody%>]" << QVariantMap() << "[-]\n";
  QTest::newRow("empty list like missing") << "[<%a%>]" << QVariantMap{{"a", QVariantList()}} << "[-]\n";
  QTest::newRow("list on one line only")
      << "head <%t%>\n<%item%>\nfoot" << QVariantMap{{"t", "T"}, {"item", QVariantList{"a", "b"}}}
      << "head T\na\nb\nfoot\n";
  QTest::newRow("middle line empty") << "a\n\nc" << QVariantMap() << "a\n\nc\n";
  QTest::newRow("empty template") << "" << QVariantMap() << "\n";
  // The template is split on newlines and each piece ends with "\n", so "a\n" becomes the pieces
  // "a" and "", giving "a\n\n", and the empty template gives a single "\n".
  QTest::newRow("trailing newline gives an empty last line") << "a\n" << QVariantMap() << "a\n\n";
  QTest::newRow("fractional number") << "<%x%>" << QVariantMap{{"x", 12.5}} << "12.5\n";
  QTest::newRow("cyrillic name") << "<%сумма%>" << QVariantMap{{"сумма", "10"}} << "10\n";
  // Only a bare name between the markers is a placeholder; spaces, an empty name or a hyphen leave
  // the text untouched.
  QTest::newRow("not placeholders") << "<% a %> <%%> <%a-b%>" << QVariantMap{{"a", "1"}}
                                    << "<% a %> <%%> <%a-b%>\n";
  // Substituted values are not scanned again, so a value that itself reads "<%a%>" comes out
  // literally instead of recursing.
  QTest::newRow("value that looks like a placeholder is kept")
      << "<%a%>|<%b%>" << QVariantMap{{"a", "<%a%>"}, {"b", "<%a%>"}} << "<%a%>|<%a%>\n";
  QTest::newRow("list value that looks like a placeholder")
      << "<%a%>" << QVariantMap{{"a", QVariantList{"<%a%>", "<%b%>"}}, {"b", "x"}} << "<%a%>\n<%b%>\n";
}

void TestPrintCore::expandTemplate() {
  QFETCH(QString, print_template);
  QFETCH(QVariantMap, params);
  QFETCH(QString, expected);
  // The free function and the printer method are held to the same result for every row.
  QCOMPARE(ExpandPrintTemplate(print_template, params), expected);
  RecordingPrinter printer(QStringLiteral("printer:0"));
  QCOMPARE(printer.ProcessTemplate(print_template, params), expected);
}

void TestPrintCore::headerAndFooter_data() {
  QTest::addColumn<QVariantMap>("printer_section");
  QTest::addColumn<QString>("expected");

  // The print is the expanded header, then the content, then the expanded footer. An unset header
  // or footer expands like an empty template to "\n", so "Чек\nИтого" becomes "\nЧек\nИтого\n".
  QTest::newRow("none configured") << QVariantMap() << "\nЧек\nИтого\n";
  // The header expands to two lines with "-" for the unknown n, and the footer "Спасибо!\n"
  // follows "Итого" directly, since the content has no trailing newline.
  QTest::newRow("header and footer")
      << QVariantMap{{"template_header", "ООО «Ромашка»\nКасса <%n%>"}, {"template_footer", "Спасибо!"}}
      << "ООО «Ромашка»\nКасса -\nЧек\nИтогоСпасибо!\n";  // the footer follows the text as it is
  QTest::newRow("footer only, other templates ignored")
      << QVariantMap{{"template_footer", "--"}, {"template_other", "x"}} << "\nЧек\nИтого--\n";
  // A null QVariant header is treated the same as an unset one.
  QTest::newRow("null value falls back to empty")
      << QVariantMap{{"template_header", QVariant()}} << "\nЧек\nИтого\n";
}

void TestPrintCore::headerAndFooter() {
  QFETCH(QVariantMap, printer_section);
  QFETCH(QString, expected);
  // The configuration is set before the printer is built and before Print runs, so whichever of
  // the two reads it sees the new section.
  Configfile::config->Set(QStringLiteral("printer"), printer_section);
  RecordingPrinter printer(QStringLiteral("printer:0"));
  DirectPrintTask task;
  task.content = QStringLiteral("Чек\nИтого");
  task.fiscal_amount = 100;
  printer.Print(task);
  QCOMPARE(task.content, expected);  // the caller's record is changed in place
  QCOMPARE(printer.queued.size(), 1);
  QCOMPARE(printer.queued.first().content, expected);
  QCOMPARE(printer.queued.first().fiscal_amount, 100);
}

// The template is looked up as "template_" plus template_uid. Here "H\n" plus the two expanded
// ticket rows plus the unset footer's "\n" gives the expected text.
void TestPrintCore::templatedPrintTask() {
  Configfile::config->Set(
      QStringLiteral("printer"),
      QVariantMap{{"template_ticket", "Билет <%row%>-<%seat%>"}, {"template_header", "H"}});
  RecordingPrinter printer(QStringLiteral("printer:0"));
  PrintTask print_task;
  print_task.template_uid = QStringLiteral("ticket");
  print_task.amount = 25000;
  print_task.print_param_map = QVariantMap{{"row", 5}, {"seat", QVariantList{11, 12}}};
  printer.AddPrintTask(print_task);
  QCOMPARE(printer.queued.size(), 1);
  QCOMPARE(printer.queued.first().content, QStringLiteral("H\nБилет 5-11\nБилет 5-12\n\n"));
  QCOMPARE(printer.queued.first().fiscal_amount, 25000);

  // An unknown template prints as an empty line between header and footer.
  print_task.template_uid = QStringLiteral("../../etc/passwd");
  printer.AddPrintTask(print_task);
  // An unknown uid, path-like or not, expands like an empty template: "H\n" + "\n" + "\n".
  QCOMPARE(printer.queued.last().content, QStringLiteral("H\n\n\n"));
}

// Counters must be kept per device uid, survive a storage restart and be cleared for good by a
// reset.
void TestPrintCore::paperCountersSurviveRestart() {
  {
    RecordingPrinter printer(QStringLiteral("vkp80:0"));
    QCOMPARE(printer.GetTotalChequeLength(), 0);
    // One state update is expected per registered cheque, so two registrations give two signals.
    QSignalSpy published(&printer, &Device::UpdateStateSignal);
    printer.RegisterChequeLength(32);
    printer.RegisterChequeLength(57);
    // The counters accumulate: 32 + 57 = 89, over two cheques.
    QCOMPARE(printer.GetTotalChequeLength(), 89);
    QCOMPARE(printer.GetTotalCheques(), 2);
    QCOMPARE(published.size(), 2);
  }
  Restart();
  {
    RecordingPrinter printer(QStringLiteral("vkp80:0"));
    QCOMPARE(printer.GetTotalChequeLength(), 89);
    QCOMPARE(printer.GetTotalCheques(), 2);
    RecordingPrinter other(QStringLiteral("vkp80:1"));  // counters are per device
    QCOMPARE(other.GetTotalCheques(), 0);
    // The reset clears both the length and the cheque count, and the cleared values must
    // themselves survive the next restart.
    printer.ResetTotalChequeLength();
  }
  Restart();
  RecordingPrinter printer(QStringLiteral("vkp80:0"));
  QCOMPARE(printer.GetTotalChequeLength(), 0);
  QCOMPARE(printer.GetTotalCheques(), 0);
}

// Six tasks cover the combinations: all fields, text only, amount only, all defaults, blank text
// with an amount, and card payment with a purchase id. They must return in the same order with
// every field equal.
void TestPrintCore::rejectedRoundTripAcrossRestart() {
  DirectPrintTask plain;
  plain.content = QStringLiteral("plain");
  DirectPrintTask amount_only;
  amount_only.content = QStringLiteral("\nСумма\n");
  amount_only.fiscal_amount = 700;
  DirectPrintTask empty;
  DirectPrintTask blank;  // header and footer around an empty text
  blank.content = QStringLiteral("\n \n");
  blank.fiscal_amount = 100;
  DirectPrintTask card_paid = FullTask();  // names the card purchase it was paid with
  card_paid.fiscal_mode = DirectPrintTask::CARD;
  card_paid.card_purchase_id = 4711;
  const DirectPrintTaskList rejected{FullTask(), plain, amount_only, empty, blank, card_paid};
  {
    RecordingPrinter printer(QStringLiteral("payonline:0"));
    // The in-memory count is right at once, while the file appears only after the event loop runs,
    // which is why QTRY_VERIFY polls for it.
    for (const DirectPrintTask& task : rejected) printer.RejectPrintTask(task);
    QCOMPARE(printer.GetRejectedTaskCount(), rejected.size());
    QTRY_VERIFY(QFile::exists(SpoolPath()));
  }
  // A new printer with the same uid and no restart in between must pick the tasks up from the file
  // the first one wrote.
  RecordingPrinter printer(QStringLiteral("payonline:0"));
  const DirectPrintTaskList loaded = printer.GetRejectedTasks();
  QCOMPARE(loaded.size(), rejected.size());
  for (int i = 0; i < rejected.size(); ++i) {
    const DirectPrintTask& a = loaded.at(i);
    const DirectPrintTask& b = rejected.at(i);
    QCOMPARE(a.content, b.content);
    QCOMPARE(a.fiscal_amount, b.fiscal_amount);
    QCOMPARE(a.fiscal_mode, b.fiscal_mode);
    QCOMPARE(a.particial_cut, b.particial_cut);
    QCOMPARE(a.cashier_inn, b.cashier_inn);
    QCOMPARE(a.cashier_name, b.cashier_name);
    QCOMPARE(a.subject, b.subject);
    QCOMPARE(a.lines, b.lines);
    QCOMPARE(a.card_purchase_id, b.card_purchase_id);
  }
}

void TestPrintCore::rejectedFileKeepsLongStandingForm() {
  DirectPrintTask bare;
  bare.content = QStringLiteral("x");
  const DirectPrintTask full = FullTask();
  QDomDocument doc;
  // The serialized form must parse as XML even with FullTask's quotes, angle brackets and control
  // bytes in it.
  QVERIFY(doc.setContent(RejectedTaskFile::Serialize({bare, full})));
  QCOMPARE(doc.documentElement().tagName(), QStringLiteral("root"));
  const QDomNodeList tasks = doc.documentElement().elementsByTagName(QStringLiteral("task"));
  QCOMPARE(tasks.size(), 2);
  // Amount 0 without partial cut: no attributes at all.
  QCOMPARE(tasks.at(0).toElement().attributes().size(), 0);
  QCOMPARE(tasks.at(0).toElement().text(), QStringLiteral("x"));
  // A reader that knows only the amount, the cut flag and the text still finds them.
  const QDomElement e = tasks.at(1).toElement();
  // Numbers are plain decimal text: 15000 is written as "15000".
  QCOMPARE(e.attribute(QStringLiteral("fiscal_amount")), QStringLiteral("15000"));
  // The cut flag is written as the value "on".
  QCOMPARE(e.attribute(QStringLiteral("particial_cut")), QStringLiteral("on"));
  QString readable = full.content;
  readable.remove(QChar(0x1B)).remove(QChar(0x01));  // control characters cannot be XML text
  QCOMPARE(e.text(), readable);
  // No XML declaration, one space of indentation.
  const QByteArray bytes = RejectedTaskFile::Serialize({bare});
  QVERIFY(!bytes.startsWith("<?xml"));
  // The exact byte layout is fixed: a root element, one task per line indented by one space, and a
  // trailing newline.
  QCOMPARE(bytes, QByteArray("<root>\n <task>x</task>\n</root>\n"));
}

void TestPrintCore::rejectedOldForm_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<QVariantList>("amounts");
  QTest::addColumn<QVariantList>("cuts");
  QTest::addColumn<QStringList>("contents");

  QTest::newRow("long-standing form")
      << QByteArray(
             "<root>\n <task fiscal_amount=\"1500\" particial_cut=\"on\">\nЧек №1\nИтого\n</task>\n"
             " <task>\nпросто текст\n</task>\n</root>\n")
      << QVariantList{1500, 0} << QVariantList{true, false}
      << QStringList{"\nЧек №1\nИтого\n", "\nпросто текст\n"};
  // Only the presence of particial_cut matters; even "off" reads as true.
  QTest::newRow("particial_cut off still counts as set")
      << QByteArray("<root><task particial_cut=\"off\">a</task></root>") << QVariantList{0}
      << QVariantList{true} << QStringList{"a"};
  // An amount that does not parse whole reads as 0 rather than 12.
  QTest::newRow("amount that does not parse")
      << QByteArray("<root><task fiscal_amount=\"12abc\">a</task></root>") << QVariantList{0}
      << QVariantList{false} << QStringList{"a"};
  // Tasks are collected at any nesting depth, in document order.
  QTest::newRow("tasks at any depth")
      << QByteArray("<root><old><task fiscal_amount=\"5\">b</task></old><task>c</task></root>")
      << QVariantList{5, 0} << QVariantList{false, false} << QStringList{"b", "c"};
  QTest::newRow("no tasks") << QByteArray("<root/>") << QVariantList() << QVariantList() << QStringList();
  // An empty file yields no tasks and is not reported as damaged.
  QTest::newRow("empty file") << QByteArray() << QVariantList() << QVariantList() << QStringList();
  // An unrecognised fiscal_mode value falls back to CASH while the other attributes still load.
  QTest::newRow("unknown fiscal mode keeps cash")
      << QByteArray("<root><task fiscal_mode=\"9\" fiscal_amount=\"1\">d</task></root>") << QVariantList{1}
      << QVariantList{false} << QStringList{"d"};
}

void TestPrintCore::rejectedOldForm() {
  QFETCH(QByteArray, file);
  QFETCH(QVariantList, amounts);
  QFETCH(QVariantList, cuts);
  QFETCH(QStringList, contents);
  // The file is written before the printer exists, because the rejected tasks are read while it is
  // constructed.
  WriteFile(SpoolPath(), file);
  RecordingPrinter printer(QStringLiteral("payonline:0"));
  const DirectPrintTaskList loaded = printer.GetRejectedTasks();
  QCOMPARE(loaded.size(), contents.size());
  for (int i = 0; i < loaded.size(); ++i) {
    QCOMPARE(loaded.at(i).fiscal_amount, amounts.at(i).toInt());
    QCOMPARE(loaded.at(i).particial_cut, cuts.at(i).toBool());
    QCOMPARE(loaded.at(i).content, contents.at(i));
    // Fields the old form does not carry read as a default task's.
    QCOMPARE(loaded.at(i).fiscal_mode, DirectPrintTask::CASH);
    QVERIFY(loaded.at(i).lines.isEmpty());
    QCOMPARE(loaded.at(i).subject, QStringLiteral("product"));
  }
  QCOMPARE(ReadFile(SpoolPath()), file);  // loading never rewrites the file
}

void TestPrintCore::rejectedReprint_data() {
  QTest::addColumn<bool>("fails_again");
  QTest::newRow("printed") << false;
  QTest::newRow("rejected again") << true;
}

void TestPrintCore::rejectedReprint() {
  QFETCH(bool, fails_again);
  RecordingPrinter printer(QStringLiteral("payonline:0"));
  DirectPrintTask second;
  second.content = QStringLiteral("second");
  second.fiscal_amount = 1;
  printer.RejectPrintTask(FullTask());
  printer.RejectPrintTask(second);
  QTRY_VERIFY(QFile::exists(SpoolPath()));

  printer.reject_again = fails_again;
  // Each stored task is resubmitted through AddDirectPrintTask unchanged, so with reject_again set
  // it goes straight back into the store.
  printer.PrintRejectedTasks();
  // Resubmitted as they are (no second header and footer), oldest first.
  QCOMPARE(printer.queued.size(), 2);
  QCOMPARE(printer.queued.at(0), FullTask());
  QCOMPARE(printer.queued.at(1), second);
  QCoreApplication::processEvents();  // the queued store of tasks rejected again

  DirectPrintTaskList in_file;
  QVERIFY(RejectedTaskFile::Parse(ReadFile(SpoolPath()), &in_file));
  // After a successful reprint the file still parses but holds no tasks. After a second failure it
  // holds both again, oldest first.
  QCOMPARE(in_file.size(), fails_again ? 2 : 0);
  QCOMPARE(printer.GetRejectedTaskCount(), fails_again ? 2 : 0);
  if (fails_again) QCOMPARE(in_file.at(0), FullTask());
}

void TestPrintCore::rejectedDiscardAcrossRestart() {
  {
    RecordingPrinter printer(QStringLiteral("payonline:0"));
    printer.RejectPrintTask(FullTask());
    QTRY_VERIFY(QFile::exists(SpoolPath()));
    // Clearing discards the tasks without printing them, and the emptied store must also hold
    // after a new printer reads the file.
    printer.ClearRejectedTasks();
    QCOMPARE(printer.GetRejectedTaskCount(), 0);
    QVERIFY(printer.queued.isEmpty());
  }
  RecordingPrinter printer(QStringLiteral("payonline:0"));
  QCOMPARE(printer.GetRejectedTaskCount(), 0);
}

void TestPrintCore::rejectedFileNotXmlIsKeptAside() {
  // Truncated inside a closing tag, so it does not parse as XML.
  const QByteArray garbage("<root><task fiscal_amount=\"100\">Чек</tas");
  WriteFile(SpoolPath(), garbage);
  LogTail log;
  RecordingPrinter printer(QStringLiteral("payonline:0"));
  QVERIFY(log.Contains(QStringLiteral("not valid XML"), QtWarningMsg));
  QCOMPARE(printer.GetRejectedTaskCount(), 0);

  // The unreadable file is renamed with a ".damaged-" suffix rather than deleted; the glob accepts
  // whatever follows the hyphen.
  const QStringList aside =
      QDir(home->Path())
          .entryList(QStringList{QStringLiteral("rejecteddirectprint.xml.damaged-*")}, QDir::Files);
  QCOMPARE(aside.size(), 1);
  QCOMPARE(ReadFile(home->Path() + QLatin1Char('/') + aside.first()), garbage);

  // New rejections go to a fresh file; the damaged one stays for the operator.
  printer.RejectPrintTask(FullTask());
  QTRY_VERIFY(QFile::exists(SpoolPath()));
  DirectPrintTaskList in_file;
  QVERIFY(RejectedTaskFile::Parse(ReadFile(SpoolPath()), &in_file));
  QCOMPARE(in_file.size(), 1);
  // Writing the fresh file must leave the kept-aside copy byte for byte as it was.
  QCOMPARE(ReadFile(home->Path() + QLatin1Char('/') + aside.first()), garbage);
}

void TestPrintCore::rejectedFileUnwritable() {
  // A directory with the file's name makes every write of the rejected-task file fail.
  QVERIFY(QDir(home->Path()).mkdir(QStringLiteral("rejecteddirectprint.xml")));  // a directory in the way
  RecordingPrinter printer(QStringLiteral("payonline:0"));
  QCOMPARE(printer.GetRejectedTaskCount(), 0);
  LogTail log;
  printer.RejectPrintTask(FullTask());
  QCoreApplication::processEvents();
  QVERIFY(log.Contains(QStringLiteral("cannot write the rejected task file"), QtWarningMsg));
  QCOMPARE(printer.GetRejectedTaskCount(), 1);  // still held in memory
}

void TestPrintCore::receiptFilesOwnerOnly_data() {
  QTest::addColumn<bool>("spool");     // the fiscal job spool, else the rejected-task file
  QTest::addColumn<bool>("was_open");  // an older file open to others was there
  QTest::newRow("rejected file") << false << false;
  QTest::newRow("rejected file, older one") << false << true;
  QTest::newRow("job spool") << true << false;
  QTest::newRow("job spool, older one") << true << true;
}

void TestPrintCore::receiptFilesOwnerOnly() {
  // The cashier's name and tax number and the amounts are for the workstation's user alone.
  QFETCH(bool, spool);
  QFETCH(bool, was_open);
  // With umask 022 a newly created file would be 0644, so a 0600 result shows the code sets the
  // mode itself.
  ScopedUmask mask(022);
  const QString path =
      spool ? home->FilePath(QStringLiteral("pendingdirectprint-payonline:0.xml")) : SpoolPath();
  if (was_open) {
    // The older file is written in the serialized task form so that the rejected-task store can
    // load it as one existing task.
    WriteFile(path, RejectedTaskFile::Serialize({FullTask()}));
    QCOMPARE(FileMode(path), 0644);
  }
  if (spool) {
    // The job spool takes a task and must report a successful Store.
    JobSpool jobs(path);
    jobs.Take(FullTask());
    QVERIFY(jobs.Store());
  } else {
    RecordingPrinter printer(QStringLiteral("payonline:0"));
    printer.RejectPrintTask(FullTask());
    // The older file's task is loaded and the new one is added, so two task elements are expected,
    // otherwise one.
    QTRY_VERIFY(ReadFile(path).count("<task") == (was_open ? 2 : 1));
  }
  // Both fresh files and older 0644 files must end up readable and writable by the owner only.
  QCOMPARE(FileMode(path), 0600);
}

void TestPrintCore::fakePrinterLog_data() {
  QTest::addColumn<int>("amount");
  QTest::addColumn<int>("mode");
  QTest::addColumn<bool>("particial_cut");
  QTest::addColumn<QStringList>("lines");

  // Amount 0 is non-fiscal. The content is logged in quotes with its newline shown as a backslash
  // and n, between a print banner and a cut banner.
  QTest::newRow("non-fiscal, full cut") << 0 << 0 << false
                                        << QStringList{"----------NON-FISCAL PRINT----------",
                                                       "\"Чек\\nИтого\"", "----------FULL CUT----------"};
  // The fiscal banner carries the amount and the mode number, spaced exactly as in the expected
  // text.
  QTest::newRow("fiscal card, partial cut")
      << 1500 << 1 << true
      << QStringList{"----------FISCAL PRINT (amount =  1500 , mode= 1 )----------", "\"Чек\\nИтого\"",
                     "----------PARTICIAL CUT----------"};
  // A negative amount is logged like amount 0, as a non-fiscal print.
  QTest::newRow("negative amount is non-fiscal")
      << -5 << 0 << false
      << QStringList{"----------NON-FISCAL PRINT----------", "\"Чек\\nИтого\"",
                     "----------FULL CUT----------"};
}

void TestPrintCore::fakePrinterLog() {
  QFETCH(int, amount);
  QFETCH(int, mode);
  QFETCH(bool, particial_cut);
  QFETCH(QStringList, lines);
  FakePrinter printer(QStringLiteral("fake_printer"));
  QCOMPARE(printer.GetId(), QStringLiteral("fakeprinter"));
  QCOMPARE(printer.GetName(), QStringLiteral("FAKE printer"));
  QVERIFY(printer.IsFiscal());
  QCOMPARE(printer.GetRecommendedSettings(), PortSettings::GetNullPortSettings());
  PortSettings settings;
  // The simulated printer never recognises a port, and with no port it recommends the null port
  // settings.
  QVERIFY(!printer.Probe(nullptr, settings));
  {
    // Its loop has no line to watch: it only waits for the stop.
    FakePrinter idle(QStringLiteral("fake_idle"));
    // The stop is requested before Run, so Run returns at once with success instead of waiting.
    idle.RequestStop();
    QVERIFY(idle.Run(nullptr, settings, QVariantMap()));
  }

  // The next log sequence number is taken before printing, so only messages from this print are
  // read back.
  const unsigned long long from = LogTail::NextSeq();
  DirectPrintTask task;
  task.content = QStringLiteral("Чек\nИтого");
  task.fiscal_amount = amount;
  task.fiscal_mode = DirectPrintTask::FiscalMode(mode);
  task.particial_cut = particial_cut;
  printer.AddDirectPrintTask(task);
  // Messages are read from that sequence number on, limited to those from the "fake_printer" uid,
  // and each must be a debug message.
  const Log::LogMessageList logged = Log::log.GetLogMessageList(from, QStringLiteral("fake_printer"), -1);
  QCOMPARE(logged.size(), lines.size());
  for (int i = 0; i < lines.size(); ++i) {
    QCOMPARE(logged.at(i).type, QtDebugMsg);
    // endsWith is used because each log text carries a prefix before the "uid : " part.
    QVERIFY2(logged.at(i).text.trimmed().endsWith(QStringLiteral("fake_printer : ") + lines.at(i)),
             qPrintable(logged.at(i).text));
  }
}

void TestPrintCore::driverRegistration() {
  DeviceTable table;
  RegisterPrinterDrivers(&table);
  // QStringList comparison is ordered, so this also fixes the order in which drivers are probed.
  const QStringList ids{"tsc", "tup900", "vkp80", "tg240", "kpm150h", "ppu700", "payonline"};
  QCOMPARE(table.GetProbeList(), ids);
  for (const QString& id : ids) {
    // Each configured driver must build a PrinterDevice whose id and uid are the ones it was asked
    // for.
    std::unique_ptr<Device> device(table.AllocConfigured(id, id + QStringLiteral(":0")));
    QVERIFY(device);
    QCOMPARE(device->GetId(), id);
    QCOMPARE(device->GetUid(), id + QStringLiteral(":0"));
    QVERIFY(qobject_cast<PrinterDevice*>(device.get()));
  }
  // The simulated printer is made by the device map only, never from a configuration entry.
  std::unique_ptr<Device> fake(table.Alloc(QString::fromLatin1(DeviceTable::kFakePrinterId), "fake_printer"));
  QVERIFY(qobject_cast<FakePrinter*>(fake.get()));
  // Asking for the simulated printer by its configured id returns null.
  std::unique_ptr<Device> configured(table.AllocConfigured(QStringLiteral("fakeprinter"), "x:0"));
  QVERIFY(!configured);
}

// QTEST_MAIN supplies main(), which creates the application object and runs every private slot
// above as a test.
QTEST_MAIN(TestPrintCore)
#include "tst_printcore.moc"
