#include "printerdrivers.h"

#include "hardcore/devicemap.h"
#include "printers/customprinter.h"
#include "printers/fakeprinter.h"
#include "printers/kpm150h.h"
#include "printers/payonlineprinter.h"
#include "printers/ppuprinter.h"
#include "printers/starprinter.h"
#include "printers/tscprinter.h"

void RegisterPrinterDrivers(DeviceTable* table) {
  if (!table) return;
  table->Register(QStringLiteral("tsc"), [](const QString& uid) -> Device* { return new TSCPrinter(uid); });
  table->Register(QStringLiteral("tup900"),
                  [](const QString& uid) -> Device* { return new StarPrinter(uid); });
  table->Register(QStringLiteral("vkp80"),
                  [](const QString& uid) -> Device* { return new CustomVKP80Printer(uid); });
  table->Register(QStringLiteral("tg240"),
                  [](const QString& uid) -> Device* { return new CustomTG240Printer(uid); });
  table->Register(QStringLiteral("kpm150h"), [](const QString& uid) -> Device* { return new KPM150H(uid); });
  table->Register(QStringLiteral("ppu700"),
                  [](const QString& uid) -> Device* { return new PpuPrinter(uid); });
  table->Register(QStringLiteral("payonline"),
                  [](const QString& uid) -> Device* { return new PayonlinePrinter(uid); });
  table->RegisterSimulated(QString::fromLatin1(DeviceTable::kFakePrinterId),
                           [](const QString& uid) -> Device* { return new FakePrinter(uid); });
}
