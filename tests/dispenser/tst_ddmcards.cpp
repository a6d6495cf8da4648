// The dispenser's card work through the run loop and the simulator: dispense, serial write and
// hand-out, intake and read-back, capture, and the failures on the way.

#include "dispenser/cardcipher.h"
#include "ddmrig.h"

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so spaced strings such as the one
// in issueWriteAndReadBack still parse.
QByteArray Hex(const char* hex) {
  return QByteArray::fromHex(hex);
}

// The data block as this system writes it for a card, under the given 12-byte constant.
QByteArray SealedBlock(const QByteArray& constant, quint32 number, quint32 serial) {
  // Returns an empty array if the derived key is not 16 bytes, for example when the constant is
  // not 12 bytes long.
  CardCipher cipher;
  if (!cipher.SetKey(Ddm::CardKey(constant, number))) return QByteArray();
  return cipher.Encrypt(Ddm::PlainBlock(number, serial));
}

// Block 0x3C is block 60; at 16 bytes per block its data starts at byte 960 of the card image,
// where the sealed block is written.
SimCard CardWithSerial(quint32 number, quint32 serial, const QByteArray& constant = Ddm::DefaultCardKey()) {
  SimCard card = SimCard::WithNumber(number);
  card.blocks.replace(0x3C * 16, 16, SealedBlock(constant, number, serial));
  return card;
}

// Ready, with no error other than the stack switch's and the warning about the built-in keys.
bool NoFault(Ddm* ddm) {
  // Any other error counts as a fault, whatever its type, even while the device reports ready.
  for (const Device::Error& e : ddm->GetErrorSet())
    if (e.errstr != QLatin1String("dispenser_empty") && e.errstr != QLatin1String("default_card_keys"))
      return false;
  return ddm->IsReady();
}

int Count(DdmRig& rig, const QByteArray& request) {
  return rig.sim.Get<int>([&](const DdmSimCore& c) { return c.CountRequests(request); });
}

// Two more passes of the loop. Each pass begins with a switch poll, so whatever the first of them
// was going to do has been done once the second one polls.
bool TwoMorePasses(DdmRig& rig) {
  const QByteArray poll = QByteArray::fromHex("91");
  const int polls = Count(rig, poll);
  // Waits, for up to 5 s, until two more polls have been sent than now. For example, with 7 polls
  // so far it returns once 9 are counted, and it returns false on timeout.
  return rig.sim.WaitFor([&](const DdmSimCore& c) { return c.CountRequests(poll) >= polls + 2; }, 5000);
}

}  // namespace

// init gives each slot a fresh home directory and rig, with the simulator running and the device
// built but not started.
class TestDdmCards : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void issueWriteAndReadBack();
  void handOutWithoutSerial_data();
  void handOutWithoutSerial();
  void readCards_data();
  void readCards();
  void builtInKeysAnnounced_data();
  void builtInKeysAnnounced();
  void uidOfSevenBytesEndsTheRead();
  void dispenseFailures_data();
  void dispenseFailures();
  void fiveUnreadableCards();
  void linkDiesDuringTheRead_data();
  void linkDiesDuringTheRead();
  void failedWriteKeepsTheCard_data();
  void failedWriteKeepsTheCard();
  void holdIntakeKeepsTheCard();
  void forcedReturnOfTheInnerCard();
  void returnServedBeforeDispense();
  void captureRetriedUntilItGoesThrough();
  void pageArguments_data();
  void pageArguments();
  void dispenserUnplugged_data();
  void dispenserUnplugged();

 private:
  std::unique_ptr<TestHome> home;
  std::unique_ptr<DdmRig> rig;
};

void TestDdmCards::init() {
  home.reset(new TestHome);
  rig.reset(new DdmRig(home->Path()));
  QVERIFY(rig->Open());
}

// The rig is reset first because its pty link lives inside the home directory.
void TestDdmCards::cleanup() {
  rig.reset();
  home.reset();
}

// One card through the whole cycle: dispense inside, hand-out with a serial written to block 60,
// the customer takes it, reinsertion with intake on, read-back of the same serial, and hand-back.
void TestDdmCards::issueWriteAndReadBack() {
  rig->sim.AddToStack(SimCard::WithNumber(0x11223344));
  QVERIFY(rig->StartReady());
  EventLog& events = *rig->events;

  // Dispense only queues the work. The outcome arrives later as a 'dispense' event over the queued
  // connection, hence QTRY.
  QCOMPARE(rig->ddm->Dispense(QVariant(QVariantMap())), QVariant(true));
  QTRY_COMPARE(events.Count(QStringLiteral("dispense")), 1);
  QVariantMap dispensed = events.Last(QStringLiteral("dispense"));
  QCOMPARE(dispensed.value(QStringLiteral("result")), QVariant(true));
  QCOMPARE(dispensed.value(QStringLiteral("id")).toString(), QStringLiteral("11223344"));
  // toUInt gives 0 whether the key is absent or zero, so this only checks that no nonzero serial
  // was reported.
  QCOMPARE(dispensed.value(QStringLiteral("serial")).toUInt(), 0u);
  QCOMPARE(events.reads, QStringList{QStringLiteral("11223344")});
  QCOMPARE(rig->sim.Get<int>([](const DdmSimCore& c) { return c.InnerPosition(); }), 4);
  // In a clean dispense, each of these three requests is sent exactly once.
  for (const char* move : {"9001", "9002", "9004"}) QCOMPARE(Count(*rig, Hex(move)), 1);

  // Hand it out with serial 1000: the block is the encryption of 11 22 33 44 00 00 03 E8 + zeros.
  QCOMPARE(rig->ddm->Return(QVariant(QVariantMap{{"emit_serial", 1000}})), QVariant(true));
  QVERIFY(rig->sim.WaitFor([](const DdmSimCore& c) { return c.HasFrontCard(); }, 5000));
  // The expected bytes come from the same helpers the device uses, so this checks the write path
  // rather than the cipher.
  const QByteArray sealed = SealedBlock(Ddm::DefaultCardKey(), 0x11223344, 1000);
  QCOMPARE(Ddm::PlainBlock(0x11223344, 1000), Hex("11223344000003e8 0000000000000000"));
  // The write request is its two-byte prefix followed directly by the 16 sealed bytes, sent
  // exactly once.
  QCOMPARE(Count(*rig, Hex("163c") + sealed), 1);
  QCOMPARE(rig->sim.Get<QByteArray>([](const DdmSimCore& c) { return c.FrontCard().Block(0x3C); }), sealed);
  // The simulator's account shows the written bytes as spaced upper-case hex, matching toHex('
  // ').toUpper().
  QVERIFY(rig->sim.Account().contains(QStringLiteral("card 11223344: block 60 written: %1 = serial 1000")
                                          .arg(QString::fromLatin1(sealed.toHex(' ').toUpper()))));
  QTRY_VERIFY(rig->ddm->IsWaitingCardAccept());

  // The customer takes it; later inserts it again with intake on: read back, handed back.
  QVERIFY(rig->sim.CustomerTakes());
  // Taking the card must clear the waiting state before intake is enabled.
  QTRY_VERIFY(!rig->ddm->IsWaitingCardAccept());
  QCOMPARE(rig->ddm->StartRead(QVariant(QVariantMap())), QVariant(true));
  // The last card taken is the one just handed out, with its written block, so reinsertion reads
  // real data.
  const SimCard taken = rig->sim.Get<QList<SimCard>>([](const DdmSimCore& c) { return c.Taken(); }).last();
  QVERIFY(rig->sim.CustomerInserts(taken));
  // Two idread events in all: one from the dispense and one from the read-back.
  QTRY_COMPARE(events.Count(QStringLiteral("idread")), 2);
  const QVariantMap read = events.Last(QStringLiteral("idread"));
  QCOMPARE(read.value(QStringLiteral("id")).toString(), QStringLiteral("11223344"));
  QCOMPARE(read.value(QStringLiteral("serial")).toUInt(), 1000u);
  // Without hold, the card is pushed back to the front and nothing stays inside.
  QVERIFY(rig->sim.WaitFor([](const DdmSimCore& c) { return c.HasFrontCard() && !c.HasInnerCard(); }, 5000));
  QTRY_VERIFY(rig->ddm->IsWaitingCardAccept());
  QVERIFY(NoFault(rig->ddm.get()));
}

// Three ways of asking for no serial; each must hand the card out without any write.
void TestDdmCards::handOutWithoutSerial_data() {
  QTest::addColumn<QVariant>("opt");
  QTest::newRow("no options") << QVariant();
  QTest::newRow("empty map") << QVariant(QVariantMap());
  QTest::newRow("serial 0") << QVariant(QVariantMap{{"emit_serial", 0}});
}

void TestDdmCards::handOutWithoutSerial() {
  QFETCH(QVariant, opt);
  rig->sim.AddToStack(SimCard::WithNumber(0x0A0B0C0D));
  QVERIFY(rig->StartReady());
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  QCOMPARE(rig->ddm->Return(opt), QVariant(true));
  QVERIFY(rig->sim.WaitFor([](const DdmSimCore& c) { return c.HasFrontCard(); }, 5000));
  QCOMPARE(Count(*rig, Hex("9003")), 1);
  // No request may begin with 0x16, the first byte of the block write checked in
  // issueWriteAndReadBack.
  for (const QByteArray& r : rig->sim.Requests()) QVERIFY(!r.startsWith(char(0x16)));
}

// Rows vary the constant the card was sealed with, the card's key A, and the device's parameters.
// A serial comes back only when both the device's card key and its key A match the card.
void TestDdmCards::readCards_data() {
  QTest::addColumn<QByteArray>("card_constant");  // the constant the card was written with
  QTest::addColumn<QByteArray>("card_key_a");
  QTest::addColumn<QVariantMap>("params");  // the dispenser's parameters
  QTest::addColumn<bool>("has_serial");

  const QByteArray other_constant = Hex("0102030405060708090a0b0c");
  const QByteArray other_key_a = Hex("a0a1a2a3a4a5");
  QTest::newRow("ours") << Ddm::DefaultCardKey() << Ddm::DefaultKeyA() << QVariantMap() << true;
  // An empty constant means a plain card with no sealed block.
  QTest::newRow("foreign card, no block of ours")
      << QByteArray() << Ddm::DefaultKeyA() << QVariantMap() << false;
  QTest::newRow("other card key") << other_constant << Ddm::DefaultKeyA() << QVariantMap() << false;
  QTest::newRow("other card key, configured")
      << other_constant << Ddm::DefaultKeyA() << QVariantMap{{"card_key", other_constant.toHex()}} << true;
  QTest::newRow("other key A: refused") << Ddm::DefaultCardKey() << other_key_a << QVariantMap() << false;
  QTest::newRow("other key A, configured")
      << Ddm::DefaultCardKey() << other_key_a
      << QVariantMap{{"key_a", QString::fromLatin1(other_key_a.toHex())}} << true;
}

void TestDdmCards::readCards() {
  QFETCH(QByteArray, card_constant);
  QFETCH(QByteArray, card_key_a);
  QFETCH(QVariantMap, params);
  QFETCH(bool, has_serial);

  SimCard card = card_constant.isEmpty() ? SimCard::WithNumber(0xCAFE0777)
                                         : CardWithSerial(0xCAFE0777, 777, card_constant);
  card.key_a = card_key_a;
  QVERIFY(rig->StartReady(params));
  LogTail log;
  QVERIFY(rig->ddm->StartRead(QVariant(QVariantMap())).toBool());
  QVERIFY(rig->sim.CustomerInserts(card));
  QTRY_COMPARE(rig->events->Count(QStringLiteral("idread")), 1);
  const QVariantMap read = rig->events->Last(QStringLiteral("idread"));
  QCOMPARE(read.value(QStringLiteral("id")).toString(), QStringLiteral("CAFE0777"));
  // When no serial is found, the event has no 'serial' key at all rather than a zero.
  QCOMPARE(read.contains(QStringLiteral("serial")), has_serial);
  if (has_serial) QCOMPARE(read.value(QStringLiteral("serial")).toUInt(), 777u);
  // The 'card with no serial' message appears exactly when no serial is reported.
  QCOMPARE(log.Contains(QStringLiteral("card with no serial")), !has_serial);
  QCOMPARE(rig->events->reads, QStringList{QStringLiteral("CAFE0777")});
  // Handed back at once (no hold); no error from a card that is not ours.
  QVERIFY(rig->sim.WaitFor([](const DdmSimCore& c) { return c.HasFrontCard(); }, 5000));
  QVERIFY(NoFault(rig->ddm.get()));
}

// The expected text lists, comma-separated, the keys still at their built-in values. A key set
// explicitly to its built-in value still counts as built-in.
void TestDdmCards::builtInKeysAnnounced_data() {
  QTest::addColumn<QVariantMap>("params");
  QTest::addColumn<QString>("built_in");  // the keys the warning names; empty: no warning
  const QString own_card_key = QStringLiteral("0102030405060708090a0b0c");
  const QString own_key_a = QStringLiteral("a0a1a2a3a4a5");
  QTest::newRow("none set") << QVariantMap() << QStringLiteral("card_key, key_a");
  QTest::newRow("only key A set") << QVariantMap{{"key_a", own_key_a}} << QStringLiteral("card_key");
  QTest::newRow("only the card key set")
      << QVariantMap{{"card_key", own_card_key}} << QStringLiteral("key_a");
  QTest::newRow("both set") << QVariantMap{{"card_key", own_card_key}, {"key_a", own_key_a}} << QString();
  QTest::newRow("both set to the built-in values")
      << QVariantMap{{"card_key", QString::fromLatin1(Ddm::DefaultCardKey().toHex())},
                     {"key_a", QString::fromLatin1(Ddm::DefaultKeyA().toHex())}}
      << QStringLiteral("card_key, key_a");
}

void TestDdmCards::builtInKeysAnnounced() {
  // Built-in keys are the same in every copy of the program: the start warns, and the status
  // carries a warning for as long as they are used. No key ever reaches the log, not even
  // through the port's hardware trace while key A goes to the unit.
  QFETCH(QVariantMap, params);
  QFETCH(QString, built_in);
  const bool warned = !built_in.isEmpty();
  // The keys the simulated card must use come from params where given, so every row reads serial
  // 777.
  const QByteArray card_key = params.contains(QStringLiteral("card_key"))
                                  ? Hex(params.value(QStringLiteral("card_key")).toByteArray())
                                  : Ddm::DefaultCardKey();
  const QByteArray key_a = params.contains(QStringLiteral("key_a"))
                               ? Hex(params.value(QStringLiteral("key_a")).toByteArray())
                               : Ddm::DefaultKeyA();
  SimCard card = CardWithSerial(0xCAFE0777, 777, card_key);
  card.key_a = key_a;
  // The hardware trace is turned on so the test can check that key bytes are masked in it.
  rig->port->SetHardwareDebug(true);
  LogTail log;
  QVERIFY(rig->StartReady(params));
  QVERIFY(rig->ddm->StartRead(QVariant(QVariantMap())).toBool());
  QVERIFY(rig->sim.CustomerInserts(card));
  QTRY_COMPARE(rig->events->Count(QStringLiteral("idread")), 1);
  QCOMPARE(rig->events->Last(QStringLiteral("idread")).value(QStringLiteral("serial")).toUInt(), 777u);

  // The warning, with the key list in quotes, is logged at warning level only when some built-in
  // key is in use.
  QCOMPARE(log.Contains(QStringLiteral("built-in card keys in use: \"") + built_in + QLatin1Char('"'),
                        QtWarningMsg),
           warned);
  // The empty stack's error replaces the temporary ones; the warning is back on the next pass.
  QVERIFY(TwoMorePasses(*rig));
  // The stack is empty in this test, so dispenser_empty is expected.
  QVERIFY(rig->ddm->HasError(QStringLiteral("dispenser_empty")));
  QCOMPARE(rig->ddm->HasError(QStringLiteral("default_card_keys")), warned);
  QVERIFY(rig->ddm->IsReady());
  QVERIFY(NoFault(rig->ddm.get()));

  // The trace shows the authentication with the key hidden, and no key shows anywhere.
  QVERIFY(log.Contains(QStringLiteral("->01 01 00 09 14 60 ** ** ** ** ** ** ** **")));
  // Every key in play, built-in ones included, is searched for in four hex spellings (spaced or
  // not, upper or lower case), case-insensitively, in every logged text.
  const QStringList texts = log.Texts();
  for (const QByteArray& key : {card_key, key_a, Ddm::DefaultCardKey(), Ddm::DefaultKeyA()}) {
    for (const QByteArray& shown :
         {key.toHex(' ').toUpper(), key.toHex().toUpper(), key.toHex(' '), key.toHex()}) {
      for (const QString& text : texts)
        QVERIFY2(!text.contains(QString::fromLatin1(shown), Qt::CaseInsensitive), qPrintable(text));
    }
  }
}

// A 7-byte UID is not accepted as a card identifier. The read reports id false, and the card is
// not tried again.
void TestDdmCards::uidOfSevenBytesEndsTheRead() {
  SimCard card = SimCard::WithNumber(1);
  card.uid = Hex("04112233445566");
  rig->sim.AddToStack(card);
  QVERIFY(rig->StartReady());
  LogTail log;
  rig->ddm->Dispense(QVariant());
  QTRY_VERIFY(rig->events->Count(QStringLiteral("idread")) >= 1);
  // The first event of the test is the failed idread, carrying only id false.
  QCOMPARE(rig->events->events.first().second, (QVariantMap{{"id", false}}));
  QVERIFY(log.Contains(QStringLiteral("Card read failed")));
  // No further tries on that card: one anticollision, then it goes to the bin.
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  const QList<QByteArray> requests = rig->sim.Requests();
  // Counts requests 19 00 sent before the first 90 08. If 90 08 never came, indexOf gives -1 and
  // mid takes the whole list.
  QCOMPARE(requests.mid(0, requests.indexOf(Hex("9008"))).count(Hex("1900")), 1);
}

// Each row gives a fault, the warning expected in the log, the errors that must end up latched,
// and how many requests starting with 0x90 the dispense sends.
void TestDdmCards::dispenseFailures_data() {
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QString>("warning");
  QTest::addColumn<QStringList>("latched");
  QTest::addColumn<int>("moves");  // move requests the unit received

  // An empty stack and a silent unit fail as not ready before any move request; a jam or a refusal
  // fails after two.
  QTest::newRow("stack empty") << "empty"
                               << "dispense failed (not ready)" << QStringList() << 0;
  QTest::newRow("card jam") << "jam"
                            << "dispense failed" << QStringList{"card_jam", "error_dispense"} << 2;
  QTest::newRow("move refused") << "refused"
                                << "dispense failed" << QStringList{"error_dispense"} << 2;
  QTest::newRow("unit silent") << "silent"
                               << "dispense failed (not ready)" << QStringList() << 0;
}

void TestDdmCards::dispenseFailures() {
  QFETCH(QString, fault);
  QFETCH(QString, warning);
  QFETCH(QStringList, latched);
  QFETCH(int, moves);

  // Only the empty row starts without a card in the stack.
  if (fault != QLatin1String("empty")) rig->sim.AddToStack(SimCard::WithNumber(5));
  QVERIFY(rig->StartReady());
  QTRY_VERIFY(rig->ddm->IsReady());
  if (fault == QLatin1String("empty")) QTRY_VERIFY(rig->ddm->HasError(QStringLiteral("dispenser_empty")));
  if (fault == QLatin1String("jam")) rig->sim.ForceStatus(0x90, 0x15);
  if (fault == QLatin1String("refused")) rig->sim.ForceStatus(0x90, 0x0A);
  if (fault == QLatin1String("silent")) {
    rig->sim.SetSilent(true);
    // The dispense is issued only once io_error shows, so it meets a unit already known to be
    // silent.
    QTRY_VERIFY(rig->ddm->HasError(QStringLiteral("io_error")));
  }
  // Requests sent before this point are excluded from the move count below.
  const int moves_before = rig->sim.Requests().size();
  LogTail log;
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  QCOMPARE(rig->events->Last(QStringLiteral("dispense")), (QVariantMap{{"result", false}}));
  QVERIFY2(log.Contains(warning), qPrintable(log.Texts().join(QLatin1Char('\n'))));
  // Only latched errors are compared; errors of other types are ignored.
  QSet<QString> got;
  for (const Device::Error& e : rig->ddm->GetErrorSet())
    if (e.type == Device::Error::DEVICE_ERROR_LATCHED) got.insert(e.errstr);
  QCOMPARE(got, QSet<QString>(latched.begin(), latched.end()));
  int move_requests = 0;
  for (const QByteArray& r : rig->sim.Requests().mid(moves_before))
    if (r.startsWith(char(0x90))) ++move_requests;
  QCOMPARE(move_requests, moves);
  if (!latched.isEmpty()) {
    // Latched: the next dispense ends at once, without a move.
    QVERIFY(!rig->ddm->IsDispenseReady());
    rig->ddm->Dispense(QVariant());
    QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 2);
    QCOMPARE(rig->events->Last(QStringLiteral("dispense")).value(QStringLiteral("result")), QVariant(false));
  }
}

// Six unreadable cards but only five attempts: the dispense gives up after the fifth, and the
// sixth is never sent to the bin.
void TestDdmCards::fiveUnreadableCards() {
  for (int i = 0; i < 6; ++i) {
    SimCard dead = SimCard::WithNumber(0x100u + quint32(i));
    dead.readable = false;
    rig->sim.AddToStack(dead);
  }
  QVERIFY(rig->StartReady());
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  QCOMPARE(rig->events->Last(QStringLiteral("dispense")), (QVariantMap{{"result", false}}));
  // Each failed card gets one 90 08 request and ends in the bin, so both counts are 5.
  QCOMPARE(Count(*rig, Hex("9008")), 5);
  QCOMPARE(rig->sim.Get<int>([](const DdmSimCore& c) { return c.Bin().size(); }), 5);
  QCOMPARE(rig->events->Count(QStringLiteral("idread")), 5);  // each with "id" false
  QVERIFY(rig->ddm->HasError(QStringLiteral("error_dispense")));
  QVERIFY(rig->ddm->IsReady());  // intake still works
  // The latched error_dispense keeps dispensing blocked. The request count below is 5 cards × 3
  // tries = 15.
  QVERIFY(!rig->ddm->IsDispenseReady());
  // Three tries per card.
  QCOMPARE(Count(*rig, Hex("1052")), 15);
}

// Each row names the command after whose answer the simulator stops answering.
void TestDdmCards::linkDiesDuringTheRead_data() {
  QTest::addColumn<int>("last_answered");  // the command byte of the last request answered
  QTest::newRow("after the anticollision") << 0x19;
  QTest::newRow("after the authentication") << 0x14;
}

// A card whose block cannot be read because the line went dead is a failed read, not a card
// without a serial: the dispense answers false.
void TestDdmCards::linkDiesDuringTheRead() {
  QFETCH(int, last_answered);
  // The card carries a valid sealed block, so the failure can only come from the dead link.
  rig->sim.AddToStack(CardWithSerial(0x0BADF00D, 42));
  QVERIFY(rig->StartReady());
  // Armed only after StartReady, so initialisation is not affected.
  rig->sim.With([&](DdmSimCore& c) { c.DieAfter(last_answered); });
  LogTail log;
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  QCOMPARE(rig->events->Last(QStringLiteral("dispense")), (QVariantMap{{"result", false}}));
  QVERIFY(rig->sim.Get<bool>([](const DdmSimCore& c) { return c.IsDead(); }));
  QVERIFY(log.Contains(QStringLiteral("read block failed")));
  // The identifier was read before the line died; no "idread" claims a card without a serial.
  QCOMPARE(rig->events->reads, QStringList{QStringLiteral("0BADF00D")});
  QCOMPARE(rig->events->Count(QStringLiteral("idread")), 0);
  // A block lost to the link latches error_dispense, the same as any other failed dispense.
  QVERIFY(rig->ddm->HasError(QStringLiteral("error_dispense")));
}

void TestDdmCards::failedWriteKeepsTheCard_data() {
  QTest::addColumn<bool>("lost");  // the write gets no answer at all (else a failing status)
  QTest::addColumn<QString>("latched");
  QTest::newRow("nfc error") << false << "nfc_error";
  // After a good authentication a lost write must not pass for one the card took.
  QTest::newRow("write lost on the link") << true << "";
}

// Whether the block write fails with a status or gets no answer, the card stays inside: no 90 03,
// no 90 08, and the inner position unchanged.
void TestDdmCards::failedWriteKeepsTheCard() {
  QFETCH(bool, lost);
  QFETCH(QString, latched);
  rig->sim.AddToStack(SimCard::WithNumber(0x12345678));
  QVERIFY(rig->StartReady());
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  // Armed after the dispense, so only the write during Return meets the fault.
  if (lost)
    rig->sim.With([](DdmSimCore& c) { c.ForceSilence(0x16); });
  else
    rig->sim.ForceStatus(0x16, 0x18);
  LogTail log;
  rig->ddm->Return(QVariant(QVariantMap{{"emit_serial", 5}}));
  // The log message is the only sign the write ended; TwoMorePasses then lets the loop finish
  // anything it had already started.
  QTRY_VERIFY(log.Contains(QStringLiteral("write block failed")));
  // Neither presented nor captured, and the request is used up.
  QVERIFY(TwoMorePasses(*rig));
  QCOMPARE(Count(*rig, Hex("9003")), 0);
  QCOMPARE(Count(*rig, Hex("9008")), 0);
  // Still at position 4, where the dispense left it, as in issueWriteAndReadBack.
  QCOMPARE(rig->sim.Get<int>([](const DdmSimCore& c) { return c.InnerPosition(); }), 4);
  // Only the status row checks a latched nfc_error; the lost-write row names none.
  if (!latched.isEmpty()) QVERIFY(rig->ddm->HasError(latched));
}

// With hold, the card is read and stays inside after StopRead until Capture sends it to the bin.
void TestDdmCards::holdIntakeKeepsTheCard() {
  QVERIFY(rig->StartReady());
  QVERIFY(rig->ddm->StartRead(QVariant(QVariantMap{{"hold", true}})).toBool());
  QVERIFY(rig->sim.CustomerInserts(CardWithSerial(0x99, 42)));
  QTRY_COMPARE(rig->events->Count(QStringLiteral("idread")), 1);
  QCOMPARE(rig->events->Last(QStringLiteral("idread")).value(QStringLiteral("serial")).toUInt(), 42u);
  QVERIFY(rig->ddm->StopRead(QVariant()).toBool());
  QVERIFY(TwoMorePasses(*rig));
  // Inner position 5 after a held intake, against 4 after a dispense.
  QCOMPARE(rig->sim.Get<int>([](const DdmSimCore& c) { return c.InnerPosition(); }), 5);
  QCOMPARE(Count(*rig, Hex("9003")), 0);
  // The page keeps it.
  rig->ddm->Capture(QVariant());
  QVERIFY(rig->sim.WaitFor([](const DdmSimCore& c) { return c.Bin().size() == 1; }, 5000));
}

// A second card inserted while a dispensed card is still inside causes a forced return. The device
// then waits for the customer, and no 90 05 request is sent.
void TestDdmCards::forcedReturnOfTheInnerCard() {
  rig->sim.AddToStack(SimCard::WithNumber(0x77));
  QVERIFY(rig->StartReady());
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  LogTail log;
  rig->ddm->StartRead(QVariant(QVariantMap()));
  QVERIFY(rig->sim.CustomerInserts(SimCard::WithNumber(0x88)));
  QTRY_VERIFY(log.Contains(QStringLiteral("forced return")));
  QVERIFY(Count(*rig, Hex("9003")) >= 1);
  QVERIFY(rig->ddm->IsWaitingCardAccept());
  QCOMPARE(Count(*rig, Hex("9005")), 0);
}

void TestDdmCards::returnServedBeforeDispense() {
  rig->sim.AddToStack(SimCard::WithNumber(0x01));
  // Two cards, so the second dispense has one to move.
  rig->sim.AddToStack(SimCard::WithNumber(0x02));
  QVERIFY(rig->StartReady());
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  const int before = rig->sim.Requests().size();
  // Both while the loop waits for a slow switch answer: the return first, the dispense on a
  // later pass.
  rig->sim.SetAnswerDelay(150);
  rig->sim.ClearReceived();
  // ClearReceived and then WaitForSequence line up the calls below with a pass already in
  // progress.
  QVERIFY(rig->sim.WaitForSequence(QByteArray::fromHex("0101000191 90"), 2000));
  rig->ddm->Dispense(QVariant());
  rig->ddm->Return(QVariant());
  // Answers are fast again, so the queued work completes within the QTRY timeout.
  rig->sim.SetAnswerDelay(0);
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 2);
  const QList<QByteArray> after = rig->sim.Requests().mid(before);
  QVERIFY(after.indexOf(Hex("9003")) >= 0);
  // The hand-out request comes before the next dispense request, even though Dispense was called
  // first.
  QVERIFY(after.indexOf(Hex("9003")) < after.indexOf(Hex("9001")));
}

void TestDdmCards::captureRetriedUntilItGoesThrough() {
  rig->sim.AddToStack(SimCard::WithNumber(0x31));
  QVERIFY(rig->StartReady());
  rig->ddm->Dispense(QVariant());
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  // The first capture meets a unit that only reports events; the request stays and goes
  // through on a later pass.
  rig->sim.ForceStatus(0x90, 0x35, FastDdmTiming().event_repeat_limit + 1);
  rig->ddm->Capture(QVariant());
  QVERIFY(rig->sim.WaitFor([](const DdmSimCore& c) { return c.Bin().size() == 1; }, 5000));
  // The 90 08 request went out at least twice: the first attempt and the one that went through.
  QVERIFY(Count(*rig, Hex("9008")) >= 2);
}

// emit_serial must be a whole number from 0 to 4294967295, given as a number or numeric text. hold
// accepts a bool or an integer but not text. Every row that passes plain text, a number or a list
// as the whole argument expects a refusal.
void TestDdmCards::pageArguments_data() {
  QTest::addColumn<QString>("call");
  QTest::addColumn<QVariant>("opt");
  QTest::addColumn<bool>("accepted");

  QTest::newRow("return null") << "Return" << QVariant() << true;
  QTest::newRow("return serial") << "Return" << QVariant(QVariantMap{{"emit_serial", 777.0}}) << true;
  QTest::newRow("return serial text") << "Return" << QVariant(QVariantMap{{"emit_serial", "777"}}) << true;
  // 4294967295 is the largest value a quint32 holds; one more is refused two rows below.
  QTest::newRow("return largest serial")
      << "Return" << QVariant(QVariantMap{{"emit_serial", 4294967295.0}}) << true;
  QTest::newRow("return text") << "Return" << QVariant(QStringLiteral("777")) << false;
  QTest::newRow("return number") << "Return" << QVariant(5) << false;
  QTest::newRow("return list") << "Return" << QVariant(QVariantList{1}) << false;
  QTest::newRow("serial not a number") << "Return" << QVariant(QVariantMap{{"emit_serial", "abc"}}) << false;
  QTest::newRow("serial negative") << "Return" << QVariant(QVariantMap{{"emit_serial", -1}}) << false;
  QTest::newRow("serial fraction") << "Return" << QVariant(QVariantMap{{"emit_serial", 1.5}}) << false;
  QTest::newRow("serial too big") << "Return" << QVariant(QVariantMap{{"emit_serial", 4294967296.0}})
                                  << false;
  QTest::newRow("serial a map") << "Return" << QVariant(QVariantMap{{"emit_serial", QVariantMap()}}) << false;
  QTest::newRow("start read") << "StartRead" << QVariant(QVariantMap{{"hold", true}}) << true;
  QTest::newRow("start read hold 1") << "StartRead" << QVariant(QVariantMap{{"hold", 1}}) << true;
  QTest::newRow("start read hold text") << "StartRead" << QVariant(QVariantMap{{"hold", "yes"}}) << false;
  QTest::newRow("start read text") << "StartRead" << QVariant(QStringLiteral("x")) << false;
  QTest::newRow("stop read number") << "StopRead" << QVariant(3) << false;
  QTest::newRow("dispense map") << "Dispense" << QVariant(QVariantMap{{"any", 1}}) << true;
  QTest::newRow("dispense text") << "Dispense" << QVariant(QStringLiteral("x")) << false;
  QTest::newRow("capture list") << "Capture" << QVariant(QVariantList()) << false;
  QTest::newRow("capture null") << "Capture" << QVariant() << true;
}

void TestDdmCards::pageArguments() {
  QFETCH(QString, call);
  QFETCH(QVariant, opt);
  QFETCH(bool, accepted);

  // Not started: a refused call leaves no request behind for the loop.
  QVariant result;
  // invokeMethod by name with a direct connection calls the slot on this thread and stores its
  // returned QVariant in result. It returns false if no slot matches the name and signature.
  QVERIFY(QMetaObject::invokeMethod(rig->ddm.get(), call.toLatin1().constData(), Qt::DirectConnection,
                                    Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, opt)));
  QCOMPARE(result, QVariant(accepted));
  rig->sim.AddToStack(SimCard::WithNumber(0x4242));
  QVERIFY(rig->StartReady());
  // An accepted request is served by the loop once the device starts, and two passes are enough
  // for it to act.
  QVERIFY(TwoMorePasses(*rig));
  // Counts any of the requests 90 03, 90 08 or 90 01.
  const bool moved = Count(*rig, Hex("9003")) + Count(*rig, Hex("9008")) + Count(*rig, Hex("9001")) > 0;
  // Read calls never send these requests, so they expect none even when accepted.
  QCOMPARE(moved, accepted && call != QLatin1String("StartRead") && call != QLatin1String("StopRead"));
}

void TestDdmCards::dispenserUnplugged_data() {
  QTest::addColumn<bool>("asked_while_away");  // the dispense is asked for while the unit is away
  QTest::newRow("dispense after the return") << false;
  QTest::newRow("dispense asked while away") << true;
}

void TestDdmCards::dispenserUnplugged() {
  QFETCH(bool, asked_while_away);
  rig->sim.AddToStack(SimCard::WithNumber(0x55667788));
  // A 20 ms reconnect interval lets the device come back within the QTRY timeouts.
  rig->ddm->SetReconnectIntervalMsec(20);
  QVERIFY(rig->StartReady());
  QTRY_VERIFY(NoFault(rig->ddm.get()));
  // The error the device latches while the link is gone, compared by value against the error set.
  const Device::Error gone(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED);
  const QByteArray init_step("\x5D\x00", 2);
  // The init steps sent so far, used below to detect a fresh initialisation after the link
  // returns.
  const int inits = Count(*rig, init_step);

  // Closing the pty takes the unit away while the device keeps its port.
  rig->sim.ClosePty();
  QTRY_VERIFY(rig->ddm->GetErrorSet().contains(gone));
  QVERIFY(!rig->ddm->IsReady());
  // A dispense asked for while the unit is away is accepted and served once it is back.
  if (asked_while_away) QCOMPARE(rig->ddm->Dispense(QVariant()), QVariant(true));

  // Plugged in again at the same link: initialised again, ready, and the card comes out.
  QVERIFY(rig->sim.Start(rig->link));
  // An init step beyond the earlier count shows the device initialised again rather than carrying
  // on where it was.
  QVERIFY(rig->sim.WaitFor([&](const DdmSimCore& c) { return c.CountRequests(init_step) > inits; }, 5000));
  QTRY_VERIFY(!rig->ddm->GetErrorSet().contains(gone));
  QTRY_VERIFY(NoFault(rig->ddm.get()));
  if (!asked_while_away) QCOMPARE(rig->ddm->Dispense(QVariant()), QVariant(true));
  // In both rows exactly one dispense event comes, after reconnection, carrying the card's id.
  QTRY_COMPARE(rig->events->Count(QStringLiteral("dispense")), 1);
  const QVariantMap dispensed = rig->events->Last(QStringLiteral("dispense"));
  QCOMPARE(dispensed.value(QStringLiteral("result")), QVariant(true));
  QCOMPARE(dispensed.value(QStringLiteral("id")).toString(), QStringLiteral("55667788"));
}

// A GUI-less main: the tests need an event loop for queued events and timers, but no widgets.
QTEST_GUILESS_MAIN(TestDdmCards)
#include "tst_ddmcards.moc"
