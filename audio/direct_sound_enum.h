// Lists of DirectSound capture or playback devices, with the wave device id and
// interface path the private property set gives for each.
#pragma once

#include <vector>

#include "dsound/dsound.h"

struct _DSOUND_DEVICE_ENTRY {
    int32_t waveDeviceId;  // -1 when unknown
    GUID guid;             // all zero for the device enumerated without GUID (the primary one)
    WCHAR* description;    // NULL when none was given
    WCHAR* interfacePath;  // NULL when unknown
};

class CDirectSoundEnum {
public:
    CDirectSoundEnum() = default;
    CDirectSoundEnum(const CDirectSoundEnum&) = delete;
    CDirectSoundEnum& operator=(const CDirectSoundEnum&) = delete;
    virtual ~CDirectSoundEnum();

    int GetCount() const { return int(entries_.size()); }
    // NULL outside the list.
    const _DSOUND_DEVICE_ENTRY* GetEntry(int i) const;
    // Takes over the entry; false (the entry deleted) when memory runs out.
    bool Append(_DSOUND_DEVICE_ENTRY* entry) noexcept;

private:
    std::vector<_DSOUND_DEVICE_ENTRY*> entries_;
};

// The callback given to DirectSoundCaptureEnumerateW and DirectSoundEnumerateW;
// context is the CDirectSoundEnum to fill.
BOOL CALLBACK DirectSoundEnumCallback(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context);

// The private property set of "dsound.dll".
HRESULT OpenPrivatePropertySet(IKsPropertySet** out);
// The description record of a device (heap, freed by the caller with free),
// or NULL.
DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA* GetDeviceDescription(IKsPropertySet* set, const GUID* guid);
