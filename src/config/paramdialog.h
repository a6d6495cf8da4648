#pragma once

#include <QDialog>
#include <QString>
#include <QVariantMap>

#include "hardcore/deviceparams.h"

class QDialogButtonBox;

// Base of the driver parameter dialogs of the device page. It edits the "params" map of one device
// entry (the page's copy) as the driver's parameter table describes it; OK runs Check() and, when
// it finds nothing, Save() and closes the dialog as accepted.
class ParamDialog : public QDialog {
  Q_OBJECT
 public:
  ParamDialog(QWidget* parent, QVariantMap& device_entry, const DeviceParams& params);

  // Why the dialog's values cannot be taken (empty when they can); OK does nothing until they can.
  virtual QString Check() { return QString(); }
  // Writes the dialog's keys into the entry's "params", keeping every other key there.
  virtual void Save() {}

  // The driver's parameter table the dialog is drawn from.
  const DeviceParams& Table() const { return table; }

 public slots:
  void accept() override;

 protected:
  // OK of the form's button box runs accept(), Cancel reject().
  void UseButtons(QDialogButtonBox* buttons);
  QVariantMap Params() const;
  void SetParams(const QVariantMap& params);
  // The table's entry for the key; the caller made sure the table has it (see
  // ConfigDevice::CreateParamDialog).
  const DeviceParam& Param(const char* key) const;
  // The stored value of the key read through the table (its default when absent or refused).
  QVariant StoredValue(const char* key) const;
  // "<label>: <what a good value looks like>" when the table refuses value; empty when it takes it.
  static QString Refusal(const DeviceParam& param, const QVariant& value);

  QVariantMap& config_device;

 private:
  DeviceParams table;
};
