#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include "core/log.h"
#include "hardcore/port.h"

// Port id -> port, ordered by plain string comparison of the id.
typedef QMap<QString, Port*> PortPidMap;

// The serial ports present on the machine, found by Scan(). Owns its Port objects; they live until
// the next Scan() or the map's destruction. Not copyable: hold it by pointer or reference.
//
// On POSIX the scan tries /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, /dev/serial/by-id/* and
// /dev/ostrel/* (names a site pins to a USB port with a udev rule); when the
// environment variable OSTREL_PORT_DIR is set, it tries every entry of that directory instead.
// A port is listed when it opens exclusively, so one held by another process is left out.
class PortMap : public Log::Local {
 public:
  PortMap();
  ~PortMap() override;
  PortMap(const PortMap&) = delete;
  PortMap& operator=(const PortMap&) = delete;

  void Scan();
  // Whether the ports trace their traffic: applies to the ports listed now and by later scans.
  void SetHardwareDebug(bool on);
  bool IsHardwareDebug() const { return hardware_debug; }
  const PortPidMap& GetPortPidMap() const { return port_pid_map; }
  // The port with that id, or null.
  Port* GetPort(const QString& pid) const { return port_pid_map.value(pid, nullptr); }

  // The device paths a scan tries, before the exclusive-open check.
  static QStringList Candidates();

 private:
  void Clear();
  PortPidMap port_pid_map;
  bool hardware_debug = false;
};
