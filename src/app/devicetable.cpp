#include "devicetable.h"

#include "printers/printerdrivers.h"

DeviceTable BuildDeviceTable() {
  DeviceTable table;
  RegisterPrinterDrivers(&table);
  return table;
}
