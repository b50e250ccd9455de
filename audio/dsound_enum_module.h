// The exported DirectSound device list modules: each holds its own list,
// filled once when the module is created.
#pragma once

#include "VuvAudio.h"
#include "audio/direct_sound_enum.h"

// The slots both list modules share over one CDirectSoundEnum.
template <class Interface>
class CDSoundEnumModule : public Interface {
public:
    void Destroy() override { delete this; }
    int GetCount() override { return m_list.GetCount(); }
    const GUID* GetGuid(int index) override {
        const _DSOUND_DEVICE_ENTRY* e = m_list.GetEntry(index);
        return e ? &e->guid : nullptr;
    }
    const WCHAR* GetDescription(int index) override {
        const _DSOUND_DEVICE_ENTRY* e = m_list.GetEntry(index);
        return e ? e->description : nullptr;
    }
    int GetWaveDeviceId(int index) override {
        const _DSOUND_DEVICE_ENTRY* e = m_list.GetEntry(index);
        return e ? e->waveDeviceId : -1;
    }
    const WCHAR* GetInterfacePath(int index) override {
        const _DSOUND_DEVICE_ENTRY* e = m_list.GetEntry(index);
        return e ? e->interfacePath : nullptr;
    }

    CDirectSoundEnum m_list;
};

class CDSoundCaptureEnumModule final : public CDSoundEnumModule<IDSoundCaptureEnumModule> {};
class CDSoundRendererEnumModule final : public CDSoundEnumModule<IDSoundRendererEnumModule> {};
