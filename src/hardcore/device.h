#pragma once

#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/log.h"
#include "hardcore/portsettings.h"

class QWidget;
class Device;
class Port;

// Device classes. The value indexes the device map's per-class lists, so the gaps stay.
enum DeviceClass {
  DEVICE_CLASS_FIRST = 0,
  DEVICE_CASH_VALIDATOR = 0,
  DEVICE_COIN_VALIDATOR = 1,
  DEVICE_PRINTER = 2,
  DEVICE_CASH_DISPENSER = 4,
  DEVICE_WDT = 6,
  DEVICE_ID_PROCESSOR = 7,
  DEVICE_BANKCARD_PROCESSOR = 8,
  DEVICE_CLASS_MAX = 9
};

// Cash taken in or paid out by a cash device; travels through queued signals as "CashEvent".
struct CashEvent {
  enum Type { BILL = 1, COIN = 2 };
  enum Operation { ACCEPT = 1, CHARGE = 2 };
  enum Result { OK = 0, FAILED = 1 };

  Type type = BILL;
  Operation operation = ACCEPT;
  Result result = OK;
  quint32 amount = 0;  // smallest currency unit, as the cash device counts it
  QString device_uid;  // the device that moved the cash
  qint64 time = 0;     // seconds since the epoch, set by the device map on registration

  // "bill(s)", "accept", "ok" and the like, as written to the log.
  static QString TypeWord(int type);
  static QString OperationWord(int operation);
  static QString ResultWord(int result);
};
Q_DECLARE_METATYPE(CashEvent)

// The worker thread of one device: runs the driver's Run loop against its port.
class DeviceThread : public QThread {
  Q_OBJECT
 public:
  explicit DeviceThread(Device* owner);

  Device* device;
  Port* port = nullptr;
  PortSettings settings;  // all null until Start
  QVariantMap params;
  // Set (release) when Run has returned, read (acquire) after the thread was joined: makes the
  // end of the driver loop visible to whoever deletes the device, sanitizers included.
  std::atomic<bool> run_finished{false};

 protected:
  void run() override;
};

// Base of every peripheral driver: identity, worker thread, error set, published state,
// per-device storage record and configuration-change hook.
//
// Threads: the driver loop (Run) runs on the device's own thread; slots called by the page and
// the screens run on the main thread; Probe runs on the device map's probe thread. The error set
// is only touched under device_mutex.
//
// Every driver loop has one shape: it does its work, then waits in WaitForRequest (or Pause) until
// a request arrives, its interval ends or Stop() is called; nothing polls a flag in slices. The
// other threads hand the loop requests through PostRequest, which changes the driver's request
// fields under request_mutex and wakes the loop.
//
// A device is stopped before it is destroyed: the owner calls Stop() (and sees the thread end)
// before deleting a started device, and every concrete driver calls StopAndJoin() first thing in
// its destructor for owners that do not (its Run uses its own members, which are gone by the time
// the base destructor runs).
class Device : public QObject, public Log::Local {
  Q_OBJECT
 public:
  class Error {
   public:
    enum Type { DEVICE_ERROR_TMP = 0, DEVICE_ERROR_LATCHED = -1 };

    Error() = default;
    Error(const QString& text, Type error_type) : errstr(text), type(error_type) {}

    // "text (latched)" or "text (tmp)", as written to the log.
    QString ToString() const;

    bool operator==(const Error& other) const { return type == other.type && errstr == other.errstr; }
    bool operator!=(const Error& other) const { return !(*this == other); }
    friend uint qHash(const Error& e, uint seed = 0) { return qHash(e.errstr, seed) ^ uint(e.type); }

    QString errstr;
    Type type = DEVICE_ERROR_TMP;
  };
  typedef QSet<Error> ErrorSet;
  typedef QSet<QString> ErrstrSet;

  // The line is gone: the port did not open, or the driver loop ended without being stopped.
  static const char* const kErrorConnect;
  // A parameter of the device's configuration entry is refused ("error_params: <key>", latched).
  static const char* const kErrorParams;
  static QString ParamsError(const QString& key);

  // Reads one section of the operator's settings ("printer", "cash_dispenser", ...).
  typedef std::function<QVariant(const QString& section)> ConfigReader;

  Device(DeviceClass device_class, QString uid);
  ~Device() override;

  // --- virtual operations ---
  // A configuration value changed (called on the main thread); the base does nothing. Whoever
  // owns the device connects its configuration to ConfigChangedSlot.
  virtual void ConfigChanged(QString id, QVariant old_value, QVariant new_value);

 public slots:
  // The published state: "name", "id", "uid", "ready". Callable from page scripts.
  virtual QVariant GetState();

 public:
  // Opens the port with the given settings and checks that the expected device answers.
  // Called on the probe thread of a device that is not started; may change the settings.
  virtual bool Probe(Port* port, PortSettings& settings) = 0;
  // The whole life of the driver on its thread: open the port, loop until stop is set, return.
  virtual bool Run(Port* port, PortSettings settings, QVariantMap params) = 0;
  // Display name of the model.
  virtual QString GetName();
  // Driver id ("tsc", "ddm", ...).
  virtual QString GetId() = 0;
  // The line settings the configuration page proposes for this driver.
  virtual PortSettings GetRecommendedSettings() = 0;
  // Whether the device can do its work now. The base: its line is there (no "error_connect").
  virtual bool IsReady();
  // Lets simulated devices install keyboard shortcuts on the main window.
  virtual void RegisterFakeShortcuts(QWidget* parent);

  // --- identity ---
  DeviceClass GetClass() const { return device_class; }
  QString GetUid() const { return uid; }
  QString GetDeviceClassName() const;
  QString GetDeviceClassNameHr() const;
  static QString GetDeviceClassName(int device_class);
  static QString GetDeviceClassNameHr(int device_class);

  // --- life ---
  // Stores the port, settings and parameters in the thread and starts it.
  void Start(Port* port, PortSettings settings, QVariantMap params);
  // Asks the driver loop to end (waking its wait) and waits for it at most timeout_msec (5000 ms
  // by default). Returns whether the thread has ended (true also for a device never started).
  bool Stop(unsigned long timeout_msec = 5000);
  // Sets the stop flag and wakes the loop without waiting (so many devices can wind down at once).
  void RequestStop();
  bool IsStopRequested() const { return stop; }
  // Waits for the thread to end; true when it has ended. ULONG_MAX waits for ever.
  bool WaitForThread(unsigned long timeout_msec = ULONG_MAX);
  bool IsRunning() const { return thread.isRunning(); }
  // For the owner that will not start the device because its configuration is wrong (a refused
  // parameter): the errors are latched, and they stay until the program starts again with a
  // corrected configuration (ClearLatchedErrors keeps them: the device does not run, so it must
  // never look ready). Start does nothing afterwards.
  void RefuseStart(const ErrstrSet& errors);
  bool IsStartRefused() const;

  // --- the driver loop's wait ---
  // What ended a wait of the loop.
  enum Wake {
    WAKE_REQUEST,  // has_request answered true
    WAKE_STOP,     // the device is stopping
    WAKE_TIMEOUT   // the time ran out
  };
  // For the driver loop: waits up to msec (< 0: without limit) until has_request answers true or
  // the device is stopping. has_request is asked under request_mutex (no other lock may be taken
  // in it), before the wait and at each wake-up; a PostRequest or a Stop() wakes the wait at once.
  // A stop wins over a request.
  Wake WaitForRequest(qint64 msec, const std::function<bool()>& has_request = nullptr);
  // For the driver loop: a pause that only a stop ends early. True when it ran its course, false
  // when the device is stopping. Pause(-1) returns only at a stop.
  bool Pause(qint64 msec) { return WaitForRequest(msec) != WAKE_STOP; }
  // For the driver loop when its line failed: sets the latched "error_connect", closes the port
  // and opens it again every reconnect interval until it opens (true, "error_connect" cleared;
  // the driver then initialises the device again) or a stop is requested (false).
  bool Reconnect(Port* port, const PortSettings& settings);
  // Between two attempts of Reconnect (2000 ms by default); tests shorten it.
  void SetReconnectIntervalMsec(int msec) { reconnect_interval_msec = qMax(1, msec); }

  // --- published state ---
  // Emits StateChanged(this) for the device's owner, then UpdateStateSignal().
  void UpdateState();
  // Emits CashEventSignal(event) for the device's owner (the device map stamps the time, logs
  // and relays it). Any thread.
  void RegisterCashEvent(const CashEvent& event);

  // --- settings ---
  // Where the device reads its settings; set by whoever creates it, before Start. Without a
  // reader every section reads as null.
  void SetConfigReader(ConfigReader reader);
  QVariant GetConfig(const QString& section) const;

  // --- storage record of the device (record id = uid) ---
  void SetStorageParam(QString key, QVariant value);
  // Several keys in one step (one change of the store).
  void SetStorageParams(const QVariantMap& values);
  QVariant GetStorageParam(QString key) const;

  // --- errors ---
  void SetError(const ErrstrSet& errors, Error::Type type = Error::DEVICE_ERROR_TMP, bool append = false);
  void SetError(QString text, Error::Type type = Error::DEVICE_ERROR_TMP, bool append = false);
  void ClearError();
  void UnsetError(QString text, Error::Type type);
  void ClearLatchedErrors();
  // DEVICE_ERROR_LATCHED: any error at all, of either type; DEVICE_ERROR_TMP: any temporary error.
  bool HasError(Error::Type type) const;
  // An error with that text, of either type.
  bool HasError(QString text) const;
  ErrorSet GetErrorSet() const;

  // The error set as the log writes it: QSet("a (tmp)", "b (latched)").
  static QSet<QString> ErrorTexts(const ErrorSet& set);

 signals:
  void UpdateStateSignal();
  void Event(QVariant event, QVariant data);
  // Emitted on the thread that changed the state (often the driver's); a direct connection
  // sees it before UpdateStateSignal.
  void StateChanged(Device* device);
  // Cash taken in or paid out; emitted on the driver's thread.
  void CashEventSignal(CashEvent event);

 public slots:
  // Calls ConfigChanged; connected by the owner to its configuration's change signal.
  void ConfigChangedSlot(QString id, QVariant old_value, QVariant new_value);

 protected:
  // Hands the driver loop a request from any thread: change runs under request_mutex (it sets the
  // driver's request fields), then the loop's wait wakes.
  void PostRequest(const std::function<void()>& change);
  // Runs f under request_mutex and returns its result: the loop takes its requests with it.
  template <typename F>
  auto WithRequests(F&& f) const -> decltype(f()) {
    std::lock_guard<std::mutex> lock(request_mutex);
    return f();
  }
  // Wakes the loop's wait (after a request was left under request_mutex by other means).
  void WakeLoop() { request_cond.notify_all(); }
  // For the destructor of a concrete driver: stops the loop and waits for it without limit.
  void StopAndJoin();

  // The loop's mailbox: guards the drivers' request fields (and the printers' job list). Held
  // only for short changes and copies; only the log's lock may be taken while it is held.
  mutable std::mutex request_mutex;

  DeviceThread thread;
  std::atomic<bool> stop{false};  // written under request_mutex, read by the driver loop
  QString uid;
  mutable std::mutex device_mutex;  // guards error_set
  DeviceClass device_class;
  ErrorSet error_set;
  std::atomic<int> reconnect_interval_msec{2000};

 private:
  void MigrateStorage();

  mutable std::mutex config_mutex;  // guards config_reader
  ErrstrSet refusal_errors;         // under device_mutex; see RefuseStart
  ConfigReader config_reader;
  std::condition_variable request_cond;  // the loop's wait sleeps on it
};
