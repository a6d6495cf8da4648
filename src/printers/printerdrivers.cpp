/*
 * Fills a device table with one factory per printer id, each building its driver from a device
 * uid. The ESC/POS ids share one driver class and differ only in the model found by id, and the
 * fake printer is entered as a simulated device.
 */
#include "printerdrivers.h"

#include "hardcore/devicemap.h"
#include "printers/escposprinter.h"
#include "printers/fakeprinter.h"
#include "printers/kpm150h.h"
#include "printers/payonlineprinter.h"
#include "printers/tscprinter.h"

void RegisterPrinterDrivers(DeviceTable* table) {
  if (!table) return;
  auto escpos = [table](const char* id) {
    // Looked up once here, at registration; every device this factory later builds is given this
    // same model object.
    const EscPosModel* model = EscPosModel::Find(QString::fromLatin1(id));  // lives as long as the program
    table->Register(QString::fromLatin1(id),
                    [model](const QString& uid) -> Device* { return new EscPosPrinter(uid, *model); });
  };
  table->Register(
      QStringLiteral("tsc"), [](const QString& uid) -> Device* { return new TSCPrinter(uid); },
      TSCPrinter::ParamTable());
  escpos("tup900");
  escpos("vkp80");
  escpos("tg240");
  table->Register(QStringLiteral("kpm150h"), [](const QString& uid) -> Device* { return new KPM150H(uid); });
  escpos("ppu700");
  table->Register(
      QStringLiteral("payonline"), [](const QString& uid) -> Device* { return new PayonlinePrinter(uid); },
      PayonlinePrinter::ParamTable());
  table->RegisterSimulated(QString::fromLatin1(DeviceTable::kFakePrinterId),
                           [](const QString& uid) -> Device* { return new FakePrinter(uid); });
}
