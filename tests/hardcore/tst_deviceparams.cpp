// Driver parameter tables: each type's check against good values, defaults and bad values, and a
// table's typed record.

#include <QtTest>

#include "hardcore/deviceparams.h"

namespace {

// The parameter a row of the check table is about, by a short name.
DeviceParam ParamOf(const QString& kind) {
  // Any kind not matched above falls through to the Text parameter, so a misspelt kind in a row
  // silently tests text instead of failing.
  if (kind == QLatin1String("bool")) return DeviceParam::Bool("flag", true, "flag");
  // The UInt arguments are the name, the default, then the inclusive lower and upper bounds. This
  // one spans all 32 bits, so its rows can only be refused for type, sign, width or fraction.
  if (kind == QLatin1String("uint")) return DeviceParam::UInt("number", 9371, 0, 0xFFFFFFFFu, "number");
  if (kind == QLatin1String("uint 1..999")) return DeviceParam::UInt("size", 5, 1, 999, "size");
  // The default is six bytes, matching the declared length of 6, so the default passes the same
  // length check that refuses the two-byte "hex short" row.
  if (kind == QLatin1String("hex 6"))
    return DeviceParam::Hex("key", 6, QByteArray::fromHex("010203040506"), "key").Secret();
  // No default is passed here. An absent or empty value reads as an empty list, which the rows
  // name "no limit".
  if (kind == QLatin1String("hosts")) return DeviceParam::HostList("hosts", "hosts");
  return DeviceParam::Text("name", QStringLiteral("default"), "name");
}

}  // namespace

class TestDeviceParams : public QObject {
  Q_OBJECT
 private slots:
  void check_data();
  void check();
  void textRoundTrip_data();
  void textRoundTrip();
  void tableRecord();
};

// Each row gives a parameter kind, the raw stored value, whether Read accepts it, and what Read
// yields. A refused value yields the default, except for host lists, where the good entries still
// come through.
void TestDeviceParams::check_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QVariant>("stored");
  QTest::addColumn<bool>("good");
  QTest::addColumn<QVariant>("value");  // what it reads as (the default when refused)

  // An invalid QVariant stands for a key that is not in storage at all.
  const QVariant absent;
  QTest::newRow("bool absent: default") << "bool" << absent << true << QVariant(true);
  QTest::newRow("bool false") << "bool" << QVariant(false) << true << QVariant(false);
  // Whole numbers act as flags, so 0 is false and 2.0 is true. The 0.5 row below shows that a
  // fraction is refused rather than rounded.
  QTest::newRow("bool 0") << "bool" << QVariant(0) << true << QVariant(false);
  QTest::newRow("bool 2.0") << "bool" << QVariant(2.0) << true << QVariant(true);
  // Text is trimmed and compared without regard to case. "1" is taken but "yes" is refused.
  QTest::newRow("bool text false") << "bool" << QVariant(QStringLiteral(" FALSE ")) << true
                                   << QVariant(false);
  QTest::newRow("bool text 1") << "bool" << QVariant(QStringLiteral("1")) << true << QVariant(true);
  QTest::newRow("bool text yes") << "bool" << QVariant(QStringLiteral("yes")) << false << QVariant(true);
  QTest::newRow("bool half") << "bool" << QVariant(0.5) << false << QVariant(true);
  QTest::newRow("bool list") << "bool" << QVariant(QVariantList{false}) << false << QVariant(true);

  QTest::newRow("uint absent: default") << "uint" << absent << true << QVariant(9371u);
  QTest::newRow("uint 0") << "uint" << QVariant(0) << true << QVariant(0u);
  QTest::newRow("uint largest") << "uint" << QVariant(4294967295u) << true << QVariant(4294967295u);
  // A number parsed from JSON arrives as a double. 1234.0 is whole, so it reads as the uint 1234,
  // while 1.5 is refused.
  QTest::newRow("uint from JSON") << "uint" << QVariant(1234.0) << true << QVariant(1234u);
  QTest::newRow("uint text") << "uint" << QVariant(QStringLiteral(" 42 ")) << true << QVariant(42u);
  QTest::newRow("uint long long") << "uint" << QVariant(qlonglong(7)) << true << QVariant(7u);
  // -1 is below zero, and 4294967296 is one past the largest 32-bit value, so both rows read as
  // the default 9371.
  QTest::newRow("uint negative") << "uint" << QVariant(-1) << false << QVariant(9371u);
  QTest::newRow("uint past 32 bits") << "uint" << QVariant(qlonglong(4294967296LL)) << false
                                     << QVariant(9371u);
  QTest::newRow("uint fraction") << "uint" << QVariant(1.5) << false << QVariant(9371u);
  QTest::newRow("uint not a number") << "uint" << QVariant(QStringLiteral("4x")) << false << QVariant(9371u);
  QTest::newRow("uint empty text") << "uint" << QVariant(QString()) << false << QVariant(9371u);
  // A boolean is refused even though QVariant could convert it to 1.
  QTest::newRow("uint boolean") << "uint" << QVariant(true) << false << QVariant(9371u);
  // Both bounds are inclusive: 999 is taken, while 1000 and 0 are refused and read as the default
  // 5.
  QTest::newRow("uint range: top") << "uint 1..999" << QVariant(999) << true << QVariant(999u);
  QTest::newRow("uint range: past the top") << "uint 1..999" << QVariant(1000) << false << QVariant(5u);
  QTest::newRow("uint range: below") << "uint 1..999" << QVariant(0) << false << QVariant(5u);

  // Every accepted hex form below must decode to these same six bytes.
  const QVariant key = QByteArray::fromHex("a0a1a2a3a4a5");
  QTest::newRow("hex absent: default")
      << "hex 6" << absent << true << QVariant(QByteArray::fromHex("010203040506"));
  QTest::newRow("hex") << "hex 6" << QVariant(QStringLiteral("a0a1a2a3a4a5")) << true << key;
  QTest::newRow("hex spaced, capitals")
      << "hex 6" << QVariant(QStringLiteral("A0 A1 A2 A3 A4 A5")) << true << key;
  // A byte array holding hex digits is decoded as hex text, not taken as the raw key bytes.
  QTest::newRow("hex as bytes of text") << "hex 6" << QVariant(QByteArray("a0a1a2a3a4a5")) << true << key;
  // "a0a1" decodes to two bytes against a declared six, so it is refused.
  QTest::newRow("hex short") << "hex 6" << QVariant(QStringLiteral("a0a1")) << false
                             << QVariant(QByteArray::fromHex("010203040506"));
  QTest::newRow("hex not hex") << "hex 6" << QVariant(QStringLiteral("secretsecret")) << false
                               << QVariant(QByteArray::fromHex("010203040506"));
  // A number is refused even though it has six digits.
  QTest::newRow("hex a number") << "hex 6" << QVariant(123456) << false
                                << QVariant(QByteArray::fromHex("010203040506"));

  QTest::newRow("hosts absent: no limit") << "hosts" << absent << true << QVariant(QStringList());
  QTest::newRow("hosts empty text") << "hosts" << QVariant(QString()) << true << QVariant(QStringList());
  // Entries may be split by commas or semicolons, and whitespace is trimmed. The host part is
  // lowercased, so "Bank.example:443" reads as "bank.example:443".
  QTest::newRow("hosts one text") << "hosts"
                                  << QVariant(QStringLiteral("Bank.example:443, 10.0.0.1:8443;h:1")) << true
                                  << QVariant(QStringList{"bank.example:443", "10.0.0.1:8443", "h:1"});
  QTest::newRow("hosts list") << "hosts" << QVariant(QVariantList{"a:1", "b:2"}) << true
                              << QVariant(QStringList{"a:1", "b:2"});
  // A port is required, so a bare host name is refused.
  QTest::newRow("hosts without port")
      << "hosts" << QVariant(QStringLiteral("bank.example")) << false << QVariant(QStringList());
  // 65536 is past the 16-bit port range and port 0 is refused. Read still reports a failure, but
  // the valid "a:1" is kept instead of falling back to the default.
  QTest::newRow("hosts one bad: the good ones read")
      << "hosts" << QVariant(QStringLiteral("a:1, b:65536, c:0")) << false << QVariant(QStringList{"a:1"});
  QTest::newRow("hosts a number") << "hosts" << QVariant(443) << false << QVariant(QStringList());

  QTest::newRow("text absent: default") << "text" << absent << true << QVariant(QStringLiteral("default"));
  QTest::newRow("text") << "text" << QVariant(QStringLiteral("x")) << true << QVariant(QStringLiteral("x"));
  // A map has no text form, so it is refused.
  QTest::newRow("text a map") << "text" << QVariant(QVariantMap{{"a", 1}}) << false
                              << QVariant(QStringLiteral("default"));
}

// Read returns acceptance, fills the value, and leaves the reason empty exactly when the value is
// accepted.
void TestDeviceParams::check() {
  QFETCH(QString, kind);
  QFETCH(QVariant, stored);
  QFETCH(bool, good);
  QFETCH(QVariant, value);
  const DeviceParam param = ParamOf(kind);
  QVariant read;
  QString why;
  QCOMPARE(param.Read(stored, &read, &why), good);
  QCOMPARE(why.isEmpty(), good);
  QCOMPARE(read, value);
  // QCOMPARE on two QVariants can treat an int and a uint as equal, so the type is compared
  // separately. This is why the expected numbers carry a u suffix.
  QCOMPARE(read.userType(), value.userType());
  // What a good value looks like, never the value itself.
  if (!good && stored.userType() == QMetaType::QString && !stored.toString().isEmpty())
    QVERIFY2(!why.contains(stored.toString()), qPrintable(why));
}

// Each row gives the text typed into a form, what FromText stores for it, and what ToText shows
// after that stored value is read back.
void TestDeviceParams::textRoundTrip_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("text");     // a form's field
  QTest::addColumn<QVariant>("stored");  // what the entry gets
  QTest::addColumn<QString>("shown");    // the stored value shown again
  QTest::newRow("bool") << "bool"
                        << " false" << QVariant(false) << "false";
  QTest::newRow("uint") << "uint"
                        << "42 " << QVariant(42u) << "42";
  // Text that is not a number is still stored as given. Read then refuses it, so ToText shows the
  // default 9371.
  QTest::newRow("uint refused stays text") << "uint"
                                           << "4x" << QVariant(QStringLiteral("4x")) << "9371";
  // Hex and host text are stored exactly as typed. Only the shown form is normalised: lowercase
  // hex without spaces, and hosts lowercased and joined with ", ".
  QTest::newRow("hex") << "hex 6"
                       << "A0 A1 A2 A3 A4 A5" << QVariant(QStringLiteral("A0 A1 A2 A3 A4 A5"))
                       << "a0a1a2a3a4a5";
  QTest::newRow("hosts") << "hosts"
                         << "a:1,B:2" << QVariant(QStringLiteral("a:1,B:2")) << "a:1, b:2";
  // Plain text is trimmed before it is stored.
  QTest::newRow("text") << "text"
                        << " x " << QVariant(QStringLiteral("x")) << "x";
}

void TestDeviceParams::textRoundTrip() {
  QFETCH(QString, kind);
  QFETCH(QString, text);
  QFETCH(QVariant, stored);
  QFETCH(QString, shown);
  const DeviceParam param = ParamOf(kind);
  const QVariant value = param.FromText(text);
  QCOMPARE(value, stored);
  QCOMPARE(value.userType(), stored.userType());
  QVariant read;
  // The result is ignored. For the refused row, the test relies on the value being filled with the
  // default even on failure.
  param.Read(value, &read);
  QCOMPARE(param.ToText(read), shown);
}

void TestDeviceParams::tableRecord() {
  // Choices gives one label for each value from 0 to 3, which matches the range of taxmode.
  const DeviceParams table{
      DeviceParam::UInt("taxmode", 0, 0, 3, "tax").Choices({"none", "0%", "10%", "20%"}),
      DeviceParam::Bool("nonfiscal", false, "plain"),
      DeviceParam::UInt("password", 9371, 0, 0xFFFFFFFFu, "password").Secret(),
  };
  QVERIFY(table.GetOwnDialog().isEmpty());
  QCOMPARE(table.Find(QStringLiteral("taxmode"))->ChoiceLabels(), QStringList({"none", "0%", "10%", "20%"}));
  // Find returns null for a key the table does not declare.
  QVERIFY(!table.Find(QStringLiteral("other")));

  // Nothing stored: every key reads as its default, nothing is refused.
  QList<DeviceParams::Problem> problems;
  ParamValues record = table.Read(QVariantMap(), &problems);
  QVERIFY(problems.isEmpty());
  QCOMPARE(record.UInt(QStringLiteral("password")), 9371u);
  QVERIFY(!record.Bool(QStringLiteral("nonfiscal")));
  // Has reports whether storage held the key, not whether the value was good. The password reads
  // as 9371 here while Has is false, and below it is true even though the stored value is refused.
  QVERIFY(!record.Has(QStringLiteral("password")));

  // Refused values are listed in table order and read as their defaults; keys the table does not
  // know are not looked at.
  const QVariantMap stored{
      {"password", "9371x"}, {"taxmode", 7}, {"nonfiscal", true}, {"keys", QVariantList{1}}};
  record = table.Read(stored, &problems);
  // taxmode 7 is above 3, and "9371x" is not a number. QVariantMap sorts its keys, which would put
  // password before taxmode, so this order proves the problems follow the table.
  QCOMPARE(problems.size(), 2);
  QCOMPARE(problems.at(0).key, QStringLiteral("taxmode"));
  QCOMPARE(problems.at(1).key, QStringLiteral("password"));
  QVERIFY(!problems.at(1).why.contains(QStringLiteral("9371x")));
  QCOMPARE(record.UInt(QStringLiteral("taxmode")), 0u);
  QCOMPARE(record.UInt(QStringLiteral("password")), 9371u);
  QVERIFY(record.Bool(QStringLiteral("nonfiscal")));
  QVERIFY(record.Has(QStringLiteral("password")));
  // Check finds the same two problems without building a record.
  QCOMPARE(table.Check(stored).size(), 2);
  // 1234.0 is a whole number within the password range, and the unknown "keys" entry is ignored
  // even though its value is text.
  QVERIFY(table.Check(QVariantMap{{"taxmode", 3}, {"password", 1234.0}, {"keys", "x"}}).isEmpty());
}

// The GUI-less main creates no widget application, since only value handling is tested.
QTEST_GUILESS_MAIN(TestDeviceParams)
#include "tst_deviceparams.moc"
