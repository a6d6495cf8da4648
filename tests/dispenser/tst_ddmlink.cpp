// The dispenser's link through its simulator on a pseudo-terminal: frames, the status table,
// malformed answers, the mode check and initialisation, the switch poll, the probe.

#include "ddmrig.h"

namespace {

// Wraps QByteArray::fromHex, so the spaces used to mark off a frame's check byte in the tables are
// skipped.
QByteArray Hex(const char* hex) {
  return QByteArray::fromHex(hex);
}

// Runs one SendRecv into a buffer of exactly keep bytes. The buffer is pre-filled with 0xEE so a
// caller can tell whether the driver wrote into it. The answer is copied out whatever the result,
// and the result is returned as is.
bool Exchange(Ddm* ddm, Port* port, const QByteArray& request, QByteArray* answer, int keep) {
  QByteArray buffer(keep, '\xEE');
  const bool ok =
      ddm->SendRecv(port, reinterpret_cast<const uint8_t*>(request.constData()), size_t(request.size()),
                    reinterpret_cast<uint8_t*>(buffer.data()), size_t(keep));
  *answer = buffer;
  return ok;
}

// Collects the errstr of each error of the given type. Tests compare whole sets, so an extra
// unexpected error also fails them.
QSet<QString> Errors(Device* device, Device::Error::Type type) {
  QSet<QString> out;
  for (const Device::Error& e : device->GetErrorSet())
    if (e.type == type) out.insert(e.errstr);
  return out;
}

const Device::Error::Type TMP = Device::Error::DEVICE_ERROR_TMP;
const Device::Error::Type LATCHED = Device::Error::DEVICE_ERROR_LATCHED;

}  // namespace

class TestDdmLink : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void frameBytes_data();
  void frameBytes();
  void statusTable_data();
  void statusTable();
  void eventStatusIsAskedAgainWithinBounds_data();
  void eventStatusIsAskedAgainWithinBounds();
  void malformedAnswers_data();
  void malformedAnswers();
  void longAnswerIsCutToTheBuffer();
  void initialisation_data();
  void initialisation();
  void switches_data();
  void switches();
  void readiness_data();
  void readiness();
  void probe_data();
  void probe();
  void silentUnitRetriesInitUntilStopped();
  void keyParameters_data();
  void keyParameters();
  void badKeyParameterStopsTheDriver();

 private:
  std::unique_ptr<TestHome> home;
  std::unique_ptr<DdmRig> rig;
};

// Each test function gets a fresh home directory and rig, so simulator state, forced statuses and
// latched errors never carry over between rows.
void TestDdmLink::init() {
  home.reset(new TestHome);
  rig.reset(new DdmRig(home->Path()));
  QVERIFY(rig->Open());
}

// Resets the rig before the home directory, so the driver and simulator are torn down while their
// files still exist.
void TestDdmLink::cleanup() {
  rig.reset();
  home.reset();
}

void TestDdmLink::frameBytes_data() {
  QTest::addColumn<QByteArray>("request");
  QTest::addColumn<QByteArray>("wire");

  // In every row the last byte equals the XOR of all the bytes before it. For example,
  // 01^01^00^01^91 gives 90.
  QTest::newRow("switches") << Hex("91") << Hex("0101000191 90");
  QTest::newRow("mode") << Hex("a9") << Hex("01010001a9 a8");
  QTest::newRow("device info") << Hex("7204") << Hex("010100027204 74");
  QTest::newRow("move 3") << Hex("9003") << Hex("010100029003 91");
  QTest::newRow("configuration") << Hex("310011000102") << Hex("01010006310011000102 25");
  QTest::newRow("auth key A") << Hex("14603a7c51e2940d3c") << Hex("0101000914603a7c51e2940d3c 2d");
  // Sizes above 255 carry the high byte.
  QTest::newRow("300 bytes") << QByteArray(300, '\x00')
                             << (Hex("0101012c") + QByteArray(300, '\x00') + Hex("2d"));
}

// The frame is checked twice: once as BuildFrame returns it, and once as the simulator actually
// received it. A keep of 1 is enough because only the request bytes are compared.
void TestDdmLink::frameBytes() {
  QFETCH(QByteArray, request);
  QFETCH(QByteArray, wire);
  QCOMPARE(Ddm::BuildFrame(reinterpret_cast<const uint8_t*>(request.constData()), size_t(request.size())),
           wire);
  // And on the line, as the unit receives it.
  QVERIFY(rig->OpenPort());
  QByteArray answer;
  Exchange(rig->ddm.get(), rig->port.get(), request, &answer, 1);
  // Only the first wire.size() bytes are compared, so anything sent after the frame does not
  // matter.
  QCOMPARE(rig->sim.Received().left(wire.size()), wire);
}

void TestDdmLink::statusTable_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("result");
  QTest::addColumn<QString>("latched");  // the latched error it leaves, empty for none

  // Rows with a true result still return a non-zero status to the caller. A true result means the
  // exchange worked, not that the command succeeded.
  QTest::newRow("00 success") << 0x00 << true << "";
  QTest::newRow("01 no tag") << 0x01 << true << "";
  QTest::newRow("03 auth") << 0x03 << true << "";
  QTest::newRow("08 address overflow") << 0x08 << true << "";
  QTest::newRow("09 unknown command") << 0x09 << false << "unknown_cmd";
  QTest::newRow("0A error") << 0x0A << true << "";
  QTest::newRow("0C usb") << 0x0C << false << "usb_device_error";
  QTest::newRow("11 invalid operation") << 0x11 << false << "invalid_operation";
  QTest::newRow("13 unavailable") << 0x13 << true << "";
  QTest::newRow("15 card jam") << 0x15 << false << "card_jam";
  QTest::newRow("18 nfc") << 0x18 << false << "nfc_error";
  // 0x19, 0x20 and 0x2F all map to the same "unknown" error, which pins both ends of that range.
  QTest::newRow("19 first unknown") << 0x19 << false << "unknown";
  QTest::newRow("20 unknown") << 0x20 << false << "unknown";
  QTest::newRow("2F last unknown") << 0x2F << false << "unknown";
}

void TestDdmLink::statusTable() {
  QFETCH(int, status);
  QFETCH(bool, result);
  QFETCH(QString, latched);

  QVERIFY(rig->OpenPort());
  // Only answers to command 0x90 are forced, so the request below, 90 01, is the one that gets the
  // status.
  rig->sim.ForceStatus(0x90, quint8(status));
  LogTail log;
  QByteArray answer;
  QCOMPARE(Exchange(rig->ddm.get(), rig->port.get(), Hex("9001"), &answer, 1), result);
  QCOMPARE(int(quint8(answer[0])), status);  // the caller sees the status either way
  // An empty latched column means no latched error at all.
  QCOMPARE(Errors(rig->ddm.get(), LATCHED), latched.isEmpty() ? QSet<QString>() : QSet<QString>{latched});
  // None of these statuses may raise a temporary error, because the link itself worked.
  QVERIFY(Errors(rig->ddm.get(), TMP).isEmpty());
  // Status 0 must not log anything. Any other status logs its hex value and its StatusName
  // together with the command.
  if (status != 0) {
    const QString name = Ddm::StatusName(quint8(status));
    // On failure the whole log is printed to help diagnose the row.
    QVERIFY2(
        log.Contains(QStringLiteral("invalid response 0x%1 : %2 , cmd : 0x90").arg(status, 0, 16).arg(name)),
        qPrintable(log.Texts().join(QLatin1Char('\n'))));
  }
}

void TestDdmLink::eventStatusIsAskedAgainWithinBounds_data() {
  QTest::addColumn<int>("events");  // answers with an event status before the real one
  QTest::addColumn<bool>("result");
  QTest::addColumn<int>("sent");  // requests the unit received

  // FastDdmTiming allows 4 repeats.
  QTest::newRow("one event") << 1 << true << 2;
  // Four event answers followed by the real one give 1 + 4 = 5 requests. This is the most
  // FastDdmTiming allows to succeed.
  QTest::newRow("four events") << 4 << true << 5;
  // With 1000 event answers the driver stops after the same 5 requests and fails. This shows the
  // repeat count is bounded and does not depend on the unit.
  QTest::newRow("stuck unit") << 1000 << false << 5;
}

void TestDdmLink::eventStatusIsAskedAgainWithinBounds() {
  QFETCH(int, events);
  QFETCH(bool, result);
  QFETCH(int, sent);

  QVERIFY(rig->OpenPort());
  // The third argument is how many 0x35 answers come before the real answer.
  rig->sim.ForceStatus(0x91, 0x35, events);
  LogTail log;
  QByteArray answer;
  QCOMPARE(Exchange(rig->ddm.get(), rig->port.get(), Hex("91"), &answer, 3), result);
  QCOMPARE(rig->sim.Get<int>([](const DdmSimCore& c) { return c.CountRequests(Hex("91")); }), sent);
  // The first request is not a retry, so there is one fewer retry log line than requests sent.
  QCOMPARE(log.Count(QStringLiteral("cmd event, retry")), sent - 1);
  // Only the stuck unit ends with io_error. Successful repeats leave no temporary error.
  QCOMPARE(Errors(rig->ddm.get(), TMP), result ? QSet<QString>() : QSet<QString>{QStringLiteral("io_error")});
  if (result) QCOMPARE(answer, Hex("000100"));  // status 0, the stack (empty) and the slots
}

void TestDdmLink::malformedAnswers_data() {
  QTest::addColumn<QByteArray>("raw");  // what the unit sends back; empty: nothing at all
  QTest::addColumn<QString>("warning");

  // Every row must fail the exchange, leave the buffer untouched, raise io_error and drop
  // readiness. Only the logged warning differs.
  QTest::newRow("first byte 02") << Hex("0201000300000083") << "invalid header in response";
  // 0x01F5 is 501. The bytes after the header are enough to cover that length, so the rejection
  // comes from the header check and not from a short read.
  QTest::newRow("length 501") << (Hex("010101f5") + QByteArray(502, '\0')) << "invalid header in response";
  QTest::newRow("length 0") << Hex("0101000000") << "invalid header in response";
  QTest::newRow("wrong check byte") << Hex("0101000300008084") << "invalid CRC in response";
  // A header that promises three more bytes, followed by only one or none of them, fails while
  // reading the rest and not at the header.
  QTest::newRow("rest missing") << Hex("0101000300") << "read error (rest)";
  QTest::newRow("header only") << Hex("01010003") << "read error (rest)";
  QTest::newRow("silence") << QByteArray() << "timeout 0 , cmd : 0x91";
}

void TestDdmLink::malformedAnswers() {
  QFETCH(QByteArray, raw);
  QFETCH(QString, warning);

  QVERIFY(rig->OpenPort());
  if (raw.isEmpty())
    rig->sim.SetSilent(true);
  else
    rig->sim.ForceRawAnswer(raw);
  LogTail log;
  QByteArray answer;
  QVERIFY(!Exchange(rig->ddm.get(), rig->port.get(), Hex("91"), &answer, 3));
  QCOMPARE(answer, Hex("eeeeee"));  // a link failure leaves the buffer alone
  QVERIFY2(log.Contains(warning), qPrintable(log.Texts().join(QLatin1Char('\n'))));
  QCOMPARE(Errors(rig->ddm.get(), TMP), QSet<QString>{QStringLiteral("io_error")});
  QVERIFY(!rig->ddm->IsReady());

  // The next well-formed answer clears the link error (and the state says so).
  rig->sim.SetSilent(false);
  // Drops any bytes left queued from the malformed answer, so they are not read as the header of
  // the next answer.
  rig->port->FlushIn();
  // The spy is created only after the failure, so it counts just the state updates caused by the
  // recovery.
  QSignalSpy published(rig->ddm.get(), &Device::UpdateStateSignal);
  QVERIFY(Exchange(rig->ddm.get(), rig->port.get(), Hex("91"), &answer, 3));
  QVERIFY(rig->ddm->GetErrorSet().isEmpty());
  // Uses at least one rather than exactly one, because the driver may publish more than one state
  // update while recovering.
  QVERIFY(published.count() >= 1);
}

void TestDdmLink::longAnswerIsCutToTheBuffer() {
  QVERIFY(rig->OpenPort());
  QByteArray answer;
  // 72 04 answers 7 bytes; keeping 3 keeps the status and two model bytes, the check still holds.
  QVERIFY(Exchange(rig->ddm.get(), rig->port.get(), Hex("7204"), &answer, 3));
  // The three kept bytes are the status 00 followed by the first two bytes of the model name "TS
  // 910".
  QCOMPARE(answer, QByteArray("\x00TS", 3));
  QVERIFY(rig->ddm->GetErrorSet().isEmpty());
}

void TestDdmLink::initialisation_data() {
  QTest::addColumn<bool>("boot");
  QTest::addColumn<QList<QByteArray>>("requests");

  // Both modes end with the same three requests. Boot mode only inserts a6 after the mode query.
  const QList<QByteArray> tail = {Hex("7204"), Hex("310011000102"), Hex("5d00")};
  QTest::newRow("normal mode") << false << (QList<QByteArray>{Hex("a9")} + tail);
  QTest::newRow("boot mode") << true << (QList<QByteArray>{Hex("a9"), Hex("a6")} + tail);
}

void TestDdmLink::initialisation() {
  QFETCH(bool, boot);
  QFETCH(QList<QByteArray>, requests);

  // Boot mode is set before the port opens, so the very first mode answer already reports it.
  rig->sim.With([&](DdmSimCore& c) { c.SetBootMode(boot); });
  QVERIFY(rig->OpenPort());
  LogTail log;
  QVERIFY(rig->ddm->Init(rig->port.get()));
  // The list must match exactly, in order, so any extra or reordered request fails the row.
  QCOMPARE(rig->sim.Requests(), requests);
  QCOMPARE(log.Contains(QStringLiteral("boot mode detected, force user mode 0x31")), boot);
  QVERIFY(log.Contains(QStringLiteral("device: \"TS 910\"")));
  QVERIFY(log.Contains(QStringLiteral("inited")));

  // A mode answer with a status fails the check; a step that fails ends the initialisation.
  rig->sim.ForceStatus(0xA9, 0x0A);
  // Status 0x0A counts as success in statusTable, but the mode check still rejects it. The mode
  // check is therefore stricter than SendRecv.
  QVERIFY(!rig->ddm->Init(rig->port.get()));
  rig->sim.ForceStatus(0x31, 0x09);
  QVERIFY(!rig->ddm->Init(rig->port.get()));
  // A count of one comes only from the first, successful Init. Neither failing run got as far as
  // sending 5d 00.
  QCOMPARE(rig->sim.Get<int>([](const DdmSimCore& c) { return c.CountRequests(QByteArray("\x5D\x00", 2)); }),
           1);
}

void TestDdmLink::switches_data() {
  QTest::addColumn<int>("stack");
  QTest::addColumn<bool>("inner");
  QTest::addColumn<bool>("front");
  QTest::addColumn<bool>("empty_error");

  QTest::newRow("idle") << 3 << false << false << false;
  QTest::newRow("card in the slot") << 3 << false << true << false;
  QTest::newRow("card inside") << 3 << true << false << false;
  // An empty stack must both set the stack-empty switch and raise dispenser_empty.
  QTest::newRow("stack empty") << 0 << false << false << true;
  QTest::newRow("all") << 0 << true << true << true;
}

void TestDdmLink::switches() {
  QFETCH(int, stack);
  QFETCH(bool, inner);
  QFETCH(bool, front);
  QFETCH(bool, empty_error);

  // One extra card is added when inner is set, because moving a card inside takes it from the
  // stack and leaves `stack` cards behind. For example, stack 3 with inner set adds 4 cards, moves
  // 1 inside and leaves 3.
  for (int i = 0; i < stack + (inner ? 1 : 0); ++i)
    rig->sim.AddToStack(SimCard::WithNumber(0x100u + quint32(i)));
  // Feeds a 90 01 frame straight into the simulator core, so the card is moved inside without any
  // driver request.
  if (inner) rig->sim.With([](DdmSimCore& c) { c.Feed(DdmSimCore::Frame(Hex("9001"))); });
  if (front) rig->sim.CustomerInserts(SimCard::WithNumber(0x42));
  QVERIFY(rig->OpenPort());
  QVERIFY(rig->ddm->CheckStatus(rig->port.get()));
  QCOMPARE(rig->ddm->FrontSwitch(), front);
  QCOMPARE(rig->ddm->InternalSwitch(), inner);
  QCOMPARE(rig->ddm->StackEmptySwitch(), stack == 0);
  QCOMPARE(rig->ddm->HasError(QStringLiteral("dispenser_empty")), empty_error);

  // The switch answer as given: 00 00 80 sets the front switch alone.
  rig->ddm->SetSwitches(0x00, 0x80);
  QVERIFY(rig->ddm->FrontSwitch());
  QVERIFY(!rig->ddm->InternalSwitch());
  QVERIFY(!rig->ddm->StackEmptySwitch());
  QVERIFY(!rig->ddm->HasError(QStringLiteral("dispenser_empty")));

  // A failed poll leaves the switches as they were.
  rig->sim.ForceStatus(0x91, 0x0A);
  // The forced status makes the poll fail. The front switch set just above must survive, which
  // shows a failed poll writes nothing.
  QVERIFY(!rig->ddm->CheckStatus(rig->port.get()));
  QVERIFY(rig->ddm->FrontSwitch());
}

void TestDdmLink::readiness_data() {
  // Temporary errors come from the unit's own answers (the loop sets and clears them at every
  // poll); latched ones are set here and stay.
  QTest::addColumn<bool>("empty");   // the stack holds no card: the unit reports it empty
  QTest::addColumn<bool>("silent");  // the unit stops answering: the link is down
  QTest::addColumn<QStringList>("latched");
  QTest::addColumn<bool>("ready");
  QTest::addColumn<bool>("dispense_ready");

  QTest::newRow("no errors") << false << false << QStringList() << true << true;
  // An empty stack together with a latched error_dispense leaves the unit ready but not
  // dispense-ready.
  QTest::newRow("empty and dispense failed")
      << true << false << QStringList{"error_dispense"} << true << false;
  QTest::newRow("link down") << false << true << QStringList() << false << false;
  QTest::newRow("jam") << false << false << QStringList{"card_jam"} << false << false;
}

void TestDdmLink::readiness() {
  QFETCH(bool, empty);
  QFETCH(bool, silent);
  QFETCH(QStringList, latched);
  QFETCH(bool, ready);
  QFETCH(bool, dispense_ready);

  // Not initialised: not ready, whatever the errors.
  QVERIFY(!rig->ddm->IsReady());
  if (!empty) rig->sim.AddToStack(SimCard::WithNumber(1));
  QVERIFY(rig->StartReady());
  // Waits for readiness first, so later changes are seen against an unit that was ready.
  QTRY_VERIFY(rig->ddm->IsReady());
  for (const QString& e : latched) rig->ddm->SetError(e, Device::Error::DEVICE_ERROR_LATCHED, true);
  if (silent) rig->sim.SetSilent(true);
  // QTRY is needed because temporary errors change only when the driver's loop polls again.
  QTRY_COMPARE(rig->ddm->IsReady(), ready);
  QTRY_COMPARE(rig->ddm->IsDispenseReady(), dispense_ready);
  const QVariantMap state = rig->ddm->GetState().toMap();
  QCOMPARE(state.value(QStringLiteral("ready")).toBool(), ready);
  QCOMPARE(state.value(QStringLiteral("dispense_ready")).toBool(), dispense_ready);
  QCOMPARE(state.value(QStringLiteral("id")).toString(), QStringLiteral("ddm"));
  // The id and name in the state are fixed, whatever the row.
  QCOMPARE(state.value(QStringLiteral("name")).toString(), QStringLiteral("DDM hopt schuller"));
}

void TestDdmLink::probe_data() {
  QTest::addColumn<QByteArray>("model");  // empty: the unit stays silent
  QTest::addColumn<bool>("accepted");

  QTest::newRow("TS 910") << QByteArray("TS 910") << true;
  // "TS 91" is a prefix of the accepted name and is still rejected, so only an exact match is
  // accepted.
  QTest::newRow("shorter") << QByteArray("TS 91") << false;
  QTest::newRow("other") << QByteArray("TS 920") << false;
  QTest::newRow("silent") << QByteArray() << false;
}

void TestDdmLink::probe() {
  QFETCH(QByteArray, model);
  QFETCH(bool, accepted);

  if (model.isEmpty())
    rig->sim.SetSilent(true);
  else
    rig->sim.With([&](DdmSimCore& c) { c.SetModel(model); });
  // Probe gets the driver's recommended settings and must hand them back unchanged.
  PortSettings settings = rig->ddm->GetRecommendedSettings();
  const PortSettings before = settings;
  LogTail log;
  QCOMPARE(rig->ddm->Probe(rig->port.get(), settings), accepted);
  QCOMPARE(settings, before);
  // Even a silent unit must have received the 72 04 frame, so every row sends the probe request.
  QCOMPARE(rig->sim.Received().left(7), Hex("010100027204 74"));
  // A silent unit logs no model, so the unknown-model line is checked only when a model was
  // answered.
  if (!accepted && !model.isEmpty())
    QVERIFY(log.Contains(QStringLiteral("unknown model: \"") + QString::fromLatin1(model) +
                         QStringLiteral("\"")));
}

void TestDdmLink::silentUnitRetriesInitUntilStopped() {
  // Production answer time-out: the stop must not wait for it.
  Ddm::Timing t = rig->ddm->GetTiming();
  // Three seconds is longer than the one-second limit checked below. A Stop that waited for the
  // pending read would fail the check.
  t.header_timeout_msec = 3000;
  rig->ddm->SetTiming(t);
  rig->sim.SetSilent(true);
  LogTail log;
  rig->Start();
  QTRY_VERIFY(rig->sim.ReceivedCount() > 0);
  QVERIFY(!rig->ddm->IsReady());
  QElapsedTimer timer;
  timer.start();
  // Stop must succeed well before its own 2000 ms limit.
  QVERIFY(rig->ddm->Stop(2000));
  QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));

  // With a short time-out: every failed initialisation is logged and retried.
  DdmRig again(home->Path() + QStringLiteral("/again"));
  QDir().mkpath(home->Path() + QStringLiteral("/again"));
  QVERIFY(again.Open());
  again.sim.SetSilent(true);
  Ddm::Timing fast = FastDdmTiming();
  fast.header_timeout_msec = 50;
  again.ddm->SetTiming(fast);
  again.Start();
  // At least two "init failed" lines for ddm:0 show the initialisation was retried, not just tried
  // once.
  QTRY_VERIFY(log.Count(QStringLiteral("init failed"), QStringLiteral("ddm:0")) >= 2);
  QVERIFY(again.ddm->HasError(QStringLiteral("io_error")));
  QVERIFY(again.ddm->Stop(2000));
}

void TestDdmLink::keyParameters_data() {
  QTest::addColumn<QVariantMap>("params");
  QTest::addColumn<bool>("accepted");

  QTest::newRow("none") << QVariantMap() << true;
  // A card_key of 24 hex digits (12 bytes) and a key_a of 12 hex digits (6 bytes) are accepted in
  // either letter case.
  QTest::newRow("both") << QVariantMap{{"card_key", "00112233445566778899aabb"}, {"key_a", "FFFFFFFFFFFF"}}
                        << true;
  // Spaces between bytes are allowed.
  QTest::newRow("spaced") << QVariantMap{{"key_a", "ff ff ff ff ff ff"}} << true;
  QTest::newRow("card key short") << QVariantMap{{"card_key", "0011223344"}} << false;
  QTest::newRow("card key not hex") << QVariantMap{{"card_key", "zz112233445566778899aabb"}} << false;
  QTest::newRow("key A long") << QVariantMap{{"key_a", "ffffffffffffff"}} << false;
  // key_a given as a number is refused even though its digits are valid hex.
  QTest::newRow("key A a number") << QVariantMap{{"key_a", 12345}} << false;
}

void TestDdmLink::keyParameters() {
  QFETCH(QVariantMap, params);
  QFETCH(bool, accepted);
  QString error;
  QCOMPARE(rig->ddm->SetParams(params, &error), accepted);
  // Each refused row must fill in the error text, and each accepted row must leave it empty.
  QCOMPARE(error.isEmpty(), accepted);
}

void TestDdmLink::badKeyParameterStopsTheDriver() {
  LogTail log;
  // The card_key "secret" is not hex, so the parameters fail before anything is sent.
  rig->Start(QVariantMap{{"card_key", "secret"}});
  QTRY_VERIFY(rig->ddm->HasError(QStringLiteral("error_params")));
  QVERIFY(rig->ddm->WaitForThread(2000));
  // Zero bytes received shows the driver stopped before opening the link to the unit.
  QCOMPARE(rig->sim.ReceivedCount(), 0);
  QVERIFY(!rig->ddm->IsReady());
  // The key text itself never reaches the log.
  QVERIFY(!log.Contains(QStringLiteral("secret")));
}

QTEST_GUILESS_MAIN(TestDdmLink)
#include "tst_ddmlink.moc"
