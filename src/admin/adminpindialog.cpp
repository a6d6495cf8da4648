/*
 * Asks for the administrator PIN before the administration window opens. Admit reads the PIN
 * through ConfiguredPin and returns true at once when it is empty. Otherwise it runs this dialog
 * modally and compares EnteredPin with the configured PIN. Taps on the on-screen keyboard reach
 * the edit field through KeyboardClicked, and the constructor first turns the keyboard to its
 * digits page.
 */
#include "admin/adminpindialog.h"

#include <QPushButton>

#include "admin/adminwindow.h"
#include "core/configfile.h"
#include "ui_adminpindialog.h"
#include "web/keyboard.h"

namespace {

// The keyboard's page with the row of digits.
const int kDigitsPage = 2;

}  // namespace

AdminPinDialog::AdminPinDialog(QWidget* parent)
    : QDialog(parent),
      Log::Local(QStringLiteral("admin"), QString::fromUtf8("Администрирование")),
      ui(new Ui::AdminPinDialog) {
  ui->setupUi(this);
  // Large text and buttons; the keyboard keeps its own style.
  for (QWidget* widget : {static_cast<QWidget*>(ui->label_pin), static_cast<QWidget*>(ui->button_ok),
                          static_cast<QWidget*>(ui->button_cancel)})
    widget->setStyleSheet(AdminWindow::TouchStyleSheet());
  // The keyboard opens on its first page; its own mode key leads on to the digits.
  for (int page = ui->keyboard->CurrentPage(); page != kDigitsPage; page = ui->keyboard->CurrentPage()) {
    KeyboardControl* mode = ui->keyboard->ModeControl(page);
    if (!mode) break;
    mode->click();
    if (ui->keyboard->CurrentPage() == page) break;
  }
  // Keys from the keyboard go through KeyboardClicked. OK and Cancel end the dialog with accept
  // and reject, which is the result Admit checks.
  connect(ui->keyboard, &Keyboard::KeyboardClicked, this, &AdminPinDialog::KeyboardClicked);
  connect(ui->button_ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui->button_cancel, &QPushButton::clicked, this, &QDialog::reject);
  ui->edit_pin->setFocus();
}

AdminPinDialog::~AdminPinDialog() {
  delete ui;
}

QString AdminPinDialog::EnteredPin() const {
  return ui->edit_pin->text();
}

void AdminPinDialog::KeyboardClicked(int key, QString text) {
  if (key == Qt::Key_Backspace) {
    ui->edit_pin->backspace();
    return;
  }
  // Space is dropped, and every other key inserts its text at the cursor.
  if (key == Qt::Key_Space) return;
  ui->edit_pin->insert(text);
}

QString AdminPinDialog::ConfiguredPin() {
  // Without a configuration object the PIN is empty, and Admit then lets the operator in without
  // asking.
  if (!Configfile::config) return QString();
  return Configfile::config->Get(QStringLiteral("admin"))
      .toMap()
      .value(QStringLiteral("pin"))
      .toString()
      .trimmed();
}

bool AdminPinDialog::Admit(QWidget* parent) {
  const QString pin = ConfiguredPin();
  if (pin.isEmpty()) return true;
  AdminPinDialog dialog(parent);
  // A PIN containing non-digits only produces a warning. The dialog still opens and is compared
  // against the full PIN.
  for (const QChar ch : pin) {
    if (!ch.isDigit()) {
      dialog.warning() << "the administrator PIN holds characters other than digits";
      break;
    }
  }
  if (dialog.exec() != QDialog::Accepted) return false;
  // The comparison is exact. The configured PIN was trimmed, but the typed text is not.
  if (dialog.EnteredPin() != pin) {
    dialog.warning() << "wrong administrator PIN, the administration window stays closed";
    return false;
  }
  dialog.debug() << "administrator PIN accepted";
  return true;
}
