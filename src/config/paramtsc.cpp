/*
 * Edits the label printer's four numeric parameters with spin boxes. Their ranges, tooltips and
 * starting values come from the printer's table, and Save() writes all four back as ints while
 * keeping every other key.
 */
#include "paramtsc.h"

#include <climits>

#include "ui_paramtsc.h"

namespace {

// The order must match the boxes array in the constructor: index i pairs key i with box i.
const char* const kKeys[] = {"size_w", "size_h", "offset_w", "offset_h"};

}  // namespace

ParamTSC::ParamTSC(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params)
    : ParamDialog(parent, device_entry, params), ui(new Ui::ParamTSCDialog) {
  ui->setupUi(this);
  UseButtons(ui->buttonbox);
  QSpinBox* const boxes[] = {ui->spinbox_size_w, ui->spinbox_size_h, ui->spinbox_offset_w,
                             ui->spinbox_offset_h};
  for (int i = 0; i < 4; ++i) {
    const DeviceParam& param = Param(kKeys[i]);
    // QSpinBox holds int, so bounds and stored values above INT_MAX are clamped. A Max of
    // 4294967295, for example, becomes 2147483647.
    boxes[i]->setRange(int(qMin<quint32>(param.Min(), INT_MAX)), int(qMin<quint32>(param.Max(), INT_MAX)));
    boxes[i]->setToolTip(param.Label());
    boxes[i]->setValue(int(qMin<quint32>(StoredValue(kKeys[i]).toUInt(), INT_MAX)));
  }
}

ParamTSC::~ParamTSC() {
  delete ui;
}

void ParamTSC::Save() {
  QVariantMap params = Params();
  params.insert(QStringLiteral("size_w"), ui->spinbox_size_w->value());
  params.insert(QStringLiteral("size_h"), ui->spinbox_size_h->value());
  params.insert(QStringLiteral("offset_w"), ui->spinbox_offset_w->value());
  params.insert(QStringLiteral("offset_h"), ui->spinbox_offset_h->value());
  SetParams(params);
}
