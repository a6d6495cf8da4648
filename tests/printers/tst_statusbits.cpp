// The one status-bits evaluator, alone and against each driver's table.

#include <QtTest>

#include "hardcore/statusbits.h"
#include "printers/escposprinter.h"
#include "printers/kpm150hprotocol.h"
#include "printers/payonlineprinter.h"

namespace {

// Picks the table for a driver name: kpm150h and payonline by name first, then any model
// EscPosModel::Find knows, and for every other name, "generic" included, the local table below.
const StatusBits& Table(const QString& driver) {
  // The rows read as byte index, mask, name, then optionally the value the masked bits must equal
  // (-1 meaning any set bit), the error type and a warning kind; the test rows below trace each
  // form.
  static const StatusBits kGeneric = {
      {0, 0x01, "any_bit"},
      {0, 0x06, "both_bits", 0x06},
      {1, 0xFF, "value_3", 3},
      {2, 0x80, "latched", -1, Device::Error::DEVICE_ERROR_LATCHED},
      {3, 0x01, "near_end", -1, Device::Error::DEVICE_ERROR_TMP, StatusBit::WARNING},
  };
  if (driver == QLatin1String("kpm150h")) return Kpm150h::kStatusBits;
  if (driver == QLatin1String("payonline")) return PayonlinePrinter::StatusTable();
  if (const EscPosModel* model = EscPosModel::Find(driver)) return model->status_bits;
  return kGeneric;
}

// Compares as sets, so neither the order of the expected names nor repeats among them matter.
QSet<QString> Words(const QStringList& list) {
  return QSet<QString>(list.begin(), list.end());
}

}  // namespace

class TestStatusBits : public QObject {
  Q_OBJECT
 private slots:
  void evaluate_data();
  void evaluate();
  void warnings_data();
  void warnings();
  void applyKeepsLatchedErrors();
};

void TestStatusBits::evaluate_data() {
  QTest::addColumn<QString>("driver");
  QTest::addColumn<QByteArray>("answer");
  QTest::addColumn<QStringList>("temporary");
  QTest::addColumn<QStringList>("latched");
  const QStringList none;
  const QString cover = QString::fromUtf8("Крышка корпуса поднята");
  const QString shift = QString::fromUtf8("Смена превысила 24 часа");

  QTest::newRow("generic: nothing set") << "generic" << QByteArray::fromHex("00000000") << none << none;
  QTest::newRow("generic: any of the masked bits")
      << "generic" << QByteArray::fromHex("01000000") << QStringList{"any_bit"} << none;
  // 0x02 sets only one of the two bits of mask 0x06, so both_bits, which needs the masked value
  // 0x06, stays off; 0x07 in the next row yields it along with any_bit from bit 0x01.
  QTest::newRow("generic: value needs both bits")
      << "generic" << QByteArray::fromHex("02000000") << none << none;
  QTest::newRow("generic: value with both bits")
      << "generic" << QByteArray::fromHex("07000000") << QStringList{"any_bit", "both_bits"} << none;
  QTest::newRow("generic: whole-byte value")
      << "generic" << QByteArray::fromHex("00030000") << QStringList{"value_3"} << none;
  // Byte 1 = 0x07 is not exactly 3 under mask 0xFF, so value_3 does not fire.
  QTest::newRow("generic: other value") << "generic" << QByteArray::fromHex("00070000") << none << none;
  // Byte 2 = 0x80 fires the latched row into the latched set; byte 3 = 0x01 fires near_end, which
  // is of type TMP and so lands among the temporary names although it is marked a warning.
  QTest::newRow("generic: latched row")
      << "generic" << QByteArray::fromHex("00008001") << QStringList{"near_end"} << QStringList{"latched"};
  // A one-byte answer still fires byte 0's row; the rows for bytes 1 to 3 are passed over rather
  // than failing.
  QTest::newRow("generic: rows past a short answer")
      << "generic" << QByteArray::fromHex("01") << QStringList{"any_bit"} << none;
  QTest::newRow("generic: empty answer") << "generic" << QByteArray() << none << none;

  QTest::newRow("vkp80: paper end") << "vkp80" << QByteArray::fromHex("000001000000")
                                    << QStringList{"error_paper_end"} << none;
  QTest::newRow("vkp80: cover and jam") << "vkp80" << QByteArray::fromHex("000000024000")
                                        << QStringList{"error_cover_opened", "error_jam"} << none;
  QTest::newRow("tg240: near end") << "tg240" << QByteArray::fromHex("000004000000")
                                   << QStringList{"error_paper_near_end"} << none;
  // A single bit, 0x04 of byte 1, stands behind two names at once.
  QTest::newRow("tup900: one bit, two words")
      << "tup900" << QByteArray::fromHex("0004") << QStringList{"error_common", "error_cover_opened"} << none;
  QTest::newRow("ppu700: presenter and overheat") << "ppu700" << QByteArray::fromHex("000004000800")
                                                  << QStringList{"error_presenter", "error_overheat"} << none;
  QTest::newRow("kpm150h: near end and eeprom")
      << "kpm150h" << QByteArray::fromHex("10ff0400000800000000")
      << QStringList{"error_near_paper_end", "error_eeprom"} << none;
  // The rows expect the leading bytes 0x10 0xFF to yield no names by themselves when the rest of
  // the answer is zero.
  QTest::newRow("kpm150h: lead bytes are not bits")
      << "kpm150h" << QByteArray::fromHex("10ff0000000000000000") << none << none;
  QTest::newRow("payonline: cover up")
      << "payonline" << QByteArray::fromHex("a00000000402") << QStringList{cover} << none;
  QTest::newRow("payonline: shift over 24 hours")
      << "payonline" << QByteArray::fromHex("a00000000003") << QStringList{shift} << none;
  // Only the last byte differs from the row above: 0x04 here maps to no name, 0x03 there to the
  // shift name.
  QTest::newRow("payonline: shift closed is no error")
      << "payonline" << QByteArray::fromHex("a00000000004") << none << none;
}

void TestStatusBits::evaluate() {
  QFETCH(QString, driver);
  QFETCH(QByteArray, answer);
  QFETCH(QStringList, temporary);
  QFETCH(QStringList, latched);
  // Evaluate splits the fired rows by their error type into the temporary and latched name sets.
  const StatusBits::Errors errors = Table(driver).Evaluate(answer);
  QCOMPARE(errors.temporary, Words(temporary));
  QCOMPARE(errors.latched, Words(latched));
  // IsEmpty must agree with both sets being empty.
  QCOMPARE(errors.IsEmpty(), temporary.isEmpty() && latched.isEmpty());
}

void TestStatusBits::warnings_data() {
  QTest::addColumn<QString>("driver");
  QTest::addColumn<QString>("error");
  QTest::addColumn<bool>("warning");
  QTest::newRow("tg240 near end") << "tg240"
                                  << "error_paper_near_end" << true;
  QTest::newRow("tg240 paper end") << "tg240"
                                   << "error_paper_end" << false;
  QTest::newRow("kpm150h near end") << "kpm150h"
                                    << "error_near_paper_end" << true;
  QTest::newRow("kpm150h jam") << "kpm150h"
                               << "error_paper_jam" << false;
  // A name that no row of the table carries is not a warning.
  QTest::newRow("not in the table") << "kpm150h"
                                    << "error_connect" << false;
}

void TestStatusBits::warnings() {
  QFETCH(QString, driver);
  QFETCH(QString, error);
  QFETCH(bool, warning);
  QCOMPARE(Table(driver).IsWarning(error), warning);
}

void TestStatusBits::applyKeepsLatchedErrors() {
  // Applying an answer replaces the temporary picture and leaves latched errors alone.
  class Plain : public Device {
   public:
    // A minimal Device whose overrides do nothing, so only the error set it inherits from Device
    // is exercised.
    Plain() : Device(DEVICE_PRINTER, QString()) {}
    bool Probe(Port*, PortSettings&) override { return false; }
    bool Run(Port*, PortSettings, QVariantMap) override { return true; }
    QString GetId() override { return QStringLiteral("plain"); }
    PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }
  } device;
  device.SetError(QStringLiteral("operator_latched"), Device::Error::DEVICE_ERROR_LATCHED, true);
  device.SetError(QStringLiteral("old_tmp"), Device::Error::DEVICE_ERROR_TMP, true);
  // Answer 01008000 fires any_bit from byte 0 and latched from byte 2; old_tmp is expected to
  // vanish and operator_latched to stay.
  StatusBits::Apply(&device, Table(QStringLiteral("generic")).Evaluate(QByteArray::fromHex("01008000")));
  Device::ErrorSet expected;
  expected.insert(Device::Error(QStringLiteral("operator_latched"), Device::Error::DEVICE_ERROR_LATCHED));
  expected.insert(Device::Error(QStringLiteral("latched"), Device::Error::DEVICE_ERROR_LATCHED));
  expected.insert(Device::Error(QStringLiteral("any_bit"), Device::Error::DEVICE_ERROR_TMP));
  QCOMPARE(device.GetErrorSet(), expected);
}

QTEST_MAIN(TestStatusBits)
#include "tst_statusbits.moc"
