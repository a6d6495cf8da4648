#pragma once

#include "paramdialog.h"

namespace Ui {
class ParamTSCDialog;
}

// Label printer parameters: label size and the barcode's offsets.
class ParamTSC : public ParamDialog {
  Q_OBJECT
 public:
  ParamTSC(QWidget* parent, QVariantMap& device_entry);
  ~ParamTSC() override;

  void Save() override;

 private:
  Ui::ParamTSCDialog* ui;
};
