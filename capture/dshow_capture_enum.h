// The list of video input devices DirectShow knows: device path (the moniker's
// display name, by which a capture is opened) and friendly name per device.
#pragma once

#include <vector>

#include "VuvCapture.h"

class CDShowCaptureEnum {
public:
    CDShowCaptureEnum() = default;
    CDShowCaptureEnum(const CDShowCaptureEnum&) = delete;
    CDShowCaptureEnum& operator=(const CDShowCaptureEnum&) = delete;
    virtual ~CDShowCaptureEnum();

    // Appends every video input device; 0 only when the system device
    // enumerator cannot be created.
    int Enumerate();
    void Clear();

    int GetCount() const { return int(devices_.size()); }
    // NULL for an index outside the list. A name may be NULL as well.
    const WCHAR* GetDevicePath(int i) const;
    const WCHAR* GetDeviceName(int i) const;

private:
    // Device path and friendly name of each device, in enumeration order; both
    // heap strings owned by the list.
    struct Device {
        WCHAR* path;
        WCHAR* name;  // NULL when the device gives no name
    };
    std::vector<Device> devices_;
};
