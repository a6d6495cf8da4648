#pragma once

#include "hardcore/devicemap.h"

// Every driver the workstation knows, from each driver library's registration function.
DeviceTable BuildDeviceTable();
