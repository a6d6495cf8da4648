/*
 * Runs one hardware driver on its own thread and keeps what the rest of the program reads from it:
 * its error set, its storage record under its uid and its configuration. Start hands the port,
 * settings and params to DeviceThread, whose run calls the driver's Run. The driver waits in
 * WaitForRequest, and PostRequest and RequestStop change the shared request state under
 * request_mutex and wake it. Errors are latched or temporary and kept behind device_mutex.
 * SetError and ClearLatchedErrors announce changes through UpdateState, while UnsetError does not.
 * A stopped device is not started again.
 */
#include "device.h"

#include <QCoreApplication>

#include <chrono>

#include "core/storage.h"
#include "hardcore/port.h"

// --- CashEvent ---

QString CashEvent::TypeWord(int value) {
  // Gives text for log lines; values outside the enum give a fixed "unknown" phrase.
  switch (value) {
    case BILL:
      return QStringLiteral("bill(s)");
    case COIN:
      return QStringLiteral("coin(s)");
    default:
      return QStringLiteral("unknown cash type");
  }
}

QString CashEvent::OperationWord(int value) {
  switch (value) {
    case ACCEPT:
      return QStringLiteral("accept");
    case CHARGE:
      return QStringLiteral("charge");
    default:
      return QStringLiteral("unknown operation");
  }
}

QString CashEvent::ResultWord(int value) {
  switch (value) {
    case OK:
      return QStringLiteral("ok");
    case FAILED:
      return QStringLiteral("failed");
    default:
      return QStringLiteral("unknown result");
  }
}

// --- DeviceThread ---

DeviceThread::DeviceThread(Device* owner) : device(owner) {}

// Runs on the device thread. The port may be null, and then an empty pid is logged.
void DeviceThread::run() {
  const QString name = device->GetName();
  device->debug() << "run device" << name << "at port" << (port ? port->GetPid() : QString()) << "settings"
                  << settings.ToString();
  device->SetModuleName(QString::fromUtf8("Устройство: ") + name);
  device->Run(port, settings, params);
  // A loop that ends on its own (its port did not open, its line failed) leaves a device that
  // cannot work: say so instead of looking ready with an empty error set.
  if (!device->IsStopRequested()) {
    device->warning() << "device loop ended without a stop request";
    device->SetError(QString::fromLatin1(Device::kErrorConnect), Device::Error::DEVICE_ERROR_LATCHED, true);
  }
  // Released last, so the writes made in run, the error above included, are ordered before it.
  run_finished.store(true, std::memory_order_release);
}

// --- Device::Error ---

QString Device::Error::ToString() const {
  // Example: "error_connect" latched gives "error_connect (latched)"; any other type gets the "
  // (tmp)" suffix.
  return errstr + (type == DEVICE_ERROR_LATCHED ? QStringLiteral(" (latched)") : QStringLiteral(" (tmp)"));
}

// --- Device ---

const char* const Device::kErrorConnect = "error_connect";
const char* const Device::kErrorParams = "error_params";

// Example: key "port" gives "error_params: port".
QString Device::ParamsError(const QString& key) {
  return QString::fromLatin1(kErrorParams) + QStringLiteral(": ") + key;
}

Device::Device(DeviceClass cls, QString device_uid)
    : Log::Local(device_uid), thread(this), uid(device_uid), device_class(cls) {
  // Without a uid the device has no storage record, so there is nothing to migrate.
  if (!uid.isEmpty()) MigrateStorage();
}

Device::~Device() {
  // Last line of defence: the owner stops the device before deleting it (see the header).
  if (thread.isRunning()) StopAndJoin();
}

// Moves a record kept under the class name, such as "cash_validator", to this device's uid. This
// happens only when the uid has no record yet and the old record exists. The old record is then
// cleared, so a second device of the same class finds nothing to take.
void Device::MigrateStorage() {
  if (!Storage::storage) return;
  const QString class_name = GetDeviceClassName();
  if (class_name.isEmpty()) return;
  if (!Storage::storage->GetParam(uid).isNull()) return;
  const QVariant old_record = Storage::storage->GetParam(class_name);
  if (old_record.isNull()) return;
  warning() << "migrate storage from" << class_name << "to" << uid;
  Storage::storage->SetParam(uid, old_record.toMap());
  Storage::storage->ClearParam(class_name);
}

void Device::ConfigChanged(QString, QVariant, QVariant) {}

void Device::ConfigChangedSlot(QString id, QVariant old_value, QVariant new_value) {
  ConfigChanged(id, old_value, new_value);
}

QVariant Device::GetState() {
  QVariantMap state;
  state.insert(QStringLiteral("name"), GetName());
  state.insert(QStringLiteral("id"), GetId());
  state.insert(QStringLiteral("uid"), uid);
  state.insert(QStringLiteral("ready"), IsReady());
  return state;
}

QString Device::GetName() {
  return QStringLiteral("Unknown");
}

// Only the connection error makes a device not ready here; other errors, latched or not, leave it
// ready.
bool Device::IsReady() {
  return !HasError(QString::fromLatin1(kErrorConnect));
}

void Device::RegisterFakeShortcuts(QWidget*) {}

QString Device::GetDeviceClassName() const {
  return GetDeviceClassName(device_class);
}

QString Device::GetDeviceClassNameHr() const {
  return GetDeviceClassNameHr(device_class);
}

QString Device::GetDeviceClassName(int cls) {
  switch (cls) {
    case DEVICE_CASH_VALIDATOR:
      return QStringLiteral("cash_validator");
    case DEVICE_COIN_VALIDATOR:
      return QStringLiteral("coin_validator");
    case DEVICE_PRINTER:
      return QStringLiteral("printer");
    case DEVICE_CASH_DISPENSER:
      return QStringLiteral("cash_dispenser");
    case DEVICE_WDT:
      return QStringLiteral("wdt");
    case DEVICE_ID_PROCESSOR:
      return QStringLiteral("reader");
    case DEVICE_BANKCARD_PROCESSOR:
      return QStringLiteral("bankcard_processor");
    default:
      return QString();
  }
}

QString Device::GetDeviceClassNameHr(int cls) {
  switch (cls) {
    case DEVICE_CASH_VALIDATOR:
      return tr("Валидатор купюр");
    case DEVICE_COIN_VALIDATOR:
      return tr("Валидатор монет");
    case DEVICE_PRINTER:
      return tr("Принтер");
    case DEVICE_CASH_DISPENSER:
      return tr("Диспенсер купюр");
    case DEVICE_WDT:
      return tr("Сторожевой таймер");
    case DEVICE_ID_PROCESSOR:
      return tr("Процессор идентификаторов");
    case DEVICE_BANKCARD_PROCESSOR:
      return tr("Процессор банковских карт");
    default:
      return QString();
  }
}

// Start is refused, with a warning each time, for a running thread, for errors recorded by
// RefuseStart and after an earlier stop request. Otherwise the port, settings and params are
// placed in the thread object before start, and run reads them from there.
void Device::Start(Port* port, PortSettings settings, QVariantMap params) {
  if (thread.isRunning()) {
    warning() << "device is already running";
    return;
  }
  if (IsStartRefused()) {
    warning() << "device start was refused, not starting it";
    return;
  }
  if (stop) {
    // There is no restart: a stopped device stays stopped.
    warning() << "device was stopped, not starting it again";
    return;
  }
  thread.port = port;
  thread.settings = settings;
  thread.params = params;
  thread.start(QThread::InheritPriority);
}

// stop is checked before the request, so a stop wins over pending work. A negative msec waits with
// no deadline, and the deadline clamps msec at 0, so 0 checks once and returns WAKE_TIMEOUT. A
// wake-up with neither a stop nor a request loops back to wait again. has_request runs under
// request_mutex.
Device::Wake Device::WaitForRequest(qint64 msec, const std::function<bool()>& has_request) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qMax<qint64>(0, msec));
  std::unique_lock<std::mutex> lock(request_mutex);
  for (;;) {
    if (stop) return WAKE_STOP;
    if (has_request && has_request()) return WAKE_REQUEST;
    if (msec < 0) {
      request_cond.wait(lock);
    } else if (request_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (stop) return WAKE_STOP;
      if (has_request && has_request()) return WAKE_REQUEST;
      return WAKE_TIMEOUT;
    }
  }
}

// change runs under the same mutex that WaitForRequest holds while calling has_request, so the
// waiter sees either the whole change or none of it.
void Device::PostRequest(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(request_mutex);
    if (change) change();
  }
  request_cond.notify_all();
}

void Device::RequestStop() {
  {
    // Under the lock: a loop that has just found no stop cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(request_mutex);
    stop = true;
  }
  request_cond.notify_all();
}

void Device::StopAndJoin() {
  RequestStop();
  WaitForThread();
}

// The latched connection error is set first, so the device reads as not ready while the line is
// down; with no port the error stays and false returns. Open is retried after each
// Pause(reconnect_interval_msec) that returns true. A false from Pause ends the loop with the
// error still set.
bool Device::Reconnect(Port* port, const PortSettings& settings) {
  const QString error = QString::fromLatin1(kErrorConnect);
  SetError(error, Error::DEVICE_ERROR_LATCHED, true);
  if (!port) return false;
  port->Close();
  warning() << "line failed, reopening" << port->GetPid();
  while (Pause(reconnect_interval_msec)) {
    if (!port->Open(settings)) continue;
    warning() << "line is back" << port->GetPid();
    // Both types are removed because UnsetError matches text and type exactly. UnsetError does not
    // announce the change, hence the UpdateState call.
    UnsetError(error, Error::DEVICE_ERROR_LATCHED);
    UnsetError(error, Error::DEVICE_ERROR_TMP);
    UpdateState();
    return true;
  }
  return false;
}

// Unlike StopAndJoin, returns false when the thread has not finished within timeout_msec; the stop
// request stays in place.
bool Device::Stop(unsigned long timeout_msec) {
  RequestStop();
  return WaitForThread(timeout_msec);
}

bool Device::WaitForThread(unsigned long timeout_msec) {
  if (!thread.wait(timeout_msec)) return false;
  // Pairs with the release at the end of DeviceThread::run.
  thread.run_finished.load(std::memory_order_acquire);
  return true;
}

// Both signals go out for each update: StateChanged carries the device, UpdateStateSignal does
// not.
void Device::UpdateState() {
  emit StateChanged(this);
  emit UpdateStateSignal();
}

void Device::RegisterCashEvent(const CashEvent& event) {
  emit CashEventSignal(event);
}

void Device::SetConfigReader(ConfigReader reader) {
  std::lock_guard<std::mutex> lock(config_mutex);
  config_reader = std::move(reader);
}

// The reader is copied under the lock and called outside it. A slow reader then does not block
// SetConfigReader, and a reader that calls SetConfigReader itself does not deadlock. With no
// reader the result is a null QVariant.
QVariant Device::GetConfig(const QString& section) const {
  ConfigReader reader;
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    reader = config_reader;
  }
  return reader ? reader(section) : QVariant();
}

// With no uid or no storage, writes are dropped and GetStorageParam returns a null QVariant, which
// callers read as missing.
void Device::SetStorageParam(QString key, QVariant value) {
  if (uid.isEmpty() || !Storage::storage) return;
  Storage::storage->SetParam(uid, key, value);
}

// All keys go to storage in one call, which CashTotals::Store relies on.
void Device::SetStorageParams(const QVariantMap& values) {
  if (uid.isEmpty() || !Storage::storage) return;
  Storage::storage->SetParam(uid, values);
}

QVariant Device::GetStorageParam(QString key) const {
  if (uid.isEmpty() || !Storage::storage) return QVariant();
  return Storage::storage->GetParam(uid, key);
}

QSet<QString> Device::ErrorTexts(const ErrorSet& set) {
  QSet<QString> texts;
  for (const Error& e : set) texts.insert(e.ToString());
  return texts;
}

// Latched errors always stay; temporary ones stay only with append. Example: {A latched, B tmp}
// with SetError({C}, TMP, false) becomes {A, C}. An unchanged set returns before UpdateState, and
// a change that only empties the set is logged at debug level.
void Device::SetError(const ErrstrSet& errors, Error::Type type, bool append) {
  {
    std::lock_guard<std::mutex> lock(device_mutex);
    ErrorSet new_set;
    for (const Error& e : qAsConst(error_set))
      if (e.type == Error::DEVICE_ERROR_LATCHED || append) new_set.insert(e);
    for (const QString& text : errors) new_set.insert(Error(text, type));
    if (new_set == error_set) return;
    if (error_set.isEmpty() || !new_set.isEmpty())
      warning() << "error set changed" << ErrorTexts(new_set);
    else
      debug() << "error set cleared";
    error_set = new_set;
  }
  UpdateState();
}

void Device::SetError(QString text, Error::Type type, bool append) {
  ErrstrSet errors;
  errors.insert(text);
  SetError(errors, type, append);
}

// Drops every temporary error and keeps the latched ones.
void Device::ClearError() {
  SetError(ErrstrSet(), Error::DEVICE_ERROR_TMP, false);
}

// Removes only an error with exactly this text and type. It does not call UpdateState, so callers
// announce the change themselves.
void Device::UnsetError(QString text, Error::Type type) {
  std::lock_guard<std::mutex> lock(device_mutex);
  const Error e(text, type);
  if (!error_set.remove(e)) return;
  debug() << "error removed" << e.ToString();
}

// The texts are kept apart from the error set, so ClearLatchedErrors keeps them and Start keeps
// refusing.
void Device::RefuseStart(const ErrstrSet& errors) {
  {
    std::lock_guard<std::mutex> lock(device_mutex);
    refusal_errors += errors;
  }
  SetError(errors, Error::DEVICE_ERROR_LATCHED, true);
}

bool Device::IsStartRefused() const {
  std::lock_guard<std::mutex> lock(device_mutex);
  return !refusal_errors.isEmpty();
}

// Drops latched errors unless their text was recorded by RefuseStart; temporary errors stay.
// UpdateState is emitted even when nothing was removed.
void Device::ClearLatchedErrors() {
  {
    std::lock_guard<std::mutex> lock(device_mutex);
    ErrorSet new_set;
    for (const Error& e : qAsConst(error_set)) {
      if (e.type == Error::DEVICE_ERROR_LATCHED && refusal_errors.contains(e.errstr)) {
        warning() << "latched error kept, the device was not started:" << e.ToString();
        new_set.insert(e);
      } else if (e.type == Error::DEVICE_ERROR_LATCHED) {
        warning() << "clear latched error" << e.ToString();
      } else {
        new_set.insert(e);
      }
    }
    error_set = new_set;
  }
  UpdateState();
}

// When asked for LATCHED, any error counts, temporary ones included; when asked for TMP, only
// temporary ones count.
bool Device::HasError(Error::Type type) const {
  std::lock_guard<std::mutex> lock(device_mutex);
  if (type == Error::DEVICE_ERROR_LATCHED) return !error_set.isEmpty();
  for (const Error& e : error_set)
    if (e.type == Error::DEVICE_ERROR_TMP) return true;
  return false;
}

bool Device::HasError(QString text) const {
  std::lock_guard<std::mutex> lock(device_mutex);
  for (const Error& e : error_set)
    if (e.errstr == text) return true;
  return false;
}

Device::ErrorSet Device::GetErrorSet() const {
  // A copy of its own rather than a shared one: the driver thread changes the set in place once
  // it sees no other owner, and the shared count alone does not order that after our reading.
  std::lock_guard<std::mutex> lock(device_mutex);
  ErrorSet copy;
  copy.reserve(error_set.size());
  for (const Error& e : error_set) copy.insert(e);
  return copy;
}
