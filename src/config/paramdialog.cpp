#include "paramdialog.h"

#include <QMessageBox>

ParamDialog::ParamDialog(QWidget* parent, QVariantMap& device_entry) : QDialog(parent), config_device(device_entry) {}

void ParamDialog::accept() {
  const QString problem = Check();
  if (!problem.isEmpty()) {
    QMessageBox::warning(this, windowTitle(), problem, QMessageBox::Ok);
    return;
  }
  Save();
  QDialog::accept();
}

QVariantMap ParamDialog::Params() const { return config_device.value(QStringLiteral("params")).toMap(); }

void ParamDialog::SetParams(const QVariantMap& params) { config_device.insert(QStringLiteral("params"), params); }
