#pragma once

class DeviceTable;

// Enters the bank card terminal ("ingenico") and the identifier reader ("tesselreader") into the
// device table and the probe list.
void RegisterPaymentDrivers(DeviceTable* table);
