#pragma once

// A driver end to end on a pseudo-terminal: the device's simulator (tools/sim) on one side, the
// driver's own Port on the other. The driver is made by the test and not started; the rig stops
// it, closes the port and stops the simulator, in that order, when it ends.

#include <QString>
#include <QVariantMap>

#include <memory>
#include <utility>

#include "hardcore/port.h"

template <class Simulator, class Driver>
class PtyRig {
 public:
  template <class... SimArgs>
  explicit PtyRig(const QString& link_path, SimArgs&&... sim_args)
      : sim(std::forward<SimArgs>(sim_args)...), link(link_path) {}
  ~PtyRig() { Close(); }
  PtyRig(const PtyRig&) = delete;
  PtyRig& operator=(const PtyRig&) = delete;

  // Starts the simulator on the link and takes the driver, bound to a port on the link.
  bool Open(Driver* made) {
    std::unique_ptr<Driver> owned(made);
    if (!owned || !sim.Start(link)) return false;
    port.reset(new Port(link));
    driver = std::move(owned);
    return true;
  }
  // The same with the driver's intervals set.
  template <class Timing>
  bool Open(Driver* made, const Timing& timing) {
    if (!Open(made)) return false;
    driver->SetTiming(timing);
    return true;
  }
  // The port opened by the test itself, for calls on the test thread without the driver's loop.
  bool OpenPort() { return port->Open(driver->GetRecommendedSettings()); }
  // Starts the driver's loop with its recommended settings.
  void Start(const QVariantMap& params = QVariantMap()) {
    driver->Start(port.get(), driver->GetRecommendedSettings(), params);
  }
  void Close() {
    if (driver) driver->Stop();
    driver.reset();
    port.reset();
    sim.Stop();
  }

  Simulator sim;
  QString link;
  std::unique_ptr<Port> port;
  std::unique_ptr<Driver> driver;
};
