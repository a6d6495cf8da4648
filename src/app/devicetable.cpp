#include "devicetable.h"

#include "dispenser/dispenserdrivers.h"
#include "printers/printerdrivers.h"

DeviceTable BuildDeviceTable() {
  DeviceTable table;
  RegisterPrinterDrivers(&table);
  RegisterDispenserDrivers(&table);
  return table;
}
