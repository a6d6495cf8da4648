/*
 * Fills one driver table through each driver library's registration function: printers, then
 * dispensers, then payment.
 */
#include "devicetable.h"

#include "dispenser/dispenserdrivers.h"
#include "payment/paymentdrivers.h"
#include "printers/printerdrivers.h"

DeviceTable BuildDeviceTable() {
  DeviceTable table;
  RegisterPrinterDrivers(&table);
  RegisterDispenserDrivers(&table);
  RegisterPaymentDrivers(&table);
  return table;
}
