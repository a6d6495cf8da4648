#include "paramtsc.h"

#include "ui_paramtsc.h"

ParamTSC::ParamTSC(QWidget* parent, QVariantMap& device_entry)
    : ParamDialog(parent, device_entry), ui(new Ui::ParamTSCDialog) {
  ui->setupUi(this);
  connect(ui->buttonbox, &QDialogButtonBox::accepted, this, &ParamTSC::accept);
  connect(ui->buttonbox, &QDialogButtonBox::rejected, this, &ParamTSC::reject);
  const QVariantMap params = Params();
  ui->spinbox_size_w->setValue(params.value(QStringLiteral("size_w")).toInt());
  ui->spinbox_size_h->setValue(params.value(QStringLiteral("size_h")).toInt());
  ui->spinbox_offset_w->setValue(params.value(QStringLiteral("offset_w")).toInt());
  ui->spinbox_offset_h->setValue(params.value(QStringLiteral("offset_h")).toInt());
}

ParamTSC::~ParamTSC() { delete ui; }

void ParamTSC::Save() {
  QVariantMap params = Params();
  params.insert(QStringLiteral("size_w"), ui->spinbox_size_w->value());
  params.insert(QStringLiteral("size_h"), ui->spinbox_size_h->value());
  params.insert(QStringLiteral("offset_w"), ui->spinbox_offset_w->value());
  params.insert(QStringLiteral("offset_h"), ui->spinbox_offset_h->value());
  SetParams(params);
}
