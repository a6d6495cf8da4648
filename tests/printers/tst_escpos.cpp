// The receipt printer drivers end to end: the driver's own Port on one side of a pseudo-terminal,
// the printer simulator on the other.

#include <QtTest>

#include <memory>

#include "core/log.h"
#include "hardcore/port.h"
#include "printers/escposprinter.h"
#include "printersim.h"
#include "support/ptyrig.h"
#include "support/testhome.h"

namespace {

// Spaces inside the hex strings below only group bytes; QByteArray::fromHex skips characters that
// are not hex digits.
QByteArray Hex(const char* hex) {
  return QByteArray::fromHex(hex);
}

// The caller owns the returned device: Rig hands it to PtyRig, and the probe and identity tests
// wrap it in a unique_ptr.
SimplePrinterDevice* MakePrinter(const QString& id, const QString& uid) {
  return EscPosPrinter::Create(id, uid);
}

// Starts from MODEL_VKP80, which stands if ModelFromKind leaves it unchanged; otherwise the driver
// id names the simulated model.
PrinterSimCore::Model SimModel(const QString& id) {
  PrinterSimCore::Model model = PrinterSimCore::MODEL_VKP80;
  PrinterSimCore::ModelFromKind(id, &model);
  return model;
}

// Short intervals so that a test sees several polls in well under a second.
SimplePrinterDevice::Timing FastTiming() {
  SimplePrinterDevice::Timing t;
  t.status_interval_msec = 100;
  t.status_timeout_msec = 2000;  // room for a loaded machine; only the silent cases wait it out
  t.answer_gap_msec = 20;
  t.idle_wait_msec = 50;
  t.probe_timeout_msec = 2000;
  return t;
}

// Only DEVICE_ERROR_TMP entries are kept, so latched errors, such as a lost link or one set by
// hand, never enter the comparisons below.
QSet<QString> TmpErrors(Device* device) {
  QSet<QString> out;
  for (const Device::Error& e : device->GetErrorSet())
    if (e.type == Device::Error::DEVICE_ERROR_TMP) out.insert(e.errstr);
  return out;
}

// The field name particial_cut is used as the struct spells it; true asks for a partial cut
// instead of a full one.
DirectPrintTask Job(const QString& content, bool particial_cut = false) {
  DirectPrintTask task;
  task.content = content;
  task.particial_cut = particial_cut;
  return task;
}

// A printer of one model on a pseudo-terminal with its simulator.
class Rig : public PtyRig<PrinterSimulator, SimplePrinterDevice> {
 public:
  // Each model gets its own link under the test home, for example <home>/vkp80, and a simulator of
  // the same model.
  explicit Rig(const QString& id, const QString& dir_path)
      : PtyRig(dir_path + QStringLiteral("/") + id, SimModel(id)) {}
  bool Open(const QString& id) {
    // The uid is the id plus ":0", which is also the log source the stalled-write test filters on,
    // vkp80:0.
    return PtyRig::Open(MakePrinter(id, id + QStringLiteral(":0")), FastTiming());
  }
  std::unique_ptr<SimplePrinterDevice>& printer = driver;
};

}  // namespace

class TestEscPos : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void initAndJobs_data();
  void initAndJobs();
  void textOutsideCp866PrintsWhole();
  void jobsQueuedBeforeStartPrintInOrder();
  void statusPolling_data();
  void statusPolling();
  void statusErrors_data();
  void statusErrors();
  void readiness_data();
  void readiness();
  void shortAnswerChangesNothing_data();
  void shortAnswerChangesNothing();
  void noAnswerGivesErrorConnect_data();
  void noAnswerGivesErrorConnect();
  void garbageAnswersKeepTheLoopRunning();
  void printerVanishes();
  void emptyAndHugeJobs();
  void stalledWriteGoesOnWhereItStopped();
  void portThatDoesNotOpen();
  void probe_data();
  void probe();
  void identity_data();
  void identity();

 private:
  std::unique_ptr<TestHome> home;
};

void TestEscPos::init() {
  home.reset(new TestHome);
  QVERIFY(home->IsValid());
}

void TestEscPos::cleanup() {
  home.reset();
}

void TestEscPos::initAndJobs_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QByteArray>("init");
  QTest::addColumn<QByteArray>("cut");
  QTest::addColumn<int>("two_line_length");

  // Columns: the init the driver sends once at start, the bytes that end a fully cut job, and the
  // paper length counted for a two-line job; tup900 and ppu700 count none.
  QTest::newRow("vkp80") << "vkp80" << Hex("1b5203") << Hex("0a0c") << 32;
  QTest::newRow("tg240") << "tg240" << Hex("1b40") << Hex("1b69") << 32;
  QTest::newRow("tup900") << "tup900" << Hex("1b1d740a 1b163114") << Hex("0a1b6401") << 0;
  QTest::newRow("ppu700") << "ppu700" << Hex("1b40 1b7407") << Hex("0a1b6d") << 0;
}

void TestEscPos::initAndJobs() {
  QFETCH(QString, id);
  QFETCH(QByteArray, init);
  QFETCH(QByteArray, cut);
  QFETCH(int, two_line_length);

  Rig rig(id, home->Path());
  QVERIFY(rig.Open(id));
  rig.Start();
  // The init goes out as soon as the loop starts, before any job is queued.
  QTRY_VERIFY(rig.sim.GetPrinted().startsWith(init));

  rig.printer->AddDirectPrintTask(Job(QStringLiteral("Чек\nИтого")));
  QVERIFY(rig.sim.WaitForReceipts(1, 5000));
  const QByteArray text = Hex("97a5aa0a88e2aea3ae");  // "Чек\nИтого" in CP866
  // The first receipt begins with the init, because the init was the first thing sent on the line.
  QCOMPARE(rig.sim.GetReceipts().at(0).bytes, init + text + cut);
  QVERIFY(rig.sim.GetReceipts().at(0).cut);
  QCOMPARE(rig.printer->GetTotalCheques(), 1);
  // For the two counting models 32 = trunc(3.13 * 2 + 26.0), by the per-line figures worked in
  // emptyAndHugeJobs.
  QCOMPARE(rig.printer->GetTotalChequeLength(), two_line_length);

  // A partial cut ends the job with a dashed separator and no cut command.
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("А\nБ"), true));
  QVERIFY(rig.sim.WaitForReceipts(2, 5000));
  const PrinterSimCore::Receipt partial = rig.sim.GetReceipts().at(1);
  // The two Cyrillic letters in CP866 with a newline between them, then the dashed separator, and
  // no init because it already went out.
  QCOMPARE(partial.bytes, Hex("800a81") + QByteArray("\n----------------------\n\n"));
  QVERIFY(!partial.cut);
  QCOMPARE(rig.printer->GetTotalCheques(), 2);
  // Partial cuts count as cheques too, and each two-line job adds the same length.
  QCOMPARE(rig.printer->GetTotalChequeLength(), 2 * two_line_length);

  // The init went out once, at the start.
  QCOMPARE(rig.sim.GetPrinted().count(init), 1);
  // Render turns the printed stream into text with bracketed markers for commands such as the init
  // and the cut.
  const QString rendered = PrinterSimCore::Render(SimModel(id), rig.sim.GetPrinted());
  QVERIFY2(rendered.startsWith(QStringLiteral("[INIT]Чек\nИтого")), qPrintable(rendered));
  QVERIFY2(rendered.contains(QStringLiteral("[CUT]")), qPrintable(rendered));
}

void TestEscPos::textOutsideCp866PrintsWhole() {
  Rig rig(QStringLiteral("vkp80"), home->Path());
  QVERIFY(rig.Open(QStringLiteral("vkp80")));
  rig.Start();
  // The guillemets, the em dash and the euro sign have no CP866 byte.
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("«Ромашка» — 5 €\nконец")));
  QVERIFY(rig.sim.WaitForReceipts(1, 5000));
  // They come out as a straight quote, a hyphen and EUR, while the Cyrillic letters pass as CP866
  // bytes and vkp80's cut 0a0c ends the job.
  const QByteArray expected =
      QByteArray("\"") + Hex("90aeaca0e8aaa0") + QByteArray("\" - 5 EUR\n") + Hex("aaaeada5e6") + Hex("0a0c");
  QVERIFY(rig.sim.GetReceipts().at(0).bytes.endsWith(expected));
  // The paper count follows the lines of the text, not its bytes.
  QCOMPARE(rig.printer->GetTotalChequeLength(), 32);
}

void TestEscPos::jobsQueuedBeforeStartPrintInOrder() {
  Rig rig(QStringLiteral("tg240"), home->Path());
  QVERIFY(rig.Open(QStringLiteral("tg240")));
  // Jobs added before Start wait in the queue, three of them, and print in order once the loop
  // runs.
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("1")));
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("2")));
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("3")));
  QCOMPARE(rig.printer->GetPendingTaskCount(), 3);
  rig.Start();
  QVERIFY(rig.sim.WaitForReceipts(3, 5000));
  const QList<PrinterSimCore::Receipt> receipts = rig.sim.GetReceipts();
  // Only the first receipt starts with tg240's init 1b40; the later ones carry only their text and
  // the cut 1b69.
  QCOMPARE(receipts.at(0).bytes, Hex("1b40") + "1" + Hex("1b69"));
  QCOMPARE(receipts.at(1).bytes, "2" + Hex("1b69"));
  QCOMPARE(receipts.at(2).bytes, "3" + Hex("1b69"));
  QCOMPARE(rig.printer->GetPendingTaskCount(), 0);
}

void TestEscPos::statusPolling_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QByteArray>("request");
  // The status request differs per model; ppu700 sends six requests, one after another, for each
  // poll.
  QTest::newRow("vkp80") << "vkp80" << Hex("100414");
  QTest::newRow("tg240") << "tg240" << Hex("100414");
  QTest::newRow("tup900") << "tup900" << Hex("0405");
  QTest::newRow("ppu700") << "ppu700" << Hex("100401 100402 100403 100404 100405 100406");
}

void TestEscPos::statusPolling() {
  QFETCH(QString, id);
  QFETCH(QByteArray, request);
  Rig rig(id, home->Path());
  QVERIFY(rig.Open(id));
  rig.Start();
  // The first request follows the init at once, then one per interval.
  QByteArray received;
  // Bytes are added up across the retries until the request appears three times, which at a 100 ms
  // interval takes a few hundred milliseconds.
  QTRY_VERIFY((received += rig.sim.TakeReceived()).count(request) >= 3);
  // The stream opens with the first two bytes of the init, and indexOf greater than 0 shows the
  // request did not come first.
  QVERIFY(received.startsWith(rig.sim.GetPrinted().left(2)));
  QVERIFY(received.indexOf(request) > 0);
  // Nothing but init and status requests went out while idle.
  QByteArray rest = received;
  rest.replace(request, QByteArray());
  // Removing every request leaves exactly the printed bytes, which here are the init alone.
  QCOMPARE(rest, rig.sim.GetPrinted());
  QTRY_VERIFY(rig.printer->GetErrorSet().isEmpty());
}

void TestEscPos::statusErrors_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QByteArray>("status");
  QTest::addColumn<QStringList>("errors");

  // c0 is a six-byte status with no error bits; custom copies it and writes one value into byte
  // index, so custom(2, 0x01) gives 100f01000000.
  const QByteArray c0 = Hex("100f00000000");
  auto custom = [&c0](int index, int value) {
    QByteArray s = c0;
    s[index] = char(value);
    return s;
  };
  QTest::newRow("vkp80 all clear") << "vkp80" << c0 << QStringList();
  QTest::newRow("vkp80 paper end") << "vkp80" << custom(2, 0x01) << QStringList{"error_paper_end"};
  QTest::newRow("vkp80 near-end bit means nothing")
      << "vkp80" << custom(2, 0x05) << QStringList{"error_paper_end"};
  QTest::newRow("vkp80 cover 01") << "vkp80" << custom(3, 0x01) << QStringList{"error_cover_opened"};
  QTest::newRow("vkp80 cover 02") << "vkp80" << custom(3, 0x02) << QStringList{"error_cover_opened"};
  // 0x4B holds 0x08, which alone gives error_system (next row), together with 0x43, whose bits add
  // overheat and jam.
  QTest::newRow("vkp80 byte 4") << "vkp80" << custom(4, 0x4B)
                                << QStringList{"error_overheat", "error_system", "error_jam"};
  QTest::newRow("vkp80 system 4/08") << "vkp80" << custom(4, 0x08) << QStringList{"error_system"};
  QTest::newRow("vkp80 cutter") << "vkp80" << custom(5, 0x01) << QStringList{"error_cut"};
  QTest::newRow("vkp80 system 5/4C") << "vkp80" << custom(5, 0x4C) << QStringList{"error_system"};
  // Every bit that vkp80 does not map is set here, and no error may result.
  QTest::newRow("vkp80 unused bits") << "vkp80" << Hex("ffff02fcb4b2") << QStringList();
  QTest::newRow("tg240 paper end and near end")
      << "tg240" << custom(2, 0x05) << QStringList{"error_paper_end", "error_paper_near_end"};
  QTest::newRow("tg240 head and cover")
      << "tg240" << custom(3, 0x03) << QStringList{"error_head_up", "error_cover_up"};
  QTest::newRow("tg240 overheat") << "tg240" << custom(4, 0x01) << QStringList{"error_overheat"};
  QTest::newRow("tg240 jam bit means nothing") << "tg240" << custom(4, 0x40) << QStringList();
  QTest::newRow("tg240 system") << "tg240" << custom(5, 0x0D) << QStringList{"error_system"};
  // The same bit maps differently per model: bit 0x01 of byte 5 is error_cut on vkp80 but
  // error_system on tg240.
  QTest::newRow("tg240 cutter bit is system") << "tg240" << custom(5, 0x01) << QStringList{"error_system"};

  // tup900 answers with two bytes instead of six.
  QTest::newRow("tup900 all clear") << "tup900" << Hex("0000") << QStringList();
  QTest::newRow("tup900 byte 0") << "tup900" << Hex("6e00")
                                 << QStringList{"error_system", "error_sensor_inner", "error_paper_end",
                                                "error_sensor_outer", "error_jam"};
  QTest::newRow("tup900 cover") << "tup900" << Hex("0004")
                                << QStringList{"error_common", "error_cover_opened"};
  QTest::newRow("tup900 paper end in byte 1") << "tup900" << Hex("0008") << QStringList{"error_paper_end"};
  QTest::newRow("tup900 system in byte 1") << "tup900" << Hex("0043") << QStringList{"error_system"};
  QTest::newRow("tup900 unused bits") << "tup900" << Hex("91b0") << QStringList();

  // A healthy ppu700 answer has 0x12 in every byte; ppu ORs extra bits into that base, so ppu(1,
  // 0x04) gives 121612121212, the faulty status used in shortAnswerChangesNothing.
  const QByteArray p0 = Hex("121212121212");
  auto ppu = [&p0](int index, int bits) {
    QByteArray s = p0;
    s[index] = char(0x12 | bits);
    return s;
  };
  QTest::newRow("ppu700 all clear") << "ppu700" << p0 << QStringList();
  QTest::newRow("ppu700 byte 0 not examined") << "ppu700" << ppu(0, 0xFF) << QStringList();
  QTest::newRow("ppu700 cover") << "ppu700" << ppu(1, 0x04) << QStringList{"error_cover_opened"};
  QTest::newRow("ppu700 paper stop and common")
      << "ppu700" << ppu(1, 0x60) << QStringList{"error_stop_paper", "error_common"};
  QTest::newRow("ppu700 presenter and cutter")
      << "ppu700" << ppu(2, 0x0C) << QStringList{"error_presenter", "error_cut"};
  QTest::newRow("ppu700 outer sensor") << "ppu700" << ppu(3, 0x08) << QStringList{"error_sensor_outer"};
  QTest::newRow("ppu700 inner sensor") << "ppu700" << ppu(3, 0x20) << QStringList{"error_sensor_inner"};
  QTest::newRow("ppu700 both sensors")
      << "ppu700" << ppu(3, 0x44) << QStringList{"error_sensor_outer", "error_sensor_inner"};
  QTest::newRow("ppu700 overheat") << "ppu700" << ppu(4, 0x08) << QStringList{"error_overheat"};
  QTest::newRow("ppu700 system") << "ppu700" << ppu(5, 0x48) << QStringList{"error_system"};
}

void TestEscPos::statusErrors() {
  QFETCH(QString, id);
  QFETCH(QByteArray, status);
  QFETCH(QStringList, errors);
  Rig rig(id, home->Path());
  QVERIFY(rig.Open(id));
  rig.sim.SetStatusBytes(status);
  // A latched error set by hand before Start, to be checked after status answers have been
  // handled.
  rig.printer->SetError(QStringLiteral("operator_latched"), Device::Error::DEVICE_ERROR_LATCHED);
  rig.Start();
  // Two requests mean at least one answer has been asked for; the comparison below still retries
  // until the errors match.
  QVERIFY(rig.sim.WaitForStatusRequests(2, 5000));
  const QSet<QString> expected(errors.begin(), errors.end());
  QTRY_COMPARE(TmpErrors(rig.printer.get()), expected);
  // Status answers never touch latched errors.
  QVERIFY(rig.printer->GetErrorSet().contains(
      Device::Error(QStringLiteral("operator_latched"), Device::Error::DEVICE_ERROR_LATCHED)));
}

void TestEscPos::readiness_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QByteArray>("status");
  QTest::addColumn<QStringList>("errors");
  QTest::addColumn<bool>("ready");
  // A near-end warning is listed as a temporary error yet the printer stays ready; paper end or an
  // open cover make IsReady false.
  QTest::newRow("tg240 all clear") << "tg240" << Hex("100f00000000") << QStringList() << true;
  QTest::newRow("tg240 paper near end is a warning")
      << "tg240" << Hex("100f04000000") << QStringList{"error_paper_near_end"} << true;
  QTest::newRow("tg240 paper out") << "tg240" << Hex("100f01000000") << QStringList{"error_paper_end"}
                                   << false;
  QTest::newRow("tg240 paper out and near end")
      << "tg240" << Hex("100f05000000") << QStringList{"error_paper_end", "error_paper_near_end"} << false;
  QTest::newRow("tg240 cover up") << "tg240" << Hex("100f00020000") << QStringList{"error_cover_up"} << false;
  QTest::newRow("vkp80 paper out") << "vkp80" << Hex("100f01000000") << QStringList{"error_paper_end"}
                                   << false;
}

void TestEscPos::readiness() {
  QFETCH(QString, id);
  QFETCH(QByteArray, status);
  QFETCH(QStringList, errors);
  QFETCH(bool, ready);
  Rig rig(id, home->Path());
  QVERIFY(rig.Open(id));
  rig.sim.SetStatusBytes(status);
  rig.Start();
  QVERIFY(rig.sim.WaitForStatusRequests(2, 5000));
  const QSet<QString> expected(errors.begin(), errors.end());
  QTRY_COMPARE(TmpErrors(rig.printer.get()), expected);
  QCOMPARE(rig.printer->IsReady(), ready);
}

void TestEscPos::shortAnswerChangesNothing_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QByteArray>("faulty");
  // The short answer is one byte shorter than a full answer of that model: five bytes for the
  // six-byte models, one for tup900.
  QTest::addColumn<QByteArray>("short_answer");
  QTest::addColumn<QString>("error");
  QTest::newRow("vkp80") << "vkp80" << Hex("100f01000000") << Hex("1000000000") << "error_paper_end";
  QTest::newRow("tg240") << "tg240" << Hex("100f00010000") << Hex("1000000000") << "error_head_up";
  QTest::newRow("tup900") << "tup900" << Hex("0800") << Hex("00") << "error_paper_end";
  QTest::newRow("ppu700") << "ppu700" << Hex("121612121212") << Hex("1212121212") << "error_cover_opened";
}

void TestEscPos::shortAnswerChangesNothing() {
  QFETCH(QString, id);
  QFETCH(QByteArray, faulty);
  QFETCH(QByteArray, short_answer);
  QFETCH(QString, error);
  Rig rig(id, home->Path());
  QVERIFY(rig.Open(id));
  rig.sim.SetStatusBytes(faulty);
  rig.Start();
  QTRY_COMPARE(TmpErrors(rig.printer.get()), QSet<QString>{error});

  // STATUS_FIXED answers every request with the given bytes, here the short answer.
  rig.sim.SetStatusMode(PrinterSimCore::STATUS_FIXED, short_answer);
  const int asked = rig.sim.GetStatusRequestCount();
  QVERIFY(rig.sim.WaitForStatusRequests(asked + 3, 5000));
  // After three more requests the error is unchanged: a short answer neither clears errors nor
  // adds any.
  QCOMPARE(TmpErrors(rig.printer.get()), QSet<QString>{error});

  // A full answer of a healthy printer clears the error.
  rig.sim.SetStatusBytes(PrinterSimCore::DefaultStatusBytes(SimModel(id)));
  rig.sim.SetStatusMode(PrinterSimCore::STATUS_NORMAL);
  QTRY_COMPARE(TmpErrors(rig.printer.get()), QSet<QString>());
}

void TestEscPos::noAnswerGivesErrorConnect_data() {
  QTest::addColumn<QString>("id");
  QTest::newRow("vkp80") << "vkp80";
  QTest::newRow("tg240") << "tg240";
  QTest::newRow("tup900") << "tup900";
  QTest::newRow("ppu700") << "ppu700";
}

void TestEscPos::noAnswerGivesErrorConnect() {
  QFETCH(QString, id);
  Rig rig(id, home->Path());
  QVERIFY(rig.Open(id));
  // STATUS_SILENT never answers; after the 2000 ms status time-out error_connect appears as a
  // temporary error, unlike the latched one of a closed link.
  rig.sim.SetStatusMode(PrinterSimCore::STATUS_SILENT);
  rig.Start();
  QTRY_COMPARE(TmpErrors(rig.printer.get()), QSet<QString>{QStringLiteral("error_connect")});
  // Jobs still go out while the printer does not answer.
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("x")));
  // The job is written even though no status answer has arrived.
  QVERIFY(rig.sim.WaitForReceipts(1, 5000));
  rig.sim.SetStatusMode(PrinterSimCore::STATUS_NORMAL);
  QTRY_COMPARE(TmpErrors(rig.printer.get()), QSet<QString>());
}

void TestEscPos::garbageAnswersKeepTheLoopRunning() {
  Rig rig(QStringLiteral("vkp80"), home->Path());
  QVERIFY(rig.Open(QStringLiteral("vkp80")));
  // Far more than one status read takes, every bit set.
  rig.sim.SetStatusMode(PrinterSimCore::STATUS_FIXED, QByteArray(1000, '\xFF'));
  rig.Start();
  // The six errors a vkp80 status can raise, all expected from an answer of all ones.
  const QSet<QString> all{"error_paper_end", "error_cover_opened", "error_overheat",
                          "error_system",    "error_jam",          "error_cut"};
  QTRY_COMPARE(TmpErrors(rig.printer.get()), all);
  const int asked = rig.sim.GetStatusRequestCount();
  // Three more requests show the loop keeps polling, and the job that follows still prints.
  QVERIFY(rig.sim.WaitForStatusRequests(asked + 3, 5000));
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("после мусора")));
  QVERIFY(rig.sim.WaitForReceipts(1, 5000));
  // Leftovers of a long answer do not count for the next request.
  rig.sim.SetStatusMode(PrinterSimCore::STATUS_NORMAL);
  QTRY_COMPARE(TmpErrors(rig.printer.get()), QSet<QString>());
}

void TestEscPos::printerVanishes() {
  Rig rig(QStringLiteral("tup900"), home->Path());
  QVERIFY(rig.Open(QStringLiteral("tup900")));
  rig.Start();
  QVERIFY(rig.sim.WaitForStatusRequests(1, 5000));
  // A 50 ms reconnect interval lets the driver find the simulator soon after it starts again.
  rig.printer->SetReconnectIntervalMsec(50);
  rig.sim.ClosePty();
  const Device::Error gone(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED);
  QTRY_VERIFY(rig.printer->GetErrorSet().contains(gone));
  QVERIFY(!rig.printer->IsReady());
  // A job queued while the printer is away waits for it.
  rig.printer->AddDirectPrintTask(Job(QStringLiteral("после возврата")));
  // Bytes received before the restart are dropped.
  rig.sim.ClearReceived();
  // Plugged in again at the same link: set up again, the error cleared, the job printed.
  QVERIFY(rig.sim.Start(rig.link));
  // The job that waited in the queue prints once the driver has set up the new link.
  QVERIFY(rig.sim.WaitForReceipts(1, 5000));
  QTRY_VERIFY(!rig.printer->GetErrorSet().contains(gone));
  QTRY_VERIFY(rig.printer->IsReady());
  QCOMPARE(rig.printer->GetPendingTaskCount(), 0);
  // Stop on a driver that reconnected returns true.
  QVERIFY(rig.printer->Stop());
}

void TestEscPos::emptyAndHugeJobs() {
  Rig rig(QStringLiteral("vkp80"), home->Path());
  QVERIFY(rig.Open(QStringLiteral("vkp80")));
  rig.Start();
  rig.printer->AddDirectPrintTask(Job(QString()));
  QVERIFY(rig.sim.WaitForReceipts(1, 5000));
  // An empty job still prints: vkp80's init, as the first thing on the line, and the cut 0a0c.
  QCOMPARE(rig.sim.GetReceipts().at(0).bytes, Hex("1b5203") + Hex("0a0c"));
  QCOMPARE(rig.printer->GetTotalChequeLength(), 29);  // one empty line: trunc(3.13 + 26.0)

  // The printer stops taking bytes for a while in the middle of the job (as one that is busy
  // printing does): the job must still go out whole and exactly once.
  rig.sim.PauseAfter(100000, 400);
  QStringList lines;
  for (int i = 0; i < 10000; ++i) lines << QStringLiteral("Строка %1 ................ 1 x 100.00").arg(i);
  const QString content = lines.join(QLatin1Char('\n'));
  rig.printer->AddDirectPrintTask(Job(content));
  QVERIFY(rig.sim.WaitForReceipts(2, 60000));
  const QByteArray printed = rig.sim.GetReceipts().at(1).bytes;
  QCOMPARE(printed.size(), content.size() + 2);  // every Cyrillic letter is one CP866 byte
  QVERIFY(printed.endsWith(QByteArray("1 x 100.00") + Hex("0a0c")));
  // Worked: 3.13 * 10000 + 26.0 = 31326, added to the 29 of the empty job.
  QCOMPARE(rig.printer->GetTotalChequeLength(), 29 + 31326);  // trunc(3.13 * 10000 + 26.0)
  QCOMPARE(rig.printer->GetTotalCheques(), 2);
  // The loop is still polling.
  const int asked = rig.sim.GetStatusRequestCount();
  // Two more status requests show the loop still polls after the huge job.
  QVERIFY(rig.sim.WaitForStatusRequests(asked + 2, 5000));
}

void TestEscPos::stalledWriteGoesOnWhereItStopped() {
  // The printer stops taking bytes for longer than the write time-out: the write fails part-way,
  // and the rest goes out later; nothing the printer already took is sent again.
  Rig rig(QStringLiteral("vkp80"), home->Path());
  QVERIFY(rig.Open(QStringLiteral("vkp80")));
  SimplePrinterDevice::Timing t = FastTiming();
  // A write time-out of 150 ms, well below the pause the simulator is given further down.
  t.write_timeout_msec = 150;
  rig.printer->SetTiming(t);
  rig.Start();
  rig.printer->AddDirectPrintTask(Job(QString()));  // the first receipt carries the init bytes
  QVERIFY(rig.sim.WaitForReceipts(1, 5000));
  // After 20000 bytes the simulator pauses, with 1500 against the 150 ms write time-out, so the
  // write fails part-way.
  rig.sim.PauseAfter(20000, 1500);
  QStringList lines;
  for (int i = 0; i < 10000; ++i)
    lines << QStringLiteral("line %1 ....................... 1 x 100.00").arg(i);
  const QString content = lines.join(QLatin1Char('\n'));
  // log_start is the sequence number just past the messages already held, so the search below sees
  // only what was logged from this job on.
  Log::log.SetLogMessageListSize(1000);
  const unsigned long long log_start =
      Log::log.GetLogStartSeq() + Log::log.GetLogMessageList(0, "", -1).size();
  rig.printer->AddDirectPrintTask(Job(content));
  QVERIFY(rig.sim.WaitForReceipts(2, 30000));
  const QByteArray printed = rig.sim.GetReceipts().at(1).bytes;
  QCOMPARE(printed.size(), content.size() + 2);
  // Exact equality: no byte is missing or sent twice; the content is plain ASCII, so its Latin-1
  // bytes are the bytes the printer gets.
  QVERIFY(printed == content.toLatin1() + Hex("0a0c"));
  bool stalled = false;
  for (const Log::LogMessage& m :
       Log::log.GetLogMessageList(log_start, QStringLiteral("vkp80:0"), QtCriticalMsg))
    stalled = stalled || m.text.contains(QLatin1String("Printer failed on write op"));
  QVERIFY2(stalled, "the write never stalled: the test did not exercise a part-way failure");
}

void TestEscPos::portThatDoesNotOpen() {
  // A path under the test home that nothing creates, so the port cannot open.
  Port port(home->Path() + QStringLiteral("/absent"));
  // Built directly from the vkp80 model entry instead of through Create.
  EscPosPrinter printer(QStringLiteral("vkp80:0"), *EscPosModel::Find(QStringLiteral("vkp80")));
  PortSettings settings = printer.GetRecommendedSettings();
  // Run and Probe both return false when the port does not open.
  QVERIFY(!printer.Run(&port, settings, QVariantMap()));
  QVERIFY(!printer.Probe(&port, settings));
  // Started on it, the device says that its line is missing instead of looking ready.
  printer.Start(&port, settings, QVariantMap());
  // Since the port never opens, the device thread ends on its own within five seconds.
  QVERIFY(printer.WaitForThread(5000));
  QVERIFY(printer.GetErrorSet().contains(
      Device::Error(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED)));
  QVERIFY(!printer.IsReady());
}

void TestEscPos::probe_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QString>("sim_kind");
  QTest::addColumn<QByteArray>("answer");
  QTest::addColumn<bool>("accepted");

  // Each model's probe answer byte; an answer is accepted only when it matches the driver's own
  // model.
  QTest::newRow("VKP80II answer on vkp80") << "vkp80"
                                           << "vkp80" << Hex("5d") << true;
  QTest::newRow("VKP80II answer on tg240") << "tg240"
                                           << "vkp80" << Hex("5d") << false;
  QTest::newRow("TG2480H answer on tg240") << "tg240"
                                           << "tg240" << Hex("a8") << true;
  QTest::newRow("TG2480H answer on vkp80") << "vkp80"
                                           << "tg240" << Hex("a8") << false;
  QTest::newRow("Citizen answer on ppu700") << "ppu700"
                                            << "ppu700" << Hex("75") << true;
  QTest::newRow("VKP80II answer on ppu700") << "ppu700"
                                            << "vkp80" << Hex("5d") << false;
  QTest::newRow("Citizen answer on vkp80") << "vkp80"
                                           << "ppu700" << Hex("75") << false;
  // With no answer the probe gives up after the 2000 ms probe time-out and rejects.
  QTest::newRow("custom silent") << "vkp80"
                                 << "vkp80" << QByteArray() << false;
  // Star answers are seven bytes checked bit by bit: by these rows byte 0 needs bit 0 set and bits
  // 4 and 7 clear, certain fixed bits in bytes 1 to 4 must be clear, other bits are free, and a
  // six-byte answer is rejected.
  QTest::newRow("star plain") << "tup900"
                              << "tup900" << Hex("23000000000000") << true;
  QTest::newRow("star free bits set") << "tup900"
                                      << "tup900" << Hex("6f2e6e6d6effff") << true;
  QTest::newRow("star bit 0 clear") << "tup900"
                                    << "tup900" << Hex("22000000000000") << false;
  QTest::newRow("star bit 4 set") << "tup900"
                                  << "tup900" << Hex("11000000000000") << false;
  QTest::newRow("star bit 7 set") << "tup900"
                                  << "tup900" << Hex("81000000000000") << false;
  QTest::newRow("star b1 fixed bit") << "tup900"
                                     << "tup900" << Hex("23010000000000") << false;
  QTest::newRow("star b2 fixed bit") << "tup900"
                                     << "tup900" << Hex("23008000000000") << false;
  QTest::newRow("star b3 fixed bit") << "tup900"
                                     << "tup900" << Hex("23000002000000") << false;
  QTest::newRow("star b4 fixed bit") << "tup900"
                                     << "tup900" << Hex("23000000100000") << false;
  QTest::newRow("star six bytes") << "tup900"
                                  << "tup900" << Hex("230000000000") << false;
  QTest::newRow("star on a custom printer") << "tup900"
                                            << "vkp80" << Hex("5d") << false;
}

void TestEscPos::probe() {
  QFETCH(QString, id);
  QFETCH(QString, sim_kind);
  QFETCH(QByteArray, answer);
  QFETCH(bool, accepted);
  // The probe test builds its own simulator and Port without a rig, so the driver and the
  // simulator may be of different models.
  PrinterSimulator sim(SimModel(sim_kind));
  const QString link = home->Path() + QStringLiteral("/probe");
  QVERIFY(sim.Start(link));
  sim.SetProbeAnswer(answer);
  Port port(link);
  // An empty uid is enough for probing.
  std::unique_ptr<SimplePrinterDevice> printer(MakePrinter(id, QString()));
  printer->SetTiming(FastTiming());
  PortSettings settings = printer->GetRecommendedSettings();
  QCOMPARE(printer->Probe(&port, settings), accepted);
  QVERIFY(!port.IsOpen());  // the probe leaves the port free
  const QByteArray received = sim.TakeReceived();
  // With two non-Star models the probe sends 1d4901 exactly once; a tup900 driver sends 1b0601; a
  // non-Star driver against a Star simulator is not checked.
  if (id != QLatin1String("tup900") && sim_kind != QLatin1String("tup900")) {
    QCOMPARE(received, Hex("1d4901"));
    QCOMPARE(sim.GetProbeRequestCount(), 1);
  } else if (id == QLatin1String("tup900")) {
    QCOMPARE(received, Hex("1b0601"));
  }
  sim.Stop();
}

void TestEscPos::identity_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QString>("name");
  QTest::newRow("vkp80") << "vkp80"
                         << "Custom VKP80II";
  QTest::newRow("tg240") << "tg240"
                         << "Custom TG 2480H";
  QTest::newRow("tup900") << "tup900"
                          << "StarMicronics TUP900";
  QTest::newRow("ppu700") << "ppu700"
                          << "Citizen PPU700";
}

void TestEscPos::identity() {
  QFETCH(QString, id);
  QFETCH(QString, name);
  std::unique_ptr<SimplePrinterDevice> printer(MakePrinter(id, QString()));
  QCOMPARE(printer->GetId(), id);
  QCOMPARE(printer->GetName(), name);
  QCOMPARE(printer->GetClass(), DEVICE_PRINTER);
  QVERIFY(!printer->IsFiscal());
  // Every model recommends 19200 baud, no parity, 8 data bits and 1 stop bit.
  QCOMPARE(printer->GetRecommendedSettings().ToString(), QStringLiteral("19200:none:8:1"));
}

QTEST_MAIN(TestEscPos)
#include "tst_escpos.moc"
