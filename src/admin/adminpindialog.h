#pragma once

#include <QDialog>
#include <QString>

#include "core/log.h"

namespace Ui {
class AdminPinDialog;
}

// Asks for the administrator's PIN (setting "pin" of section "admin", digits) on the on-screen
// keyboard before the administration window opens. Without a PIN configured nothing is asked.
class AdminPinDialog : public QDialog, public Log::Local {
  Q_OBJECT
 public:
  explicit AdminPinDialog(QWidget* parent = nullptr);
  ~AdminPinDialog() override;

  // The configured PIN; empty when none is set.
  static QString ConfiguredPin();
  // True when the window may open: no PIN configured, or the operator typed it. A wrong PIN or
  // a cancelled dialog gives false (and a wrong PIN a warning in the log).
  static bool Admit(QWidget* parent);

  QString EnteredPin() const;

 private slots:
  void KeyboardClicked(int key, QString text);

 private:
  Ui::AdminPinDialog* ui;
};
