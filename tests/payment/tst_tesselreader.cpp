// The identifier reader driver end to end: the driver's own Port on one side of a pseudo-terminal,
// the reader simulator on the other.

#include <QtTest>

#include <atomic>
#include <memory>

#include "core/log.h"
#include "hardcore/port.h"
#include "payment/tesselprotocol.h"
#include "payment/tesselreader.h"
#include "readersim.h"
#include "support/logtail.h"
#include "support/ptyrig.h"
#include "support/testhome.h"
#include "support/threadspy.h"

namespace {

// Short waits keep each test quick: a read gives up after 100 ms and the driver pings every 200
// ms, so a ready reader sees a ping within a fraction of a second.
TesselReader::Timing FastTiming() {
  TesselReader::Timing t;
  t.read_timeout_msec = 100;
  t.ping_interval_msec = 200;
  return t;
}

// Pairs a reader simulator with a TesselReader on one pseudo-terminal whose link is the file
// "reader" in the test's home directory.
class Rig : public PtyRig<ReaderSimulator, TesselReader> {
 public:
  explicit Rig(const QString& dir) : PtyRig(dir + QStringLiteral("/reader")) {}
  bool Open(TesselReader::Timing timing = FastTiming()) {
    // The rig takes ownership of the new driver and opens it with the given timing, FastTiming
    // unless a test passes its own.
    return PtyRig::Open(new TesselReader(QStringLiteral("tesselreader:0")), timing);
  }
  // Another name for the rig's driver pointer, so tests can write rig.reader and still reach the
  // same object.
  std::unique_ptr<TesselReader>& reader = driver;
};

}  // namespace

class TestTesselReader : public QObject {
  Q_OBJECT
 private slots:
  // Each test gets a fresh directory-only home, and the in-memory log list is raised to 20000
  // messages.
  void init();
  void cleanup() { home.reset(); }

  void crc_data();
  void crc();
  void packets_data();
  void packets();
  void cards_data();
  void cards();
  void identification_data();
  void identification();
  void emitSerial();
  void malformedPacketsSetErrorIo_data();
  void malformedPacketsSetErrorIo();
  void silentReader();
  void readerUnplugged_data();
  void readerUnplugged();
  void probe_data();
  void probe();

 private:
  std::unique_ptr<TestHome> home;
};

void TestTesselReader::init() {
  home.reset(new TestHome(TestHome::DIRECTORY_ONLY));
  QVERIFY(home->IsValid());
  Log::log.SetLogMessageListSize(20000);
}

void TestTesselReader::crc_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<int>("crc");
  // The catalogue check value of CRC-16/KERMIT, and values worked out by hand from it.
  QTest::newRow("check value") << QByteArray("123456789") << 0x2189;
  QTest::newRow("empty") << QByteArray() << 0x0000;
  QTest::newRow("one zero byte") << QByteArray(1, '\0') << 0x0000;
  // Worked: the five header bytes 55 07 00 00 01 of a ping give 0x159E, which the packets test
  // expects at the end of the ping packet as 9e 15.
  QTest::newRow("ping header") << QByteArray::fromHex("5507000001") << 0x159E;
  QTest::newRow("id header") << QByteArray::fromHex("55070000ff") << 0x0B6F;
}

void TestTesselReader::crc() {
  QFETCH(QByteArray, bytes);
  QFETCH(int, crc);
  // The driver's bitwise CRC and the simulator's table-driven one, both against the reference.
  QCOMPARE(int(TesselProtocol::Crc16Kermit(bytes)), crc);
  QCOMPARE(int(ReaderSimulator::Crc(bytes)), crc);
}

void TestTesselReader::packets_data() {
  QTest::addColumn<int>("cmd");
  QTest::addColumn<QByteArray>("data");
  QTest::addColumn<QByteArray>("packet");
  // A packet is the five-byte header ending in the command, then the data, then the CRC of all
  // bytes before it, low byte first: 0x159E goes out as 9e15 and 0x0B6F as 6f0b.
  QTest::newRow("ping") << 1 << QByteArray() << QByteArray::fromHex("55070000019e15");
  QTest::newRow("identify") << 255 << QByteArray() << QByteArray::fromHex("55070000ff6f0b");
  QTest::newRow("write serial") << 4 << QByteArray::fromHex("e8030000")
                                << ReaderSimulator::Packet(4, QByteArray::fromHex("e8030000"));
  // 48 data bytes give the largest packet Build accepts, 5 + 48 + 2 = 55 bytes; with 49 bytes
  // Build returns an empty array.
  QTest::newRow("longest") << 2 << QByteArray(48, 'x') << ReaderSimulator::Packet(2, QByteArray(48, 'x'));
  QTest::newRow("too long") << 2 << QByteArray(49, 'x') << QByteArray();
}

void TestTesselReader::packets() {
  QFETCH(int, cmd);
  QFETCH(QByteArray, data);
  QFETCH(QByteArray, packet);
  QCOMPARE(TesselProtocol::Build(static_cast<unsigned char>(cmd), data), packet);
}

void TestTesselReader::cards_data() {
  QTest::addColumn<quint32>("id");
  QTest::addColumn<quint32>("serial");
  QTest::addColumn<bool>("bad_crc");
  QTest::addColumn<QString>("text");  // empty: not delivered
  // The id is written as eight uppercase hex digits, so 0x0A is padded to 0000000A.
  QTest::newRow("small id keeps its zeros")
      << quint32(0x0A) << quint32(7) << false << QStringLiteral("0000000A");
  // The text must read 12345678, the id's numeric order, whatever byte order the report uses; the
  // serial is near the top of the 32-bit range.
  QTest::newRow("little-endian") << quint32(0x12345678) << quint32(4000000000u) << false
                                 << QStringLiteral("12345678");
  QTest::newRow("all ones") << quint32(0xFFFFFFFF) << quint32(0) << false << QStringLiteral("FFFFFFFF");
  // An empty text marks a report that must not be delivered at all.
  QTest::newRow("bad CRC") << quint32(0x0A) << quint32(7) << true << QString();
}

void TestTesselReader::cards() {
  QFETCH(quint32, id);
  QFETCH(quint32, serial);
  QFETCH(bool, bad_crc);
  QFETCH(QString, text);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // The spies record each Read and Event signal the driver emits; each entry is that signal's
  // argument list.
  ThreadSpy reads(rig.reader.get(), &TesselReader::Read);
  ThreadSpy events(rig.reader.get(), &TesselReader::Event);
  rig.Start();
  QTRY_VERIFY(rig.reader->IsReady());
  // The card is presented only once the driver is ready, and PresentCard returns true when the
  // simulator accepts it.
  QVERIFY(rig.sim.PresentCard(id, serial, bad_crc));
  if (text.isEmpty()) {
    // A report that fails its CRC is dropped and marks the line; the next ping clears it.
    QTRY_VERIFY(rig.reader->HasError(QStringLiteral("error_io")));
    QTRY_VERIFY_WITH_TIMEOUT(rig.reader->IsReady(), 5000);
    // Neither signal fired for the dropped report, even after the line recovered.
    QCOMPARE(reads.size(), 0);
    QCOMPARE(events.size(), 0);
    return;
  }
  QTRY_COMPARE(reads.size(), 1);
  QCOMPARE(reads.at(0).at(0).toString(), text);
  // Read carries the id text and an empty map; the serial appears only in the idread event.
  QCOMPARE(reads.at(0).at(1).toMap(), QVariantMap());
  QTRY_COMPARE(events.size(), 1);
  QCOMPARE(events.at(0).at(0).toString(), QStringLiteral("idread"));
  const QVariantMap data = events.at(0).at(1).toMap();
  QCOMPARE(data.value(QStringLiteral("id")).toString(), text);
  QCOMPARE(data.value(QStringLiteral("serial")).toUInt(), serial);
  // GetLastId keeps the text of the latest delivered card.
  QCOMPARE(rig.reader->GetLastId(), text);
}

void TestTesselReader::identification_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<bool>("identified");
  QTest::newRow("reader") << 3 << true;
  QTest::newRow("another device") << 4 << false;
}

void TestTesselReader::identification() {
  QFETCH(int, type);
  QFETCH(bool, identified);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // Type 3 is the type the driver accepts as a reader, and 1 and 2 come back in the log as version
  // 1.2.
  rig.sim.SetIdentity(type, 1, 2);
  LogTail log;
  rig.Start();
  // Another device is asked again and again, without an error entry; the reader is asked once.
  QVERIFY(rig.sim.WaitForIds(identified ? 1 : 3, 5000));
  if (identified) {
    QTRY_VERIFY(rig.reader->IsReady());
    QVERIFY(log.Contains(QStringLiteral("detected, version 1.2")));
    QVERIFY(rig.sim.WaitForPings(1, 5000));
    // Exactly one ID request in total: once identified, the driver only pings.
    QCOMPARE(rig.sim.IdCount(), 1);
  } else {
    QVERIFY(log.Contains(QStringLiteral("Invalid tesselreader id")));
    QCOMPARE(rig.reader->IsReady(), false);
    // A device of the wrong type is logged but adds no error to the set, and no ping is ever sent
    // to it.
    QVERIFY(rig.reader->GetErrorSet().isEmpty());
    QCOMPARE(rig.sim.PingCount(), 0);
  }
}

void TestTesselReader::emitSerial() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.Start();
  QTRY_VERIFY(rig.reader->IsReady());
  // StartRead without emit_serial returns true but sends no serial packet, as the ping check below
  // confirms.
  QCOMPARE(rig.reader->StartRead(QVariantMap()).toBool(), true);
  QVariantMap emit_map;
  emit_map.insert(QStringLiteral("emit_serial"), 1000.0);  // numbers come from scripts as doubles
  QCOMPARE(rig.reader->StartRead(emit_map).toBool(), true);
  QVERIFY(rig.sim.WaitForEmits(1, 5000));
  // This StopRead sends serial 0, the second entry of EmittedSerials below.
  QCOMPARE(rig.reader->StopRead(QVariant()).toBool(), true);
  QVERIFY(rig.sim.WaitForEmits(2, 5000));
  QCOMPARE(rig.reader->StopRead(QVariant()).toBool(), true);
  // A second StopRead sends nothing; nor did the StartRead without the key.
  QVERIFY(rig.sim.WaitForPings(rig.sim.PingCount() + 2, 5000));
  // Two more pings leave room for a stray serial packet to show up; the list still holds only 1000
  // and the 0 from the first StopRead.
  QCOMPARE(rig.sim.EmittedSerials(), QList<uint32_t>({1000, 0}));
  QByteArray first_emit;
  for (const QByteArray& p : rig.sim.Packets())
    if (p.size() > 4 && static_cast<unsigned char>(p[4]) == 4 && first_emit.isEmpty()) first_emit = p;
  // Data begins at byte 5: 1000 is 0x000003E8, sent low byte first as e8 03 00 00.
  QCOMPARE(first_emit.mid(5, 4), QByteArray::fromHex("e8030000"));
  // A serial the reader does not acknowledge stays due and is sent again.
  rig.sim.SetAnswering(false);
  emit_map.insert(QStringLiteral("emit_serial"), 5.0);
  rig.reader->StartRead(emit_map);
  // With no acknowledgement the serial 5 goes out at least twice, making entries three and four of
  // the list.
  QVERIFY(rig.sim.WaitForEmits(4, 5000));
  QCOMPARE(rig.sim.EmittedSerials().mid(2, 2), QList<uint32_t>({5, 5}));
}

void TestTesselReader::malformedPacketsSetErrorIo_data() {
  QTest::addColumn<QByteArray>("bytes");
  // The second byte is the size: 6 is one short of the smallest packet, a bare ping of 7 bytes,
  // and 56 is one past the largest, 55.
  QTest::newRow("size 6") << QByteArray::fromHex("5506000001");
  QTest::newRow("size 56") << QByteArray::fromHex("5538000001");
  QTest::newRow("wrong sync") << QByteArray::fromHex("aa07000001");
  // The header declares 15 bytes but only 5 arrive, so the read runs out before the packet is
  // whole.
  QTest::newRow("cut short") << QByteArray::fromHex("550f000003");
}

void TestTesselReader::malformedPacketsSetErrorIo() {
  QFETCH(QByteArray, bytes);
  // The next ping may clear the error within a millisecond: it is caught as it is published.
  std::atomic<bool> seen{false};  // outlives the rig, whose loop may publish as it ends
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // A direct connection runs the lambda in whichever thread emits StateChanged, hence the atomic
  // flag; each state change is checked, so an error_io that is cleared before the test thread
  // could poll is still caught.
  QObject::connect(
      rig.reader.get(), &Device::StateChanged, rig.reader.get(),
      [&seen](Device* d) {
        if (d->HasError(QStringLiteral("error_io"))) seen = true;
      },
      Qt::DirectConnection);
  ThreadSpy reads(rig.reader.get(), &TesselReader::Read);
  rig.Start();
  QTRY_VERIFY(rig.reader->IsReady());
  QVERIFY(rig.sim.Inject(bytes));
  QTRY_VERIFY(seen);
  // The loop goes on; a well-formed answer clears the error and cards are read again.
  QTRY_VERIFY_WITH_TIMEOUT(rig.reader->IsReady(), 5000);
  // The card id 0x42 must come out as 00000042, showing that reports are decoded again after the
  // bad bytes.
  QVERIFY(rig.sim.PresentCard(0x42, 1));
  QTRY_COMPARE(reads.size(), 1);
  QCOMPARE(reads.at(0).at(0).toString(), QStringLiteral("00000042"));
}

void TestTesselReader::silentReader() {
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  rig.Start();
  QTRY_VERIFY(rig.reader->IsReady());
  LogTail log;
  // With the simulator silent, pings time out and the driver sets error_connect and stops being
  // ready.
  rig.sim.SetAnswering(false);
  QTRY_VERIFY_WITH_TIMEOUT(rig.reader->HasError(QStringLiteral("error_connect")), 5000);
  QCOMPARE(rig.reader->IsReady(), false);
  QVERIFY(log.Contains(QStringLiteral("failed to ping")));
  rig.sim.SetAnswering(true);
  // Once the simulator answers again, a ping succeeds and the driver is ready again within five
  // seconds.
  QTRY_VERIFY_WITH_TIMEOUT(rig.reader->IsReady(), 5000);
  // Stop is prompt: no wait is longer than a read time-out.
  QVERIFY(rig.reader->Stop(2000));
  QCOMPARE(rig.reader->IsReady(), false);
}

void TestTesselReader::readerUnplugged_data() {
  QTest::addColumn<bool>("emit_while_away");  // a serial to emit is asked for while it is away
  QTest::newRow("card after the return") << false;
  QTest::newRow("serial due while away") << true;
}

void TestTesselReader::readerUnplugged() {
  QFETCH(bool, emit_while_away);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // A 20 ms reconnect interval makes the driver retry the link soon after the simulator's end of
  // the pty is gone.
  rig.reader->SetReconnectIntervalMsec(20);
  ThreadSpy reads(rig.reader.get(), &TesselReader::Read);
  rig.Start();
  QTRY_VERIFY(rig.reader->IsReady());
  // A lost link is a latched error, unlike the temporary errors that status answers produce.
  const Device::Error gone(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED);

  rig.sim.ClosePty();
  QTRY_VERIFY(rig.reader->GetErrorSet().contains(gone));
  QVERIFY(!rig.reader->IsReady());
  if (emit_while_away) {
    QVariantMap emit_map;
    emit_map.insert(QStringLiteral("emit_serial"), 77.0);
    // The request is accepted while the link is down; the serial must go out after the return, and
    // only once.
    QCOMPARE(rig.reader->StartRead(emit_map).toBool(), true);
  }
  // Snapshot of ID requests so far, so that the wait below counts only the identification after
  // the return.
  const int ids = rig.sim.IdCount();

  // Plugged in again at the same link: identified again, ready, and cards come through.
  QVERIFY(rig.sim.Start(rig.link));
  QVERIFY(rig.sim.WaitForIds(ids + 1, 5000));
  QTRY_VERIFY(!rig.reader->GetErrorSet().contains(gone));
  QTRY_VERIFY(rig.reader->IsReady());
  if (emit_while_away) {
    QVERIFY(rig.sim.WaitForEmits(1, 5000));
    QCOMPARE(rig.sim.EmittedSerials(), QList<uint32_t>({77}));
  }
  // A card after the return proves the whole path works again; its text is compared with
  // GetLastId, not with a fixed string.
  QVERIFY(rig.sim.PresentCard(0x00BC614E, 5));
  QTRY_COMPARE(reads.size(), 1);
  QCOMPARE(rig.reader->GetLastId(), reads.at(0).at(0).toString());
}

void TestTesselReader::probe_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<bool>("answering");
  QTest::addColumn<bool>("found");
  QTest::newRow("reader") << 3 << true << true;
  QTest::newRow("another device") << 5 << true << false;
  QTest::newRow("silence") << 3 << false << false;
}

void TestTesselReader::probe() {
  QFETCH(int, type);
  QFETCH(bool, answering);
  QFETCH(bool, found);
  Rig rig(home->Path());
  QVERIFY(rig.Open());
  // Type 3 is accepted as a reader and type 5 is not; a silent simulator gives no answer at all.
  rig.sim.SetIdentity(type, 2, 0);
  rig.sim.SetAnswering(answering);
  PortSettings settings = rig.reader->GetRecommendedSettings();
  // Probe works on the rig's port without Start; it must leave the settings it was given unchanged
  // and the port closed.
  QCOMPARE(rig.reader->Probe(rig.port.get(), settings), found);
  QCOMPARE(settings, rig.reader->GetRecommendedSettings());
  QVERIFY(!rig.port->IsOpen());
}

QTEST_GUILESS_MAIN(TestTesselReader)
#include "tst_tesselreader.moc"
