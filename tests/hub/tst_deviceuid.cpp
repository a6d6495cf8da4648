/*
 * Tests how DeviceUid picks the workstation's identity: a configured non-blank device_uid wins;
 * otherwise it is derived from the machine id file; without one, a made-up uid is stored in the
 * hub settings and reused. init gives each test a fresh TestHome, so configuration never leaks
 * between cases. The helpers set the hub map and write the machine id file before DeviceUid::Get
 * is called.
 */
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <memory>

#include "core/configfile.h"
#include "hub/deviceuid.h"
#include "support/testhome.h"

// The workstation's identity towards the hub.
class TestDeviceUid : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestHome> home;

  // An invalid QVariant leaves device_uid out of the map altogether, while url is always set so
  // later checks can see it is kept.
  void SetConfigured(const QVariant& uid) {
    QVariantMap hub{{QStringLiteral("url"), QStringLiteral("hub:5500")}};
    if (uid.isValid()) hub.insert(QStringLiteral("device_uid"), uid);
    Configfile::config->Set(QStringLiteral("hub"), hub);
  }

  // Returns the path so the test hands it to DeviceUid::Get; Truncate makes empty content yield an
  // empty file.
  QString WriteMachineId(const QByteArray& content) {
    const QString path = home->FilePath(QStringLiteral("machine-id"));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
    return path;
  }

 private slots:
  void init() { home.reset(new TestHome(TestHome::CONFIG)); }
  void cleanup() { home.reset(); }

  void Source_data() {
    QTest::addColumn<QVariant>("configured");
    QTest::addColumn<QByteArray>("machine_id");
    QTest::addColumn<QString>("expected");
    // Derived from the id without a newline, yet the next row's file ends in one and expects the
    // same value, so Get must trim it.
    const QString derived = DeviceUid::FromMachineId("0123456789abcdef0123456789abcdef");
    QTest::newRow("configured wins") << QVariant(QStringLiteral("kiosk-7")) << QByteArray("0123")
                                     << "kiosk-7";
    QTest::newRow("from machine id") << QVariant() << QByteArray("0123456789abcdef0123456789abcdef\n")
                                     << derived;
    QTest::newRow("blank setting") << QVariant(QStringLiteral("  "))
                                   << QByteArray("0123456789abcdef0123456789abcdef") << derived;
  }
  void Source() {
    QFETCH(QVariant, configured);
    QFETCH(QByteArray, machine_id);
    QFETCH(QString, expected);
    SetConfigured(configured);
    QCOMPARE(DeviceUid::Get(WriteMachineId(machine_id)), expected);
  }

  void DerivedFormIsWhatTheReadmeCommandPrints() {
    const QString uid = DeviceUid::FromMachineId("0123456789abcdef0123456789abcdef");
    QCOMPARE(uid.size(), 32);
    QVERIFY(!uid.contains(QStringLiteral("0123456789abcdef")));  // the raw id is not sent
    QProcess shell;
    // The shell command prefixes the id with "ostrel:", hashes it with sha256sum and keeps the
    // first 32 hex characters; FromMachineId must give exactly that.
    shell.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("printf 'ostrel:%s' '0123456789abcdef0123456789abcdef' | "
                                              "sha256sum | cut -c1-32")});
    QVERIFY(shell.waitForFinished(10000));
    QCOMPARE(QString::fromLatin1(shell.readAllStandardOutput()).trimmed(), uid);
  }

  void WithoutMachineIdAUidIsMadeOnceAndKept() {
    SetConfigured(QVariant());
    const QString missing = home->FilePath(QStringLiteral("no-such-machine-id"));
    const QString first = DeviceUid::Get(missing);
    QVERIFY(!first.isEmpty());
    QCOMPARE(DeviceUid::Get(missing), first);
    // The made uid is written back into the hub map, and the map's other keys, such as url, are
    // kept.
    QCOMPARE(Configfile::config->Get(QStringLiteral("hub"), QStringLiteral("device_uid")).toString(), first);
    QCOMPARE(Configfile::config->Get(QStringLiteral("hub"), QStringLiteral("url")).toString(),
             QStringLiteral("hub:5500"));
    QCOMPARE(DeviceUid::Get(WriteMachineId("")), first);  // an empty machine id counts as none
  }
};

QTEST_GUILESS_MAIN(TestDeviceUid)
#include "tst_deviceuid.moc"
