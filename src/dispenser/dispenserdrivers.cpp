/*
 * Enters the DDM dispenser into a device table with its id, a per-uid factory and parameter table.
 */
#include "dispenserdrivers.h"

#include "dispenser/ddm.h"
#include "hardcore/devicemap.h"

void RegisterDispenserDrivers(DeviceTable* table) {
  // A null table leaves nothing registered.
  if (!table) return;
  table->Register(
      QStringLiteral("ddm"), [](const QString& uid) -> Device* { return new Ddm(uid); }, Ddm::ParamTable());
}
