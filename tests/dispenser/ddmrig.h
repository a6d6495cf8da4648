#pragma once

// The card dispenser on one side of a pseudo-terminal, its simulator on the other.

#include <QObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "../hardcore/devicetest.h"
#include "ddmsim.h"
#include "dispenser/ddm.h"
#include "hardcore/port.h"

// Intervals short enough for tests; the silent cases wait out header_timeout_msec.
inline Ddm::Timing FastDdmTiming() {
  Ddm::Timing t;
  t.header_timeout_msec = 400;
  t.rest_timeout_msec = 200;
  t.loop_wait_msec = 10;
  t.init_retry_msec = 3;
  t.move_pause_msec = 0;
  t.read_try_pause_msec = 0;
  t.event_repeat_limit = 4;
  t.event_repeat_msec = 2000;
  t.stop_check_msec = 20;
  return t;
}

// Events and reads of the device, delivered on the test thread as the page gets them.
class EventLog : public QObject {
  Q_OBJECT
 public:
  explicit EventLog(Ddm* ddm) {
    connect(
        ddm, &Device::Event, this,
        [this](QVariant event, QVariant data) {
          events.append({event.toString(), data.toMap()});
        },
        Qt::QueuedConnection);
    connect(
        ddm, &IdProcessorDevice::Read, this, [this](QVariant id, QVariant) { reads.append(id.toString()); },
        Qt::QueuedConnection);
  }
  int Count(const QString& name) const {
    int n = 0;
    for (const auto& e : events)
      if (e.first == name) ++n;
    return n;
  }
  QVariantMap Last(const QString& name) const {
    for (int i = events.size() - 1; i >= 0; --i)
      if (events.at(i).first == name) return events.at(i).second;
    return QVariantMap();
  }

  QList<QPair<QString, QVariantMap>> events;
  QStringList reads;
};

class DdmRig {
 public:
  explicit DdmRig(const QString& dir_path) : link(dir_path + QStringLiteral("/ddm")) {}
  ~DdmRig() {
    if (ddm) ddm->Stop();
    events.reset();
    ddm.reset();
    port.reset();
    sim.Stop();
  }

  // The simulator on its pty and a device (not started) with fast timing.
  bool Open() {
    if (!sim.Start(link)) return false;
    port.reset(new Port(link));
    ddm.reset(new Ddm(QStringLiteral("ddm:0")));
    ddm->SetTiming(FastDdmTiming());
    events.reset(new EventLog(ddm.get()));
    return true;
  }
  // The port opened by the test itself, for calls on the test thread without the loop.
  bool OpenPort() { return port->Open(ddm->GetRecommendedSettings()); }
  void Start(const QVariantMap& params = QVariantMap()) {
    ddm->Start(port.get(), ddm->GetRecommendedSettings(), params);
  }
  // Started and through its initialisation.
  bool StartReady(const QVariantMap& params = QVariantMap()) {
    Start(params);
    // Generous: the first start of a suite can be slow on a loaded machine.
    return sim.WaitFor([](const DdmSimCore& c) { return c.CountRequests(QByteArray("\x5D\x00", 2)) > 0; },
                       20000);
  }

  DdmSimulator sim;
  QString link;
  std::unique_ptr<Port> port;
  std::unique_ptr<Ddm> ddm;
  std::unique_ptr<EventLog> events;
};
