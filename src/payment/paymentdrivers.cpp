/*
 * Does nothing when the table is null; otherwise registers two driver factories by name, and only
 * the "ingenico" entry also passes a parameter table.
 */
#include "paymentdrivers.h"

#include "hardcore/devicemap.h"
#include "payment/ingenico.h"
#include "payment/tesselreader.h"

void RegisterPaymentDrivers(DeviceTable* table) {
  if (!table) return;
  table->Register(
      QStringLiteral("ingenico"), [](const QString& uid) -> Device* { return new Ingenico(uid); },
      Ingenico::ParamTable());
  table->Register(QStringLiteral("tesselreader"),
                  [](const QString& uid) -> Device* { return new TesselReader(uid); });
}
