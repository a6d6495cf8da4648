/*
 * Edits a copy of the configuration's device bindings; each binding is a map of port_id,
 * device_id, settings text and uid. The constructor copies the stored section into
 * device_config_vlist. Update rebuilds the free-port box, the driver box and the table from that
 * copy, and runs again after every add or remove. Adding takes the selected port, driver and line
 * settings. Proba asks the device map for one probe, and its queued result may add the same
 * selection. Save writes the copy only when the page changed it; otherwise it writes the section
 * exactly as it was read.
 */
#include "configdevice.h"

#include <QDebug>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QSet>

#include <functional>

#include "core/configfile.h"
#include "hardcore/device.h"
#include "hardcore/devicemap.h"
#include "hardcore/portmap.h"
#include "devicelabels.h"
#include "paramdialog.h"
#include "parampayonline.h"
#include "paramtable.h"
#include "paramtsc.h"

namespace {

// One serial line may be reached under several names (/dev/ttyUSB0 and its /dev/serial/by-id link).
QString LineOf(const QString& port_id) {
  // canonicalFilePath resolves links and is empty for a path that does not exist, so a vanished
  // port is compared by its own name.
  const QString canonical = QFileInfo(port_id).canonicalFilePath();
  return canonical.isEmpty() ? port_id : canonical;
}

void FillSettingsBox(QComboBox* box, const QStringList& texts) {
  // Item data is the one-based position: texts {"9600","19200"} get data 1 and 2. SetSettingsIndex
  // and GetSelectedDevice rely on enumerator n sitting at row n-1.
  for (int i = 0; i < texts.size(); ++i) box->addItem(texts.at(i), i + 1);
}

void SetSettingsIndex(QComboBox* box, int enumerator) {
  // Enumerator 3 selects row 2; an enumerator of 0 gives index -1, which clears the box.
  box->setCurrentIndex(enumerator - 1);
}

}  // namespace

ConfigDevice::ConfigDevice(QWidget* parent) : ConfigWidget(parent) {
  setupUi(this);
  connect(button_devicemap_add, &QPushButton::clicked, this, &ConfigDevice::AddDevice);
  connect(button_devicemap_remove, &QPushButton::clicked, this, &ConfigDevice::RemoveDevice);
  connect(button_param, &QPushButton::clicked, this, &ConfigDevice::ParamDevice);
  connect(button_single_scan, &QPushButton::clicked, this, &ConfigDevice::SingleScan);
  connect(combobox_device, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &ConfigDevice::SelectDevice);
  // Queued, so the result dialog opens from a later event loop turn, not inside the emitter's
  // call. With no device map the probe never answers.
  if (DeviceMap::device_map)
    connect(DeviceMap::device_map, &DeviceMap::SingleProbeResult, this, &ConfigDevice::SingleProbeResult,
            Qt::QueuedConnection);

  checkbox_hardware_debug->setChecked(Configfile::config->Get(QStringLiteral("hardware_debug")).toBool());
  stored_devices = Configfile::config->Get(QStringLiteral("devices"));
  // A section that is present but not a list is shown as an empty table; stored_devices keeps it
  // so that Save can write it back unchanged.
  if (stored_devices.isValid() && stored_devices.userType() != QMetaType::QVariantList)
    qWarning() << "devices: the stored section is not a list, shown empty and kept unless edited:"
               << stored_devices;
  device_config_vlist = stored_devices.toList();

  FillSettingsBox(combobox_baudrate, DeviceLabels::BaudrateTexts());
  FillSettingsBox(combobox_parity, DeviceLabels::ParityTexts());
  FillSettingsBox(combobox_bits, DeviceLabels::BitsTexts());
  FillSettingsBox(combobox_stopbit, DeviceLabels::StopBitTexts());
  Update();
  tablewidget_devices->setSelectionBehavior(QAbstractItemView::SelectRows);
  tablewidget_devices->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tablewidget_devices->horizontalHeader()->setStretchLastSection(true);
}

void ConfigDevice::Update() {
  // Lines already bound, compared by canonical path, so a port reached under another name is not
  // offered again.
  QSet<QString> used;
  for (const QVariant& entry : device_config_vlist) {
    const QString port_id = entry.toMap().value(QStringLiteral("port_id")).toString();
    if (!port_id.isEmpty()) used.insert(LineOf(port_id));
  }

  combobox_port->clear();
  QStringList ports;
  if (DeviceMap::device_map && DeviceMap::device_map->GetPortMap())
    ports = DeviceMap::device_map->GetPortMap()->GetPortPidMap().keys();
  std::sort(ports.begin(), ports.end());  // plain string order: stable /dev/serial/by-id names come first
  for (const QString& port_id : ports)
    if (!used.contains(LineOf(port_id))) combobox_port->addItem(port_id);

  // Drivers keyed by id. With no device map this is empty, and every table row then shows the
  // unknown-driver text.
  const IdDeviceMap drivers =
      DeviceMap::device_map ? DeviceMap::device_map->GetIdProbeDeviceMap() : IdDeviceMap();
  {
    // Signals are blocked while refilling, so clear and addItem do not call SelectDevice for each
    // row; it runs once below.
    const QSignalBlocker block(combobox_device);
    combobox_device->clear();
    for (auto it = drivers.constBegin(); it != drivers.constEnd(); ++it)
      combobox_device->addItem(
          it.value()->GetDeviceClassNameHr() + QStringLiteral(" : ") + it.value()->GetName(),
          it.value()->GetId());
  }
  // Loads the recommended line settings of whichever driver is now current; an empty box gives
  // index -1 and changes nothing.
  SelectDevice(combobox_device->currentIndex());

  tablewidget_devices->setRowCount(device_config_vlist.size());
  for (int row = 0; row < device_config_vlist.size(); ++row) {
    const QVariantMap entry = device_config_vlist.at(row).toMap();
    const QString device_id = entry.value(QStringLiteral("device_id")).toString();
    // A device_id with no registered driver still gets a row, with the raw id in the name column.
    Device* driver = drivers.value(device_id, nullptr);
    // The line settings as words; a text that does not read as settings is shown as it stands.
    const QString stored_settings = entry.value(QStringLiteral("settings")).toString();
    // FromString fills the null settings; when the stored text does not parse, the raw string is
    // shown instead of words.
    PortSettings settings = PortSettings::GetNullPortSettings();
    const QString settings_text =
        settings.FromString(stored_settings) ? DeviceLabels::SettingsText(settings) : stored_settings;
    const QStringList cells = {
        entry.value(QStringLiteral("uid")).toString(),
        entry.value(QStringLiteral("port_id")).toString() + QStringLiteral(" (") + settings_text +
            QLatin1Char(')'),
        driver ? driver->GetDeviceClassNameHr() : tr("неизвестный драйвер"),
        driver ? driver->GetName() : device_id,
    };
    for (int column = 0; column < cells.size(); ++column) {
      auto* item = new QTableWidgetItem(cells.at(column));
      // Cells are read-only: changes go through the buttons, which keep device_config_vlist and
      // the table in step.
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      tablewidget_devices->setItem(row, column, item);
    }
  }
}

// Preloads the four line-setting boxes with the chosen driver's recommended settings. It ignores a
// cleared box and an id the map does not know.
void ConfigDevice::SelectDevice(int index) {
  if (index < 0 || !DeviceMap::device_map) return;
  Device* driver =
      DeviceMap::device_map->GetIdProbeDeviceMap().value(combobox_device->itemData(index).toString());
  if (!driver) return;
  const PortSettings settings = driver->GetRecommendedSettings();
  SetSettingsIndex(combobox_baudrate, settings.GetBaudrate());
  SetSettingsIndex(combobox_parity, settings.GetParity());
  SetSettingsIndex(combobox_bits, settings.GetBits());
  SetSettingsIndex(combobox_stopbit, settings.GetStopBit());
}

// Fails, leaving the outputs untouched, when any of the six boxes has no current row (for example,
// no free port is left). Otherwise it reads the port as text and everything else as item data.
bool ConfigDevice::GetSelectedDevice(QString& port_id, QString& device_id, PortSettings& settings) {
  for (QComboBox* box :
       {combobox_port, combobox_device, combobox_baudrate, combobox_parity, combobox_bits, combobox_stopbit})
    if (box->currentIndex() < 0) return false;
  port_id = combobox_port->currentText();
  device_id = combobox_device->currentData().toString();
  settings = PortSettings(PortSettings::Baudrate(combobox_baudrate->currentData().toInt()),
                          PortSettings::Parity(combobox_parity->currentData().toInt()),
                          PortSettings::Bits(combobox_bits->currentData().toInt()),
                          PortSettings::StopBit(combobox_stopbit->currentData().toInt()));
  return true;
}

// Row of the first selected cell, or -1 when nothing is selected or the row lies past the end of
// the list.
int ConfigDevice::SelectedRow() const {
  const QList<QTableWidgetItem*> selected = tablewidget_devices->selectedItems();
  if (selected.isEmpty()) return -1;
  const int row = selected.first()->row();
  return row < device_config_vlist.size() ? row : -1;
}

void ConfigDevice::AddDevice() {
  QString port_id, device_id;
  PortSettings settings;
  if (!GetSelectedDevice(port_id, device_id, settings)) return;
  QVariantMap entry;
  entry.insert(QStringLiteral("port_id"), port_id);
  entry.insert(QStringLiteral("device_id"), device_id);
  entry.insert(QStringLiteral("settings"), settings.ToString());
  entry.insert(QStringLiteral("uid"), DeviceMap::GetUnusedUid(device_id, device_config_vlist));
  device_config_vlist.append(entry);
  // Marks the list as edited, so Save writes it instead of the stored section; Update then drops
  // the bound port from the free list.
  devices_edited = true;
  Update();
}

void ConfigDevice::RemoveDevice() {
  const int row = SelectedRow();
  if (row >= 0) {
    // Only a valid selection changes the list; Update runs in either case and redraws the table.
    device_config_vlist.removeAt(row);
    devices_edited = true;
  }
  Update();
}

// With no device map, an empty parameter table is passed on, and the dialog is chosen from that.
ParamDialog* ConfigDevice::CreateParamDialog(const QString& device_id, QWidget* parent, QVariantMap& entry) {
  const DeviceParams params =
      DeviceMap::device_map ? DeviceMap::device_map->GetDeviceTable().GetParams(device_id) : DeviceParams();
  return CreateParamDialog(params, parent, entry);
}

namespace {

// The dialogs of a driver's own, under the name its parameter table gives them, with the keys
// they edit.
struct OwnDialog {
  const char* name;
  QStringList keys;
  // Builds the dialog on the heap; the caller of CreateParamDialog deletes it.
  std::function<ParamDialog*(QWidget*, QVariantMap&, const DeviceParams&)> create;
};

const QList<OwnDialog>& OwnDialogs() {
  // Built once, on first use. Each entry pairs an own-dialog name with the parameter keys that
  // dialog needs from the driver's table.
  static const QList<OwnDialog> dialogs = {
      {"fiscal_register",
       {QStringLiteral("taxmode"), QStringLiteral("nonfiscal"), QStringLiteral("password")},
       [](QWidget* parent, QVariantMap& entry, const DeviceParams& params) -> ParamDialog* {
         return new ParamPayOnline(parent, entry, params);
       }},
      {"label_printer",
       {QStringLiteral("size_w"), QStringLiteral("size_h"), QStringLiteral("offset_w"),
        QStringLiteral("offset_h")},
       [](QWidget* parent, QVariantMap& entry, const DeviceParams& params) -> ParamDialog* {
         return new ParamTSC(parent, entry, params);
       }},
  };
  return dialogs;
}

}  // namespace

ParamDialog* ConfigDevice::CreateParamDialog(const DeviceParams& params, QWidget* parent,
                                             QVariantMap& entry) {
  for (const OwnDialog& dialog : OwnDialogs()) {
    if (params.GetOwnDialog() != QLatin1String(dialog.name)) continue;
    bool complete = true;
    // Every listed key must be in the driver's table. For example, a fiscal_register table without
    // "password" gets the drawn form and a warning.
    for (const QString& key : dialog.keys) complete = complete && params.Find(key);
    if (complete) return dialog.create(parent, entry, params);
    qWarning() << "parameter dialog" << dialog.name
               << "does not fit the driver's table, the form is drawn instead";
  }
  // Reached when no own-dialog name matches, or when the matching dialog's keys are incomplete.
  return new ParamTable(parent, entry, params);
}

void ConfigDevice::ParamDevice() {
  const int row = SelectedRow();
  if (row < 0) return;
  // The original is kept, both to turn away rows that are not maps and to notice an entry the
  // dialog left unchanged.
  const QVariant original = device_config_vlist.at(row);
  // An invalid QVariant passes this test and is edited as an empty map.
  if (original.isValid() && original.userType() != QMetaType::QVariantMap)
    return;  // not an entry we can edit
  QVariantMap entry = original.toMap();
  ParamDialog* dialog = CreateParamDialog(entry.value(QStringLiteral("device_id")).toString(), this, entry);
  // Only an accepted dialog that changed the map marks the list as edited. Opening and closing
  // Parameters therefore still leaves Save writing the stored section.
  if (dialog->exec() == QDialog::Accepted && QVariant(entry) != original) {
    device_config_vlist[row] = entry;
    devices_edited = true;
  }
  delete dialog;
}

void ConfigDevice::SingleScan() {
  QString port_id, device_id;
  PortSettings settings;
  if (!DeviceMap::device_map || !GetSelectedDevice(port_id, device_id, settings)) return;
  // The button stays disabled until SingleProbeResult arrives; if the device map does not start
  // the probe, it is enabled again at once.
  button_single_scan->setEnabled(false);
  if (!DeviceMap::device_map->SingleProbe(port_id, device_id, settings)) button_single_scan->setEnabled(true);
}

void ConfigDevice::SingleProbeResult(bool found) {
  button_single_scan->setEnabled(true);
  const QString title = tr("Результат сканирования");
  if (!found) {
    QMessageBox::warning(this, title, tr("Устройство НЕ обнаружено."), QMessageBox::Ok);
    return;
  }
  // Yes re-reads the current selection through AddDevice, so a selection changed during the probe
  // adds the new one.
  if (QMessageBox::question(this, title, tr("Устройство обнаружено. Добавить?"),
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
    AddDevice();
}

void ConfigDevice::Save() {
  // An untouched page writes the section back exactly as read, even one that is not a list.
  Configfile::config->Set(QStringLiteral("devices"),
                          devices_edited ? QVariant(device_config_vlist) : stored_devices);
  Configfile::config->Set(QStringLiteral("hardware_debug"), checkbox_hardware_debug->isChecked());
}
