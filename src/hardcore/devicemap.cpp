/*
 * Keeps two things: DeviceTable, the registered drivers with their constructor, probe and
 * configurable flags and parameter description; and DeviceMap, the single instance that owns every
 * device. Create builds the map, and Construct first gives a uid to each configuration entry that
 * lacks one, then allocates one unstarted probe instance per probe-listed driver. Start adds the
 * cheat and HID devices and turns each "devices" entry into a device bound to its own port line,
 * with its parameters checked. Devices are started only after every table is filled. State changes
 * and cash events are relayed through direct connections, and SingleProbe runs one driver's Probe
 * on a separate thread, handing it the request under single_probe_mutex. The destructor stops the
 * probe thread first, then every device, before deleting anything.
 */
#include "devicemap.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QFileInfo>

#include "core/cheatfactory.h"
#include "core/configfile.h"
#include "hardcore/bankcardprocessordevice.h"
#include "hardcore/cashbox.h"
#include "hardcore/cashdevice.h"
#include "hardcore/fakeidprocessordevice.h"
#include "hardcore/hididprocessordevice.h"
#include "hardcore/idprocessordevice.h"
#include "hardcore/port.h"
#include "hardcore/portmap.h"

// --- DeviceTable ---

const char* const DeviceTable::kFakePrinterId = "fakeprinter";

// Registering an id again replaces its entry in place, so the entry keeps its position and its
// earlier params. The order GetIds and GetProbeList return stays the order of first registration.
void DeviceTable::Register(const QString& id, Constructor create, bool probe, bool configurable) {
  Entry entry;
  entry.id = id;
  entry.create = std::move(create);
  entry.probe = probe;
  entry.configurable = configurable;
  for (Entry& existing : entries) {
    if (existing.id == id) {
      entry.params = existing.params;
      existing = entry;
      return;
    }
  }
  entries.append(entry);
}

// Register keeps old params on re-registration, so this overwrite afterwards is what makes the new
// params take effect.
void DeviceTable::Register(const QString& id, Constructor create, const DeviceParams& params, bool probe,
                           bool configurable) {
  Register(id, std::move(create), probe, configurable);
  for (Entry& entry : entries)
    if (entry.id == id) entry.params = params;
}

// Simulated drivers are never probed and AllocConfigured refuses them; only a direct Alloc by id
// creates one, as Start does for the fake printer.
void DeviceTable::RegisterSimulated(const QString& id, Constructor create) {
  Register(id, std::move(create), false, false);
}

const DeviceTable::Entry* DeviceTable::Find(const QString& id) const {
  for (const Entry& entry : entries)
    if (entry.id == id) return &entry;
  return nullptr;
}

bool DeviceTable::Contains(const QString& id) const {
  return Find(id) != nullptr;
}

// Null for an unknown id or an entry without a constructor; otherwise the caller gets the new
// device and must add it to the map or delete it.
Device* DeviceTable::Alloc(const QString& id, const QString& uid) const {
  const Entry* entry = Find(id);
  if (!entry || !entry->create) return nullptr;
  return entry->create(uid);
}

// A configuration entry naming a simulated or unknown driver yields null here, and Start logs it
// as an unknown device id.
Device* DeviceTable::AllocConfigured(const QString& id, const QString& uid) const {
  const Entry* entry = Find(id);
  if (!entry || !entry->configurable) return nullptr;
  return Alloc(id, uid);
}

QStringList DeviceTable::GetProbeList() const {
  QStringList ids;
  for (const Entry& entry : entries)
    if (entry.probe) ids.append(entry.id);
  return ids;
}

QStringList DeviceTable::GetIds() const {
  QStringList ids;
  for (const Entry& entry : entries) ids.append(entry.id);
  return ids;
}

DeviceParams DeviceTable::GetParams(const QString& id) const {
  const Entry* entry = Find(id);
  return entry ? entry->params : DeviceParams();
}

// --- DeviceMapSingleProbeThread ---

void DeviceMapSingleProbeThread::run() {
  // Runs on the probe thread; SingleProbeRun takes its request from the fields SingleProbe set
  // under single_probe_mutex.
  device_map->SingleProbeRun();
  finished_probes.fetch_add(1, std::memory_order_release);  // pairs with the destructor's acquire
}

// --- DeviceMap ---

DeviceMap* DeviceMap::device_map = nullptr;

// A second Create keeps the existing map and ignores the ports and table it is given.
void DeviceMap::Create(PortMap& ports, const DeviceTable& table) {
  if (device_map) return;
  device_map = new DeviceMap(ports, table);
  device_map->Construct();
}

// The static pointer still names the map while its destructor runs and is cleared only afterwards.
void DeviceMap::Destroy() {
  DeviceMap* map = device_map;
  if (!map) return;
  delete map;
  device_map = nullptr;
}

DeviceMap::DeviceMap(PortMap& ports, const DeviceTable& table)
    : Log::Local(QStringLiteral("devicemap")),
      single_probe_thread(this),
      port_map(&ports),
      device_table(table),
      device_lists(DEVICE_CLASS_MAX) {
  // Decided once, at construction: the "hardware_debug" setting or the cheat turns it on.
  port_map->SetHardwareDebug(HardwareDebugWanted());
}

void DeviceMap::Construct() {
  // Registered by name so CashEvent and Device* values can travel through queued connections.
  qRegisterMetaType<CashEvent>("CashEvent");
  qRegisterMetaType<Device*>("Device*");

  // Repair entries without a uid, so every later start uses the same uid.
  if (Configfile::config) {
    QVariantList list = Configfile::config->Get(QStringLiteral("devices")).toList();
    bool changed = false;
    for (int i = 0; i < list.size(); ++i) {
      // An entry that is not a map is left as it is (Start skips it).
      if (list.at(i).userType() != QMetaType::QVariantMap) continue;
      QVariantMap entry = list.at(i).toMap();
      const QString device_id = entry.value(QStringLiteral("device_id")).toString();
      const QString uid = entry.value(QStringLiteral("uid")).toString();
      if (!uid.isEmpty()) continue;
      // GetUnusedUid checks both the list being repaired and the stored configuration, so two
      // entries repaired in one pass get different uids. Example: two "tsc" entries without uid,
      // with "tsc:0" already taken, become "tsc:1" and "tsc:2".
      const QString new_uid = GetUnusedUid(device_id, list);
      entry.insert(QStringLiteral("uid"), new_uid);
      list[i] = entry;
      warning() << "regenerate device uid:" << new_uid;
      changed = true;
    }
    if (changed) {
      // The configuration is written and saved only when at least one uid was added.
      Configfile::config->Set(QStringLiteral("devices"), list);
      Configfile::config->Save();
      warning() << "uids chaged, config saved";
    }
  }

  // Probe instances have no uid and are never started; only SingleProbeRun uses them.
  for (const QString& id : device_table.GetProbeList()) AddProbeDevice(id);
}

DeviceMap::~DeviceMap() {
  stop = true;
  // Setting stop first makes a probe that has not reached Probe yet report failure at once. A
  // running Probe is not interrupted, hence the wait without limit after the warning.
  if (!single_probe_thread.wait(stop_timeout_msec)) {
    warning() << "single probe still running, waiting for it";
    single_probe_thread.wait();
  }
  // The value is unused; the load is the acquire side of the probe thread's release.
  single_probe_thread.finished_probes.load(std::memory_order_acquire);

  // Ask every driver loop to end at once, then wait for each: a device is never deleted while
  // its thread runs (every driver loop looks at the stop flag, so this ends).
  for (Device* device : qAsConst(uid_device_map)) device->RequestStop();
  for (auto it = uid_device_map.constBegin(); it != uid_device_map.constEnd(); ++it) {
    Device* device = it.value();
    // When the timeout passes, the wait falls back to no limit, so delete never runs while the
    // driver loop is still inside Run.
    if (!device->Stop(stop_timeout_msec)) {
      warning() << "device" << it.key() << "did not stop within" << stop_timeout_msec << "ms, waiting for it";
      device->WaitForThread();
    }
    delete device;
  }
  uid_device_map.clear();
  for (DeviceList& list : device_lists) list.clear();

  // Probe devices were never started, so they are deleted without stopping.
  qDeleteAll(id_probe_device_map);
  id_probe_device_map.clear();

  delete cashbox;
  cashbox = nullptr;
}

// An entry that is not a map converts to an empty map, so it never matches a non-empty uid.
bool DeviceMap::HasUid(const QVariantList& list, const QString& uid) {
  for (const QVariant& entry : list)
    if (entry.toMap().value(QStringLiteral("uid")).toString() == uid) return true;
  return false;
}

// Tries "<device_id>:<n>" from n = 0 and returns the first one found in neither list. Example:
// with "ddm:0" and "ddm:1" taken, "ddm:2" is returned.
QString DeviceMap::GetUnusedUid(const QString& device_id, const QVariantList& list) {
  const QVariantList configured =
      Configfile::config ? Configfile::config->Get(QStringLiteral("devices")).toList() : QVariantList();
  for (unsigned int n = 0;; ++n) {
    const QString uid = device_id + QLatin1Char(':') + QString::number(n);
    if (!HasUid(list, uid) && !HasUid(configured, uid)) return uid;
  }
}

// The reader looks up Configfile::config on every call, so it reads null for every section while
// there is no configuration.
Device::ConfigReader DeviceMap::ConfigfileReader() {
  return [](const QString& section) {
    return Configfile::config ? Configfile::config->Get(section) : QVariant();
  };
}

bool DeviceMap::HardwareDebugWanted() {
  const bool configured =
      Configfile::config && Configfile::config->Get(QStringLiteral("hardware_debug")).toBool();
  return configured || CheatActive(QStringLiteral("OSTREL_HARDWARE_DEBUG"));
}

// Keyed by the driver's own GetId rather than the table id. A second instance with the same driver
// id replaces the first, which is deleted.
void DeviceMap::AddProbeDevice(QString id) {
  Device* device = device_table.Alloc(id, QString());
  if (!device) {
    warning() << "DeviceMap: no such device" << id;
    return;
  }
  device->SetConfigReader(ConfigfileReader());
  const QString driver_id = device->GetId();
  Device* old = id_probe_device_map.value(driver_id);
  id_probe_device_map.insert(driver_id, device);
  delete old;
}

// A key naming the physical line. A character device gives "rdev:<number>" from st_rdev, so every
// path to the same node compares equal. Otherwise the path with its links resolved is used, and
// when that fails (for example for a missing path) the id itself.
QString DeviceMap::LineOfPort(const QString& port_id) {
  const QByteArray path = port_id.toLocal8Bit();
  struct stat st;
  // A character device is the line itself, whatever link names it.
  if (::stat(path.constData(), &st) == 0 && S_ISCHR(st.st_mode))
    return QStringLiteral("rdev:") + QString::number(static_cast<qulonglong>(st.st_rdev));
  const QString canonical = QFileInfo(port_id).canonicalFilePath();
  return canonical.isEmpty() ? port_id : canonical;
}

// A null device or a taken uid is refused, and the caller keeps ownership. A class outside the
// list range still enters the uid map but no class list.
bool DeviceMap::AddDevice(Device* device) {
  if (!device) return false;
  if (uid_device_map.contains(device->GetUid())) {
    warning() << "device uid" << device->GetUid() << "is already used, device not added";
    return false;
  }
  const int cls = device->GetClass();
  if (cls >= 0 && cls < device_lists.size()) device_lists[cls].append(device);
  uid_device_map.insert(device->GetUid(), device);
  // Direct: a state change or cash event is relayed on the thread that made it, before the
  // device goes on.
  connect(device, &Device::StateChanged, this, &DeviceMap::DeviceStateChanged, Qt::DirectConnection);
  connect(
      device, &Device::CashEventSignal, this, [this](CashEvent event) { RegisterCashEvent(event); },
      Qt::DirectConnection);
  device->SetConfigReader(ConfigfileReader());
  // Queued: ConfigChangedSlot runs later from the receiver's event loop, not inside the
  // configuration's change.
  if (Configfile::config)
    connect(Configfile::config, &Configfile::ConfigChanged, device, &Device::ConfigChangedSlot,
            Qt::QueuedConnection);
  return true;
}

void DeviceMap::Start() {
  if (started) {
    warning() << "devices are already started";
    return;
  }
  started = true;

  if (CheatActive(QStringLiteral("OSTREL_PRINTER_FAKE"))) {
    Device* fake_printer =
        device_table.Alloc(QString::fromLatin1(DeviceTable::kFakePrinterId), QStringLiteral("fake_printer"));
    if (fake_printer) {
      // AddDevice refuses a taken uid and then does not own the device, so it is deleted here.
      if (!AddDevice(fake_printer)) delete fake_printer;
    } else
      warning() << "DeviceMap: no such device" << QString::fromLatin1(DeviceTable::kFakePrinterId);
  }
  if (CheatActive(QStringLiteral("OSTREL_ID_PROCESSOR_FAKE"))) AddDevice(new FakeIdProcessorDevice);
  if (Configfile::config &&
      Configfile::config->Get(QStringLiteral("common"), QStringLiteral("use_hid_id_reader")).toBool())
    AddDevice(new HIDIdProcessorDevice);

  QList<DelayedStartItem> delayed;
  // The line a port id resolves to -> uid of the device bound to it. /dev/ttyUSB0 and its
  // /dev/serial/by-id link are two ids for one line, so the key is the line, not the id.
  QMap<QString, QString> port_owner;
  const QVariantList list =
      Configfile::config ? Configfile::config->Get(QStringLiteral("devices")).toList() : QVariantList();
  for (const QVariant& value : list) {
    const QVariantMap entry = value.toMap();
    const QString device_id = entry.value(QStringLiteral("device_id")).toString();
    const QString port_id = entry.value(QStringLiteral("port_id")).toString();
    const QString uid = entry.value(QStringLiteral("uid")).toString();
    // A non-map entry converts to an empty map and is skipped here for its empty uid.
    if (uid.isEmpty()) {
      warning() << "empty uid on device" << device_id << ", reconfigure!";
      continue;
    }
    Port* port = port_map ? port_map->GetPort(port_id) : nullptr;
    if (!port) {
      warning() << "device" << device_id << ", port" << port_id << "not found, skip";
      continue;
    }
    // Example: /dev/ttyUSB0 and its /dev/serial/by-id link both give the same "rdev:" key, so the
    // second entry is skipped.
    const QString line = LineOfPort(port_id);
    if (port_owner.contains(line)) {
      // Two driver threads must never share one line.
      warning() << "device" << device_id << ", port" << port_id << "is already used by"
                << port_owner.value(line) << ", skip";
      continue;
    }
    if (uid_device_map.contains(uid)) {
      warning() << "device" << device_id << ", uid" << uid << "is already used, skip";
      continue;
    }
    Device* device = device_table.AllocConfigured(device_id, uid);
    if (!device) {
      warning() << "unknown device id =" << device_id << ", device uid =" << uid;
      continue;
    }
    // The uid was checked just above, so AddDevice accepts the device.
    AddDevice(device);
    // The line is claimed before the parameter check, so a device refused below still keeps its
    // port from later entries.
    port_owner.insert(line, uid);
    DelayedStartItem item;
    item.device = device;
    item.port = port;
    // Starts from null settings, so fields absent from the stored string stay null.
    item.settings = PortSettings::GetNullPortSettings();
    item.settings.FromString(entry.value(QStringLiteral("settings")).toString());
    item.params = entry.value(QStringLiteral("params")).toMap();
    // A refused parameter keeps the device from starting: it stays in the lists with the latched
    // error naming the key, rather than failing inside its loop.
    Device::ErrstrSet refused;
    // Each problem the driver's parameter description finds becomes one latched "error_params:
    // <key>" error.
    for (const DeviceParams::Problem& problem : device_table.GetParams(device_id).Check(item.params)) {
      warning() << "device" << uid << ", parameter" << problem.key << "refused:" << problem.why;
      refused.insert(Device::ParamsError(problem.key));
    }
    if (!refused.isEmpty()) {
      warning() << "device" << uid << "not started: its parameters are refused";
      device->RefuseStart(refused);
      continue;
    }
    delayed.append(item);
  }

  // Every table is complete before the first driver thread runs.
  for (const DelayedStartItem& item : qAsConst(delayed))
    item.device->Start(item.port, item.settings, item.params);

  // The cash box exists only after Start; before that, ClearLatchedErrors and HasLatchedErrors
  // skip it.
  cashbox = new CashBox;
  // The cash box is no device, but its error is published with theirs (a null device).
  connect(cashbox, &CashBox::StateChanged, this, [this]() { emit DeviceStateChangedSignal(nullptr); });
}

// A class outside 0..DEVICE_CLASS_MAX-1 or an index past the list gives null. The enum's gaps,
// such as 3 and 5, are valid but empty lists.
Device* DeviceMap::GetDevice(DeviceClass cls, unsigned int index) const {
  if (cls < 0 || cls >= device_lists.size()) return nullptr;
  const DeviceList& list = device_lists.at(cls);
  if (index >= static_cast<unsigned int>(list.size())) return nullptr;
  return list.at(static_cast<int>(index));
}

Device* DeviceMap::GetDevice(QString uid) const {
  return uid_device_map.value(uid, nullptr);
}

Device* DeviceMap::GetDevice(QString uid, DeviceClass cls) const {
  Device* device = GetDevice(uid);
  return device && device->GetClass() == cls ? device : nullptr;
}

// The first device of that class with that driver id, in the order the devices were added.
Device* DeviceMap::GetDeviceById(QString id, DeviceClass cls) const {
  for (Device* device : GetDeviceList(cls))
    if (device->GetId() == id) return device;
  return nullptr;
}

Device* DeviceMap::GetDeviceByUid(QString uid, DeviceClass cls) const {
  for (Device* device : GetDeviceList(cls))
    if (device->GetUid() == uid) return device;
  return nullptr;
}

DeviceList DeviceMap::GetDeviceList(DeviceClass cls) const {
  if (cls < 0 || cls >= device_lists.size()) return DeviceList();
  return device_lists.at(cls);
}

// The first device of the class; qobject_cast gives null when that device is not of the requested
// type.
CashValidatorDevice* DeviceMap::GetCashValidatorDevice() const {
  return qobject_cast<CashValidatorDevice*>(GetDevice(DEVICE_CASH_VALIDATOR, 0));
}

CoinValidatorDevice* DeviceMap::GetCoinValidatorDevice() const {
  return qobject_cast<CoinValidatorDevice*>(GetDevice(DEVICE_COIN_VALIDATOR, 0));
}

CashDispenserDevice* DeviceMap::GetCashDispenserDevice() const {
  return qobject_cast<CashDispenserDevice*>(GetDevice(DEVICE_CASH_DISPENSER, 0));
}

BankCardProcessorDevice* DeviceMap::GetBankCardProcessor() const {
  return qobject_cast<BankCardProcessorDevice*>(GetDevice(DEVICE_BANKCARD_PROCESSOR, 0));
}

QList<IdProcessorDevice*> DeviceMap::GetIdProcessorDevices() const {
  QList<IdProcessorDevice*> result;
  for (Device* device : GetDeviceList(DEVICE_ID_PROCESSOR))
    if (auto* id_processor = qobject_cast<IdProcessorDevice*>(device)) result.append(id_processor);
  return result;
}

QList<BankCardProcessorDevice*> DeviceMap::GetBankCardProcessorDevices() const {
  QList<BankCardProcessorDevice*> result;
  for (Device* device : GetDeviceList(DEVICE_BANKCARD_PROCESSOR))
    if (auto* processor = qobject_cast<BankCardProcessorDevice*>(device)) result.append(processor);
  return result;
}

// Reached through a direct connection, so it runs on the emitting device's thread; the time
// stamped here is the time of registration.
void DeviceMap::RegisterCashEvent(CashEvent& event) {
  event.time = QDateTime::currentSecsSinceEpoch();
  debug() << "CashEvent: device uid =" << event.device_uid << ", amount =" << event.amount
          << ", operation =" << CashEvent::OperationWord(event.operation)
          << ", cash_type =" << CashEvent::TypeWord(event.type)
          << ", result =" << CashEvent::ResultWord(event.result);
  emit OnCashEvent(event);
}

void DeviceMap::DeviceStateChanged(Device* device) {
  emit DeviceStateChangedSignal(device);
}

// RefuseStart errors survive this, as Device::ClearLatchedErrors keeps them.
void DeviceMap::ClearLatchedErrors() {
  debug() << "clear all latched errors";
  for (const DeviceList& list : qAsConst(device_lists))
    for (Device* device : list) device->ClearLatchedErrors();
  if (cashbox) cashbox->ClearLatchedErrors();
}

// HasError with DEVICE_ERROR_LATCHED answers true for an error of either type, so a temporary
// error also counts here.
bool DeviceMap::HasLatchedErrors() const {
  for (const DeviceList& list : device_lists)
    for (Device* device : list)
      if (device->HasError(Device::Error::DEVICE_ERROR_LATCHED)) return true;
  return cashbox && cashbox->HasLatchedErrors();
}

void DeviceMap::RegisterFakeShortcuts(QWidget* parent) {
  // Goes over the uid map, so it also reaches devices whose class has no list.
  for (Device* device : qAsConst(uid_device_map)) device->RegisterFakeShortcuts(parent);
}

// One probe at a time: a request made while the thread runs is refused. The result arrives as
// SingleProbeResult, emitted on the probe thread.
bool DeviceMap::SingleProbe(const QString& port_id, const QString& device_id, const PortSettings& settings) {
  if (single_probe_thread.isRunning()) {
    warning() << "single probe is already running, request for" << device_id << "at" << port_id << "ignored";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(single_probe_mutex);
    single_probe_port_id = port_id;
    single_probe_device_id = device_id;
    single_probe_settings = settings;
  }
  single_probe_thread.start();
  return true;
}

// After a probe, this holds the settings as Probe left them.
PortSettings DeviceMap::GetSingleProbeSettings() const {
  std::lock_guard<std::mutex> lock(single_probe_mutex);
  return single_probe_settings;
}

void DeviceMap::SingleProbeRun() {
  debug() << "Start single scan probe...";
  QString port_id, device_id;
  PortSettings settings;
  {
    std::lock_guard<std::mutex> lock(single_probe_mutex);
    port_id = single_probe_port_id;
    device_id = single_probe_device_id;
    settings = single_probe_settings;
  }
  // The probe device is looked up by driver id (its GetId), as AddProbeDevice stored it.
  Device* device = id_probe_device_map.value(device_id, nullptr);
  Port* port = port_map ? port_map->GetPort(port_id) : nullptr;
  // stop is set by the destructor, so a probe starting during teardown reports failure.
  if (!device || !port || stop) {
    emit SingleProbeResult(false);
    return;
  }
  // Probe may change the settings; they are written back so GetSingleProbeSettings returns what
  // the device answered with.
  const bool result = device->Probe(port, settings);
  {
    std::lock_guard<std::mutex> lock(single_probe_mutex);
    single_probe_settings = settings;
  }
  emit SingleProbeResult(result);
}
