/*
 * Builds an on-screen keyboard of several pages held in a stacked layout, one page shown at a
 * time. FillDescriptors describes each page as a list of elements (keys, controls and row breaks),
 * and CreateKeyboard turns each list into a widget. Each page has its own mode and caps control,
 * created in the constructor before the descriptors that place them. A key press emits
 * KeyboardClicked with the key's code and its text, upper-cased while caps is on. The mode control
 * cycles through the pages, and the caps control sets caps for all of them.
 */
#include "web/keyboard.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPalette>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "core/config.h"
#include "web/webresources.h"

namespace {

// Fixed sizes in pixels: every key and control is kKeyHeight tall, the space key is four key
// widths wide and a control is two.
const int kKeyWidth = 80;
const int kSpaceWidth = 320;
const int kKeyHeight = 70;
const int kControlWidth = 160;

const QString kSpace = QStringLiteral(" ");
const QString kBackspace = QString(QChar(0x2190));  // "←"

// Relies on Qt::Key_A to Qt::Key_Z being consecutive, so it expects a Latin letter: 'c' becomes
// 'C', giving Qt::Key_A + 2, which is Qt::Key_C.
int LatinCode(QChar latin) {
  return Qt::Key_A + (latin.toUpper().unicode() - 'A');
}

}  // namespace

KeyboardButton::KeyboardButton(int key_code, QString text) : KeyboardElement(KEY), key(key_code), str(text) {
  setText(str);
  setFixedWidth(str == kSpace ? kSpaceWidth : kKeyWidth);
  setFixedHeight(kKeyHeight);
  // NoFocus keeps a click from taking keyboard focus away from the page's input field.
  setFocusPolicy(Qt::NoFocus);
}

KeyboardControl::KeyboardControl(ControlType ctl_type, QString caption)
    : KeyboardElement(CONTROL), control_type(ctl_type) {
  setText(caption);
  setFixedSize(kControlWidth, kKeyHeight);
  // Only the caps control is checkable; ControlPressed reads its checked state.
  setCheckable(control_type == CAPS);
  setFocusPolicy(Qt::NoFocus);
}

Keyboard::Keyboard(QWidget* parent) : QWidget(parent) {
  InitWebResources();
  setObjectName(QStringLiteral("Keyboard"));
  // An opaque panel, so the page does not show between the keys.
  setAutoFillBackground(true);
  QPalette panel = palette();
  panel.setColor(QPalette::Window, QColor(0xdf, 0xe6, 0xeb));
  setPalette(panel);
  LoadStyleSheet();

  // Holds one element list per page; a list's index is its page index in the stacked layout.
  keyboard_descriptors.resize(kPageCount);
  layout = new QStackedLayout;
  setLayout(layout);

  for (int page = 0; page < kPageCount; ++page) {
    // Parented to the keyboard so that a control no page places is still owned.
    auto* mode = new KeyboardControl(KeyboardControl::MODE, QString::fromUtf8("Режим"));
    auto* caps_control = new KeyboardControl(KeyboardControl::CAPS, QString::fromUtf8("Загл"));
    mode->setParent(this);
    caps_control->setParent(this);
    mode->hide();
    caps_control->hide();
    // A widget sits in only one layout, so each page gets its own pair; bottom_row picks the pair
    // by page index.
    control_modes.append(mode);
    control_caps.append(caps_control);
  }

  // This has to come after the controls exist, because the descriptors hold pointers to them.
  FillDescriptors();

  for (int page = 0; page < kPageCount; ++page) layout->addWidget(CreateKeyboard(keyboard_descriptors[page]));
  layout->setCurrentIndex(0);
}

Keyboard::~Keyboard() {
  // The keys belong to their page widgets; only the plain row markers are ours to delete.
  for (const QList<KeyboardElement*>& description : keyboard_descriptors)
    for (KeyboardElement* element : description)
      if (element->GetType() == KeyboardElement::BR || element->GetType() == KeyboardElement::STRETCH)
        delete element;
}

void Keyboard::LoadStyleSheet() {
  // A Qss.qss in the home path takes precedence over the built-in resource. If neither file opens,
  // style_sheet stays as it was.
  const QString user_path = config.home_path + QStringLiteral("/Qss.qss");
  QFile file(QFile::exists(user_path) ? user_path : QStringLiteral(":/images/Qss.qss"));
  if (file.open(QIODevice::ReadOnly)) style_sheet = QString::fromLatin1(file.readAll());
}

void Keyboard::FillDescriptors() {
  auto key = [](int code, const QString& text) -> KeyboardElement* { return new KeyboardButton(code, text); };
  auto br = []() -> KeyboardElement* { return new KeyboardDelimiter; };
  // Letters that send the code of their own capital Latin letter.
  auto latin_row = [&](QList<KeyboardElement*>& page, const char* letters) {
    for (const char* c = letters; *c; ++c)
      page.append(key(LatinCode(QLatin1Char(*c)), QString(QLatin1Char(*c))));
  };
  // Characters that send one fixed code for every key of the row, or their own code for digits.
  auto text_row = [&](QList<KeyboardElement*>& page, const QString& chars, int code) {
    // A digit sends its own character code, which equals Qt's key code: '7' (0x37) is Qt::Key_7.
    for (QChar ch : chars) page.append(key(ch.isDigit() ? int(ch.unicode()) : code, QString(ch)));
  };
  auto bottom_row = [&](QList<KeyboardElement*>& page, int index) {
    page.append(control_modes[index]);
    page.append(control_caps[index]);
    page.append(key(Qt::Key_Space, kSpace));
    page.append(key(Qt::Key_Backspace, kBackspace));
    page.append(br());
  };

  // Latin letters.
  QList<KeyboardElement*>& latin = keyboard_descriptors[0];
  latin_row(latin, "qwertyuiop");
  latin.append(br());
  latin_row(latin, "asdfghjkl");
  latin.append(br());
  latin_row(latin, "zxcvbnm");
  latin.append(br());
  bottom_row(latin, 0);

  // Cyrillic letters on the codes of the Latin keys at the same place; the rest send a space code.
  QList<KeyboardElement*>& cyrillic = keyboard_descriptors[1];
  struct Row {
    const char* letters;  // UTF-8
    const char* latin;    // the Latin key at the same place, as far as it goes
  };
  // The Cyrillic rows are longer than their Latin rows. 'х' (index 10 of row one) has no Latin
  // partner and sends Qt::Key_BraceLeft. 'ж' and 'э' in row two, and 'б', 'ю' and 'ъ' in row
  // three, fall past the Latin text and keep Qt::Key_Space.
  const Row rows[] = {{"йцукенгшщзх", "qwertyuiop"}, {"фывапролджэ", "asdfghjkl"}, {"ячсмитьбюъ", "zxcvbnm"}};
  for (const Row& row : rows) {
    const QString letters = QString::fromUtf8(row.letters);
    const QString latin_keys = QString::fromLatin1(row.latin);
    for (int i = 0; i < letters.size(); ++i) {
      int code = Qt::Key_Space;
      if (i < latin_keys.size())
        code = LatinCode(latin_keys.at(i));
      else if (letters.at(i) == QChar(0x0445))  // х
        code = Qt::Key_BraceLeft;
      cyrillic.append(key(code, QString(letters.at(i))));
    }
    cyrillic.append(br());
  }
  bottom_row(cyrillic, 1);

  // Digits and punctuation.
  QList<KeyboardElement*>& symbols = keyboard_descriptors[2];
  // On this page only digits send their own code; every punctuation key sends Qt::Key_Space.
  text_row(symbols, QStringLiteral("1234567890"), Qt::Key_Space);
  symbols.append(br());
  text_row(symbols, QStringLiteral("-/:;()_@\"'"), Qt::Key_Space);
  symbols.append(br());
  text_row(symbols, QStringLiteral(".,?!_<>*+="), Qt::Key_Space);
  symbols.append(br());
  bottom_row(symbols, 2);

  // Digits with the capital Latin letters of licence plates; no capitals key here.
  QList<KeyboardElement*>& plates = keyboard_descriptors[3];
  const char* const plate_rows[] = {"ABCE123", "HKMO456", "PTXY789"};
  for (const char* row : plate_rows) {
    for (const char* c = row; *c; ++c) {
      const QChar ch = QLatin1Char(*c);
      // 'A' sends Qt::Key_A and '1' sends Qt::Key_1.
      plates.append(key(ch.isDigit() ? int(ch.unicode()) : LatinCode(ch), QString(ch)));
    }
    plates.append(br());
  }
  // control_caps[3] is never placed, so it stays a hidden child of the keyboard; the '0' key goes
  // in this bottom row instead.
  plates.append(control_modes[3]);
  plates.append(key(Qt::Key_Space, kSpace));
  plates.append(key(Qt::Key_0, QStringLiteral("0")));
  plates.append(key(Qt::Key_Backspace, kBackspace));
  plates.append(br());
}

// A row opens at the first element after a break and starts with a stretch. A BR closes it with
// another stretch, so the keys sit centred. STRETCH elements neither open a row nor add anything,
// and null elements are skipped.
QWidget* Keyboard::CreateKeyboard(QList<KeyboardElement*> description) {
  auto* page = new QWidget(this);
  auto* page_layout = new QVBoxLayout(page);
  QHBoxLayout* row = nullptr;
  for (KeyboardElement* element : description) {
    if (!element) continue;
    if (!row && element->GetType() != KeyboardElement::STRETCH) {
      row = new QHBoxLayout;
      page_layout->addLayout(row);
      row->addStretch();
    }
    switch (element->GetType()) {
      case KeyboardElement::KEY: {
        auto* button = static_cast<KeyboardButton*>(element);
        connect(button, &QPushButton::clicked, this, &Keyboard::KeyPressed);
        button->setStyleSheet(style_sheet);
        row->addWidget(button);
        button->show();
        break;
      }
      case KeyboardElement::CONTROL: {
        auto* control = static_cast<KeyboardControl*>(element);
        connect(control, &QPushButton::clicked, this, &Keyboard::ControlPressed);
        control->setStyleSheet(style_sheet);
        row->addWidget(control);
        // Controls were hidden when created, so a placed control has to be shown here.
        control->show();
        break;
      }
      case KeyboardElement::BR:
        row->addStretch();
        row = nullptr;
        break;
      case KeyboardElement::STRETCH:
        break;
    }
  }
  // Closes a last row that had no trailing BR with a matching stretch.
  if (row) row->addStretch();
  return page;
}

int Keyboard::CurrentPage() const {
  return layout->currentIndex();
}

void Keyboard::ToggleVisible() {
  // Toggles visibility: a hidden keyboard is shown and a shown one is hidden.
  setVisible(isHidden());
}

void Keyboard::KeyPressed() {
  auto* button = qobject_cast<KeyboardButton*>(sender());
  if (!button) return;
  // Caps changes only the text, not the code: 'q' is sent as "Q" with Qt::Key_Q.
  const QString text = caps ? button->GetStr().toUpper() : button->GetStr();
  emit KeyboardClicked(button->GetKey(), text);
}

void Keyboard::ControlPressed() {
  auto* control = qobject_cast<KeyboardControl*>(sender());
  if (!control) return;
  switch (control->GetControlType()) {
    case KeyboardControl::MODE:
      // Wraps around: from the last page the index returns to 0.
      layout->setCurrentIndex((layout->currentIndex() + 1) % layout->count());
      break;
    case KeyboardControl::CAPS:
      caps = control->isChecked();
      // Every page's caps control mirrors the new state, so switching pages shows the same caps
      // setting.
      for (KeyboardControl* other : control_caps) other->setChecked(caps);
      break;
  }
}
