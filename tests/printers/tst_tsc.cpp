// The TSC label printer: the TSPL text of labels as a table, and the driver end to end against
// the label printer simulator on a pseudo-terminal.

#include <QtTest>

#include <memory>

#include "printers/tscprinter.h"
#include "tscsim.h"
#include "support/ptyrig.h"
#include "support/testhome.h"
#include "support/threadspy.h"

namespace {

// Short poll and idle times keep the end-to-end tests quick; tests that wait on silence also cut
// status_timeout_msec to 200.
TSCPrinter::Timing FastTiming() {
  TSCPrinter::Timing t;
  t.status_interval_msec = 100;
  t.status_timeout_msec = 2000;  // room for a loaded machine; only the silent cases wait it out
  t.idle_wait_msec = 50;
  return t;
}

// Keeps only the names of temporary errors, so a latched connect error from a lost line does not
// show here, while a silent printer's error_connect does, as statusByte expects.
QSet<QString> TmpErrors(Device* device) {
  QSet<QString> out;
  for (const Device::Error& e : device->GetErrorSet())
    if (e.type == Device::Error::DEVICE_ERROR_TMP) out.insert(e.errstr);
  return out;
}

DirectPrintTask Job(const QString& content) {
  DirectPrintTask task;
  task.content = content;
  return task;
}

// The four keys ReadParams reads: label width and height for SIZE, and the offsets added to the x
// and y positions.
QVariantMap Params(int w, int h, int ow, int oh) {
  return QVariantMap{{"size_w", w}, {"size_h", h}, {"offset_w", ow}, {"offset_h", oh}};
}

// Joins a TscSimulator on a pseudo-terminal under the test home's tsc directory to a TSCPrinter
// driver; printer is another name for the rig's driver pointer.
class Rig : public PtyRig<TscSimulator, TSCPrinter> {
 public:
  explicit Rig(const QString& dir_path) : PtyRig(dir_path + QStringLiteral("/tsc")) {}
  // Hands PtyRig a fresh driver for port tsc:0 together with the given timing.
  bool Open(const TSCPrinter::Timing& timing = FastTiming()) {
    return PtyRig::Open(new TSCPrinter(QStringLiteral("tsc:0")), timing);
  }
  std::unique_ptr<TSCPrinter>& printer = driver;
};

}  // namespace

class TestTsc : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void labelText_data();
  void labelText();
  void labelsThroughTheLine();
  void statusByte_data();
  void statusByte();
  void jobWhileNotReady();
  void printerUnplugged_data();
  void printerUnplugged();
  void probe_data();
  void probe();
  void identity();

 private:
  std::unique_ptr<TestHome> home;
};

void TestTsc::init() {
  // A fresh home for each test function, removed in cleanup, so no test sees another's files.
  home.reset(new TestHome);
  QVERIFY(home->IsValid());
}

void TestTsc::cleanup() {
  home.reset();
}

void TestTsc::labelText_data() {
  QTest::addColumn<QVariantMap>("params");
  QTest::addColumn<QString>("content");
  QTest::addColumn<QByteArray>("tspl");
  QTest::addColumn<int>("warnings");

  // The start of a 58 x 40 mm label, then the rest.
  auto Head = [](const char* rest) -> QByteArray {
    // Every label with a SIZE starts this way; rows without a usable width and height write out
    // their head without the SIZE line.
    return QByteArray("CLS\nSIZE 58 mm, 40 mm\nDIRECTION 0\n") + QByteArray(rest);
  };
  // With offsets 20 and 25 the barcode goes to x = 160 + 20 = 180, y = 25, and the text line to x
  // = 212, 32 dots further on; CODEPAGE comes once, before the first TEXT.
  QTest::newRow("parameters given, a text line beside the barcode")
      << Params(58, 40, 20, 25) << "||bar128:12345\nhello"
      << Head(
             "BARCODE 180,25,\"128\",160,0,90,4,4,\"12345\"\n"
             "CODEPAGE 1251\n"
             "TEXT 212,25,\"3\",90,1,1,\"hello\"\n"
             "PRINT 1\n")
      << 0;
  // A product's label: its name in Cyrillic (code page 1251), its price; characters the code page
  // lacks become "?", a quote its escape, blank lines nothing.
  QTest::newRow("name and price")
      << Params(58, 40, 0, 0) << QString::fromUtf8("||bar128:42\nЧай \"Эрл\"\n\n90.00 руб. € ✓")
      << Head("BARCODE 160,0,\"128\",160,0,90,4,4,\"42\"\nCODEPAGE 1251\n") +
             QByteArray(
                 "TEXT 192,0,\"3\",90,1,1,\"\xd7\xe0\xe9 \\[\"]\xdd\xf0\xeb\\[\"]\"\n"
                 "TEXT 224,0,\"3\",90,1,1,\"90.00 \xf0\xf3\xe1. \x88 ?\"\nPRINT 1\n")
      << 0;
  // Without parameters there is no SIZE line and the barcode sits at the default 160,0.
  QTest::newRow("no parameters")
      << QVariantMap() << "||bar128:A1"
      << QByteArray("CLS\nDIRECTION 0\nBARCODE 160,0,\"128\",160,0,90,4,4,\"A1\"\nPRINT 1\n") << 0;
  // With size_h missing SIZE is dropped, yet both offsets apply: x = 160 + 5 = 165 and y = 7.
  QTest::newRow("size_h missing: no SIZE, offsets still used")
      << QVariantMap{{"size_w", 58}, {"offset_w", 5}, {"offset_h", 7}} << "||bar128:1"
      << QByteArray("CLS\nDIRECTION 0\nBARCODE 165,7,\"128\",160,0,90,4,4,\"1\"\nPRINT 1\n") << 0;
  // With offset_h absent, offset_w 5 is ignored too and the barcode stays at 160,0.
  QTest::newRow("one offset alone is not taken")
      << QVariantMap{{"size_w", 58}, {"size_h", 40}, {"offset_w", 5}} << "||bar128:1"
      << Head("BARCODE 160,0,\"128\",160,0,90,4,4,\"1\"\nPRINT 1\n") << 0;
  // Width 0 drops SIZE without a warning; empty content still yields PRINT 1.
  QTest::newRow("zero width: no SIZE")
      << Params(0, 40, 0, 0) << "" << QByteArray("CLS\nDIRECTION 0\nPRINT 1\n") << 0;
  // Numeric text, padded text, doubles and unsigned values are all accepted without warnings.
  QTest::newRow("numbers as text and as doubles")
      << QVariantMap{{"size_w", "58"}, {"size_h", 40.0}, {"offset_w", " 20 "}, {"offset_h", 25u}}
      << "||bar128:9" << Head("BARCODE 180,25,\"128\",160,0,90,4,4,\"9\"\nPRINT 1\n") << 0;
  // "wide" and "-3" are each rejected with a warning, two in all: SIZE goes and y stays 0, while
  // offset_w 20 still moves x to 180, unlike an offset that is absent.
  QTest::newRow("non-numeric parameter keeps its default")
      << QVariantMap{{"size_w", "wide"}, {"size_h", 40}, {"offset_w", 20}, {"offset_h", "-3"}} << "||bar128:9"
      << QByteArray("CLS\nDIRECTION 0\nBARCODE 180,0,\"128\",160,0,90,4,4,\"9\"\nPRINT 1\n") << 2;
  // 58.5 is not a whole number, so size_w is rejected with one warning and SIZE is dropped.
  QTest::newRow("fractional parameter keeps its default")
      << QVariantMap{{"size_w", 58.5}, {"size_h", 40}} << "" << QByteArray("CLS\nDIRECTION 0\nPRINT 1\n")
      << 1;
  // All barcodes print before any text and share one position, here 160,10; the text line x from
  // between them comes last.
  QTest::newRow("several barcodes in job order")
      << Params(58, 40, 0, 10) << "||bar128:111\nx\n||bar128:222\n\n||bar128:333"
      << Head(
             "BARCODE 160,10,\"128\",160,0,90,4,4,\"111\"\n"
             "BARCODE 160,10,\"128\",160,0,90,4,4,\"222\"\n"
             "BARCODE 160,10,\"128\",160,0,90,4,4,\"333\"\nCODEPAGE 1251\nTEXT 192,10,\"3\",90,1,1,\"x\"\n"
             "PRINT 1\n")
      << 0;
  // Markup other than bar128 is dropped without a warning, and the plain line prints as text.
  QTest::newRow("no barcode lines: other markup not printed")
      << Params(58, 40, 0, 0) << "hello\n||ean13:460123456789"
      << Head("CODEPAGE 1251\nTEXT 192,0,\"3\",90,1,1,\"hello\"\nPRINT 1\n") << 0;
  // With only ignored markup and blanks there is no CODEPAGE and no field, yet PRINT 1 still goes
  // out for a blank label.
  QTest::newRow("nothing printable: one blank label")
      << Params(58, 40, 0, 0) << "||ean13:460123456789\n  " << Head("PRINT 1\n") << 0;
  // A code of 10 characters is printed; one of 11 is dropped with one warning.
  QTest::newRow("10 characters taken, 11 skipped")
      << Params(58, 40, 0, 0) << "||bar128:0123456789\n||bar128:01234567890"
      << Head("BARCODE 160,0,\"128\",160,0,90,4,4,\"0123456789\"\nPRINT 1\n") << 1;
  // A double quote inside a barcode is written as the escape \["], so it reaches the printer as
  // content.
  QTest::newRow("double quote escaped")
      << Params(58, 40, 0, 0) << "||bar128:A\"B"
      << Head("BARCODE 160,0,\"128\",160,0,90,4,4,\"A\\[\"]B\"\nPRINT 1\n") << 0;
  // Because the quote is escaped, ,PRINT stays inside the barcode string instead of starting a
  // command.
  QTest::newRow("quote cannot end the string") << Params(58, 40, 0, 0) << "||bar128:1\",PRINT"
                                               << Head(
                                                      "BARCODE 160,0,\"128\",160,0,90,4,4,\"1\\[\"],PRINT\"\n"
                                                      "PRINT 1\n")
                                               << 0;
  // A carriage return in the code drops the whole barcode with a warning, leaving a blank label.
  QTest::newRow("control character skipped")
      << Params(58, 40, 0, 0) << "||bar128:1\r" << Head("PRINT 1\n") << 1;
  // A non-ASCII code is dropped the same way, and so is an empty code in the next row.
  QTest::newRow("non-ASCII skipped") << Params(58, 40, 0, 0) << "||bar128:код" << Head("PRINT 1\n") << 1;
  QTest::newRow("empty code skipped") << Params(58, 40, 0, 0) << "||bar128:" << Head("PRINT 1\n") << 1;
  // A leading blank keeps the line from counting as markup, so it prints verbatim as text.
  QTest::newRow("markup only at the line start")
      << Params(58, 40, 0, 0) << " ||bar128:1"
      << Head("CODEPAGE 1251\nTEXT 192,0,\"3\",90,1,1,\" ||bar128:1\"\nPRINT 1\n") << 0;
}

void TestTsc::labelText() {
  QFETCH(QVariantMap, params);
  QFETCH(QString, content);
  QFETCH(QByteArray, tspl);
  QFETCH(int, warnings);
  QStringList reasons;
  // Warnings from reading the parameters and from building the text go to one list, so the
  // expected count covers both.
  const TSCPrinter::LabelParams p = TSCPrinter::ReadParams(params, &reasons);
  const QByteArray text = TSCPrinter::LabelText(p, content, &reasons);
  QCOMPARE(text, tspl);
  QCOMPARE(reasons.size(), warnings);
}

void TestTsc::labelsThroughTheLine() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // These are the parameters of the first labelText row, so the positions 180,25 and 212,25
  // checked below match its TSPL.
  rig.Start(Params(58, 40, 20, 25));
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("||bar128:12345\nhello\n||bar128:A\"B,C")));
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("Капучино 180.00 руб.")));
  QVERIFY(rig.sim.WaitForLabels(2, 10000));
  const QList<TscSimCore::Label> labels = rig.sim.GetLabels();
  const TscSimCore::Label& first = labels.at(0);
  QCOMPARE(first.size_w, 58);
  QCOMPARE(first.size_h, 40);
  QCOMPARE(first.direction, 0);
  QCOMPARE(first.copies, 1);
  QCOMPARE(first.barcodes.size(), 2);
  QCOMPARE(first.barcodes.at(0).x, 180);
  QCOMPARE(first.barcodes.at(0).y, 25);
  QCOMPARE(first.barcodes.at(0).type, QStringLiteral("128"));
  QCOMPARE(first.barcodes.at(0).fields, QStringLiteral("160,0,90,4,4"));
  QCOMPARE(first.barcodes.at(0).content, QStringLiteral("12345"));
  // A quote and a comma in the content reach the printer as content.
  QCOMPARE(first.barcodes.at(1).content, QStringLiteral("A\"B,C"));
  // The simulator met no command it could not parse.
  QVERIFY(first.unknown.isEmpty());
  // The second job has no barcode line.
  QVERIFY(labels.at(1).barcodes.isEmpty());
  QCOMPARE(labels.at(1).copies, 1);
  QCOMPARE(TscSimCore::Render(first),
           QStringLiteral("label 58 x 40 mm, 1 copy\n  barcode 128 at (180,25) [160,0,90,4,4]: 12345\n"
                          "  barcode 128 at (180,25) [160,0,90,4,4]: A\"B,C\n"
                          "  text at (212,25) [3,90,1,1]: hello\n"));
  // A Cyrillic text line reaches the printer in its code page and reads back as sent.
  QCOMPARE(labels.at(1).texts.size(), 1);
  QCOMPARE(labels.at(1).texts.at(0).content, QStringLiteral("Капучино 180.00 руб."));
  // Each label counts its height.
  QTRY_COMPARE(rig.printer->GetTotalCheques(), 2);
  // Two labels with a SIZE height of 40 mm give 80.
  QCOMPARE(rig.printer->GetTotalChequeLength(), 80);
}

void TestTsc::statusByte_data() {
  QTest::addColumn<int>("status");  // -1: no answer
  QTest::addColumn<QStringList>("errors");
  QTest::addColumn<bool>("ready");
  // The rows expect bits 0x01, 0x02, 0x04 and 0x08 to map to head up, jam, paper end and ribbon,
  // each value not ready.
  QTest::newRow("00 ready") << 0x00 << QStringList() << true;
  QTest::newRow("01") << 0x01 << QStringList{"error_head_up"} << false;
  QTest::newRow("02") << 0x02 << QStringList{"error_paper_jam"} << false;
  QTest::newRow("03") << 0x03 << QStringList{"error_head_up", "error_paper_jam"} << false;
  QTest::newRow("04") << 0x04 << QStringList{"error_paper_end"} << false;
  QTest::newRow("05") << 0x05 << QStringList{"error_head_up", "error_paper_end"} << false;
  // Yet 06, 07 and 0E, which mix jam and paper end, give no error and ready, as do 10, 20 and FF.
  QTest::newRow("06 none") << 0x06 << QStringList() << true;
  QTest::newRow("07 none") << 0x07 << QStringList() << true;
  QTest::newRow("08") << 0x08 << QStringList{"error_out_of_ribbon"} << false;
  QTest::newRow("09") << 0x09 << QStringList{"error_out_of_ribbon", "error_head_up"} << false;
  QTest::newRow("0A") << 0x0A << QStringList{"error_out_of_ribbon", "error_paper_jam"} << false;
  QTest::newRow("0B") << 0x0B << QStringList{"error_out_of_ribbon", "error_paper_jam", "error_head_up"}
                      << false;
  QTest::newRow("0C") << 0x0C << QStringList{"error_out_of_ribbon", "error_paper_end"} << false;
  QTest::newRow("0D") << 0x0D << QStringList{"error_out_of_ribbon", "error_paper_end", "error_head_up"}
                      << false;
  QTest::newRow("0E none") << 0x0E << QStringList() << true;
  QTest::newRow("10 pause") << 0x10 << QStringList() << true;
  QTest::newRow("20 printing") << 0x20 << QStringList() << true;
  QTest::newRow("FF") << 0xFF << QStringList() << true;
  // Silence gives error_connect as a temporary error, so TmpErrors sees it.
  QTest::newRow("no answer") << -1 << QStringList{"error_connect"} << false;
}

void TestTsc::statusByte() {
  QFETCH(int, status);
  QFETCH(QStringList, errors);
  QFETCH(bool, ready);
  TSCPrinter::Timing t = FastTiming();
  // A short timeout lets the silent row reach error_connect well before the waits below run out.
  t.status_timeout_msec = 200;
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  if (status < 0)
    rig.sim.SetStatusSilent(true);
  else
    rig.sim.SetStatus(static_cast<unsigned char>(status));
  // Set up before Start, so the first emission is counted.
  ThreadSpy published(rig.printer.get(), &Device::UpdateStateSignal);
  rig.Start(QVariantMap());
  // Waiting for two requests gives the driver a full cycle to handle the first answer or its
  // timeout.
  QVERIFY(rig.sim.WaitForStatusRequests(2, 10000));
  const QSet<QString> expected(errors.begin(), errors.end());
  QTRY_COMPARE(TmpErrors(rig.printer.get()), expected);
  QTRY_COMPARE(rig.printer->IsReady(), ready);
  // GetState's map carries the same ready flag as IsReady.
  QCOMPARE(rig.printer->GetState().toMap().value(QStringLiteral("ready")).toBool(), ready);
  QTRY_VERIFY(published.count() > 0);  // the first answer is announced, also when it is "ready"
  // Only status queries went out.
  QCOMPARE(rig.sim.Received().replace(QByteArray("\x1b!?"), QByteArray()), QByteArray());
}

void TestTsc::jobWhileNotReady() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // 0x0B sets the ribbon, jam and head-up errors.
  rig.sim.SetStatus(0x0B);
  rig.Start(Params(58, 40, 0, 0));
  QTRY_VERIFY_WITH_TIMEOUT(!TmpErrors(rig.printer.get()).isEmpty(), 10000);
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("||bar128:1")));
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("||bar128:2")));
  const int asked = rig.sim.GetStatusRequestCount();
  // Three more polls pass with both jobs still queued, so the driver holds them while not ready
  // instead of printing or dropping them.
  QVERIFY(rig.sim.WaitForStatusRequests(asked + 3, 10000));
  QCOMPARE(rig.sim.GetLabels().size(), 0);
  QCOMPARE(rig.printer->GetPendingTaskCount(), 2);
  QCOMPARE(rig.printer->GetTotalCheques(), 0);

  // Once the status reads ready, both jobs print in the order they were added.
  rig.sim.SetStatus(0x00);
  QVERIFY(rig.sim.WaitForLabels(2, 10000));
  QCOMPARE(rig.sim.GetLabels().at(0).barcodes.at(0).content, QStringLiteral("1"));
  QCOMPARE(rig.sim.GetLabels().at(1).barcodes.at(0).content, QStringLiteral("2"));
}

void TestTsc::printerUnplugged_data() {
  QTest::addColumn<int>("queued");  // when the label is asked for
  // Must list the same values in the same order as the enum in printerUnplugged, which reads the
  // int back.
  enum { AT_ONCE, WHILE_AWAY, AFTER_RETURN };
  QTest::newRow("as the line goes") << int(AT_ONCE);
  QTest::newRow("while away") << int(WHILE_AWAY);
  QTest::newRow("after the return") << int(AFTER_RETURN);
}

void TestTsc::printerUnplugged() {
  QFETCH(int, queued);
  enum { AT_ONCE, WHILE_AWAY, AFTER_RETURN };
  TSCPrinter::Timing t = FastTiming();
  t.status_timeout_msec = 200;
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  // A 20 ms reconnect interval lets the driver find the line again soon after it returns.
  rig.printer->SetReconnectIntervalMsec(20);
  rig.Start(Params(58, 40, 0, 0));
  QTRY_VERIFY(rig.printer->IsReady());
  // A lost line is expected as a latched connect error, unlike the temporary one a silent printer
  // gives.
  const Device::Error gone(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED);

  // Closing the pseudo-terminal takes the line away; in the AT_ONCE case the job is queued at that
  // same moment.
  rig.sim.ClosePty();
  if (queued == AT_ONCE) rig.printer->AddDirectPrintTask(Job(QStringLiteral("||bar128:1")));
  QTRY_VERIFY(rig.printer->GetErrorSet().contains(gone));
  QVERIFY(!rig.printer->IsReady());
  if (queued == WHILE_AWAY) rig.printer->AddDirectPrintTask(Job(QStringLiteral("||bar128:1")));

  // Plugged in again at the same link: the error goes, the label prints once, no restart.
  QVERIFY(rig.sim.Start(rig.link));
  // The test never clears the latched error, so the driver has to drop it once the line answers
  // again.
  QTRY_VERIFY(!rig.printer->GetErrorSet().contains(gone));
  QTRY_VERIFY(rig.printer->IsReady());
  if (queued == AFTER_RETURN) rig.printer->AddDirectPrintTask(Job(QStringLiteral("||bar128:1")));
  QVERIFY(rig.sim.WaitForLabels(1, 10000));
  // Two more polls after the label show that no second copy comes from a retried job.
  const int asked = rig.sim.GetStatusRequestCount();
  QVERIFY(rig.sim.WaitForStatusRequests(asked + 2, 10000));
  QCOMPARE(rig.sim.GetLabels().size(), 1);
  QCOMPARE(rig.sim.GetLabels().at(0).barcodes.at(0).content, QStringLiteral("1"));
  QCOMPARE(rig.printer->GetPendingTaskCount(), 0);
  QCOMPARE(rig.printer->GetTotalCheques(), 1);
}

void TestTsc::probe_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("ready") << 0x00 << true;
  QTest::newRow("printing") << 0x20 << true;
  QTest::newRow("paper end") << 0x04 << false;
  QTest::newRow("silent") << -1 << false;
}

void TestTsc::probe() {
  QFETCH(int, status);
  QFETCH(bool, accepted);
  TSCPrinter::Timing t = FastTiming();
  t.status_timeout_msec = 200;
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  if (status < 0)
    rig.sim.SetStatusSilent(true);
  else
    rig.sim.SetStatus(static_cast<unsigned char>(status));
  // Probe must leave the settings it is given unchanged, whatever the answer.
  PortSettings settings = rig.printer->GetRecommendedSettings();
  const PortSettings before = settings;
  // 0x00 and 0x20 are accepted; 0x04 and silence are not.
  QCOMPARE(rig.printer->Probe(rig.port.get(), settings), accepted);
  QVERIFY(settings == before);
  // Exactly one status query goes out, and the port is closed again afterwards.
  QCOMPARE(rig.sim.Received(), QByteArray("\x1b!?"));
  QVERIFY(!rig.port->IsOpen());
}

void TestTsc::identity() {
  TSCPrinter printer(QStringLiteral("tsc:0"));
  QCOMPARE(printer.GetName(), QStringLiteral("TSC printer"));
  QCOMPARE(printer.GetId(), QStringLiteral("tsc"));
  // 9600 baud, as ToString joins the recommended settings.
  QCOMPARE(printer.GetRecommendedSettings().ToString(), QStringLiteral("9600:none:8:0"));
  QVERIFY(!printer.IsReady());  // nothing known before the first status answer
}

QTEST_MAIN(TestTsc)
#include "tst_tsc.moc"
