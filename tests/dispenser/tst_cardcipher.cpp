// The card data cipher against the published AES-128 known answers: FIPS-197 appendix C.1 and
// the ECB-AES128 example of NIST SP 800-38A (appendix F.1.1 and F.1.2).

#include <QtTest>

#include "dispenser/cardcipher.h"
#include "dispenser/ddm.h"

// QtTest runs each private slot as a test; knownAnswers runs once for every row added by
// knownAnswers_data.
class TestCardCipher : public QObject {
  Q_OBJECT
 private slots:
  void knownAnswers_data();
  void knownAnswers();
  void badKeysAndBlocks();
  void cardKeyAndBlockLayout();
};

void TestCardCipher::knownAnswers_data() {
  QTest::addColumn<QByteArray>("key");
  QTest::addColumn<QByteArray>("plain");
  QTest::addColumn<QByteArray>("cipher");

  // Each row gives key, plaintext and ciphertext as hex of exactly 16 bytes each, the only sizes
  // SetKey and Encrypt accept.
  QTest::newRow("FIPS-197 C.1") << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f")
                                << QByteArray::fromHex("00112233445566778899aabbccddeeff")
                                << QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
  // Four rows share one key, so each block's result is checked on its own under the same key.
  const QByteArray key = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  QTest::newRow("SP 800-38A F.1 block 1") << key << QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a")
                                          << QByteArray::fromHex("3ad77bb40d7a3660a89ecaf32466ef97");
  QTest::newRow("SP 800-38A F.1 block 2") << key << QByteArray::fromHex("ae2d8a571e03ac9c9eb76fac45af8e51")
                                          << QByteArray::fromHex("f5d3d58503b9699de785895a96fdbaaf");
  QTest::newRow("SP 800-38A F.1 block 3") << key << QByteArray::fromHex("30c81c46a35ce411e5fbc1191a0a52ef")
                                          << QByteArray::fromHex("43b1cd7f598ece23881b00e3ed030688");
  QTest::newRow("SP 800-38A F.1 block 4") << key << QByteArray::fromHex("f69f2445df4f9b17ad2b417be66c3710")
                                          << QByteArray::fromHex("7b0c785e27e8ad3f8223207104725dd4");
}

void TestCardCipher::knownAnswers() {
  QFETCH(QByteArray, key);
  QFETCH(QByteArray, plain);
  QFETCH(QByteArray, cipher);

  // A fresh context per row: SetKey must succeed before any block is processed.
  CardCipher c;
  QVERIFY(c.SetKey(key));
  QCOMPARE(c.Encrypt(plain), cipher);
  QCOMPARE(c.Decrypt(cipher), plain);
  // The same context serves block after block (no chaining, nothing held back).
  QCOMPARE(c.Encrypt(plain), cipher);
  QCOMPARE(c.Decrypt(cipher), plain);
  // In place.
  QByteArray buffer = plain;
  // The pointer overload handles one 16-byte block and must give the right result when input and
  // output are the same buffer.
  QVERIFY(c.Encrypt(reinterpret_cast<const uint8_t*>(buffer.constData()),
                    reinterpret_cast<uint8_t*>(buffer.data())));
  QCOMPARE(buffer, cipher);
}

// Keys of 15 or 32 bytes are rejected and leave no key set. With a key, blocks of any length other
// than 16 give an empty array rather than a partial result.
void TestCardCipher::badKeysAndBlocks() {
  CardCipher c;
  QVERIFY(!c.HasKey());
  QVERIFY(c.Encrypt(QByteArray(16, '\0')).isEmpty());  // no key yet
  QVERIFY(!c.SetKey(QByteArray(15, 'k')));
  QVERIFY(!c.SetKey(QByteArray(32, 'k')));
  QVERIFY(!c.HasKey());
  QVERIFY(c.SetKey(QByteArray(16, 'k')));
  QVERIFY(c.Encrypt(QByteArray(15, '\0')).isEmpty());
  QVERIFY(c.Decrypt(QByteArray(17, '\0')).isEmpty());
  QCOMPARE(c.Encrypt(QByteArray(16, '\0')).size(), 16);
}

// CardKey appends the card number, big-endian, after the 12-byte constant to make a 16-byte key.
// PlainBlock puts the number and then the serial, both big-endian, and pads with eight zero bytes.
// For example, serial 1000 becomes 00 00 03 E8.
void TestCardCipher::cardKeyAndBlockLayout() {
  const QByteArray constant = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaab");
  QCOMPARE(Ddm::CardKey(constant, 0x11223344), QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaab11223344"));
  QCOMPARE(Ddm::PlainBlock(0x11223344, 1000), QByteArray::fromHex("11223344000003e80000000000000000"));
  // All-ones inputs check that neither value spills into the zero padding.
  QCOMPARE(Ddm::PlainBlock(0xFFFFFFFF, 0xFFFFFFFF), QByteArray::fromHex("ffffffffffffffff0000000000000000"));
}

QTEST_GUILESS_MAIN(TestCardCipher)
#include "tst_cardcipher.moc"
