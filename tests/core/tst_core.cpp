/*
 * Tests the core layer end to end: the Configfile and Storage instances and the VariantFile stream
 * format behind them, owner-only files and directories made by PrivateFile, Log::Stream line
 * format, rotation, cutting and in-memory message list, module names kept by Log::Local, cheat
 * codes read from the environment, and ValToString formatting. QtTest calls init before each test
 * function, so each one gets a fresh TestHome directory, and cleanup destroys Storage and
 * Configfile before dropping that directory. Stream fixtures are built byte by byte with Bytes, so
 * the on-disk layout is pinned down independently of the reader under test. Tests that depend on
 * queued saves drive the event loop themselves with processEvents or QTRY_VERIFY.
 */
#include <QtTest>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/cheatfactory.h"
#include "core/config.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/privatefile.h"
#include "core/storage.h"
#include "core/valtostring.h"
#include "core/variantfile.h"
#include "support/env.h"
#include "support/testhome.h"

namespace {

// Big-endian writer for hand-built stream fixtures.
class Bytes {
 public:
  // Appends one raw byte; the other writers are built from this one.
  Bytes& u8(quint8 v) {
    data.append(char(v));
    return *this;
  }
  Bytes& u32(quint32 v) {
    // Shifts by 24, 16, 8 and 0 so the most significant byte comes first, e.g. 0x01020304 becomes
    // the bytes 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) data.append(char((v >> s) & 0xff));
    return *this;
  }
  // High word first, then low word, so 64-bit values are big-endian as well.
  Bytes& u64(quint64 v) { return u32(quint32(v >> 32)).u32(quint32(v)); }
  Bytes& str(const QString& s) {
    // The length prefix counts bytes, not characters: two per UTF-16 unit, so a three-letter key
    // is prefixed with 6; each unit is then written high byte first.
    u32(quint32(s.size() * 2));
    for (QChar c : s) {
      u8(quint8(c.unicode() >> 8));
      u8(quint8(c.unicode() & 0xff));
    }
    return *this;
  }
  // An all-ones length in place of a byte count; used by the fixture's null entry right after its
  // set null flag.
  Bytes& nullstr() { return u32(0xffffffffu); }
  Bytes& type(quint32 t) { return u32(t).u8(0); }  // type id and a clear null flag
  QByteArray data;
};

// The writers of the owner-only files.
enum PrivateWriter { CONFIG_WRITER, STORAGE_WRITER, LOG_WRITER, ROTATING_LOG_WRITER, DIRECTORY_WRITER };

// Returns an empty string when the file cannot be opened, so checks with contains or count treat a
// missing file like an empty one.
QString ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

}  // namespace

class TestCore : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();

  void configFixtureLoads();
  void configFixtureSavesSameBytes();
  void configAccessors();
  void configSetEmitsOnlyOnChange();
  void configQueuedSaveIsAtomicAndPrivate();
  void damagedFiles_data();
  void damagedFiles();
  void storedTypesReadBack();
  void damagedConfigSetAside();
  void damagedStorageSetAside();

  void privateFilesUnderUmask_data();
  void privateFilesUnderUmask();
  void storageCoalescesWrites();
  void storageSavesAtDestruction();
  void storageRetriesFailedSave();
  void storageGroups();

  void logLineFormat_data();
  void logLineFormat();
  void logRotation();
  void logNoRotationWithTwoFiles();
  void logRotationBySize();
  void logLongMessagesCut_data();
  void logLongMessagesCut();
  void logListBoundsAndFilters();
  void logListOff();
  void logModules();
  void logLocalStreamsLikeQDebug();

  void cheatCodes();
  void valToString_data();
  void valToString();

 private:
  // Recreated by init and reset by cleanup, so no file written by one test is seen by the next.
  std::unique_ptr<TestHome> home;
};

void TestCore::init() {
  // IsValid is checked so a test stops before writing anything if its home directory could not be
  // set up.
  home.reset(new TestHome(TestHome::DIRECTORY_ONLY));
  QVERIFY(home->IsValid());
}

void TestCore::cleanup() {
  // Storage saves pending changes when destroyed, so both instances go before the home directory
  // is removed; the reverse order would write into a deleted directory.
  Storage::Destroy();
  Configfile::Destroy();
  home.reset();
}

// The map the fixture below encodes, in the stream layout of the fleet's "config.dat".
static QVariantMap FixtureMap() {
  // Values are picked to reach distinct encodings: a nested list of maps, an unsigned at its
  // maximum, a double, an invalid QVariant kept under its key, a negative int and a Cyrillic
  // string.
  QVariantMap device;
  device["device_id"] = QString("vkp80");
  device["uid"] = QString("vkp80:0");
  QVariantMap params;
  params["size_w"] = 58;
  device["params"] = params;
  QVariantMap hub;
  hub["url"] = QString("hub.example:5500");
  // Stays a UInt; configFixtureLoads checks that the type survives loading.
  hub["count"] = 4294967295u;
  hub["ratio"] = 1.5;
  // An invalid value whose key must still be present after a load.
  hub["none"] = QVariant();
  QVariantMap map;
  map["devices"] = QVariantList{device};
  map["hardware_debug"] = true;
  map["hub"] = hub;
  map["printer"] = QVariantMap{{"extra_count", -2}, {"title", QString("Чек")}};
  return map;
}

static QByteArray FixtureBytes() {
  // Entries of every map run from the greatest key to the smallest.
  Bytes b;
  // Top-level entry count, matching the four keys of FixtureMap.
  b.u32(4);
  b.str("printer").type(8).u32(2);
  b.str("title").type(10).str("Чек");
  // quint32(-2) writes the two's-complement bits of -2, which must read back as the int -2.
  b.str("extra_count").type(2).u32(quint32(-2));
  b.str("hub").type(8).u32(4);
  b.str("url").type(10).str("hub.example:5500");
  b.str("ratio").type(6).u64(0x3FF8000000000000ull);
  // Written without type() because its flag byte is 1 rather than 0; an all-ones string length
  // follows.
  b.str("none").u32(0).u8(1).nullstr();
  b.str("count").type(3).u32(0xffffffffu);
  b.str("hardware_debug").type(1).u8(1);
  b.str("devices").type(9).u32(1);
  // The list's only element is the device map with three entries, again in descending key order:
  // uid, params, device_id.
  b.type(8).u32(3);
  b.str("uid").type(10).str("vkp80:0");
  b.str("params").type(8).u32(1);
  b.str("size_w").type(2).u32(58);
  b.str("device_id").type(10).str("vkp80");
  return b.data;
}

// The fixture is written with plain QFile so the loader reads bytes it did not produce itself.
void TestCore::configFixtureLoads() {
  const QString path = home->FilePath("config.dat");
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(FixtureBytes());
  f.close();

  Configfile::Create();
  Configfile::config->SetPath(path);
  QVERIFY(Configfile::config->Load());
  const QVariantMap loaded = Configfile::config->GetAll();
  QCOMPARE(loaded, FixtureMap());
  // The map comparison above may hold across numeric types, so the types the fixture encodes are
  // checked one by one.
  QCOMPARE(loaded["hub"].toMap()["count"].type(), QVariant::UInt);
  QCOMPARE(loaded["hub"].toMap()["ratio"].type(), QVariant::Double);
  QCOMPARE(loaded["printer"].toMap()["extra_count"].type(), QVariant::Int);
  // Invalid yet present: the null entry keeps its key instead of being dropped.
  QVERIFY(!loaded["hub"].toMap()["none"].isValid());
  QVERIFY(loaded["hub"].toMap().contains("none"));
}

// Writes the same map through Set and compares with the fixture, so both reading and writing agree
// on the layout.
void TestCore::configFixtureSavesSameBytes() {
  Configfile::Create();
  const QString path = home->FilePath("config.dat");
  Configfile::config->SetPath(path);
  const QVariantMap fixture = FixtureMap();
  for (auto it = fixture.constBegin(); it != fixture.constEnd(); ++it)
    Configfile::config->Set(it.key(), it.value());
  // Called directly to save at once; Save would only queue the write and the file would not exist
  // yet.
  Configfile::config->SaveConfigSlot();
  QFile f(path);
  QVERIFY(f.open(QIODevice::ReadOnly));
  // Compared as hex so a mismatch shows where the bytes differ.
  QCOMPARE(f.readAll().toHex(), FixtureBytes().toHex());
}

void TestCore::configAccessors() {
  Configfile::Create();
  Configfile::config->SetPath(home->FilePath("missing.dat"));
  // The file does not exist, so Load fails and the configuration stays empty.
  QVERIFY(!Configfile::config->Load());
  QVERIFY(!Configfile::config->Get("printer", "extra_count").isValid());
  // An absent value is an invalid QVariant, which toInt turns into 0.
  QCOMPARE(Configfile::config->Get("printer", "extra_count").toInt(), 0);
  QCOMPARE(Configfile::config->Has("hub", "url").toBool(), false);
  // Set replaces the whole group: the map given here holds no "url", so Has still answers false
  // for it below.
  Configfile::config->Set("hub", QVariantMap{{"other", 1}});
  QCOMPARE(Configfile::config->Has("hub", "url").toBool(), false);
  QCOMPARE(Configfile::config->Has("hub", "other").toBool(), true);
  QCOMPARE(Configfile::config->Get("hub", "other").toInt(), 1);
}

void TestCore::configSetEmitsOnlyOnChange() {
  Configfile::Create();
  // Each ConfigChanged carries the key, the old value and the new value.
  QSignalSpy spy(Configfile::config, &Configfile::ConfigChanged);
  const QVariantMap printer{{"extra_count", 2}};
  Configfile::config->Set("printer", printer);
  // Setting an equal map a second time must not emit again.
  Configfile::config->Set("printer", printer);
  QCOMPARE(spy.count(), 1);
  QCOMPARE(spy.at(0).at(0).toString(), QString("printer"));
  // The first set had no earlier value, so the old-value argument is invalid.
  QVERIFY(!spy.at(0).at(1).isValid());
  QCOMPARE(spy.at(0).at(2).toMap(), printer);
  Configfile::config->Set("printer", QVariantMap{{"extra_count", 3}});
  QCOMPARE(spy.count(), 2);
  // The second emission reports the first map as the old value.
  QCOMPARE(spy.at(1).at(1).toMap(), printer);
}

void TestCore::configQueuedSaveIsAtomicAndPrivate() {
  Configfile::Create();
  const QString path = home->FilePath("config.dat");
  Configfile::config->SetPath(path);
  Configfile::config->Set("hub", QVariantMap{{"url", "h:1"}});
  // Save only queues the write; the check below proves the caller returns before the file exists.
  Configfile::config->Save();
  QVERIFY(!QFile::exists(path));  // written by the event loop, not by the caller
  QTRY_VERIFY(QFile::exists(path));
  // All group and other bits must be clear, leaving the file to its owner.
  QCOMPARE(QFile::permissions(path) &
               (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
           QFile::Permissions());
  QCOMPARE(QDir(home->Path()).entryList(QDir::Files), QStringList{"config.dat"});  // no temporary left
  // Destroyed and recreated so Load reads the value back from disk, not from memory.
  Configfile::Destroy();
  Configfile::Create();
  Configfile::config->SetPath(path);
  QVERIFY(Configfile::config->Load());
  QCOMPARE(Configfile::config->Get("hub", "url").toString(), QString("h:1"));
}

void TestCore::damagedFiles_data() {
  QTest::addColumn<QByteArray>("bytes");
  // Sorted in ascending order, since map.keys() returns them that way.
  QTest::addColumn<QStringList>("keys");  // what survives
  const QByteArray good = FixtureBytes();
  // damagedFiles does not check the result for empty input, only that no key comes back.
  QTest::newRow("empty file") << QByteArray() << QStringList();
  QTest::newRow("three bytes") << good.left(3) << QStringList();
  // The first entry ("printer") ends at a known offset; cut inside the second one.
  const int printer_end = good.indexOf(QByteArray::fromHex("00000006006800750062"));
  QVERIFY(printer_end > 0);
  // Twenty bytes past the end of the first entry falls inside the "hub" entry, so only "printer",
  // written first as the greatest key, survives.
  QTest::newRow("cut in second entry") << good.left(printer_end + 20) << QStringList{"printer"};
  QTest::newRow("cut one byte short")
      << good.left(good.size() - 1) << QStringList{"hardware_debug", "hub", "printer"};
  QTest::newRow("garbage") << QByteArray("this is not a variant map at all") << QStringList();
  Bytes huge_list;
  // The list claims 0x7fffffff elements and carries none; the row expects no key to survive.
  huge_list.u32(1).str("devices").type(9).u32(0x7fffffff);
  QTest::newRow("huge list count") << huge_list.data << QStringList();
  Bytes huge_map;
  // A top-level count near 2^32 with no entries after it.
  huge_map.u32(0xfffffff0u);
  QTest::newRow("huge map count") << huge_map.data << QStringList();
  Bytes odd_string;
  // A byte count of 3 cannot hold whole two-byte UTF-16 units.
  odd_string.u32(1).u32(3).u8('a').u8('b').u8('c');
  QTest::newRow("odd string length") << odd_string.data << QStringList();
  Bytes unknown_type;
  // A type id outside every type the fixtures use, so the value cannot be read.
  unknown_type.u32(1).str("x").type(0x7777);
  QTest::newRow("unknown variant type") << unknown_type.data << QStringList();
  Bytes deep;
  deep.u32(1);
  // Two hundred maps, each opening the next and never finished, so no entry is ever complete.
  for (int i = 0; i < 200; ++i) deep.str("k").type(8).u32(1);
  QTest::newRow("deep nesting") << deep.data << QStringList();
  // A hash (type 28) holding a list that claims two billion entries.
  Bytes hash_huge_list;
  hash_huge_list.u32(1).str("h").type(28).u32(1).str("l").type(9).u32(0x7fffffff);
  QTest::newRow("hash with huge list count") << hash_huge_list.data << QStringList();
  Bytes huge_hash;
  huge_hash.u32(1).str("h").type(28).u32(0xfffffff0u);
  QTest::newRow("huge hash count") << huge_hash.data << QStringList();
  Bytes deep_hash;
  deep_hash.u32(1);
  // The same shape with hashes, one hundred thousand levels deep, ending before any innermost
  // value.
  for (int i = 0; i < 100000; ++i) deep_hash.str("k").type(28).u32(1);
  QTest::newRow("100000-deep hash") << deep_hash.data << QStringList();
  // A type our files never hold (a bit array) after a good entry: the good entry stays.
  // A today's id (signed char, 40) that a file in the old format cannot hold: the writer would
  // number it 137, so a file carrying 40 did not come from it.
  QTest::newRow("signed char under today's id")
      << Bytes().u32(2).str("a").type(2).u32(7).str("b").type(40).u8(0).data << QStringList{"a"};
  QTest::newRow("bit array after a good entry")
      << Bytes().u32(2).str("a").type(2).u32(7).str("b").type(13).u32(0x7fffffff).data << QStringList{"a"};
}

void TestCore::damagedFiles() {
  QFETCH(QByteArray, bytes);
  QFETCH(QStringList, keys);
  QVariantMap map;
  const VariantFile::LoadResult result = VariantFile::Deserialize(bytes, &map);
  // Every non-empty row must be reported as Damaged, even when some keys were read.
  if (!bytes.isEmpty()) QCOMPARE(int(result), int(VariantFile::LoadResult::Damaged));
  // The partial map is filled even when the result is Damaged; the row's list says which keys are
  // kept.
  QCOMPARE(map.keys(), keys);
}

void TestCore::storedTypesReadBack() {
  // Every kind of value the files may hold reads back as written.
  QVariantHash hash{{"n", 5}, {"inner", QVariantHash{{"t", "x"}}}};
  // Covers nested hashes, raw bytes with a zero byte, date and time in UTC, lists of mixed values
  // and the small numeric types that the existing comment below says take their own numbering.
  const QVariantMap map{{"hash", hash},
                        {"bytes", QByteArray("\x00\xff", 2)},
                        {"when", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC)},
                        {"day", QDate(2024, 3, 1)},
                        {"real", 2.5},
                        {"flag", true},
                        {"big", qlonglong(1) << 40},
                        {"count", 7u},
                        {"names", QStringList{"a", "b"}},
                        {"list", QVariantList{1, "x", QVariantMap{{"k", QVariant()}}}},
                        {"link", QUrl("https://example.org/a")},
                        // Numbered from 128 in the files' format (as today's ids + 97).
                        {"ratio", QVariant(1.5f)},
                        {"long", QVariant::fromValue(long(-3))},
                        {"short", QVariant::fromValue(short(-4))},
                        {"uchar", QVariant::fromValue(static_cast<unsigned char>(200))},
                        {"schar", QVariant::fromValue(static_cast<signed char>(-5))}};
  QVariantMap read;
  // Serialize then Deserialize must report Ok, not just give back a matching map.
  QCOMPARE(int(VariantFile::Deserialize(VariantFile::Serialize(map), &read)),
           int(VariantFile::LoadResult::Ok));
  QCOMPARE(read, map);
}

namespace {

// The files set aside next to path.
QStringList DamagedCopies(const QString& path) {
  const QFileInfo info(path);
  // Matches "<name>.damaged-*" in the same directory, files only.
  return info.dir().entryList({info.fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
}

QByteArray FileBytes(const QString& path) {
  QFile f(path);
  // Gives an empty array when the file cannot be opened, so a comparison with real bytes then
  // fails.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// A file one byte short keeps what could be read, is set aside whole and is never written over;
// the configuration is not saved again until the operator saves it.
void TestCore::damagedConfigSetAside() {
  const QString path = home->FilePath("config.dat");
  // The fixture minus its last byte, which keeps "hardware_debug", "hub" and "printer", as in the
  // damagedFiles row.
  const QByteArray broken = FixtureBytes().left(FixtureBytes().size() - 1);
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(broken);
  f.close();
  Configfile::Create();
  Configfile::config->SetPath(path);
  // The expected critical message is declared before Load; QtTest fails the test if it is not
  // emitted.
  QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("config file is damaged, kept as"));
  // Load still succeeds with what could be read, and IsDamaged marks the result.
  QVERIFY(Configfile::config->Load());
  QVERIFY(Configfile::config->IsDamaged());
  QCOMPARE(Configfile::config->GetAll().keys(), (QStringList{"hardware_debug", "hub", "printer"}));
  QCOMPARE(DamagedCopies(path).size(), 1);
  QCOMPARE(Configfile::config->DamagedCopy(), home->FilePath(DamagedCopies(path).first()));
  QCOMPARE(FileBytes(Configfile::config->DamagedCopy()), broken);
  // The damaged file was moved aside rather than copied: nothing is left at the original path.
  QVERIFY(!QFile::exists(path));

  // A save that nobody asked for (a repaired device uid, say) does not make the readable part
  // the configuration.
  Configfile::config->Set("devices", QVariantList{QVariantMap{{"uid", "x:0"}}});
  // Declared first because the refused save logs this critical message.
  QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("not saved until the operator saves it"));
  Configfile::config->Save();
  // Runs the queued save, which is refused while the configuration is marked damaged.
  QCoreApplication::processEvents();
  QVERIFY(!QFile::exists(path));

  // The operator's save writes a new file; the damaged one stays aside.
  QVERIFY(Configfile::config->SaveNow());
  QVERIFY(!Configfile::config->IsDamaged());
  QVERIFY(QFile::exists(path));
  // The set-aside copy keeps the broken bytes after the new save.
  QCOMPARE(FileBytes(home->FilePath(DamagedCopies(path).first())), broken);
  Configfile::Destroy();
  Configfile::Create();
  Configfile::config->SetPath(path);
  QVERIFY(Configfile::config->Load());
  QVERIFY(!Configfile::config->IsDamaged());
  QCOMPARE(Configfile::config->Get("hub", "url").toString(), QString("hub.example:5500"));
  // Loading an intact file sets nothing further aside: still exactly one copy.
  QCOMPARE(DamagedCopies(path).size(), 1);
}

// The storage keeps what could be read, sets the damaged file aside and notes the damage in the
// new file, so that a restart still knows until the operator clears it.
void TestCore::damagedStorageSetAside() {
  Storage::Create();
  const QString path = Storage::storage->Path();
  const QByteArray good = VariantFile::Serialize(
      {{"cashbox", QVariantMap{{"total_amount", 750u}}}, {"vkp80:0", QVariantMap{{"paper", 5}}}});
  const QByteArray broken = good.left(good.size() - 1);  // "cashbox" is the last entry
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(broken);
  f.close();
  QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("storage file is damaged, kept as"));
  Storage::storage->Load();
  QVERIFY(Storage::storage->IsDamaged());
  // The cut entry is lost as a whole; no partial "cashbox" group is kept.
  QVERIFY(!Storage::storage->GetParam("cashbox").isValid());
  QCOMPARE(Storage::storage->GetParam("vkp80:0", "paper").toInt(), 5);
  QCOMPARE(DamagedCopies(path).size(), 1);
  QCOMPARE(Storage::storage->DamagedCopy(), home->FilePath(DamagedCopies(path).first()));
  QCOMPARE(FileBytes(Storage::storage->DamagedCopy()), broken);
  // A new file with the note is there at once: a power cut now still finds the damage noted.
  QVERIFY(QFile::exists(path));
  // Nothing is pending because the new file, note included, was written during Load.
  QVERIFY(!Storage::storage->IsChanged());

  Storage::Destroy();
  Storage::Create();
  Storage::storage->Load();
  // After a restart the damage is still known, read back from the note in the new file.
  QVERIFY(Storage::storage->IsDamaged());
  QCOMPARE(Storage::storage->DamagedCopy(), home->FilePath(DamagedCopies(path).first()));
  QCOMPARE(Storage::storage->GetParam("vkp80:0", "paper").toInt(), 5);

  // ClearDamaged is the operator's step; afterwards no "storage" group remains in the data.
  Storage::storage->ClearDamaged();
  QVERIFY(!Storage::storage->IsDamaged());
  QVERIFY(!Storage::storage->GetParam("storage").isValid());
  Storage::Destroy();
  Storage::Create();
  // The cleared state was saved, so a reload is no longer damaged.
  Storage::storage->Load();
  QVERIFY(!Storage::storage->IsDamaged());
  QCOMPARE(DamagedCopies(path).size(), 1);
  // Clearing touches neither the set-aside copy nor its bytes.
  QCOMPARE(FileBytes(home->FilePath(DamagedCopies(path).first())), broken);
}

void TestCore::privateFilesUnderUmask_data() {
  QTest::addColumn<int>("writer");
  QTest::addColumn<bool>("was_open");      // an older installation left them open to others
  QTest::addColumn<QStringList>("names");  // owner-only afterwards
  const QStringList logs{"ostrel.log", "ostrel.log.0", "ostrel.log.1"};
  QTest::newRow("config.dat") << int(CONFIG_WRITER) << false << QStringList{"config.dat"};
  QTest::newRow("config.dat, older one") << int(CONFIG_WRITER) << true << QStringList{"config.dat"};
  QTest::newRow("storage.dat") << int(STORAGE_WRITER) << false << QStringList{"storage.dat"};
  QTest::newRow("storage.dat, older one") << int(STORAGE_WRITER) << true << QStringList{"storage.dat"};
  QTest::newRow("log") << int(LOG_WRITER) << false << QStringList{"ostrel.log"};
  QTest::newRow("log, older one") << int(LOG_WRITER) << true << QStringList{"ostrel.log"};
  QTest::newRow("log and its rotated copies") << int(ROTATING_LOG_WRITER) << false << logs;
  QTest::newRow("directory") << int(DIRECTORY_WRITER) << false << QStringList{".ostrel"};
  QTest::newRow("directory, older one") << int(DIRECTORY_WRITER) << true << QStringList{".ostrel"};
}

void TestCore::privateFilesUnderUmask() {
  QFETCH(int, writer);
  QFETCH(bool, was_open);
  QFETCH(QStringList, names);
  // Under umask 022 new files default to 0644 and directories to 0755, so the owner-only modes
  // checked below must come from the writers themselves.
  ScopedUmask mask(022);
  const bool directory = writer == DIRECTORY_WRITER;
  // When set, files open to others are made first to check that writers close them down, not only
  // new files.
  if (was_open) {
    for (const QString& name : names) {
      const QString path = home->FilePath(name);
      if (directory) {
        QVERIFY(QDir().mkdir(path));
      } else if (writer == LOG_WRITER) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("DEBUG : [01.01.2026 00:00:00] before\n");
      } else {
        QVERIFY(VariantFile::Save(path, QVariantMap{{"old", 1}}));
        // Set to 0644 explicitly so the starting mode does not depend on how VariantFile::Save
        // creates it.
        QVERIFY(QFile::setPermissions(
            path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
      }
      // Confirms the files really start open before the writer runs.
      QCOMPARE(FileMode(path), directory ? 0755 : 0644);
    }
  }
  switch (writer) {
    case CONFIG_WRITER:
      Configfile::Create();
      Configfile::config->SetPath(home->FilePath("config.dat"));
      Configfile::config->Set("hub", QVariantMap{{"url", "h:1"}});
      QVERIFY(Configfile::config->SaveNow());
      break;
    case STORAGE_WRITER:
      Storage::Create();
      Storage::storage->SetParam("cashbox", "total_amount", 100);
      QVERIFY(Storage::storage->Save());
      break;
    case LOG_WRITER:
    case ROTATING_LOG_WRITER: {
      Log::Stream stream;
      stream.Open(home->FilePath("ostrel.log"));
      if (writer == ROTATING_LOG_WRITER) stream.SetRotate(2, 3);
      for (int i = 0; i < 5; ++i) stream.Flush(QtDebugMsg, "cashier \"Иванова\"", "");
      break;
    }
    case DIRECTORY_WRITER:
      QVERIFY(PrivateFile::MakeDir(home->FilePath(".ostrel")));
      // Calling it on an existing directory must also succeed.
      QVERIFY(PrivateFile::MakeDir(home->FilePath(".ostrel")));  // there already: fine
      break;
  }
  // 0600 for files and 0700 for the directory, whatever the umask and the earlier mode.
  for (const QString& name : names) QCOMPARE(FileMode(home->FilePath(name)), directory ? 0700 : 0600);
  // Counts hidden files too, so a leftover temporary would raise the count; the directory row
  // expects no files at all.
  QCOMPARE(QDir(home->Path()).entryList(QDir::Files | QDir::Hidden).size(), directory ? 0 : names.size());
}

void TestCore::storageCoalescesWrites() {
  Storage::Create();
  Storage::storage->Load();
  const QString path = Storage::storage->Path();
  QCOMPARE(path, home->FilePath("storage.dat"));
  QVERIFY(!Storage::storage->GetParam("cashbox", "total_amount").isValid());
  QSignalSpy spy(Storage::storage, &Storage::StorageChanged);
  Storage::storage->SetParam("cashbox", "total_amount", 100);
  Storage::storage->SetParam("cashbox", "total_amount", 200);
  Storage::storage->SetParam("vkp80:0", "paper", 5);
  // Each SetParam emits StorageChanged, but none of them writes the file.
  QCOMPARE(spy.count(), 3);
  QVERIFY(!QFile::exists(path));
  QCoreApplication::processEvents();  // the first queued save writes everything
  QVERIFY(QFile::exists(path));
  QVERIFY(!Storage::storage->IsChanged());
  // Removed so any later write would show up as the file reappearing.
  QFile::remove(path);
  QCoreApplication::processEvents();  // the other two find nothing to do
  QVERIFY(!QFile::exists(path));
}

void TestCore::storageSavesAtDestruction() {
  Storage::Create();
  Storage::storage->SetParam("cashbox", "total_amount", 4200);
  Storage::Destroy();  // no event loop ran
  Storage::Create();
  Storage::storage->Load();
  QCOMPARE(Storage::storage->GetParam("cashbox", "total_amount").toInt(), 4200);
  // Group and other read bits must be clear on the file written at destruction.
  QCOMPARE(QFile::permissions(home->FilePath("storage.dat")) & (QFile::ReadOther | QFile::ReadGroup),
           QFile::Permissions());
}

void TestCore::storageRetriesFailedSave() {
  // Points the home at a directory that does not exist yet, so the first save must fail.
  config.home_path = home->FilePath("not-yet");
  Storage::Create();
  // A nested map under a group and key, read back after the retry.
  Storage::storage->SetParam("hub", "h:1", QVariantMap{{"token", "secret"}});
  // The failed write logs this warning; QtTest fails if it is missing.
  QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot write the storage file"));
  QCoreApplication::processEvents();
  QVERIFY(Storage::storage->IsChanged());  // kept for the next try
  // Creating the directory lets the retry at destruction succeed.
  QVERIFY(QDir(home->Path()).mkdir("not-yet"));
  Storage::Destroy();  // the exit tries again and succeeds
  Storage::Create();
  Storage::storage->Load();
  QCOMPARE(Storage::storage->GetParam("hub", "h:1").toMap().value("token").toString(), QString("secret"));
}

void TestCore::storageGroups() {
  Storage::Create();
  Storage::storage->SetParam("dev:0", QVariantMap{{"a", 1}, {"b", 2}});
  // Setting a map into an existing group merges it: "b" is replaced and "a" is kept, unlike
  // Configfile::Set, which replaces the group.
  Storage::storage->SetParam("dev:0", QVariantMap{{"b", 3}});
  QCOMPARE(Storage::storage->GetParam("dev:0").toMap(), (QVariantMap{{"a", 1}, {"b", 3}}));
  QVERIFY(!Storage::storage->GetParam("absent").isValid());
  QVERIFY(!Storage::storage->GetParam("absent", "x").isValid());
  // Runs the queued saves before the spy is attached.
  QCoreApplication::processEvents();
  QSignalSpy spy(Storage::storage, &Storage::StorageChanged);
  // Clearing a group that does not exist emits nothing.
  Storage::storage->ClearParam("absent");
  QCOMPARE(spy.count(), 0);
  Storage::storage->ClearParam("dev:0");
  QCOMPARE(spy.count(), 1);
  QVERIFY(!Storage::storage->GetParam("dev:0").isValid());
}

void TestCore::logLineFormat_data() {
  QTest::addColumn<int>("type");
  QTest::addColumn<QString>("module");
  QTest::addColumn<QString>("expected");  // after the date and time
  // Rows 0 to 3 are QtDebugMsg, QtWarningMsg, QtCriticalMsg and QtFatalMsg in Qt's own numbering.
  QTest::newRow("debug") << 0 << ""
                         << "hello";
  QTest::newRow("warning with module") << 1 << "portmap"
                                       << "portmap : hello";
  QTest::newRow("critical") << 2 << "vkp80:0"
                            << "vkp80:0 : hello";
  QTest::newRow("fatal") << 3 << ""
                         << "hello";
  // QtInfoMsg has no word of its own and is written as DEBUG.
  QTest::newRow("info level") << int(QtInfoMsg) << ""
                              << "hello";
}

void TestCore::logLineFormat() {
  QFETCH(int, type);
  QFETCH(QString, module);
  QFETCH(QString, expected);
  Log::Stream stream;
  const QString path = home->FilePath("t.log");
  stream.Open(path);
  // The message list only keeps entries once it has a size.
  stream.SetLogMessageListSize(10);
  stream.Flush(QtMsgType(type), "hello", module);
  const QString words[] = {"DEBUG", "WARNING", "CRITICAL", "FATAL"};
  const QString word = type <= 3 ? words[type] : QString("DEBUG");
  // Word, " : ", the bracketed date and time, then the module prefix and the text, and nothing but
  // one newline at the end, so the file must hold exactly one line.
  const QRegularExpression re("^" + word + " : \\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\] " +
                              QRegularExpression::escape(expected) + "\n$");
  const QString line = ReadAll(path);
  QVERIFY2(re.match(line).hasMatch(), qPrintable(line));
  const Log::LogMessageList list = stream.GetLogMessageList(0, "", -1);
  QCOMPARE(list.size(), 1);
  // The list keeps the very line written to the file.
  QCOMPARE(list.first().text, line);
  QCOMPARE(list.first().module_uid, module);
  // Sequence numbers start at 1.
  QCOMPARE(list.first().seq, 1ull);
  // Kept with the level its word shows, so the console's level filters find it.
  QCOMPARE(int(list.first().type), type <= 3 ? type : int(QtDebugMsg));
}

void TestCore::logRotation() {
  Log::Stream stream;
  const QString path = home->FilePath("ostrel.log");
  stream.Open(path);
  // Three lines per file and at most four old files, as the existing comment below traces.
  stream.SetRotate(3, 4);
  for (int i = 1; i <= 10; ++i) stream.Flush(QtDebugMsg, QString("line %1").arg(i), "");
  // 3 lines per file, 4 old files at most: .0 newest ... .3 oldest.
  QVERIFY(ReadAll(path).contains("line 10"));
  QCOMPARE(ReadAll(path).count('\n'), 1);
  QVERIFY(ReadAll(path + ".0").contains("line 7"));
  QVERIFY(ReadAll(path + ".0").contains("line 9"));
  QVERIFY(ReadAll(path + ".1").contains("line 4"));
  QVERIFY(ReadAll(path + ".2").contains("line 1"));
  // Three rotations so far made only ".0" to ".2".
  QVERIFY(!QFile::exists(path + ".3"));
  for (int i = 11; i <= 19; ++i) stream.Flush(QtDebugMsg, QString("line %1").arg(i), "");
  // Six rotations so far: the oldest kept file holds lines 7 to 9, lines 1 to 6 are gone.
  QVERIFY(ReadAll(path + ".3").contains("line 7"));
  QVERIFY(ReadAll(path + ".0").contains("line 16"));
  QVERIFY(!QFile::exists(path + ".4"));
  for (const QString& suffix : {QString(), QString(".0"), QString(".1"), QString(".2"), QString(".3")})
    QVERIFY(!ReadAll(path + suffix).contains("line 4\n"));
}

void TestCore::logNoRotationWithTwoFiles() {
  Log::Stream stream;
  const QString path = home->FilePath("ostrel.log");
  stream.Open(path);
  stream.SetRotate(2, 2);
  // Seven lines at two per file would rotate under larger limits; here all stay in the one file.
  for (int i = 0; i < 7; ++i) stream.Flush(QtDebugMsg, "x", "");
  QCOMPARE(ReadAll(path).count('\n'), 7);
  QVERIFY(!QFile::exists(path + ".0"));
}

void TestCore::logRotationBySize() {
  const QString path = home->FilePath("ostrel.log");
  {
    // What the file held before the start counts towards its size.
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // 990 letters plus a newline, 991 bytes, left by an earlier run.
    old.write(QByteArray(990, 'o') + '\n');
  }
  Log::Stream stream;
  stream.Open(path);
  stream.SetRotate(2000, 4);
  stream.SetRotateSize(1000);
  stream.Flush(QtDebugMsg, "first", "");
  QVERIFY(ReadAll(path + ".0").contains("first"));  // 991 + one line passed 1000 bytes
  // The rotation happened with "first", so the new current file is still empty.
  QCOMPARE(ReadAll(path), QString());
  // Thirty lines of 100 letters each, far more bytes than one file may hold.
  for (int i = 0; i < 30; ++i) stream.Flush(QtDebugMsg, QString(100, QChar('a' + i % 26)), "");
  // Every file stays near the limit, whatever the line count: four old ones at most.
  for (const QString& suffix : {QString(), QString(".0"), QString(".1"), QString(".2")})
    QVERIFY2(QFileInfo(path + suffix).size() < 1000 + 200, qPrintable(suffix));
  QVERIFY(QFile::exists(path + ".3"));
  QVERIFY(!QFile::exists(path + ".4"));
  // Size alone does not rotate with fewer than three files.
  Log::Stream two;
  const QString other = home->FilePath("two.log");
  two.Open(other);
  // Two files and no line limit; the size limit alone must not rotate.
  two.SetRotate(0, 2);
  two.SetRotateSize(100);
  for (int i = 0; i < 5; ++i) two.Flush(QtDebugMsg, QString(100, 'x'), "");
  QCOMPARE(ReadAll(other).count('\n'), 5);
}

void TestCore::logLongMessagesCut_data() {
  QTest::addColumn<int>("length");
  QTest::addColumn<bool>("cut");
  QTest::newRow("short") << 10 << false;
  // Exactly at the limit the message is kept whole; one character more is cut.
  QTest::newRow("at the limit") << int(Log::Stream::kMaxMessageChars) << false;
  QTest::newRow("one more") << int(Log::Stream::kMaxMessageChars) + 1 << true;
  QTest::newRow("5 MiB") << 5 * 1024 * 1024 << true;
}

void TestCore::logLongMessagesCut() {
  QFETCH(int, length);
  QFETCH(bool, cut);
  Log::Stream stream;
  const QString path = home->FilePath("long.log");
  stream.Open(path);
  stream.SetLogMessageListSize(10);
  // Critical with a module, so the prefix and the cut are checked together.
  stream.Flush(QtCriticalMsg, QString(length, 'z'), "web");
  const QString line = ReadAll(path);
  QCOMPARE(stream.GetLogMessageList(0, "", -1).first().text, line);
  QVERIFY(line.endsWith('\n'));
  QCOMPARE(line.count('\n'), 1);
  const int zs = line.count('z');
  if (!cut) {
    QCOMPARE(zs, length);
    QVERIFY(!line.contains("[cut"));
    return;
  }
  // Exactly kMaxMessageChars of the message survive the cut.
  QCOMPARE(zs, int(Log::Stream::kMaxMessageChars));
  // The note gives the full length before the cut.
  QVERIFY2(line.endsWith(QString(" ...[cut, %1 characters]\n").arg(length)), qPrintable(line.right(60)));
  // The line stays close to the limit, however large the message was.
  QVERIFY(line.size() < Log::Stream::kMaxMessageChars + 200);
  // A cut never splits a character that takes two UTF-16 units.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  // "a" plus ten emoji is 21 UTF-16 units; with a limit of 4, "a" and one emoji fill 3 units, and
  // taking the fourth would split the next pair, so the cut stops there and reports 21.
  const QString pairs = Log::CutMessage(QString("a") + emoji.repeated(10), 4);
  QVERIFY2(pairs.startsWith(QString("a") + emoji + " ...[cut, 21 characters]"), qPrintable(pairs));
}

void TestCore::logListBoundsAndFilters() {
  Log::Stream stream;  // no file: the list alone still works
  stream.SetLogMessageListSize(100);
  // Types cycle through i % 3, debug, warning and critical, and modules alternate between "odd"
  // and "even".
  for (int i = 1; i <= 150; ++i) stream.Flush(QtMsgType(i % 3), QString::number(i), i % 2 ? "odd" : "even");
  // The list holds 100, so the first 50 messages were dropped and the oldest kept is 51.
  QCOMPARE(stream.GetLogStartSeq(), 51ull);
  const Log::LogMessageList all = stream.GetLogMessageList(0, "", -1);
  QCOMPARE(all.size(), 100);
  QCOMPARE(all.first().seq, 51ull);
  QCOMPARE(all.last().seq, 150ull);
  // From sequence 140 up to 150 inclusive is 11 messages.
  QCOMPARE(stream.GetLogMessageList(140, "", -1).size(), 11);
  // Asking past the newest sequence gives an empty list.
  QCOMPARE(stream.GetLogMessageList(151, "", -1).size(), 0);
  const Log::LogMessageList odd = stream.GetLogMessageList(0, "odd", -1);
  // Among 51 to 150, half are odd: 50.
  QCOMPARE(odd.size(), 50);
  for (const Log::LogMessage& m : odd) QCOMPARE(m.module_uid, QString("odd"));
  const Log::LogMessageList warnings = stream.GetLogMessageList(0, "", 1);
  for (const Log::LogMessage& m : warnings) QCOMPARE(int(m.type), 1);
  // i % 3 == 1 among 51 to 150 is 52, 55 and so on to 148: 33 messages.
  QCOMPARE(warnings.size(), 33);
  // The window ends 9999 sequence numbers after its start.
  Log::Stream big;
  big.SetLogMessageListSize(20000);
  // 10005 messages all fit in a list of 20000, so only the window limits the result.
  for (int i = 0; i < 10005; ++i) big.Flush(QtDebugMsg, "m", "");
  const Log::LogMessageList window = big.GetLogMessageList(1, "", -1);
  QCOMPARE(window.size(), 10000);
  // Starting at 1, the window ends at 10000.
  QCOMPARE(window.last().seq, 10000ull);
}

void TestCore::logListOff() {
  Log::Stream stream;
  // No list size is set yet, so this message is neither kept nor numbered: the start stays 0.
  stream.Flush(QtDebugMsg, "a", "");
  QCOMPARE(stream.GetLogStartSeq(), 0ull);
  stream.SetLogMessageListSize(5);
  stream.Flush(QtDebugMsg, "b", "");
  // Numbering starts with the first message kept while the list is on.
  QCOMPARE(stream.GetLogMessageList(0, "", -1).first().seq, 1ull);  // the list was off before
}

void TestCore::logModules() {
  // Registers its uid with a display name in the global module map.
  Log::Local a("vkp80:0", "Принтер VKP80");
  // Without a name, the uid also serves as the name.
  Log::Local b("cashbox");
  Log::Local anonymous;
  const QMap<QString, QString> modules = Log::log.GetModuleMap();
  QCOMPARE(modules.value("vkp80:0"), QString("Принтер VKP80"));
  QCOMPARE(modules.value("cashbox"), QString("cashbox"));
  // A Local with no uid registers nothing.
  QVERIFY(!modules.contains(""));
  a.SetModuleName("VKP80II");
  // Renaming updates the map entry under the same uid.
  QCOMPARE(Log::log.GetModuleMap().value("vkp80:0"), QString("VKP80II"));
}

void TestCore::logLocalStreamsLikeQDebug() {
  Log::log.SetLogMessageListSize(10);
  // The global log may hold messages from earlier tests, so only those after the last current
  // sequence are read.
  const unsigned long long start =
      Log::log.GetLogMessageList(0, "", -1).isEmpty() ? 0 : Log::log.GetLogMessageList(0, "", -1).last().seq;
  Log::Local local("portmap");
  // Streams like QDebug: strings are quoted, items are separated by spaces, and the line ends with
  // a space before the newline.
  local.warning() << "port" << QString("/dev/ttyS0") << "busy" << 3 << std::string("std");
  const Log::LogMessageList list = Log::log.GetLogMessageList(start + 1, "portmap", -1);
  QCOMPARE(list.size(), 1);
  QVERIFY2(list.first().text.endsWith("] portmap : port \"/dev/ttyS0\" busy 3 \"std\" \n"),
           qPrintable(list.first().text));
  QCOMPARE(int(list.first().type), int(QtWarningMsg));
}

void TestCore::cheatCodes() {
  // An empty value still counts as set, so the cheat is active with an empty value.
  qputenv("OSTREL_PRINTER_FAKE", "");
  qputenv("OSTREL_WINDOW_SIZE", "1024x768");
  // A name the factory does not know is ignored even when set.
  qputenv("OSTREL_SOMETHING_ELSE", "1");
  qunsetenv("OSTREL_SESSION_URL");
  // Create logs each active cheat as a warning; both messages are declared first.
  QTest::ignoreMessage(QtWarningMsg, "CheatCode: OSTREL_PRINTER_FAKE = ");
  QTest::ignoreMessage(QtWarningMsg, "CheatCode: OSTREL_WINDOW_SIZE = 1024x768");
  CheatFactory::Create();
  QVERIFY(CheatActive("OSTREL_PRINTER_FAKE"));
  QCOMPARE(CheatValue("OSTREL_PRINTER_FAKE"), QString());
  QCOMPARE(CheatValue("OSTREL_WINDOW_SIZE"), QString("1024x768"));
  QVERIFY(!CheatActive("OSTREL_SESSION_URL"));
  QVERIFY(!CheatActive("OSTREL_SOMETHING_ELSE"));
  CheatFactory::Destroy();
  // After Destroy no cheat is active, whatever the environment holds.
  QVERIFY(!CheatActive("OSTREL_PRINTER_FAKE"));
  // The variables are removed so later tests see a clean environment.
  qunsetenv("OSTREL_PRINTER_FAKE");
  qunsetenv("OSTREL_WINDOW_SIZE");
  qunsetenv("OSTREL_SOMETHING_ELSE");
}

void TestCore::valToString_data() {
  QTest::addColumn<QByteArray>("actual");
  QTest::addColumn<QByteArray>("expected");
  QTest::newRow("int") << ValToString(-42) << QByteArray("-42");
  QTest::newRow("unsigned") << ValToString(4294967295u) << QByteArray("4294967295");
  QTest::newRow("long") << ValToString(-7L) << QByteArray("-7");
  QTest::newRow("unsigned long long")
      << ValToString(18446744073709551615ull) << QByteArray("18446744073709551615");
  QTest::newRow("long long") << ValToString(-9223372036854775807LL) << QByteArray("-9223372036854775807");
  // 2.005 has no exact double and is stored just below it, so rounding to two places gives 2.00.
  QTest::newRow("double rounds") << ValToString(2.005) << QByteArray("2.00");
  QTest::newRow("double width") << ValToString(0.5) << QByteArray("0.50");
  // Fixed notation with two decimals, never an exponent.
  QTest::newRow("big double") << ValToString(1e20) << QByteArray("100000000000000000000.00");
}

void TestCore::valToString() {
  QFETCH(QByteArray, actual);
  QFETCH(QByteArray, expected);
  QCOMPARE(actual, expected);
}

QTEST_MAIN(TestCore)
#include "tst_core.moc"
