#pragma once

#include "paramdialog.h"

namespace Ui {
class ParamTSCDialog;
}

// Label printer parameters: label size and the barcode's offsets, with the ranges, defaults and
// labels of the printer's parameter table ("size_w", "size_h", "offset_w", "offset_h").
class ParamTSC : public ParamDialog {
  Q_OBJECT
 public:
  ParamTSC(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params);
  ~ParamTSC() override;

  void Save() override;

 private:
  Ui::ParamTSCDialog* ui;
};
