#pragma once

class DeviceMap;

// The slips of the bank terminals' service operations (a reconciliation's report) come out of the
// workstation's receipt printer as the terminal sends them, whether or not the administration
// window is still open. Call on the main thread after the device map started.
void ConnectTerminalSlips(DeviceMap* device_map);
