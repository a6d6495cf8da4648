#pragma once

class DeviceTable;

// Enters the card dispenser ("ddm") into the device table and the probe list.
void RegisterDispenserDrivers(DeviceTable* table);
