#pragma once

#include <QDialog>
#include <QString>
#include <QVariantMap>

// Base of the driver parameter dialogs of the device page. It edits the "params" map of one device
// entry (the page's copy); OK runs Save() and closes the dialog as accepted.
class ParamDialog : public QDialog {
  Q_OBJECT
 public:
  ParamDialog(QWidget* parent, QVariantMap& device_entry);

  // Why the dialog's values cannot be taken (empty when they can); OK does nothing until they can.
  virtual QString Check() { return QString(); }
  // Writes the dialog's keys into the entry's "params", keeping every other key there.
  virtual void Save() {}

 public slots:
  void accept() override;

 protected:
  QVariantMap Params() const;
  void SetParams(const QVariantMap& params);

  QVariantMap& config_device;
};
