#include "hubpresets.h"

QString HubDescriptor::Url() const {
  return hostname + QLatin1Char(':') + QString::number(port);
}

const QList<HubDescriptor>& HubPresets() {
  static const QList<HubDescriptor> presets = {
      // The project's own hub (ostrel-hub) on this machine.
      {QStringLiteral("127.0.0.1"), QStringLiteral("Локальный хаб (ostrel-hub, этот компьютер)"), 5500},
  };
  return presets;
}
