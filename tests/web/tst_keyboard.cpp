/*
 * Tests the on-screen Keyboard widget, building a fresh Keyboard in each case and reading it back
 * through its page descriptors, its caps and mode controls and the KeyboardClicked signal. They
 * check the captions each page lays out, the code and text each key emits with caps on or off,
 * that caps is one state shared by all pages, the order in which pages cycle, fixed widget sizes,
 * where the style sheet comes from, and showing and hiding. init gives every case a new home
 * directory, so each styleSheet row sees only the Qss.qss it makes itself.
 */
#include <QtTest>

#include <QDir>
#include <QFile>

#include <memory>

#include "support/testhome.h"
#include "web/keyboard.h"

namespace {

// Returns the first KEY element on the page whose GetStr matches, or nullptr; a page number with
// no descriptors yields an empty list and so nullptr.
KeyboardButton* FindKey(const Keyboard& keyboard, int page, const QString& text) {
  for (KeyboardElement* element : keyboard.Descriptors().value(page))
    if (element->GetType() == KeyboardElement::KEY) {
      auto* button = static_cast<KeyboardButton*>(element);
      if (button->GetStr() == text) return button;
    }
  return nullptr;
}

// The captions of one page, rows separated by "|", keys by blanks.
QString PageText(const Keyboard& keyboard, int page) {
  QStringList rows;
  QStringList row;
  for (KeyboardElement* element : keyboard.Descriptors().value(page)) {
    switch (element->GetType()) {
      case KeyboardElement::KEY:
      case KeyboardElement::CONTROL:
        row << static_cast<QPushButton*>(dynamic_cast<QPushButton*>(element))->text();
        break;
      // Only a BR closes a row, so elements after the last BR are left out; because the expected
      // texts include the control row, each page's descriptors must end with a BR.
      case KeyboardElement::BR:
        rows << row.join(QLatin1Char(' '));
        row.clear();
        break;
      case KeyboardElement::STRETCH:
        break;
    }
  }
  return rows.join(QLatin1Char('|'));
}

}  // namespace

class TestKeyboard : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void pages_data();
  void pages();
  void keys_data();
  void keys();
  void capsSharedByAllPages();
  void modeCyclesPages();
  void keySizes();
  void styleSheet_data();
  void styleSheet();
  void toggleVisible();

 private:
  std::unique_ptr<TestHome> home;
};

void TestKeyboard::init() {
  home.reset();  // the previous test's first: a home puts back what was there before it
  home.reset(new TestHome(TestHome::DIRECTORY_ONLY));
  QVERIFY(home->IsValid());
}

void TestKeyboard::pages_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<QString>("text");
  // In the last row the three blanks between Загл and ← are a separator, the space key's own " "
  // caption and another separator; the plates row has no Загл caption.
  QTest::newRow("latin") << 0
                         << QString::fromUtf8(
                                "q w e r t y u i o p|a s d f g h j k l|z x c v b n m|Режим Загл   ←");
  QTest::newRow("cyrillic") << 1
                            << QString::fromUtf8(
                                   "й ц у к е н г ш щ з х|ф ы в а п р о л д ж э|я ч с м и т ь б ю ъ|"
                                   "Режим Загл   ←");
  QTest::newRow("symbols")
      << 2
      << QString::fromUtf8("1 2 3 4 5 6 7 8 9 0|- / : ; ( ) _ @ \" '|. , ? ! _ < > * + =|Режим Загл   ←");
  QTest::newRow("plates") << 3 << QString::fromUtf8("A B C E 1 2 3|H K M O 4 5 6|P T X Y 7 8 9|Режим   0 ←");
}

void TestKeyboard::pages() {
  QFETCH(int, page);
  QFETCH(QString, text);
  Keyboard keyboard;
  QCOMPARE(PageText(keyboard, page), text);
}

void TestKeyboard::keys_data() {
  QTest::addColumn<int>("page");
  QTest::addColumn<QString>("key");
  QTest::addColumn<bool>("caps");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  // A Cyrillic key reports the code of the latin key in the same place (й gives 0x51 like q, ф
  // 0x41, я 0x5a, ь 0x4d); х gives 0x7b, and ж, ъ and punctuation give 0x20.
  const QString u = QString::fromUtf8("й");
  // The code is the uppercase key code whether or not caps is on; caps changes only the text.
  QTest::newRow("latin q") << 0 << "q" << false << 0x51 << "q";
  QTest::newRow("latin q caps") << 0 << "q" << true << 0x51 << "Q";
  QTest::newRow("latin m") << 0 << "m" << false << 0x4d << "m";
  QTest::newRow("cyrillic first row") << 1 << u << false << 0x51 << u;
  QTest::newRow("cyrillic caps") << 1 << u << true << 0x51 << QString::fromUtf8("Й");
  QTest::newRow("cyrillic a") << 1 << QString::fromUtf8("ф") << false << 0x41 << QString::fromUtf8("ф");
  QTest::newRow("cyrillic z") << 1 << QString::fromUtf8("я") << false << 0x5a << QString::fromUtf8("я");
  QTest::newRow("cyrillic m") << 1 << QString::fromUtf8("ь") << false << 0x4d << QString::fromUtf8("ь");
  QTest::newRow("cyrillic brace") << 1 << QString::fromUtf8("х") << false << 0x7b << QString::fromUtf8("х");
  QTest::newRow("cyrillic space code")
      << 1 << QString::fromUtf8("ж") << true << 0x20 << QString::fromUtf8("Ж");
  QTest::newRow("cyrillic last") << 1 << QString::fromUtf8("ъ") << false << 0x20 << QString::fromUtf8("ъ");
  QTest::newRow("digit") << 2 << "7" << true << 0x37 << "7";
  QTest::newRow("punctuation") << 2 << "@" << true << 0x20 << "@";
  QTest::newRow("quote") << 2 << "\"" << false << 0x20 << "\"";
  QTest::newRow("plate letter") << 3 << "X" << false << 0x58 << "X";
  QTest::newRow("plate zero") << 3 << "0" << false << 0x30 << "0";
  QTest::newRow("space") << 0 << " " << false << 0x20 << " ";
  // 0x01000003 is Qt::Key_Backspace, and caps leaves its caption unchanged, as it does for digits.
  QTest::newRow("backspace") << 2 << QString::fromUtf8("←") << true << 0x01000003 << QString::fromUtf8("←");
}

void TestKeyboard::keys() {
  QFETCH(int, page);
  QFETCH(QString, key);
  QFETCH(bool, caps);
  QFETCH(int, code);
  QFETCH(QString, text);
  Keyboard keyboard;
  // Caps is switched on through page 0's control, and the next line checks that this is enough to
  // make the keyboard report caps.
  if (caps) keyboard.CapsControl(0)->click();
  QCOMPARE(keyboard.IsCaps(), caps);
  KeyboardButton* button = FindKey(keyboard, page, key);
  QVERIFY(button);
  // The spy is made after the caps click, so only the key's own click is counted.
  QSignalSpy spy(&keyboard, &Keyboard::KeyboardClicked);
  button->click();
  QCOMPARE(spy.count(), 1);
  // The signal's first argument is the key code and the second is the text.
  QCOMPARE(spy.at(0).at(0).toInt(), code);
  QCOMPARE(spy.at(0).at(1).toString(), text);
}

void TestKeyboard::capsSharedByAllPages() {
  Keyboard keyboard;
  keyboard.CapsControl(0)->click();
  keyboard.ModeControl(0)->click();
  QCOMPARE(keyboard.CurrentPage(), 1);
  for (int page = 0; page < Keyboard::kPageCount; ++page) QVERIFY(keyboard.CapsControl(page)->isChecked());

  // Still on after the keyboard was hidden and after the pages went round.
  keyboard.ToggleVisible();
  keyboard.ToggleVisible();
  // Clicking the current page's mode control once per page makes one full round and comes back to
  // page 1, where the keyboard was.
  for (int i = 0; i < Keyboard::kPageCount; ++i) keyboard.ModeControl(keyboard.CurrentPage())->click();
  QVERIFY(keyboard.IsCaps());
  QSignalSpy spy(&keyboard, &Keyboard::KeyboardClicked);
  FindKey(keyboard, 1, QString::fromUtf8("ц"))->click();
  QCOMPARE(spy.at(0).at(1).toString(), QString::fromUtf8("Ц"));

  // Switched off from another page, it is off everywhere.
  keyboard.CapsControl(2)->click();
  QVERIFY(!keyboard.IsCaps());
  for (int page = 0; page < Keyboard::kPageCount; ++page) QVERIFY(!keyboard.CapsControl(page)->isChecked());
  FindKey(keyboard, 0, QStringLiteral("w"))->click();
  // Index 1 is the second emission: the w key clicked after caps was switched off.
  QCOMPARE(spy.at(1).at(1).toString(), QStringLiteral("w"));
}

void TestKeyboard::modeCyclesPages() {
  Keyboard keyboard;
  QCOMPARE(keyboard.CurrentPage(), 0);
  // The mode control moves to the next page, and from the last page it wraps to page 0.
  const int expected[] = {1, 2, 3, 0};
  for (int next : expected) {
    keyboard.ModeControl(keyboard.CurrentPage())->click();
    QCOMPARE(keyboard.CurrentPage(), next);
  }
}

void TestKeyboard::keySizes() {
  Keyboard keyboard;
  // findChildren searches recursively, so it finds the keys of every page, not only the shown one.
  const QList<KeyboardButton*> keys = keyboard.findChildren<KeyboardButton*>();
  QVERIFY(!keys.isEmpty());
  for (KeyboardButton* key : keys) {
    // Minimum and maximum are equal, so every key has a fixed size: 320 wide for the space key and
    // 80 for the rest.
    QCOMPARE(key->minimumWidth(), key->GetStr() == QLatin1String(" ") ? 320 : 80);
    QCOMPARE(key->maximumWidth(), key->minimumWidth());
    QCOMPARE(key->minimumHeight(), 70);
    QCOMPARE(key->maximumHeight(), 70);
  }
  for (KeyboardControl* control : keyboard.findChildren<KeyboardControl*>()) {
    QCOMPARE(control->minimumSize(), QSize(160, 70));
    QCOMPARE(control->maximumSize(), QSize(160, 70));
    // Of all the controls, only the caps control can be checked.
    QCOMPARE(control->isCheckable(), control->GetControlType() == KeyboardControl::CAPS);
  }
}

void TestKeyboard::styleSheet_data() {
  QTest::addColumn<QString>("fixture");  // what sits at <home>/Qss.qss
  QTest::addColumn<QString>("expected");
  QFile resource(QStringLiteral(":/images/Qss.qss"));
  Keyboard probe;  // registers the resources
  QVERIFY(resource.open(QIODevice::ReadOnly));
  const QString compiled_in = QString::fromLatin1(resource.readAll());
  // This guards the "none" row: if the resource came back empty, an empty sheet would also pass
  // that row.
  QVERIFY(compiled_in.contains(QLatin1String("Trebuchet MS")));
  QTest::newRow("none: compiled-in") << "" << compiled_in;
  QTest::newRow("file wins") << "file"
                             << "QPushButton { color: red; }";
  // A directory at the file's path cannot be read as a style sheet, so the sheet is empty rather
  // than falling back to the compiled-in one.
  QTest::newRow("unreadable: empty") << "dir"
                                     << "";
}

void TestKeyboard::styleSheet() {
  QFETCH(QString, fixture);
  QFETCH(QString, expected);
  const QString path = home->FilePath(QStringLiteral("Qss.qss"));
  if (fixture == QLatin1String("file")) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Latin1 on both sides, matching how the compiled-in sheet is read in styleSheet_data.
    file.write(expected.toLatin1());
  } else if (fixture == QLatin1String("dir")) {
    QVERIFY(QDir(home->Path()).mkdir(QStringLiteral("Qss.qss")));
  }
  Keyboard keyboard;
  QCOMPARE(keyboard.StyleSheet(), expected);
  for (KeyboardButton* key : keyboard.findChildren<KeyboardButton*>()) QCOMPARE(key->styleSheet(), expected);
  // Only controls nested below the keyboard are checked; controls whose parent is the keyboard
  // itself are not.
  for (KeyboardControl* control : keyboard.findChildren<KeyboardControl*>())
    if (control->parentWidget() != &keyboard) QCOMPARE(control->styleSheet(), expected);
}

void TestKeyboard::toggleVisible() {
  QWidget window;
  auto* keyboard = new Keyboard(&window);
  // The keyboard is hidden explicitly, so showing the window does not show it; ToggleVisible then
  // flips it each time.
  keyboard->hide();
  window.show();
  QVERIFY(!keyboard->isVisible());
  keyboard->ToggleVisible();
  QVERIFY(keyboard->isVisible());
  keyboard->ToggleVisible();
  QVERIFY(!keyboard->isVisible());
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
