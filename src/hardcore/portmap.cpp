#include "hardcore/portmap.h"

#include <QDir>
#include <QFileInfo>

#include "hardcore/portposix.h"

PortMap::PortMap() : Log::Local(QStringLiteral("portmap")) {}

PortMap::~PortMap() {
  Clear();
}

void PortMap::Clear() {
  qDeleteAll(port_pid_map);
  port_pid_map.clear();
}

void PortMap::SetHardwareDebug(bool on) {
  hardware_debug = on;
  for (Port* port : qAsConst(port_pid_map)) port->SetHardwareDebug(on);
}

QStringList PortMap::Candidates() {
  const QDir::Filters filters = QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot;
  QStringList paths;
  // An empty value counts as unset: it must not turn the working directory into a port list.
  const QByteArray port_dir = qgetenv("OSTREL_PORT_DIR");
  if (!port_dir.isEmpty()) {
    const QDir dir(QString::fromLocal8Bit(port_dir));
    for (const QString& name : dir.entryList(filters, QDir::Name)) paths << dir.absoluteFilePath(name);
    return paths;
  }
  const QDir dev(QStringLiteral("/dev"));
  const QStringList patterns = {QStringLiteral("ttyS*"), QStringLiteral("ttyUSB*"),
                                QStringLiteral("ttyACM*")};
  for (const QString& name : dev.entryList(patterns, filters, QDir::Name))
    paths << dev.absoluteFilePath(name);
  // Stable names: udev's links by serial number, and the site's own names pinned to a USB port.
  for (const QString& folder : {QStringLiteral("/dev/serial/by-id"), QStringLiteral("/dev/ostrel")}) {
    const QDir links(folder);
    for (const QString& name : links.entryList(filters, QDir::Name)) paths << links.absoluteFilePath(name);
  }
  return paths;
}

void PortMap::Scan() {
  debug() << "Rescan ports";
  Clear();
  for (const QString& path : Candidates()) {
    // Listed only when it opens exclusively: a port that another process holds is left out.
    const int fd = PortPosix::OpenExclusive(path.toLocal8Bit());
    if (fd < 0) continue;
    PortPosix::CloseExclusive(fd);
    port_pid_map.insert(path, new Port(path, hardware_debug));
  }
}
