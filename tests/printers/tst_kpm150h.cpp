// The KPM150H driver end to end: its own Port on one side of a pseudo-terminal, the printer
// simulator on the other. Job composition is also checked as a table without the line.

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

#include "kpm150hsim.h"
#include "printers/kpm150h.h"
#include "support/ptyrig.h"
#include "support/testhome.h"
#include "support/threadspy.h"

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the strings below
// only group bytes for reading and never reach the port.
QByteArray Hex(const char* hex) {
  return QByteArray::fromHex(hex);
}

// Short intervals keep each test well under its timeouts. A reset pause of 0 removes the wait
// after a reset, and the status poll runs every 100 ms, so the tests that wait for a few status
// requests finish quickly.
KPM150H::Timing FastTiming() {
  KPM150H::Timing t;
  t.status_interval_msec = 100;
  t.read_timeout_msec = 2000;  // room for a loaded machine; only the silent cases wait it out
  t.answer_gap_msec = 20;
  t.reset_pause_msec = 0;
  t.font_retry_msec = 50;
  t.idle_wait_msec = 50;
  return t;
}

// Only temporary errors are collected, and as a set, so comparisons ignore their order and any
// latched error such as a lost connection.
QSet<QString> TmpErrors(Device* device) {
  QSet<QString> out;
  for (const Device::Error& e : device->GetErrorSet())
    if (e.type == Device::Error::DEVICE_ERROR_TMP) out.insert(e.errstr);
  return out;
}

// Only the text is set; every other task field keeps its default.
DirectPrintTask Job(const QString& content) {
  DirectPrintTask task;
  task.content = content;
  return task;
}

// The bytes the printer takes up to and including the font selection when the font is there.
QByteArray SelectFontBytes() {
  return Hex("1c6601 0a") + QByteArray("tessel.ttf");
}

// Binds the printer simulator and a KPM150H driver across one pseudo-terminal, under a per-test
// directory.
class Rig : public PtyRig<Kpm150hSimulator, KPM150H> {
 public:
  explicit Rig(const QString& dir_path) : PtyRig(dir_path + QStringLiteral("/kpm150h")) {}
  bool Open(const KPM150H::Timing& timing = FastTiming()) {
    // Each call builds a fresh driver named "kpm150h:0" and hands it, with the timing, to the
    // shared rig.
    return PtyRig::Open(new KPM150H(QStringLiteral("kpm150h:0")), timing);
  }
  // A reference to the base's driver, not a copy: resetting it (as fontSetup does) replaces the
  // driver the rig itself uses.
  std::unique_ptr<KPM150H>& printer = driver;
};

}  // namespace

class TestKpm150h : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void jobBytes_data();
  void jobBytes();
  void fontSetup_data();
  void fontSetup();
  void printsThroughTheLine();
  void statusErrors_data();
  void statusErrors();
  void jobsWaitWhileNotReady();
  void stopDuringFontRetry();
  void printerUnplugged_data();
  void printerUnplugged();
  void probe_data();
  void probe();
  void identity();

 private:
  // Rebuilt in init and dropped in cleanup, so files a test writes never reach the next one.
  std::unique_ptr<TestHome> home;
};

void TestKpm150h::init() {
  home.reset(new TestHome);
  QVERIFY(home->IsValid());
}

void TestKpm150h::cleanup() {
  home.reset();
}

void TestKpm150h::jobBytes_data() {
  QTest::addColumn<QString>("content");
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<int>("warnings");

  // Traces the main cases. Plain text goes out as its bytes plus a line feed. The Code 128 line
  // produces no bytes and no warning. The 13-digit EAN-13 4601234567893 is sent as its first 12
  // digits, 460123456789, between a fixed prefix and a zero byte, with no line feed after it.
  QTest::newRow("text, Code 128 not printed, EAN-13 of 13 digits")
      << "Hello\n||bar128:ABC\n||ean13:4601234567893"
      << QByteArray(QByteArray("Hello") + Hex("0a 1d6b02") + "460123456789" + Hex("00 1b69")) << 0;
  // Even with no content the job is one line feed followed by the closing bytes.
  QTest::newRow("empty job") << "" << Hex("0a1b69") << 0;
  QTest::newRow("Cyrillic as UTF-8") << "Чек" << Hex("d0a7d0b5d0ba 0a 1b69") << 0;
  // Each line, the empty one included, ends in a line feed: "a\n\nb" becomes "a\n\nb\n".
  QTest::newRow("empty lines kept") << "a\n\nb" << QByteArray(QByteArray("a\n\nb\n") + Hex("1b69")) << 0;
  QTest::newRow("EAN-13 of exactly 12")
      << "||ean13:460123456789" << QByteArray(Hex("1d6b02") + "460123456789" + Hex("00 1b69")) << 0;
  // The 8-digit code is dropped with one reason, and the lines around it still print; the warnings
  // column counts those reasons.
  QTest::newRow("EAN-13 too short skipped")
      << "x\n||ean13:46012345\ny" << QByteArray(QByteArray("x\ny\n") + Hex("1b69")) << 1;
  QTest::newRow("EAN-13 empty skipped") << "||ean13:" << Hex("1b69") << 1;
  // Eleven digits plus an escape byte make twelve characters, yet the code is refused because one
  // is not a digit.
  QTest::newRow("EAN-13 with a non-digit skipped") << "||ean13:46012345678\x1b" << Hex("1b69") << 1;
  QTest::newRow("EAN-13 with a letter skipped") << "||ean13:4601234567A9" << Hex("1b69") << 1;
  // The markup is recognised only at the very start of a line; a leading space turns it into
  // ordinary text, printed as written.
  QTest::newRow("markup only at the line start")
      << " ||ean13:460123456789" << QByteArray(QByteArray(" ||ean13:460123456789\n") + Hex("1b69")) << 0;
}

// JobBytes is static, so composition is checked with no port, simulator or thread.
void TestKpm150h::jobBytes() {
  QFETCH(QString, content);
  QFETCH(QByteArray, bytes);
  QFETCH(int, warnings);
  QStringList reasons;
  QCOMPARE(KPM150H::JobBytes(content, &reasons), bytes);
  QCOMPARE(reasons.size(), warnings);
}

void TestKpm150h::fontSetup_data() {
  QTest::addColumn<bool>("present");
  QTest::newRow("font present") << true;
  QTest::newRow("font absent") << false;
}

void TestKpm150h::fontSetup() {
  QFETCH(bool, present);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetFontPresent(present);
  // The driver must not report ready before its loop has run the font set-up.
  QVERIFY(!rig.printer->IsReady());
  // The spy is attached before Start so the state signal sent on becoming ready cannot be missed.
  ThreadSpy published(rig.printer.get(), &Device::UpdateStateSignal);
  rig.Start();
  QTRY_VERIFY_WITH_TIMEOUT(rig.printer->IsFontReady(), 10000);
  QTRY_VERIFY(rig.printer->IsReady());
  QTRY_VERIFY(published.count() > 0);  // becoming ready is announced
  QVERIFY(rig.sim.IsFontPresent());

  // The opening sequence up to the first font selection is the same whether or not the printer
  // already holds the font.
  const QByteArray start = Hex("1b40 100416 1dea43") + SelectFontBytes();
  const QByteArray received = rig.sim.Received();
  QVERIFY2(received.startsWith(start), received.left(64).toHex().constData());
  const QByteArray after_select = received.mid(start.size());
  const QList<Kpm150hSimCore::Download> downloads = rig.sim.GetDownloads();
  if (present) {
    QCOMPARE(downloads.size(), 0);
    QCOMPARE(rig.sim.GetSelectRequestCount(), 1);
    QVERIFY(after_select.startsWith(Hex("1c6531")));
  } else {
    // Reset, exactly one download of the whole file, a second selection, then 1C 65 31.
    const QByteArray font = KPM150H::FontFile();
    QVERIFY(font.size() > 100000);
    QVERIFY(font.startsWith(Hex("00010000")));  // a TrueType file
    QCOMPARE(downloads.size(), 1);
    // The declared length is the font size in four big-endian bytes; a size of 0x0001A2B3 would
    // give 00 01 A2 B3.
    const quint32 n = static_cast<quint32>(font.size());
    const QByteArray size =
        QByteArray(1, char(n >> 24)) + char((n >> 16) & 0xFF) + char((n >> 8) & 0xFF) + char(n & 0xFF);
    const QByteArray header = Hex("1de90050") + size + ",C,tessel.ttf,";
    QCOMPARE(downloads.at(0).header.toHex(), header.toHex());
    QCOMPARE(downloads.at(0).declared_size, n);
    QVERIFY(downloads.at(0).data == font);
    QVERIFY(after_select.startsWith(Hex("1b40") + header));
    // Skips the two reset bytes, the download header and the font body, then expects a second
    // selection and the follow-up command.
    QVERIFY(after_select.mid(2 + header.size() + font.size()).startsWith(SelectFontBytes() + Hex("1c6531")));
    QCOMPARE(rig.sim.GetSelectRequestCount(), 2);
  }

  // A restart finds the font and downloads nothing more.
  rig.printer->Stop();
  rig.printer.reset(new KPM150H(QStringLiteral("kpm150h:0")));
  // The new driver bypasses Rig::Open, so its timing has to be set by hand.
  rig.printer->SetTiming(FastTiming());
  rig.Start();
  QTRY_VERIFY_WITH_TIMEOUT(rig.printer->IsFontReady(), 10000);
  QCOMPARE(rig.sim.GetDownloads().size(), downloads.size());
}

void TestKpm150h::printsThroughTheLine() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetFontPresent(true);
  rig.Start();
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("Hello\n||bar128:ABC\n||ean13:4601234567893\nИтого")));
  rig.printer->AddDirectPrintTask(Job(QString()));
  // Both jobs are queued before waiting; the empty one must still produce a receipt of its own.
  QVERIFY(rig.sim.WaitForReceipts(2, 10000));
  const QList<Kpm150hSimCore::Receipt> receipts = rig.sim.GetReceipts();
  QCOMPARE(receipts.at(0).bytes, QByteArray("Hello\n") + Hex("1d6b02") + "460123456789" + Hex("00") +
                                     QStringLiteral("Итого\n").toUtf8() + Hex("1b69"));
  // The simulator records the EAN-13 as the 12 digits sent, without the check digit.
  QCOMPARE(receipts.at(0).ean13, QStringList{"460123456789"});
  QCOMPARE(Kpm150hSimCore::Render(receipts.at(0)),
           QStringLiteral("Hello\n[EAN-13 460123456789]\nИтого\n[CUT]\n"));
  QCOMPARE(receipts.at(1).bytes, Hex("0a1b69"));
  // This printer's jobs do not count towards the paper totals.
  QCOMPARE(rig.printer->GetTotalCheques(), 0);
  QCOMPARE(rig.printer->GetPendingTaskCount(), 0);
}

void TestKpm150h::statusErrors_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<QByteArray>("answer");  // bytes 2-5 in normal mode, the whole answer when fixed
  QTest::addColumn<QStringList>("errors");
  QTest::addColumn<bool>("ready");

  const int normal = Kpm150hSimCore::STATUS_NORMAL;
  const int fixed = Kpm150hSimCore::STATUS_FIXED;
  const int silent = Kpm150hSimCore::STATUS_SILENT;
  QTest::newRow("all clear") << normal << Hex("00000000") << QStringList() << true;
  QTest::newRow("paper absent, near end, cover")
      << normal << Hex("05020000")
      << QStringList{"error_paper_not_present", "error_near_paper_end", "error_cover_opened"} << false;
  // Near paper end is reported as an error but leaves the printer ready.
  QTest::newRow("near end alone still prints")
      << normal << Hex("04000000") << QStringList{"error_near_paper_end"} << true;
  QTest::newRow("head up") << normal << Hex("00010000") << QStringList{"error_head_up"} << false;
  QTest::newRow("byte 4") << normal << Hex("00004b00")
                          << QStringList{"error_head_temperature", "error_rs232", "error_voltage",
                                         "error_paper_jam"}
                          << false;
  QTest::newRow("byte 5") << normal << Hex("0000000f")
                          << QStringList{"error_cutter", "error_cutter_cover_opened", "error_ram",
                                         "error_eeprom"}
                          << false;
  // Each byte is the complement of the bits the rows above map to errors (05 | fa = ff, 4b | b4 =
  // ff), so no error may appear.
  QTest::newRow("unused bits") << normal << Hex("fafcb4f0") << QStringList() << true;
  // With no answer the driver waits out the read timeout and reports a lost connection rather than
  // a printer fault.
  QTest::newRow("no answer") << silent << QByteArray() << QStringList{"error_connect"} << false;
  QTest::newRow("short answer") << fixed << Hex("10ff0000") << QStringList{"error_connect"} << false;
  // Ten bytes, the length of a full answer in the probe rows, are still refused because the
  // leading bytes differ.
  QTest::newRow("wrong lead bytes") << fixed << Hex("10000000000000000000") << QStringList{"error_connect"}
                                    << false;
  QTest::newRow("garbage") << fixed << QByteArray("garbage!!!") << QStringList{"error_connect"} << false;
}

void TestKpm150h::statusErrors() {
  QFETCH(int, mode);
  QFETCH(QByteArray, answer);
  QFETCH(QStringList, errors);
  QFETCH(bool, ready);
  KPM150H::Timing t = FastTiming();
  t.read_timeout_msec = 200;  // the silent and short rows wait it out
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  rig.sim.SetFontPresent(true);
  rig.Start();
  QTRY_VERIFY_WITH_TIMEOUT(rig.printer->IsFontReady(), 10000);
  if (mode == Kpm150hSimCore::STATUS_NORMAL)
    rig.sim.SetStatusBytes(answer);
  else
    rig.sim.SetStatusMode(Kpm150hSimCore::StatusMode(mode), answer);
  // Two further requests after the change guarantee that at least one poll saw the new answer from
  // start to end.
  const int asked = rig.sim.GetStatusRequestCount();
  QVERIFY(rig.sim.WaitForStatusRequests(asked + 2, 10000));
  const QSet<QString> expected(errors.begin(), errors.end());
  // QTRY is needed because the error set is updated by the driver's own loop.
  QTRY_COMPARE(TmpErrors(rig.printer.get()), expected);
  QCOMPARE(rig.printer->IsReady(), ready);
  // The published state map must agree with IsReady.
  QCOMPARE(rig.printer->GetState().toMap().value(QStringLiteral("ready")).toBool(), ready);

  // A good answer clears the temporary errors again.
  rig.sim.SetStatusMode(Kpm150hSimCore::STATUS_NORMAL);
  rig.sim.SetStatusBytes(Hex("00000000"));
  QTRY_VERIFY_WITH_TIMEOUT(TmpErrors(rig.printer.get()).isEmpty(), 10000);
  QVERIFY(rig.printer->IsReady());
}

void TestKpm150h::jobsWaitWhileNotReady() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetFontPresent(true);
  rig.sim.SetStatusBytes(Hex("01000000"));  // no paper
  rig.Start();
  QTRY_VERIFY_WITH_TIMEOUT(TmpErrors(rig.printer.get()).contains(QStringLiteral("error_paper_not_present")),
                           10000);
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("one")));
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("two")));
  const int asked = rig.sim.GetStatusRequestCount();
  // Three polls pass while the paper is out; the jobs must remain queued, not dropped or rejected.
  QVERIFY(rig.sim.WaitForStatusRequests(asked + 3, 10000));
  QCOMPARE(rig.sim.GetReceipts().size(), 0);
  QCOMPARE(rig.printer->GetPendingTaskCount(), 2);

  rig.sim.SetStatusBytes(Hex("00000000"));
  QVERIFY(rig.sim.WaitForReceipts(2, 10000));
  // Once the status clears, the queued jobs print in the order they were added.
  QCOMPARE(rig.sim.GetReceipts().at(0).lines, QStringList{"one"});
  QCOMPARE(rig.sim.GetReceipts().at(1).lines, QStringList{"two"});
}

void TestKpm150h::printerUnplugged_data() {
  QTest::addColumn<bool>("font_kept");  // whether the printer still has the font when it is back
  QTest::newRow("font kept") << true;
  QTest::newRow("font lost with the power") << false;
}

void TestKpm150h::printerUnplugged() {
  QFETCH(bool, font_kept);
  KPM150H::Timing t = FastTiming();
  t.read_timeout_msec = 300;
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  rig.sim.SetFontPresent(true);
  // A 20 ms reconnect interval makes the driver retry almost at once after the link comes back.
  rig.printer->SetReconnectIntervalMsec(20);
  rig.Start();
  QTRY_VERIFY_WITH_TIMEOUT(rig.printer->IsReady(), 10000);
  // Losing the line is a latched error, unlike the temporary status errors.
  const Device::Error gone(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED);

  rig.sim.ClosePty();
  QTRY_VERIFY(rig.printer->GetErrorSet().contains(gone));
  QVERIFY(!rig.printer->IsReady());
  // A job queued while the printer is away waits for it.
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("после возврата")));
  // Set before the line returns, so the driver's set-up after reconnecting meets either state.
  rig.sim.SetFontPresent(font_kept);
  // Clearing the capture makes the startsWith check below see only what was sent after the
  // reconnection.
  rig.sim.ClearReceived();

  // Plugged in again at the same link: reset and font set up as at the start, then the job.
  QVERIFY(rig.sim.Start(rig.link));
  QVERIFY(rig.sim.WaitForReceipts(1, 10000));
  QTRY_VERIFY(!rig.printer->GetErrorSet().contains(gone));
  QTRY_VERIFY(rig.printer->IsReady());
  const QByteArray start = Hex("1b40 100416 1dea43") + SelectFontBytes();
  QVERIFY2(rig.sim.Received().startsWith(start), rig.sim.Received().left(64).toHex().constData());
  // The font is downloaded again only when the printer lost it.
  QCOMPARE(rig.sim.GetDownloadCount(), font_kept ? 0 : 1);
  QVERIFY(rig.sim.IsFontPresent());
  QCOMPARE(rig.sim.GetReceipts().size(), 1);
  QCOMPARE(Kpm150hSimCore::Render(rig.sim.GetReceipts().at(0)), QStringLiteral("после возврата\n[CUT]\n"));
  QCOMPARE(rig.printer->GetPendingTaskCount(), 0);
}

void TestKpm150h::stopDuringFontRetry() {
  // A printer that takes the download but never keeps the font: the set-up fails for ever.
  KPM150H::Timing t = FastTiming();
  // An hour-long retry interval means Stop has to cut the wait short, not wait it out.
  t.font_retry_msec = 60 * 60 * 1000;
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  rig.sim.SetAcceptDownload(false);
  rig.Start();
  // Two selection requests: the first found no font, the second followed the download the
  // simulator refused to keep.
  QVERIFY(rig.sim.WaitForSelectRequests(2, 10000));   // the selection after the download failed
  QTRY_VERIFY(rig.sim.GetStatusRequestCount() >= 2);  // the status is still reported meanwhile
  QCOMPARE(rig.sim.GetDownloads().size(), 1);
  QVERIFY(!rig.printer->IsReady());
  QElapsedTimer clock;
  clock.start();
  QVERIFY(rig.printer->Stop(3000));
  // Well under the hour-long retry and the 3 s allowance, so Stop interrupted the retry wait.
  QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

void TestKpm150h::probe_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<QByteArray>("fixed");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("status answer") << int(Kpm150hSimCore::STATUS_NORMAL) << QByteArray() << true;
  QTest::newRow("status answer with errors")
      << int(Kpm150hSimCore::STATUS_FIXED) << Hex("10ff05020000ffffffff") << true;
  QTest::newRow("silent") << int(Kpm150hSimCore::STATUS_SILENT) << QByteArray() << false;
  QTest::newRow("short") << int(Kpm150hSimCore::STATUS_FIXED) << Hex("10ff00") << false;
  // A full-length answer whose leading bytes differ means some other device is on the port.
  QTest::newRow("other printer") << int(Kpm150hSimCore::STATUS_FIXED) << Hex("100f0000000000000000") << false;
}

void TestKpm150h::probe() {
  QFETCH(int, mode);
  QFETCH(QByteArray, fixed);
  QFETCH(bool, accepted);
  KPM150H::Timing t = FastTiming();
  t.read_timeout_msec = 200;
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  rig.sim.SetStatusMode(Kpm150hSimCore::StatusMode(mode), fixed);
  PortSettings settings = rig.printer->GetRecommendedSettings();
  const PortSettings before = settings;
  // Probing sends only the status request, leaves the settings as given and closes the port
  // afterwards.
  QCOMPARE(rig.printer->Probe(rig.port.get(), settings), accepted);
  QVERIFY(settings == before);
  QCOMPARE(rig.sim.Received(), Hex("100416"));
  QVERIFY(!rig.port->IsOpen());
}

void TestKpm150h::identity() {
  // The name, id, recommended port settings and fiscal flag are read with no port and no start.
  KPM150H printer(QStringLiteral("kpm150h:0"));
  QCOMPARE(printer.GetName(), QStringLiteral("Custom KPM150H"));
  QCOMPARE(printer.GetId(), QStringLiteral("kpm150h"));
  QCOMPARE(printer.GetRecommendedSettings().ToString(), QStringLiteral("115200:none:8:1"));
  QVERIFY(!printer.IsFiscal());
}

QTEST_MAIN(TestKpm150h)
#include "tst_kpm150h.moc"
