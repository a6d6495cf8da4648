#pragma once

#include <QList>
#include <QPushButton>
#include <QString>
#include <QVector>
#include <QWidget>

class QStackedLayout;

// One entry of a keyboard page description.
class KeyboardElement {
 public:
  enum Type { KEY = 0, BR = 1, STRETCH = 2, CONTROL = 3 };

  explicit KeyboardElement(Type element_type) : type(element_type) {}
  virtual ~KeyboardElement() = default;
  Type GetType() const { return type; }

 protected:
  Type type;
};

// A character key: sends its key code and text.
class KeyboardButton : public QPushButton, public KeyboardElement {
  Q_OBJECT
 public:
  KeyboardButton(int key, QString str);
  int GetKey() const { return key; }
  QString GetStr() const { return str; }

 private:
  int key;
  QString str;
};

// End of the current row.
class KeyboardDelimiter : public KeyboardElement {
 public:
  KeyboardDelimiter() : KeyboardElement(BR) {}
};

// Reserved: the page builder places nothing for it.
class KeyboardStretch : public KeyboardElement {
 public:
  KeyboardStretch() : KeyboardElement(STRETCH) {}
};

// A control key: page switch or capitals.
class KeyboardControl : public QPushButton, public KeyboardElement {
  Q_OBJECT
 public:
  enum ControlType { CAPS = 0, MODE = 1 };

  KeyboardControl(ControlType control_type, QString caption);
  ControlType GetControlType() const { return control_type; }

 private:
  ControlType control_type;
};

// The on-screen keyboard: four pages of touch keys at the bottom of the web window.
// A key press only emits KeyboardClicked; the window turns it into a key event for the page.
class Keyboard : public QWidget {
  Q_OBJECT
 public:
  static const int kPageCount = 4;

  explicit Keyboard(QWidget* parent = nullptr);
  ~Keyboard() override;

  QWidget* CreateKeyboard(QList<KeyboardElement*> description);

  int CurrentPage() const;
  bool IsCaps() const { return caps; }
  QString StyleSheet() const { return style_sheet; }
  // The page descriptions in page order (owned by the keyboard).
  const QVector<QList<KeyboardElement*>>& Descriptors() const { return keyboard_descriptors; }
  KeyboardControl* ModeControl(int page) const { return control_modes.value(page); }
  KeyboardControl* CapsControl(int page) const { return control_caps.value(page); }

 public slots:
  void ToggleVisible();

 signals:
  void KeyboardClicked(int key, QString text);

 private slots:
  void KeyPressed();
  void ControlPressed();

 private:
  void LoadStyleSheet();
  void FillDescriptors();

  QStackedLayout* layout = nullptr;
  QVector<QList<KeyboardElement*>> keyboard_descriptors;
  QString style_sheet;
  bool caps = false;
  QVector<KeyboardControl*> control_modes;
  QVector<KeyboardControl*> control_caps;
};
