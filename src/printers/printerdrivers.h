#pragma once

class DeviceTable;

// Enters the printers ("tsc", "tup900", "vkp80", "tg240", "kpm150h", "ppu700") and the fiscal
// register ("payonline") into the device table and the probe list, each with its parameter table,
// and the simulated printer under DeviceTable::kFakePrinterId.
void RegisterPrinterDrivers(DeviceTable* table);
