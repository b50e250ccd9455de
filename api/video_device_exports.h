// Helpers of the exported video device functions.
#pragma once

#include "win/windows.h"

// The device model number of a device path: the first fragment of the model
// table found in it (case-sensitive), or 0.
DWORD VideoDeviceModel(const WCHAR* devicePath);
