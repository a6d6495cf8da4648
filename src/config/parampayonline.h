#pragma once

#include "paramdialog.h"

namespace Ui {
class ParamPayOnlineDialog;
}

// Fiscal register parameters: tax mode, plain (non-fiscal) mode and the operator password.
class ParamPayOnline : public ParamDialog {
  Q_OBJECT
 public:
  // The register's factory operator password, used while the entry names none.
  static const quint32 kDefaultPassword = 9371;

  ParamPayOnline(QWidget* parent, QVariantMap& device_entry);
  ~ParamPayOnline() override;

  QString Check() override;
  void Save() override;

 private:
  Ui::ParamPayOnlineDialog* ui;
};
