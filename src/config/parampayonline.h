#pragma once

#include "paramdialog.h"

namespace Ui {
class ParamPayOnlineDialog;
}

// Fiscal register parameters: tax mode, plain (non-fiscal) mode and the operator password, with
// the labels, tax mode names, default password and checks of the register's parameter table
// ("taxmode", "nonfiscal", "password").
class ParamPayOnline : public ParamDialog {
  Q_OBJECT
 public:
  ParamPayOnline(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params);
  ~ParamPayOnline() override;

  QString Check() override;
  void Save() override;

 private:
  Ui::ParamPayOnlineDialog* ui;
};
