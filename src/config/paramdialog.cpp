/*
 * Shared machinery of the driver parameter dialogs. accept() lets the dialog close only when the
 * subclass's Check() has no objection, and runs Save() just before closing. The helpers read and
 * write the "params" submap of the referenced device entry and run values through the driver's
 * parameter table.
 */
#include "paramdialog.h"

#include <QDialogButtonBox>
#include <QMessageBox>

ParamDialog::ParamDialog(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params)
    : QDialog(parent), config_device(device_entry), table(params) {}

void ParamDialog::accept() {
  const QString problem = Check();
  // A non-empty reason is shown and the dialog stays open for correction. Save() is never reached,
  // so the entry is left unchanged.
  if (!problem.isEmpty()) {
    QMessageBox::warning(this, windowTitle(), problem, QMessageBox::Ok);
    return;
  }
  Save();
  QDialog::accept();
}

void ParamDialog::UseButtons(QDialogButtonBox* buttons) {
  connect(buttons, &QDialogButtonBox::accepted, this, &ParamDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ParamDialog::reject);
}

// Returns a copy. Subclasses edit it and hand the whole map back through SetParams, which replaces
// the entry's "params" key.
QVariantMap ParamDialog::Params() const {
  return config_device.value(QStringLiteral("params")).toMap();
}

void ParamDialog::SetParams(const QVariantMap& params) {
  config_device.insert(QStringLiteral("params"), params);
}

const DeviceParam& ParamDialog::Param(const char* key) const {
  const DeviceParam* param = table.Find(QString::fromLatin1(key));
  Q_ASSERT(param);
  return *param;
}

QVariant ParamDialog::StoredValue(const char* key) const {
  QVariant value;
  Param(key).Read(Params().value(QString::fromLatin1(key)), &value);
  return value;
}

QString ParamDialog::Refusal(const DeviceParam& param, const QVariant& value) {
  QString why;
  // Read is called only for its verdict and reason, with no output value. A refusal becomes the
  // label, a colon, the reason and a full stop.
  if (param.Read(value, nullptr, &why)) return QString();
  return param.Label() + QStringLiteral(": ") + why + QLatin1Char('.');
}
