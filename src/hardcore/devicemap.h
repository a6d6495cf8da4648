#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <functional>
#include <mutex>

#include "core/log.h"
#include "hardcore/device.h"
#include "hardcore/deviceparams.h"
#include "hardcore/portsettings.h"

class BankCardProcessorDevice;
class CashBox;
class CashDispenserDevice;
class CashValidatorDevice;
class CoinValidatorDevice;
class DeviceMap;
class IdProcessorDevice;
class Port;
class PortMap;
class PrinterDevice;  // printers library; see GetPrinterDevice

// The drivers the configuration may name: driver id -> constructor. It is built above the driver
// libraries (each library has a registration function, e.g. RegisterPrinterDrivers) and handed to
// DeviceMap::Create, so the device framework never includes a driver.
class DeviceTable {
 public:
  typedef std::function<Device*(const QString& uid)> Constructor;

  struct Entry {
    QString id;                // driver id, compared exactly (case-sensitive)
    Constructor create;        // builds the driver with the uid as its only argument
    bool probe = true;         // one unstarted object of it is made for probing and the driver list
    bool configurable = true;  // a "devices" entry of the configuration may name it
    DeviceParams params;       // its parameters: checked before start, drawn as its dialog
  };

  // Id under which the printers library registers its simulated printer (made when the
  // "OSTREL_PRINTER_FAKE" override is active, with uid "fake_printer").
  static const char* const kFakePrinterId;

  // Adds a driver, or replaces the one registered under the same id (keeping its place and its
  // parameter table: a stand-in registered under a driver's id keeps that driver's parameters).
  void Register(const QString& id, Constructor create, bool probe = true, bool configurable = true);
  // The same with the driver's parameter table.
  void Register(const QString& id, Constructor create, const DeviceParams& params, bool probe = true,
                bool configurable = true);
  // A driver that only the device map itself creates (neither probed nor configurable).
  void RegisterSimulated(const QString& id, Constructor create);

  bool Contains(const QString& id) const;
  const Entry* Find(const QString& id) const;
  // A new driver object, or null for an unknown id.
  Device* Alloc(const QString& id, const QString& uid) const;
  // Like Alloc, but only for ids that a configuration entry may name.
  Device* AllocConfigured(const QString& id, const QString& uid) const;
  // Ids to probe, in registration order.
  QStringList GetProbeList() const;
  QStringList GetIds() const;
  // The parameter table of a driver (empty for an unknown id or a driver without parameters).
  DeviceParams GetParams(const QString& id) const;
  const QList<Entry>& GetEntries() const { return entries; }

 private:
  QList<Entry> entries;
};

// Runs one driver's Probe on one port in configuration mode.
class DeviceMapSingleProbeThread : public QThread {
  Q_OBJECT
 public:
  explicit DeviceMapSingleProbeThread(DeviceMap* owner) : device_map(owner) {}
  DeviceMap* device_map;
  std::atomic<int> finished_probes{0};  // released at the end of each probe

 protected:
  void run() override;
};

typedef QMap<QString, Device*> IdDeviceMap;
typedef QMap<QString, Device*> UidDeviceMap;
typedef QList<Device*> DeviceList;

// The registry of all devices: builds them from the "devices" configuration, binds them to ports,
// starts them, answers lookups and relays state changes and cash events.
//
// Create, Start, Destroy, RegisterFakeShortcuts, ClearLatchedErrors and HasLatchedErrors run on
// the main thread. After Start the maps and lists no longer change, so lookups, DeviceStateChanged
// and RegisterCashEvent are safe from any thread.
class DeviceMap : public QObject, public Log::Local {
  Q_OBJECT
 public:
  static DeviceMap* device_map;

  // Reads the "devices" list, repairs missing uids (saving the configuration once) and makes one
  // unstarted probe object per driver of the table's probe list.
  static void Create(PortMap& port_map, const DeviceTable& table = DeviceTable());
  // Stops every device (waiting for each driver loop to return) and deletes them.
  static void Destroy();

  ~DeviceMap() override;

  // Creates the simulated devices asked for by overrides, the keyboard-wedge reader and the
  // configured devices, then starts the configured ones in entry order, then makes the cash box.
  void Start();

  // --- lookups (null when nothing matches) ---
  Device* GetDevice(DeviceClass device_class, unsigned int index) const;
  Device* GetDevice(QString uid) const;
  Device* GetDevice(QString uid, DeviceClass device_class) const;
  Device* GetDeviceById(QString id, DeviceClass device_class) const;
  Device* GetDeviceByUid(QString uid, DeviceClass device_class) const;
  DeviceList GetDeviceList(DeviceClass device_class) const;
  CashValidatorDevice* GetCashValidatorDevice() const;
  CoinValidatorDevice* GetCoinValidatorDevice() const;
  CashDispenserDevice* GetCashDispenserDevice() const;
  BankCardProcessorDevice* GetBankCardProcessor() const;
  QList<IdProcessorDevice*> GetIdProcessorDevices() const;
  QList<BankCardProcessorDevice*> GetBankCardProcessorDevices() const;
  // With fiscal false the first printer, with fiscal true the first printer whose IsFiscal() is
  // true. A template so that the framework needs no printer header: the caller includes
  // "printers/printerdevice.h" and gets a PrinterDevice*.
  template <class P = PrinterDevice>
  P* GetPrinterDevice(bool fiscal) const {
    for (Device* device : GetDeviceList(DEVICE_PRINTER)) {
      P* printer = qobject_cast<P*>(device);
      if (printer && (!fiscal || printer->IsFiscal())) return printer;
    }
    return nullptr;
  }
  CashBox* GetCashBox() const { return cashbox; }
  PortMap* GetPortMap() const { return port_map; }
  // Driver id -> one unstarted driver object (the driver types of the configuration page).
  const IdDeviceMap& GetIdProbeDeviceMap() const { return id_probe_device_map; }
  const UidDeviceMap& GetUidDeviceMap() const { return uid_device_map; }
  const DeviceTable& GetDeviceTable() const { return device_table; }

  // --- operations ---
  // Appends to the class list and enters the device under its uid; the map then owns it, relays
  // its state changes and cash events, and hands it the configuration (reader and change
  // notices). A uid that is already taken is refused (false) and the caller keeps the device.
  bool AddDevice(Device* device);
  // What two port ids must share to be one serial line: the character device they resolve to
  // (links followed), else the canonical path, else the id itself.
  static QString LineOfPort(const QString& port_id);
  void AddProbeDevice(QString id);
  // Stamps the time, logs the event and emits OnCashEvent. Any thread (a device's cash event
  // arrives here on the device's thread).
  void RegisterCashEvent(CashEvent& event);
  // Emits DeviceStateChangedSignal. Any thread (connected to each device's StateChanged).
  void DeviceStateChanged(Device* device);
  // Of every device and of the cash box (a damaged storage file it reports).
  void ClearLatchedErrors();
  bool HasLatchedErrors() const;
  void RegisterFakeShortcuts(QWidget* parent);
  // Probes one port for one driver on the probe thread; the answer comes as SingleProbeResult.
  // Returns false (and probes nothing) while an earlier probe still runs.
  bool SingleProbe(const QString& port_id, const QString& device_id, const PortSettings& settings);
  // The settings of the last probe, as the driver left them (it may change them).
  PortSettings GetSingleProbeSettings() const;
  bool IsSingleProbeRunning() const { return single_probe_thread.isRunning(); }

  // How long the destructor waits for each device (and the probe) before it warns; it then
  // keeps waiting, because a device is never deleted while its thread runs. 5000 ms by default.
  void SetStopTimeout(unsigned long msec) { stop_timeout_msec = msec; }

  // The first free uid "<device_id>:<n>" that neither list nor the configuration's "devices" use.
  static QString GetUnusedUid(const QString& device_id, const QVariantList& list);
  // Reads sections of the process's configuration file (null while there is none).
  static Device::ConfigReader ConfigfileReader();
  // Whether the ports trace their traffic: key "hardware_debug" of the configuration or the
  // OSTREL_HARDWARE_DEBUG cheat code. The device map hands it to its port map.
  static bool HardwareDebugWanted();

  // Called on the probe thread.
  void SingleProbeRun();

 signals:
  void StorageChanged();
  void SingleProbeResult(bool result);
  // device is null when the cash box's state changed.
  void DeviceStateChangedSignal(Device* device);
  void OnCashEvent(CashEvent event);

 private:
  struct DelayedStartItem {
    Device* device = nullptr;
    Port* port = nullptr;
    PortSettings settings;
    QVariantMap params;
  };

  DeviceMap(PortMap& port_map, const DeviceTable& table);
  void Construct();
  static bool HasUid(const QVariantList& list, const QString& uid);

  DeviceMapSingleProbeThread single_probe_thread;
  std::atomic<bool> stop{false};
  mutable std::mutex single_probe_mutex;  // guards the single-probe request
  QString single_probe_port_id;
  QString single_probe_device_id;
  PortSettings single_probe_settings;
  PortMap* port_map;
  DeviceTable device_table;
  IdDeviceMap id_probe_device_map;
  UidDeviceMap uid_device_map;
  QVector<DeviceList> device_lists;
  CashBox* cashbox = nullptr;
  bool started = false;
  unsigned long stop_timeout_msec = 5000;
};
