#pragma once

// Shared fixture of the device framework tests: a small driver that does what real drivers do,
// with the temporary home and the window on the log from the support library.

#include <QDir>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>

#include "core/cheatfactory.h"
#include "core/configfile.h"
#include "core/log.h"
#include "core/storage.h"
#include "hardcore/device.h"
#include "hardcore/port.h"
#include "support/logtail.h"
#include "support/testhome.h"

// A driver as the framework expects one: Run opens its port, polls the device with "?" and
// expects "!" back, keeps "error_connect" as a temporary error while the device does not answer,
// and ends as soon as it sees the stop flag. Without a port it just waits for the stop flag.
class TestDevice : public Device {
  Q_OBJECT
 public:
  TestDevice(const QString& device_uid, DeviceClass cls = DEVICE_PRINTER,
             const QString& id = QStringLiteral("testdevice"))
      : Device(cls, device_uid), driver_id(id) {}
  ~TestDevice() override {
    if (on_destroy) on_destroy(this);
  }

  bool Probe(Port* port, PortSettings& settings) override {
    ++probe_calls;
    probe_port = port;
    probe_thread = QThread::currentThread();
    settings = PortSettings(PortSettings::BAUDRATE_19200, PortSettings::PORT_PARITY_NONE,
                            PortSettings::BITS_8, PortSettings::STOPBIT_DISABLE);
    return probe_result;
  }

  bool Run(Port* port, PortSettings settings, QVariantMap params) override {
    {
      QMutexLocker lock(&record_mutex);
      run_port = port;
      run_settings = settings;
      run_params = params;
    }
    if (on_run) on_run(this);
    run_entered = true;
    if (!port || !open_port) {
      while (!stop) QThread::msleep(2);
    } else if (!port->Open(settings)) {
      SetError(QStringLiteral("error_connect"));
    } else {
      while (!stop) {
        ++polls;
        port->Write(QByteArray("?"));
        unsigned char answer[16];
        int size = sizeof(answer);
        if (port->ReadChunk(answer, &size, read_timeout_msec) && size > 0 && answer[0] == '!')
          ClearError();
        else
          SetError(QStringLiteral("error_connect"));
      }
      port->Close();
    }
    if (linger_msec) QThread::msleep(linger_msec);
    run_returned = true;
    return true;
  }

  QString GetName() override { return QStringLiteral("Test device"); }
  QString GetId() override { return driver_id; }
  PortSettings GetRecommendedSettings() override { return PortSettings::GetNullPortSettings(); }

  void ConfigChanged(QString id, QVariant old_value, QVariant new_value) override {
    config_changes.append({id, old_value, new_value});
    config_change_threads.append(QThread::currentThread());
  }

  Port* RunPort() {
    QMutexLocker lock(&record_mutex);
    return run_port;
  }
  PortSettings RunSettings() {
    QMutexLocker lock(&record_mutex);
    return run_settings;
  }
  QVariantMap RunParams() {
    QMutexLocker lock(&record_mutex);
    return run_params;
  }

  QString driver_id;
  bool open_port = true;
  unsigned int read_timeout_msec = 200;
  unsigned long linger_msec = 0;  // Run keeps going this long after it saw the stop flag
  std::function<void(TestDevice*)> on_run;
  std::function<void(TestDevice*)> on_destroy;
  std::atomic<bool> run_entered{false};
  std::atomic<bool> run_returned{false};
  std::atomic<int> polls{0};
  std::atomic<int> seen_devices{-1};
  bool probe_result = true;
  std::atomic<int> probe_calls{0};
  std::atomic<Port*> probe_port{nullptr};
  std::atomic<QThread*> probe_thread{nullptr};
  QList<QVariantList> config_changes;
  QList<QThread*> config_change_threads;

 private:
  QMutex record_mutex;
  Port* run_port = nullptr;
  PortSettings run_settings;
  QVariantMap run_params;
};
