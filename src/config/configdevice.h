#pragma once

#include <QVariant>
#include <QVariantList>

#include "configwidget.h"
#include "hardcore/deviceparams.h"
#include "hardcore/portsettings.h"
#include "ui_configdevice.h"

class ParamDialog;

// The device page: binds drivers to serial ports (the configuration's "devices" list), tries a
// driver on a port ("Проба"), opens a driver's parameters and switches the serial trace.
// It edits a copy of the list; the copy reaches the configuration when the window saves.
class ConfigDevice : public ConfigWidget, private Ui_ConfigDeviceWidget {
  Q_OBJECT
 public:
  explicit ConfigDevice(QWidget* parent = nullptr);

  const QVariantList& GetDeviceList() const { return device_config_vlist; }
  // The dialog "Параметры" opens for a driver id, drawn from the driver's parameter table in the
  // device map's device table; the caller owns it. Never null.
  static ParamDialog* CreateParamDialog(const QString& device_id, QWidget* parent, QVariantMap& entry);
  // The dialog for a parameter table: the driver's own dialog when the table names one that fits
  // it, else the form drawn from the table (ParamTable).
  static ParamDialog* CreateParamDialog(const DeviceParams& params, QWidget* parent, QVariantMap& entry);

 public slots:
  void Save() override;
  void Update() override;

 private slots:
  void AddDevice();
  void RemoveDevice();
  void ParamDevice();
  void SingleScan();
  void SelectDevice(int index);
  void SingleProbeResult(bool found);

 private:
  bool GetSelectedDevice(QString& port_id, QString& device_id, PortSettings& settings);
  int SelectedRow() const;

  QVariantList device_config_vlist;
  // The stored section as it was read, and whether the page changed the list since: an untouched
  // page writes back exactly what it read, even a section it could not make sense of.
  QVariant stored_devices;
  bool devices_edited = false;
};
