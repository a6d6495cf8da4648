// The fiscal register driver end to end: the driver's own Port on one side of a pseudo-terminal,
// the register simulator on the other.

#include <QtTest>

#include <memory>

#include "core/log.h"
#include "payonlinesim.h"
#include "printers/payonlineprinter.h"
#include "printers/rejectedtaskfile.h"
#include "support/logtail.h"
#include "support/ptyrig.h"
#include "support/testhome.h"

namespace {

typedef PayonlineSimCore Core;

QByteArray Hex(const char* hex) {
  return QByteArray::fromHex(hex);
}

// Short intervals; the answer time-outs leave room for a loaded machine.
PayonlinePrinter::Timing FastTiming() {
  PayonlinePrinter::Timing t;
  t.link.enq_answer_msec = 300;
  t.link.drain_msec = 20;
  t.link.ack_msec = 2000;
  t.link.answer_msec = 2000;
  t.status_interval_msec = 60000;  // one status query at the start; tests that poll shorten it
  t.idle_wait_msec = 20;
  t.resume_retry_msec = 50;
  t.shift_open_pause_msec = 10;
  return t;
}

QSet<QString> Errors(Device* device, Device::Error::Type type) {
  QSet<QString> out;
  for (const Device::Error& e : device->GetErrorSet())
    if (e.type == type) out.insert(e.errstr);
  return out;
}

QStringList Names(const QList<quint16>& commands) {
  QStringList out;
  for (quint16 c : commands) out << QString::number(c, 16).toUpper();
  return out;
}

DirectPrintTaskLine Line(const QString& name, int count, int price) {
  DirectPrintTaskLine line;
  line.name = name;
  line.count = count;
  line.price = price;
  return line;
}

DirectPrintTask FiscalJob(int amount, DirectPrintTask::FiscalMode mode = DirectPrintTask::CASH) {
  DirectPrintTask task;
  task.content = QStringLiteral("Кофейня");
  task.fiscal_amount = amount;
  task.fiscal_mode = mode;
  return task;
}

DirectPrintTaskList SpooledJobs(const QString& path) {
  DirectPrintTaskList jobs;
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) RejectedTaskFile::Parse(file.readAll(), &jobs);
  return jobs;
}

QList<int> Kinds(const QList<Core::Document>& documents) {
  QList<int> kinds;
  for (const Core::Document& d : documents) kinds << int(d.kind);
  return kinds;
}

// Commands of the first job after the start-up exchanges and the first status query.
QList<quint16> JobCommands(const QList<quint16>& all) {
  return all.mid(3);
}

// The register on a pseudo-terminal and the driver bound to it.
class Rig : public PtyRig<PayonlineSimulator, PayonlinePrinter> {
 public:
  explicit Rig(const QString& dir_path) : PtyRig(dir_path + QStringLiteral("/payonline")) {}

  bool Open(const PayonlinePrinter::Timing& timing = FastTiming()) {
    return PtyRig::Open(new PayonlinePrinter(QStringLiteral("payonline:0")), timing);
  }
  // Starts the loop and waits until the start-up exchanges and the first status query are done.
  bool Start(const QVariantMap& params = QVariantMap()) {
    PtyRig::Start(params);
    return sim.WaitForCommands(3, 5000);
  }
  // For link tests without the loop (OpenPort first).
  bool Exchange(quint16 cmd, const QByteArray& data = QByteArray(), bool ignore = false,
                QByteArray* answer = nullptr) {
    unsigned char payload[256];
    int size = data.size();
    memcpy(payload, data.constData(), static_cast<size_t>(size));
    const bool ok = printer->SendRecv(port.get(), cmd, payload, size, ignore);
    if (answer) *answer = QByteArray(reinterpret_cast<const char*>(payload), size);
    return ok;
  }

  std::unique_ptr<PayonlinePrinter>& printer = driver;
};

}  // namespace

class TestPayonline : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  // link
  void frames_data();
  void frames();
  void lineFaults_data();
  void lineFaults();
  void errorCodes_data();
  void errorCodes();
  void status_data();
  void status();
  void probe_data();
  void probe();

  // receipts
  void fiscalReceipt();
  void receiptVariants_data();
  void receiptVariants();
  void textLines();
  void code128Bitmap_data();
  void code128Bitmap();
  void quantities_data();
  void quantities();
  void failedJobCancelsReceiptAndReprintsOnce_data();
  void failedJobCancelsReceiptAndReprintsOnce();
  void lostCloseAnswer();
  void refusedClose_data();
  void refusedClose();
  void refusedBeforeSending_data();
  void refusedBeforeSending();
  void notReadyRejects();
  void reports();
  void passwordParameter();
  void startupResume();
  void stopDuringStartup();
  void stopKeepsQueuedFiscalJobs();
  void jobLeavesTheSpoolWhenDone_data();
  void jobLeavesTheSpoolWhenDone();
  void unfinishedJobsSurviveACut();
  void alwaysOnDiskWhileNotReady();
  void idleTwinLeavesTheRejectedFileAlone();
  void doubtfulJobsAskedBeforeReprint();
  void registerUnplugged_data();
  void registerUnplugged();
  void simulatorCommands_data();
  void simulatorCommands();

 private:
  std::unique_ptr<TestHome> home;
};

void TestPayonline::init() {
  home.reset(new TestHome);
  QVERIFY(home->IsValid());
}

void TestPayonline::cleanup() {
  home.reset();
}

// --- link ---

void TestPayonline::frames_data() {
  QTest::addColumn<int>("cmd");
  QTest::addColumn<QByteArray>("data");
  QTest::addColumn<QByteArray>("frame");
  // Password 9371 = 9B 24 00 00; LRC = XOR from LEN to the last data byte.
  QTest::newRow("status, no data") << 0x10 << QByteArray() << Hex("0205109b240000aa");
  QTest::newRow("one-byte code, 3 data bytes") << 0x17 << Hex("024142") << Hex("0208179b240000024142a1");
  QTest::newRow("cancel") << 0x88 << QByteArray() << Hex("0205889b24000032");
  QTest::newRow("cut") << 0x25 << Hex("01") << Hex("0206259b240000019d");
  QTest::newRow("two-byte code") << 0xFF0C << Hex("b3040c00") << Hex("020aff0c9b240000b3040c00fd");
  QTest::newRow("sale line: LEN = 154 + 6")
      << 0xFF46 << QByteArray(154, '\0') << Hex("02a0ff469b240000") + QByteArray(154, '\0') + Hex("a6");
}

void TestPayonline::frames() {
  QFETCH(int, cmd);
  QFETCH(QByteArray, data);
  QFETCH(QByteArray, frame);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.OpenPort());
  rig.sim.FailNext(static_cast<quint16>(cmd), 0x00);  // answered, whatever the command needs
  QByteArray answer;
  QVERIFY(rig.Exchange(static_cast<quint16>(cmd), data, false, &answer));
  QCOMPARE(rig.sim.GetFrames().last().toHex(' '), frame.toHex(' '));
  // The handshake: ENQ, then the frame; the answer (echo, code) acknowledged.
  const QByteArray exchange = QByteArray(1, '\x05') + frame + QByteArray(1, '\x06');
  QVERIFY(rig.sim.WaitForBytes(exchange.size(), 2000));
  QCOMPARE(rig.sim.Received().toHex(' '), exchange.toHex(' '));
  const QByteArray echo = cmd > 0xFF ? Hex("ff") + QByteArray(1, char(cmd & 0xFF)) : QByteArray(1, char(cmd));
  QCOMPARE(answer, echo + QByteArray(1, '\0'));
}

void TestPayonline::lineFaults_data() {
  QTest::addColumn<int>("fault");
  QTest::addColumn<int>("count");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("enqs");  // ENQs the first exchange sent
  QTest::addColumn<bool>("carried_out");

  QTest::newRow("ENQ answered with ACK once: drained, acknowledged, asked again")
      << int(Core::FAULT_ENQ_ACK) << 1 << true << 2 << true;
  QTest::newRow("ENQ answered with ACK five times") << int(Core::FAULT_ENQ_ACK) << 5 << false << 5 << false;
  QTest::newRow("ENQ not answered") << int(Core::FAULT_ENQ_SILENT) << 5 << false << 5 << false;
  QTest::newRow("ENQ not answered four times") << int(Core::FAULT_ENQ_SILENT) << 4 << true << 5 << true;
  QTest::newRow("request not acknowledged") << int(Core::FAULT_FRAME_SILENT) << 1 << false << 1 << false;
  QTest::newRow("answer never comes") << int(Core::FAULT_NO_ANSWER) << 1 << false << 1 << true;
  QTest::newRow("answer cut short") << int(Core::FAULT_SHORT_ANSWER) << 1 << false << 1 << true;
  QTest::newRow("answer with a wrong LRC") << int(Core::FAULT_BAD_LRC) << 1 << false << 1 << true;
  QTest::newRow("answer echoes another command") << int(Core::FAULT_BAD_ECHO) << 1 << false << 1 << true;
  QTest::newRow("garbage instead of an answer") << int(Core::FAULT_GARBAGE) << 1 << false << 1 << true;
}

void TestPayonline::lineFaults() {
  QFETCH(int, fault);
  QFETCH(int, count);
  QFETCH(bool, ok);
  QFETCH(int, enqs);
  QFETCH(bool, carried_out);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.OpenPort());
  rig.sim.SetFault(Core::Fault(fault), count);
  QCOMPARE(rig.Exchange(0x10), ok);
  QCOMPARE(rig.sim.GetEnqCount(), enqs);
  QCOMPARE(rig.sim.GetCommands().size(), carried_out ? 1 : 0);
  QCOMPARE(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_TMP),
           ok ? QSet<QString>() : QSet<QString>{QStringLiteral("error_io")});
  QVERIFY(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_LATCHED).isEmpty());

  // The line recovers: the next exchange goes through (an answer the register still holds is
  // taken off the line first).
  QByteArray answer;
  QVERIFY(rig.Exchange(0x88, QByteArray(), true, &answer));
  QCOMPARE(answer.left(1), Hex("88"));
}

void TestPayonline::errorCodes_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<bool>("ignore");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QString>("error");  // empty: none
  QTest::addColumn<bool>("latched");

  QTest::newRow("00 success") << 0x00 << false << true << QString() << false;
  QTest::newRow("72 counts as success") << 0x72 << false << true << QString() << false;
  QTest::newRow("4F wrong password, latched")
      << 0x4F << false << false << QStringLiteral("Неверный пароль") << true;
  QTest::newRow("50 printing, temporary")
      << 0x50 << false << false << QStringLiteral("Идет печать результатов выполнения предыдущей команды")
      << false;
  QTest::newRow("3D shift closed, temporary")
      << 0x3D << false << false << QStringLiteral("Смена не открыта – операция не возможна") << false;
  QTest::newRow("6B no paper, latched")
      << 0x6B << false << false << QStringLiteral("Нет чековой ленты") << true;
  QTest::newRow("C8 last row") << 0xC8 << false << false
                               << QStringLiteral(
                                      "Нет связи с принтером или отсутствуют импульсы от таходатчика")
                               << true;
  QTest::newRow("13 unknown code") << 0x13 << false << false << QStringLiteral("Неизвестная ошибка") << true;
  QTest::newRow("4F ignored by the caller") << 0x4F << true << true << QString() << false;
}

void TestPayonline::errorCodes() {
  QFETCH(int, code);
  QFETCH(bool, ignore);
  QFETCH(bool, ok);
  QFETCH(QString, error);
  QFETCH(bool, latched);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.OpenPort());
  rig.sim.FailNext(0x17, static_cast<unsigned char>(code));
  QByteArray answer;
  QCOMPARE(rig.Exchange(0x17, Hex("02"), ignore, &answer), ok);
  QCOMPARE(answer, Hex("17") + QByteArray(1, char(code)));
  const QSet<QString> none;
  const QSet<QString> expected =
      error.isEmpty() ? none : QSet<QString>{QStringLiteral("payonline : ") + error};
  QCOMPARE(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_LATCHED), latched ? expected : none);
  QCOMPARE(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_TMP), latched ? none : expected);
  QCOMPARE(rig.printer->IsReady(), error.isEmpty());
}

void TestPayonline::status_data() {
  QTest::addColumn<bool>("cover");
  QTest::addColumn<bool>("expired");
  QTest::addColumn<QStringList>("errors");
  const QString cover = QStringLiteral("Крышка корпуса поднята");
  const QString over = QStringLiteral("Смена превысила 24 часа");
  QTest::newRow("clean") << false << false << QStringList();
  QTest::newRow("cover up") << true << false << QStringList{cover};
  QTest::newRow("shift over 24 hours (mode 3)") << false << true << QStringList{over};
  QTest::newRow("both") << true << true << QStringList{cover, over};
}

void TestPayonline::status() {
  QFETCH(bool, cover);
  QFETCH(bool, expired);
  QFETCH(QStringList, errors);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.OpenPort());
  rig.printer->SetError(QStringLiteral("stale"), Device::Error::DEVICE_ERROR_TMP);
  rig.printer->SetError(QStringLiteral("payonline : Неверный пароль"), Device::Error::DEVICE_ERROR_LATCHED);
  rig.sim.SetCoverOpen(cover);
  rig.sim.SetShiftExpired(expired);
  QVERIFY(rig.printer->GetStatus(rig.port.get()));
  QCOMPARE(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_TMP),
           QSet<QString>(errors.begin(), errors.end()));
  // Latched errors stay whatever the status says.
  QCOMPARE(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_LATCHED),
           QSet<QString>{QStringLiteral("payonline : Неверный пароль")});

  // A status the register refuses, or one too short to hold the mode, fails the query.
  rig.sim.FailNext(0x10, 0x50);
  QVERIFY(!rig.printer->GetStatus(rig.port.get()));
  QVERIFY(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_TMP)
              .contains(QStringLiteral("payonline : Идет печать результатов выполнения предыдущей команды")));
}

void TestPayonline::probe_data() {
  QTest::addColumn<bool>("silent");
  QTest::addColumn<quint32>("password");
  QTest::addColumn<bool>("found");
  QTest::newRow("register") << false << 9371u << true;
  QTest::newRow("register with another password: any answer counts") << false << 1u << true;
  QTest::newRow("nothing answers") << true << 9371u << false;
}

void TestPayonline::probe() {
  QFETCH(bool, silent);
  QFETCH(quint32, password);
  QFETCH(bool, found);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetSilent(silent);
  rig.sim.SetPassword(password);
  PortSettings settings = rig.printer->GetRecommendedSettings();
  QCOMPARE(rig.printer->Probe(rig.port.get(), settings), found);
  QVERIFY(!rig.port->IsOpen());
  QCOMPARE(rig.printer->GetId(), QStringLiteral("payonline"));
  QVERIFY(rig.printer->IsFiscal());
}

// --- receipts ---

void TestPayonline::fiscalReceipt() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVariantMap params;
  params.insert(QStringLiteral("taxmode"), 2);
  QVERIFY(rig.Start(params));
  QCOMPARE(Names(rig.sim.GetCommands()), QStringList({"B0", "88", "10"}));

  DirectPrintTask task = FiscalJob(51000, DirectPrintTask::CARD);
  task.content = QStringLiteral("Кофейня «Ромашка»\n||ean13:460123456789\n||bar128:AB-12\nСпасибо!");
  task.cashier_inn = QStringLiteral("771234567890");
  task.cashier_name = QStringLiteral("Анна");
  task.lines << Line(QStringLiteral("Капучино"), 2, 18000) << Line(QStringLiteral("Круассан"), 1, 15000);
  rig.printer->Print(task);  // as the page's controller.Print does: header and footer around the text
  QVERIFY(rig.sim.WaitForDocuments(1, 10000));

  // Status, sale lines, cashier, text (header line, 2 lines, barcodes, footer line), close.
  QCOMPARE(Names(JobCommands(rig.sim.GetCommands())),
           QStringList({"10", "FF46", "FF46", "FF0C", "FF0C", "17", "17", "C2", "C5", "17", "17", "85"}));
  const QList<QByteArray> data = rig.sim.GetCommandData().mid(3);
  QCOMPARE(data.at(3), Hex("b3040c00") + QByteArray("771234567890"));
  QCOMPARE(data.at(4), Hex("fd030400") + Hex("80adada0"));  // "Анна" in CP866
  QCOMPARE(data.at(5), Hex("02"));                          // the header's empty line
  QCOMPARE(data.at(7), Hex("15c57e216b"));                  // 460123456789 as 5 bytes LE
  QCOMPARE(data.at(8).left(3), Hex("800002"));
  // Close: card payment 51000 as payment type 2, tax byte 3 for tax mode 2, text "-".
  const QByteArray close = data.at(11);
  QCOMPARE(close.size(), 66);
  QCOMPARE(close.left(26).toHex(), QByteArray("0000000000"
                                              "38c7000000"
                                              "0000000000"
                                              "0000000000"
                                              "0000"
                                              "03"
                                              "000000"));
  QCOMPARE(close.mid(26), QByteArray("-") + QByteArray(39, '\0'));

  const Core::Document receipt = rig.sim.GetDocuments().at(0);
  QCOMPARE(receipt.kind, Core::DOC_RECEIPT);
  QVERIFY(!receipt.refund);
  QCOMPARE(receipt.lines.size(), 2);
  QCOMPARE(receipt.lines.at(0).name, QStringLiteral("Капучино"));
  QCOMPARE(receipt.lines.at(0).quantity, Q_INT64_C(2000000));
  QCOMPARE(receipt.lines.at(0).price, Q_INT64_C(18000));
  QCOMPARE(receipt.lines.at(0).total, Q_INT64_C(36000));
  QCOMPARE(receipt.lines.at(0).tax, 3);
  QCOMPARE(receipt.lines.at(0).subject, 1);
  QCOMPARE(receipt.lines.at(0).method, 1);
  QCOMPARE(receipt.Total(), Q_INT64_C(51000));
  QCOMPARE(receipt.payments[0], Q_INT64_C(0));
  QCOMPARE(receipt.payments[1], Q_INT64_C(51000));
  QCOMPARE(receipt.cashier_name, QStringLiteral("Анна"));
  QCOMPARE(receipt.cashier_inn, QStringLiteral("771234567890"));
  QCOMPARE(receipt.text, QStringList({"", "Кофейня «Ромашка»", "[EAN-13 4601234567893]", "[CODE128 AB-12]",
                                      "Спасибо!", ""}));
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 0);
  // Six lines of text: trunc(6 x 3.13 + 78).
  QTRY_COMPARE(rig.printer->GetTotalCheques(), 1);
  QTRY_COMPARE(rig.printer->GetTotalChequeLength(), 96);
  QVERIFY(rig.printer->IsReady());
}

void TestPayonline::receiptVariants_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<int>("taxmode");
  QTest::addColumn<QString>("subject");
  QTest::addColumn<bool>("shift_closed");
  QTest::addColumn<QStringList>("commands");
  QTest::addColumn<int>("operation");
  QTest::addColumn<int>("tax");
  QTest::addColumn<int>("subject_byte");
  QTest::addColumn<int>("payment_index");  // where the amount goes in the close command

  const QStringList sale{"10", "FF46", "17", "85"};
  QTest::newRow("cash") << int(DirectPrintTask::CASH) << 0 << "product" << false << sale << 1 << 1 << 1 << 0;
  QTest::newRow("cash refund") << int(DirectPrintTask::CASH_BACK) << 0 << "product" << false << sale << 2 << 1
                               << 1 << 0;
  QTest::newRow("card refund") << int(DirectPrintTask::CARD_BACK) << 3 << "product" << false << sale << 2 << 4
                               << 1 << 1;
  QTest::newRow("tax mode 7 sends no rate")
      << int(DirectPrintTask::CARD) << 7 << "product" << false << sale << 1 << 0 << 1 << 1;
  QTest::newRow("service") << int(DirectPrintTask::CASH) << 1 << "service" << false << sale << 1 << 2 << 4
                           << 0;
  QTest::newRow("closed shift opened first")
      << int(DirectPrintTask::CASH) << 0 << "product" << true << QStringList{"10", "E0", "FF46", "17", "85"}
      << 1 << 1 << 1 << 0;
}

void TestPayonline::receiptVariants() {
  QFETCH(int, mode);
  QFETCH(int, taxmode);
  QFETCH(QString, subject);
  QFETCH(bool, shift_closed);
  QFETCH(QStringList, commands);
  QFETCH(int, operation);
  QFETCH(int, tax);
  QFETCH(int, subject_byte);
  QFETCH(int, payment_index);

  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetShiftOpen(!shift_closed);
  QVariantMap params;
  params.insert(QStringLiteral("taxmode"), taxmode);
  QVERIFY(rig.Start(params));
  DirectPrintTask task = FiscalJob(1000, DirectPrintTask::FiscalMode(mode));
  task.subject = subject;
  rig.printer->AddDirectPrintTask(task);  // no sale lines: one line "-" over the amount
  QVERIFY(rig.sim.WaitForDocuments(1, 10000));
  QCOMPARE(Names(JobCommands(rig.sim.GetCommands())), commands);

  const Core::Document receipt = rig.sim.GetDocuments().at(0);
  QCOMPARE(receipt.kind, Core::DOC_RECEIPT);
  QCOMPARE(receipt.refund, operation == 2);
  QCOMPARE(receipt.lines.size(), 1);
  const Core::SaleLine line = receipt.lines.at(0);
  QCOMPARE(line.name, QStringLiteral("-"));
  QCOMPARE(line.operation, operation);
  QCOMPARE(line.quantity, Q_INT64_C(1000000));
  QCOMPARE(line.total, Q_INT64_C(1000));
  QCOMPARE(line.tax, tax);
  QCOMPARE(line.subject, subject_byte);
  QCOMPARE(receipt.payments[payment_index], Q_INT64_C(1000));
  QCOMPARE(receipt.payments[1 - payment_index], Q_INT64_C(0));
  QCOMPARE(receipt.tax, tax);
  QCOMPARE(rig.sim.IsShiftOpen(), true);
  // One text line: trunc(3.13 + 78).
  QTRY_COMPARE(rig.printer->GetTotalChequeLength(), 81);
}

void TestPayonline::textLines() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());
  const QString long_line =
      QString(40, QLatin1Char('a')) + QString(40, QLatin1Char('b')) + QString(10, QLatin1Char('c'));
  DirectPrintTask task;
  task.content =
      long_line +
      QStringLiteral("\n\n||ean13:46012345678\n||bar128:ABCDEFGHIJK\n||bar128:\n||ean13:46x123456789zz\nЁж");
  rig.printer->AddDirectPrintTask(task);
  QVERIFY(rig.sim.WaitForDocuments(1, 10000));
  QCOMPARE(Names(JobCommands(rig.sim.GetCommands())),
           QStringList({"17", "17", "17", "17", "C5", "C2", "17", "25"}));
  const QList<QByteArray> data = rig.sim.GetCommandData().mid(3);
  QCOMPARE(data.at(0), Hex("02") + QByteArray(40, 'a'));
  QCOMPARE(data.at(1), Hex("02") + QByteArray(40, 'b'));
  QCOMPARE(data.at(2), Hex("02") + QByteArray(10, 'c'));
  QCOMPARE(data.at(3), Hex("02"));          // the empty line, once
  QCOMPARE(data.at(5), Hex("0000000000"));  // twelve characters that are no number: 0
  QCOMPARE(data.at(6), Hex("02a8e6"));      // CP1251
  QCOMPARE(data.at(7), Hex("01"));          // the cut
  const Core::Document slip = rig.sim.GetDocuments().at(0);
  QCOMPARE(slip.kind, Core::DOC_SLIP);
  QCOMPARE(slip.text.at(4), QStringLiteral("[CODE128 ]"));
  // Seven lines of a plain job: trunc(7 x 3.13 + 26).
  QTRY_COMPARE(rig.printer->GetTotalChequeLength(), 47);

  // A partial cut: no cut command at all.
  rig.sim.ClearCommands();
  task.content = QStringLiteral("x");
  task.particial_cut = true;
  rig.printer->AddDirectPrintTask(task);
  QTRY_COMPARE(rig.printer->GetTotalCheques(), 2);
  QCOMPARE(Names(rig.sim.GetCommands()), QStringList({"17"}));
}

void TestPayonline::code128Bitmap_data() {
  QTest::addColumn<QByteArray>("code");
  QTest::addColumn<QStringList>("symbols");  // bar/space widths of start, data, check, stop
  // Widths from the Code 128 table; check = (104 + sum of position x value) mod 103.
  QTest::newRow("empty") << QByteArray()
                         << QStringList{"211214", "222122", "2331112"};  // check 104 % 103 = 1
  QTest::newRow("A") << QByteArray("A") << QStringList{"211214", "111323", "131123", "2331112"};
  QTest::newRow("AB") << QByteArray("AB") << QStringList{"211214", "111323", "131123", "411131", "2331112"};
  QTest::newRow("0") << QByteArray("0")
                     << QStringList{"211214", "123122", "123221", "2331112"};  // 16; check 17
  QTest::newRow("control byte is a space")
      << QByteArray("\t") << QStringList{"211214", "212222", "222122", "2331112"};
  QTest::newRow("ends at a zero byte")
      << QByteArray("A\0B", 3) << QStringList{"211214", "111323", "131123", "2331112"};
}

void TestPayonline::code128Bitmap() {
  QFETCH(QByteArray, code);
  QFETCH(QStringList, symbols);
  QString modules;
  for (const QString& widths : symbols)
    for (int i = 0; i < widths.size(); ++i)
      modules += QString(widths.at(i).digitValue(), i % 2 == 0 ? QLatin1Char('1') : QLatin1Char('0'));
  const QByteArray bitmap = PayonlinePrinter::Code128Bitmap(code);
  const int n = qstrnlen(code.constData(), code.size());
  QCOMPARE(bitmap.size(), 3 * ((11 * n + 39) / 8) + 3);
  QString drawn;
  for (int p = 0; p < bitmap.size() * 8; ++p)
    drawn += (static_cast<unsigned char>(bitmap.at(p / 8)) & (0x80 >> (p % 8))) ? QLatin1Char('1')
                                                                                : QLatin1Char('0');
  QString expected = QString(12, QLatin1Char('0'));
  for (QChar m : modules) expected += QString(3, m);
  expected += QString(drawn.size() - expected.size(), QLatin1Char('0'));
  QCOMPARE(drawn, expected);
}

void TestPayonline::quantities_data() {
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("price");
  QTest::addColumn<qint64>("quantity");
  QTest::addColumn<qint64>("total");
  QTest::newRow("2 148 units: past 32 bits x 1 000 000")
      << 2148 << 100 << Q_INT64_C(2148000000) << Q_INT64_C(214800);
  QTest::newRow("1 000 000 units") << 1000000 << 12000 << Q_INT64_C(1000000000000) << Q_INT64_C(12000000000);
  QTest::newRow("total past 32 bits") << 3 << 2000000000 << Q_INT64_C(3000000) << Q_INT64_C(6000000000);
}

void TestPayonline::quantities() {
  QFETCH(int, count);
  QFETCH(int, price);
  QFETCH(qint64, quantity);
  QFETCH(qint64, total);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());
  DirectPrintTask task = FiscalJob(INT_MAX);
  task.lines << Line(QStringLiteral("Болт"), count, price);
  // The close is answered without closing: the register's view of the line stays to be read.
  rig.sim.FailNext(0x85, 0x00);
  rig.printer->AddDirectPrintTask(task);
  QTRY_COMPARE(rig.printer->GetTotalCheques(), 1);
  const QList<Core::SaleLine> lines = rig.sim.GetOpenReceipt().lines;
  QCOMPARE(lines.size(), 1);
  QCOMPARE(lines.at(0).quantity, quantity);
  QCOMPARE(lines.at(0).total, total);
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 0);
}

void TestPayonline::failedJobCancelsReceiptAndReprintsOnce_data() {
  QTest::addColumn<int>("failing_cmd");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("error");
  QTest::newRow("second sale line refused")
      << 0xFF46 << 0x62 << QStringLiteral("payonline : Переполнение диапазона количества");
  QTest::newRow("text line refused") << 0x17 << 0x6B << QStringLiteral("payonline : Нет чековой ленты");
  QTest::newRow("cashier refused") << 0xFF0C << 0x10
                                   << QStringLiteral("payonline : Превышение размеров TLV данных");
  QTest::newRow("close refused") << 0x85 << 0x45
                                 << QStringLiteral("payonline : Cумма всех типов оплаты меньше итога чека");
}

void TestPayonline::failedJobCancelsReceiptAndReprintsOnce() {
  QFETCH(int, failing_cmd);
  QFETCH(int, code);
  QFETCH(QString, error);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());

  DirectPrintTask task = FiscalJob(33000, DirectPrintTask::CARD);
  task.cashier_inn = QStringLiteral("771234567890");
  task.cashier_name = QStringLiteral("Анна");
  task.subject = QStringLiteral("service");
  task.lines << Line(QStringLiteral("Мойка"), 1, 30000) << Line(QStringLiteral("Воск"), 1, 3000);
  // The first sale line goes through, so a receipt is open when the failure comes.
  rig.sim.FailNext(static_cast<quint16>(failing_cmd), static_cast<unsigned char>(code), 1,
                   failing_cmd == 0xFF46 ? 1 : 0);
  rig.printer->AddDirectPrintTask(task);
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), 1);

  // The open receipt was cancelled before the task was rejected; nothing was registered.
  QCOMPARE(rig.sim.GetCommands().last(), quint16(0x88));
  QVERIFY(!rig.sim.HasOpenReceipt());
  QCOMPARE(rig.sim.GetDocuments().size(), 1);
  QCOMPARE(rig.sim.GetDocuments().at(0).kind, Core::DOC_CANCELLED);
  QVERIFY(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_LATCHED).contains(error) ||
          Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_TMP).contains(error));
  QCOMPARE(rig.printer->GetTotalCheques(), 0);

  // Stored with every field.
  QCOMPARE(rig.printer->GetRejectedTasks().at(0), task);
  QTRY_VERIFY(QFile::exists(rig.printer->GetRejectedSpoolPath()));
  QFile file(rig.printer->GetRejectedSpoolPath());
  QVERIFY(file.open(QIODevice::ReadOnly));
  DirectPrintTaskList stored;
  QVERIFY(RejectedTaskFile::Parse(file.readAll(), &stored));
  QCOMPARE(stored.size(), 1);
  QCOMPARE(stored.at(0), task);

  // The reprint yields one whole receipt.
  rig.printer->ClearLatchedErrors();
  rig.printer->PrintRejectedTasks();
  QVERIFY(rig.sim.WaitForDocuments(2, 10000));
  const Core::Document receipt = rig.sim.GetDocuments().at(1);
  QCOMPARE(receipt.kind, Core::DOC_RECEIPT);
  QCOMPARE(receipt.lines.size(), 2);
  QCOMPARE(receipt.Total(), Q_INT64_C(33000));
  QCOMPARE(receipt.payments[1], Q_INT64_C(33000));
  QCOMPARE(receipt.lines.at(1).subject, 4);
  QCOMPARE(receipt.cashier_inn, QStringLiteral("771234567890"));
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 0);
  QTRY_COMPARE(rig.printer->GetTotalCheques(), 1);
}

void TestPayonline::lostCloseAnswer() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());
  // The close command is carried out but its answer never arrives: the receipt is registered,
  // so the job must not come back for a second registration.
  rig.sim.SetFault(Core::FAULT_NO_ANSWER, 1, 0x85);
  rig.printer->AddDirectPrintTask(FiscalJob(5000));
  QVERIFY(rig.sim.WaitForCommand(0x88, 2, 10000));
  QTRY_COMPARE(rig.printer->GetTotalCheques(), 1);
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 0);
  QCOMPARE(rig.sim.GetDocuments().size(), 1);
  QCOMPARE(rig.sim.GetDocuments().at(0).kind, Core::DOC_RECEIPT);

  // The close command never reaches the register: the receipt stays open, is cancelled, and the
  // job is rejected.
  rig.sim.SetFault(Core::FAULT_FRAME_SILENT, 1, 0x85);
  rig.printer->AddDirectPrintTask(FiscalJob(7000));
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), 1);
  QCOMPARE(rig.sim.GetDocuments().size(), 2);
  QCOMPARE(rig.sim.GetDocuments().at(1).kind, Core::DOC_CANCELLED);

  // A sale line refused and the cancel lost as well: the register still holds the open receipt,
  // and the next receipt cancels it first.
  rig.sim.FailNext(0xFF46, 0x62, 1, 1);
  rig.sim.SetFault(Core::FAULT_FRAME_SILENT, 1, 0x88);
  DirectPrintTask two = FiscalJob(2000);
  two.lines << Line(QStringLiteral("a"), 1, 1000) << Line(QStringLiteral("b"), 1, 1000);
  rig.printer->AddDirectPrintTask(two);
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), 2);
  QVERIFY(rig.sim.HasOpenReceipt());
  rig.sim.ClearCommands();
  rig.printer->AddDirectPrintTask(FiscalJob(300));
  QVERIFY(rig.sim.WaitForDocuments(4, 10000));
  QCOMPARE(Names(rig.sim.GetCommands()), QStringList({"88", "10", "FF46", "17", "85"}));
  QCOMPARE(rig.sim.GetDocuments().at(2).kind, Core::DOC_CANCELLED);
  QCOMPARE(rig.sim.GetDocuments().at(3).Total(), Q_INT64_C(300));
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 2);
}

// The close (85) fails, then the cancel (88) answers as the row says. A close the register
// refused is never counted; only a cancel that proves no receipt is open counts a close whose
// answer was lost. Whatever the cancel said, the next receipt starts from a settled register and
// each sale ends registered once or kept once.
void TestPayonline::refusedClose_data() {
  QTest::addColumn<int>("close_code");    // the register's refusal of 85; -1: carried out, answer lost
  QTest::addColumn<int>("cancel_code");   // the register's refusal of the first 88; 0: none; -1: answer lost
  QTest::addColumn<QList<int>>("kinds");  // documents at the register after the next sale
  QTest::addColumn<int>("kept");          // jobs kept for reprinting
  QTest::addColumn<bool>("possibly_registered");

  const int receipt = Core::DOC_RECEIPT;
  const int cancelled = Core::DOC_CANCELLED;
  // Refused closes: the receipt stays open until a cancel goes through, the sale is kept.
  for (const int close : {0x50, 0x58, 0x6B}) {
    for (const int cancel : {0x50, 0x58, 0x6B, 0, -1}) {
      const QString name =
          QStringLiteral("85 refused %1, 88 %2")
              .arg(close, 2, 16, QLatin1Char('0'))
              .arg(cancel < 0    ? QStringLiteral("answer lost")
                   : cancel == 0 ? QStringLiteral("cancels")
                                 : QStringLiteral("refused %1").arg(cancel, 2, 16, QLatin1Char('0')));
      QTest::newRow(qPrintable(name)) << close << cancel << QList<int>{cancelled, receipt} << 1 << false;
    }
  }
  // Close carried out, its answer lost: the cancel's answer decides, now or before the next sale.
  QTest::newRow("85 answer lost, 88 says none open") << -1 << 0 << QList<int>{receipt, receipt} << 0 << false;
  QTest::newRow("85 answer lost, 88 refused 50") << -1 << 0x50 << QList<int>{receipt, receipt} << 0 << false;
  QTest::newRow("85 answer lost, 88 refused 58") << -1 << 0x58 << QList<int>{receipt, receipt} << 0 << false;
  QTest::newRow("85 answer lost, 88 refused 6B") << -1 << 0x6B << QList<int>{receipt, receipt} << 0 << false;
  QTest::newRow("85 answer lost, 88 answer lost") << -1 << -1 << QList<int>{receipt, receipt} << 0 << false;
  // 72 is taken as success, which may also mean "no receipt": kept, marked for the operator.
  QTest::newRow("85 answer lost, 88 answers 72") << -1 << 0x72 << QList<int>{receipt, receipt} << 1 << true;
}

void TestPayonline::refusedClose() {
  QFETCH(int, close_code);
  QFETCH(int, cancel_code);
  QFETCH(QList<int>, kinds);
  QFETCH(int, kept);
  QFETCH(bool, possibly_registered);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());

  if (close_code < 0)
    rig.sim.SetFault(Core::FAULT_NO_ANSWER, 1, 0x85);
  else
    rig.sim.FailNext(0x85, static_cast<unsigned char>(close_code));
  if (cancel_code < 0)
    rig.sim.SetFault(Core::FAULT_FRAME_SILENT, 1, 0x88);
  else if (cancel_code > 0)
    rig.sim.FailNext(0x88, static_cast<unsigned char>(cancel_code));
  rig.printer->AddDirectPrintTask(FiscalJob(5000));
  // The start-up cancel, then the job's (a silent one is never taken, so not listed).
  if (cancel_code >= 0) QVERIFY(rig.sim.WaitForCommand(0x88, 2, 10000));
  // Whatever happened, the first sale is not counted twice and not yet counted on a refusal.
  if (close_code >= 0) {
    QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), 1);
    QCOMPARE(rig.printer->GetTotalCheques(), 0);
  }

  // The next sale: its lines never join the first one's receipt.
  rig.printer->AddDirectPrintTask(FiscalJob(700));
  QTRY_COMPARE(rig.sim.GetDocuments().size(), kinds.size());
  QTRY_COMPARE(rig.printer->GetPendingTaskCount(), 0);
  const QList<Core::Document> docs = rig.sim.GetDocuments();
  QCOMPARE(Kinds(docs), kinds);
  QCOMPARE(docs.at(0).Total(), Q_INT64_C(5000));
  QCOMPARE(docs.at(1).Total(), Q_INT64_C(700));
  QVERIFY(!rig.sim.HasOpenReceipt());
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), kept);
  if (kept) {
    QCOMPARE(rig.printer->GetRejectedTasks().at(0).fiscal_amount, 5000);
    QCOMPARE(rig.printer->GetRejectedTasks().at(0).possibly_registered, possibly_registered);
  }
  // Counted: the receipts at the register, but for one kept as possibly registered, which the
  // operator checks against the register's journal before reprinting it.
  QTRY_COMPARE(rig.printer->GetTotalCheques(),
               int(kinds.count(int(Core::DOC_RECEIPT))) - (possibly_registered ? 1 : 0));
  // Every job left the spool, once the rejected file held the kept one.
  QTRY_VERIFY(!QFile::exists(rig.printer->GetJobSpoolPath()));
  QCOMPARE(SpooledJobs(rig.printer->GetRejectedSpoolPath()).size(), kept);
}

void TestPayonline::refusedBeforeSending_data() {
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("price");
  QTest::addColumn<QString>("inn");
  QTest::newRow("quantity past 6 bytes") << 200000000 << 1 << QString();
  QTest::newRow("line total past 5 bytes") << 1000000 << 1000000 << QString();
  QTest::newRow("cashier number of 10 characters") << 1 << 100 << QStringLiteral("7712345678");
}

void TestPayonline::refusedBeforeSending() {
  QFETCH(int, count);
  QFETCH(int, price);
  QFETCH(QString, inn);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());
  DirectPrintTask task = FiscalJob(100);
  task.cashier_inn = inn;
  task.lines << Line(QStringLiteral("ok"), 1, 100) << Line(QStringLiteral("too much"), count, price);
  rig.printer->AddDirectPrintTask(task);
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), 1);
  // Nothing of the job reached the register.
  QCOMPARE(Names(JobCommands(rig.sim.GetCommands())), QStringList());
  QCOMPARE(rig.printer->GetRejectedTasks().at(0).lines.size(), 2);
}

void TestPayonline::notReadyRejects() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.FailNext(0x10, 0x6B, 1000);  // every status refused: no paper
  QVERIFY(rig.Start());
  QTRY_VERIFY(!rig.printer->IsReady());
  rig.printer->AddDirectPrintTask(FiscalJob(100));
  DirectPrintTask plain;
  plain.content = QStringLiteral("plain");
  rig.printer->AddDirectPrintTask(plain);
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), 2);
  QCOMPARE(Names(JobCommands(rig.sim.GetCommands())), QStringList());
  QCOMPARE(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_LATCHED),
           QSet<QString>{QStringLiteral("payonline : Нет чековой ленты")});
}

void TestPayonline::reports() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());
  rig.printer->AddDirectPrintTask(FiscalJob(2500));
  QVERIFY(rig.sim.WaitForDocuments(1, 10000));
  rig.printer->PrintXReport();
  QVERIFY(rig.sim.WaitForDocuments(2, 10000));
  QCOMPARE(rig.sim.GetDocuments().at(1).kind, Core::DOC_X_REPORT);
  QVERIFY(rig.sim.IsShiftOpen());
  rig.printer->PrintZReport();
  QVERIFY(rig.sim.WaitForDocuments(3, 10000));
  QCOMPARE(rig.sim.GetDocuments().at(2).kind, Core::DOC_Z_REPORT);
  QVERIFY(rig.sim.GetDocuments().at(2).text.contains(QStringLiteral("sales: 25.00")));
  QVERIFY(!rig.sim.IsShiftOpen());
  // A second Z report on a closed shift is refused by the register: a device error, no crash.
  rig.printer->PrintZReport();
  QTRY_VERIFY(Errors(rig.printer.get(), Device::Error::DEVICE_ERROR_TMP)
                  .contains(QStringLiteral("payonline : Смена не открыта – операция не возможна")));
  // The next sale opens a new shift.
  rig.printer->AddDirectPrintTask(FiscalJob(100));
  QVERIFY(rig.sim.WaitForDocuments(4, 10000));
  QVERIFY(rig.sim.GetCommands().contains(0xE0));
  QVERIFY(rig.sim.IsShiftOpen());
}

void TestPayonline::passwordParameter() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetPassword(1234);
  QVariantMap params;
  params.insert(QStringLiteral("password"), 1234);
  QVERIFY(rig.Start(params));
  rig.printer->AddDirectPrintTask(FiscalJob(100));
  QVERIFY(rig.sim.WaitForDocuments(1, 10000));
  QCOMPARE(rig.sim.GetFrames().last().mid(3, 4), Hex("d2040000"));
  QVERIFY(rig.printer->IsReady());
}

void TestPayonline::startupResume() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // A register that answers only after a while.
  rig.sim.SetFault(Core::FAULT_ENQ_SILENT, 7);
  QVERIFY(rig.Start());
  QCOMPARE(Names(rig.sim.GetCommands()), QStringList({"B0", "88", "10"}));
  QVERIFY(rig.sim.GetEnqCount() >= 10);
}

void TestPayonline::stopDuringStartup() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.SetSilent(true);
  rig.printer->Start(rig.port.get(), rig.printer->GetRecommendedSettings(), QVariantMap());
  QVERIFY(rig.sim.WaitForBytes(7, 10000));  // a few ENQs: the start-up loop is retrying
  // Ends within one ENQ wait and one retry pause (300 ms and 50 ms here), not "never".
  QVERIFY(rig.printer->Stop(5000));
  QVERIFY(!rig.printer->IsRunning());
}

// A fiscal job is in the spool file from the moment it is taken until the register has taken it
// or the rejected store has; plain jobs never are.
void TestPayonline::jobLeavesTheSpoolWhenDone_data() {
  QTest::addColumn<bool>("ready");
  QTest::addColumn<int>("documents");
  QTest::newRow("printed") << true << 2;  // the plain job and the receipt
  QTest::newRow("rejected, register not ready") << false << 0;
}

void TestPayonline::jobLeavesTheSpoolWhenDone() {
  QFETCH(bool, ready);
  QFETCH(int, documents);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  if (!ready) rig.sim.FailNext(0x10, 0x6B, 1000);  // every status refused: no paper
  QVERIFY(rig.Start());
  if (!ready) QTRY_VERIFY(!rig.printer->IsReady());
  const QString spool = rig.printer->GetJobSpoolPath();
  DirectPrintTask plain;
  plain.content = QStringLiteral("plain");
  rig.printer->AddDirectPrintTask(plain);
  QVERIFY(!QFile::exists(spool));
  rig.printer->AddDirectPrintTask(FiscalJob(12300));
  // On disk before the call returned.
  const DirectPrintTaskList spooled = SpooledJobs(spool);
  QCOMPARE(spooled.size(), 1);
  QCOMPARE(spooled.at(0).fiscal_amount, 12300);
  QCOMPARE(spooled.at(0).content, QStringLiteral("Кофейня"));

  QTRY_VERIFY(!QFile::exists(spool));
  QCOMPARE(rig.sim.GetDocuments().size(), documents);
  QCOMPARE(rig.printer->GetRejectedTaskCount(), ready ? 0 : 2);  // not ready: the plain job too
  QCOMPARE(SpooledJobs(rig.printer->GetRejectedSpoolPath()).size(), ready ? 0 : 2);
}

// The power goes (or the program dies) after a sale's receipt was taken and before the register
// had it: the next start finds the job and keeps it with the rejected ones, once, for the operator
// to check against the register's journal and reprint.
void TestPayonline::unfinishedJobsSurviveACut() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());  // the loop never runs: the cut comes first
  rig.printer->AddDirectPrintTask(FiscalJob(12300));
  rig.printer->AddDirectPrintTask(FiscalJob(4500, DirectPrintTask::CARD));
  const QString spool = rig.printer->GetJobSpoolPath();
  const QString rejected = rig.printer->GetRejectedSpoolPath();
  QCOMPARE(SpooledJobs(spool).size(), 2);
  // What the disk holds at the cut; the object itself never gets to wind down.
  QVERIFY(QFile::copy(spool, spool + QStringLiteral(".cut")));
  rig.printer.reset();
  QFile::remove(spool);
  QFile::remove(rejected);
  QVERIFY(QFile::rename(spool + QStringLiteral(".cut"), spool));

  LogTail log;
  {
    PayonlinePrinter next(QStringLiteral("payonline:0"));
    QCOMPARE(next.GetRejectedTaskCount(), 2);
    const DirectPrintTaskList kept = next.GetRejectedTasks();
    QCOMPARE(kept.at(0).fiscal_amount, 12300);
    QCOMPARE(kept.at(1).fiscal_amount, 4500);
    QCOMPARE(kept.at(1).fiscal_mode, DirectPrintTask::CARD);
    // The register may have taken them before the cut: marked, for the operator to check first.
    QVERIFY(kept.at(0).possibly_registered && kept.at(1).possibly_registered);
    QCOMPARE(SpooledJobs(rejected).size(), 2);
    QVERIFY(SpooledJobs(rejected).at(0).possibly_registered);
    QVERIFY(!QFile::exists(spool));
    QVERIFY(log.Contains(QStringLiteral("left unfinished by the last run"), QtCriticalMsg));
  }
  // Taken over once: the start after that finds them in the rejected store only.
  PayonlinePrinter again(QStringLiteral("payonline:0"));
  QCOMPARE(again.GetRejectedTaskCount(), 2);
}

// A register that is not ready rejects every job on the device thread at once; the rejected
// file is written later, on this thread. Right after each AddDirectPrintTask every job handed over
// so far is on disk, in the spool or in the rejected file, whatever the two threads did meanwhile.
void TestPayonline::alwaysOnDiskWhileNotReady() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.FailNext(0x10, 0x6B, 100000);  // every status refused: no paper
  QVERIFY(rig.Start());
  QTRY_VERIFY(!rig.printer->IsReady());
  const QString spool = rig.printer->GetJobSpoolPath();
  const QString rejected = rig.printer->GetRejectedSpoolPath();
  const int jobs = 400;
  for (int i = 0; i < jobs; ++i) {
    rig.printer->AddDirectPrintTask(FiscalJob(1000 + i));
    QSet<int> on_disk;
    for (const DirectPrintTask& task : SpooledJobs(spool) + SpooledJobs(rejected))
      on_disk.insert(task.fiscal_amount);
    if (on_disk.size() != i + 1) {
      for (int j = 0; j <= i; ++j)
        QVERIFY2(on_disk.contains(1000 + j),
                 qPrintable(QStringLiteral("job %1 is in neither file after call %2").arg(j).arg(i)));
    }
    // Now and then the queued rejected-file writes run, as they would between two sales.
    if (i % 7 == 0) QCoreApplication::processEvents();
  }
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), jobs);
  QVERIFY(rig.printer->Stop());
  // Going away without an event loop: the rejected file first, then the spool without them.
  rig.printer.reset();
  QCOMPARE(SpooledJobs(rejected).size(), jobs);
  QVERIFY(!QFile::exists(spool));
  QCOMPARE(rig.sim.GetDocuments().size(), 0);
}

// The device map keeps an unstarted object of every driver for probing; it shares the rejected
// file with the running register and must not write its stale (empty) copy over it when it goes.
void TestPayonline::idleTwinLeavesTheRejectedFileAlone() {
  auto probe = std::make_unique<PayonlinePrinter>(QStringLiteral("payonline"));
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.sim.FailNext(0x10, 0x6B, 100000);  // every status refused: no paper
  QVERIFY(rig.Start());
  QTRY_VERIFY(!rig.printer->IsReady());
  rig.printer->AddDirectPrintTask(FiscalJob(4200));
  QTRY_COMPARE(SpooledJobs(rig.printer->GetRejectedSpoolPath()).size(), 1);
  probe.reset();
  QCOMPARE(SpooledJobs(rig.printer->GetRejectedSpoolPath()).size(), 1);
  QCOMPARE(SpooledJobs(rig.printer->GetRejectedSpoolPath()).at(0).fiscal_amount, 4200);
}

// Jobs the register may have registered already are reprinted only when the operator says so,
// one by one; the others go at once.
void TestPayonline::doubtfulJobsAskedBeforeReprint() {
  {
    Rig rig(home->Path());
    QVERIFY(rig.Open());  // never started: the jobs stay unfinished, as at a power cut
    rig.printer->AddDirectPrintTask(FiscalJob(100));
    rig.printer->AddDirectPrintTask(FiscalJob(200));
    const QString spool = rig.printer->GetJobSpoolPath();
    QVERIFY(QFile::copy(spool, spool + QStringLiteral(".cut")));
    rig.printer.reset();
    QFile::remove(spool);
    QFile::remove(home->Path() + QStringLiteral("/rejecteddirectprint.xml"));
    QVERIFY(QFile::rename(spool + QStringLiteral(".cut"), spool));
  }
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 2);
  QCOMPARE(rig.printer->GetPossiblyRegisteredTaskCount(), 2);
  rig.printer->RejectPrintTask(FiscalJob(300));  // an ordinary rejected one
  QVERIFY(rig.Start());

  // Without an answer none of the doubtful ones goes.
  rig.printer->PrintRejectedTasks();
  QVERIFY(rig.sim.WaitForDocuments(1, 10000));
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 2);

  // Asked one by one: yes for 100, no for 200.
  QList<int> asked;
  rig.printer->PrintRejectedTasks([&asked](const DirectPrintTask& task) {
    asked << task.fiscal_amount;
    return task.fiscal_amount == 100;
  });
  QCOMPARE(asked, QList<int>({100, 200}));
  QVERIFY(rig.sim.WaitForDocuments(2, 10000));
  const QList<Core::Document> docs = rig.sim.GetDocuments();
  QCOMPARE(docs.at(0).Total(), Q_INT64_C(300));
  QCOMPARE(docs.at(1).Total(), Q_INT64_C(100));
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 1);
  QCOMPARE(rig.printer->GetRejectedTasks().at(0).fiscal_amount, 200);
  QTRY_VERIFY(!QFile::exists(rig.printer->GetJobSpoolPath()));
  QCOMPARE(SpooledJobs(rig.printer->GetRejectedSpoolPath()).size(), 1);
}

void TestPayonline::registerUnplugged_data() {
  QTest::addColumn<int>("cut_at");        // the line goes once the register took this command (0: idle)
  QTest::addColumn<int>("fault");         // what the register does with that command
  QTest::addColumn<int>("cut_off_kind");  // what becomes of the receipt the line cut off (-1: none)
  QTest::addColumn<int>("rejected");      // jobs kept for reprinting
  QTest::addColumn<bool>("comes_back");   // false: the workstation stops while it is away
  QTest::newRow("idle") << 0 << int(Core::FAULT_NONE) << -1 << 0 << true;
  QTest::newRow("sale line taken, answer lost")
      << 0xFF46 << int(Core::FAULT_NO_ANSWER) << int(Core::DOC_CANCELLED) << 1 << true;
  QTest::newRow("close never taken") << 0x17 << int(Core::FAULT_NONE) << int(Core::DOC_CANCELLED) << 1
                                     << true;
  QTest::newRow("closed, answer lost")
      << 0x85 << int(Core::FAULT_NO_ANSWER) << int(Core::DOC_RECEIPT) << 0 << true;
  // Whether the close went through is unknown: kept (and logged) rather than lost, with the
  // receipt that waited.
  QTest::newRow("closed, answer lost, stopped while away")
      << 0x85 << int(Core::FAULT_NO_ANSWER) << int(Core::DOC_RECEIPT) << 2 << false;
}

void TestPayonline::registerUnplugged() {
  QFETCH(int, cut_at);
  QFETCH(int, fault);
  QFETCH(int, cut_off_kind);
  QFETCH(int, rejected);
  QFETCH(bool, comes_back);
  PayonlinePrinter::Timing t = FastTiming();
  t.status_interval_msec = 100;  // an idle loop notices the loss by its status query
  Rig rig(home->Path());
  QVERIFY(rig.Open(t));
  rig.printer->SetReconnectIntervalMsec(20);
  QVERIFY(rig.Start());
  const Device::Error gone(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED);

  if (cut_at) {
    if (cut_at == 0x17) rig.sim.SetFault(Core::FAULT_FRAME_SILENT, 1, 0x85);
    if (fault != Core::FAULT_NONE)
      rig.sim.SetFault(static_cast<Core::Fault>(fault), 1, static_cast<quint16>(cut_at));
    rig.printer->AddDirectPrintTask(FiscalJob(5000));
    QVERIFY(rig.sim.WaitForCommand(static_cast<quint16>(cut_at), 1, 10000));
    // The close goes out and waits for an acknowledgement that never comes.
    if (cut_at == 0x17) QTest::qWait(200);
  }
  rig.sim.ClosePty();
  QTRY_VERIFY(rig.printer->GetErrorSet().contains(gone));
  QVERIFY(!rig.printer->IsReady());
  // A receipt asked for while the register is away waits for it.
  rig.printer->AddDirectPrintTask(FiscalJob(700));
  rig.sim.ClearCommands();
  if (!comes_back) {
    QVERIFY(rig.printer->Stop());
    QCOMPARE(rig.printer->GetRejectedTaskCount(), rejected);
    QCOMPARE(rig.printer->GetRejectedTasks().at(0).fiscal_amount, 5000);
    QCOMPARE(rig.printer->GetRejectedTasks().at(1).fiscal_amount, 700);
    // Only the one whose close went out may have been registered.
    QCOMPARE(rig.printer->GetRejectedTasks().at(0).possibly_registered, fault == Core::FAULT_NO_ANSWER);
    QVERIFY(!rig.printer->GetRejectedTasks().at(1).possibly_registered);
    QCOMPARE(rig.sim.GetDocuments().size(), 1);
    QCOMPARE(int(rig.sim.GetDocuments().at(0).kind), cut_off_kind);
    QTRY_VERIFY(!QFile::exists(rig.printer->GetJobSpoolPath()));  // all in the rejected store now
    return;
  }

  // Plugged in again: the start-up exchanges settle the cut-off receipt, then the waiting job.
  QVERIFY(rig.sim.Start(rig.link));
  const int documents = cut_off_kind < 0 ? 1 : 2;
  QVERIFY(rig.sim.WaitForDocuments(documents, 10000));
  QTRY_VERIFY(!rig.printer->GetErrorSet().contains(gone));
  QTRY_VERIFY(rig.printer->IsReady());
  QCOMPARE(Names(rig.sim.GetCommands().mid(0, 2)), QStringList({"B0", "88"}));
  const QList<Core::Document> docs = rig.sim.GetDocuments();
  QCOMPARE(docs.size(), documents);
  if (cut_off_kind >= 0) {
    QCOMPARE(int(docs.at(0).kind), cut_off_kind);
    QCOMPARE(docs.at(0).Total(), Q_INT64_C(5000));
  }
  QCOMPARE(docs.last().kind, Core::DOC_RECEIPT);
  QCOMPARE(docs.last().Total(), Q_INT64_C(700));
  QVERIFY(!rig.sim.HasOpenReceipt());
  // Each sale is registered once or kept for reprinting, never both, never neither.
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), rejected);
  if (rejected) QCOMPARE(rig.printer->GetRejectedTasks().at(0).fiscal_amount, 5000);
  int registered = 0;
  for (const Core::Document& d : docs) registered += d.kind == Core::DOC_RECEIPT;
  QTRY_COMPARE(rig.printer->GetTotalCheques(), registered);
  QCOMPARE(rig.printer->GetPendingTaskCount(), 0);
  // Every job settled, the cut-off one included: none is left in the spool of unfinished jobs.
  QTRY_VERIFY(!QFile::exists(rig.printer->GetJobSpoolPath()));
}

void TestPayonline::stopKeepsQueuedFiscalJobs() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());
  rig.sim.SetAnswerDelay(20);  // a slow register: the jobs queue up behind the first
  rig.printer->AddDirectPrintTask(FiscalJob(100));
  rig.printer->AddDirectPrintTask(FiscalJob(200));
  DirectPrintTask plain;
  plain.content = QStringLiteral("plain");
  rig.printer->AddDirectPrintTask(plain);
  rig.printer->AddDirectPrintTask(FiscalJob(300, DirectPrintTask::CARD));
  QVERIFY(rig.sim.WaitForCommand(0xFF46, 1, 10000));
  QVERIFY(rig.printer->Stop(10000));
  // The job under way was finished; the fiscal ones behind it wait in the rejected store.
  QCOMPARE(rig.sim.GetDocuments().size(), 1);
  QCOMPARE(rig.sim.GetDocuments().at(0).Total(), Q_INT64_C(100));
  QCOMPARE(rig.printer->GetRejectedTaskCount(), 2);
  // Stored when the device goes, even though no event loop ran in between.
  const QString path = rig.printer->GetRejectedSpoolPath();
  rig.printer.reset();
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  DirectPrintTaskList stored;
  QVERIFY(RejectedTaskFile::Parse(file.readAll(), &stored));
  QCOMPARE(stored.size(), 2);
  QCOMPARE(stored.at(0).fiscal_amount, 200);
  QCOMPARE(stored.at(1).fiscal_mode, DirectPrintTask::CARD);
}

// The register simulator's command lines (ostrel-sim payonline --commands), as a person beside
// the demo types them: what it takes, what it refuses, and that "fail" makes the register refuse.
void TestPayonline::simulatorCommands_data() {
  QTest::addColumn<QString>("line");
  QTest::addColumn<bool>("taken");
  QTest::addColumn<bool>("job_kept");  // a fiscal job afterwards is kept for reprint
  QTest::newRow("close refused, no paper") << QStringLiteral("fail 85 6B") << true << true;
  QTest::newRow("sale line refused twice") << QStringLiteral("fail ff46 50 2") << true << true;
  QTest::newRow("cover open") << QStringLiteral("cover open") << true << false;
  QTest::newRow("cover closed") << QStringLiteral("cover closed") << true << false;
  QTest::newRow("no code") << QStringLiteral("fail 85") << false << false;
  QTest::newRow("code 0 is no failure") << QStringLiteral("fail 85 00") << false << false;
  QTest::newRow("not hex") << QStringLiteral("fail zz 6B") << false << false;
  QTest::newRow("zero times") << QStringLiteral("fail 85 6B 0") << false << false;
  QTest::newRow("code past a byte") << QStringLiteral("fail 85 16B") << false << false;
  QTest::newRow("unknown cover state") << QStringLiteral("cover ajar") << false << false;
  QTest::newRow("empty") << QString() << false << false;
}

void TestPayonline::simulatorCommands() {
  QFETCH(QString, line);
  QFETCH(bool, taken);
  QFETCH(bool, job_kept);
  Rig rig(home->Path());
  QCOMPARE(PayonlineSimulatorCommand(&rig.sim, line), taken);
  if (!job_kept) return;
  QVERIFY(rig.Open());
  QVERIFY(rig.Start());
  rig.printer->AddDirectPrintTask(FiscalJob(12000));
  QTRY_COMPARE(rig.printer->GetRejectedTaskCount(), 1);
  QCOMPARE(rig.printer->GetTotalCheques(), 0);
  for (const Core::Document& d : rig.sim.GetDocuments()) QVERIFY(d.kind != Core::DOC_RECEIPT);
}

QTEST_MAIN(TestPayonline)
#include "tst_payonline.moc"
