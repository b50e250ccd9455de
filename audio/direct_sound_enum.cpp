/*
 * Gathers DirectSound devices into a list and adds the wave device id and interface path, which
 * come from a private property set of dsound.dll. For each reported device the callback opens that
 * set, queries the description, copies what it needs and appends an entry. Failing to get these
 * details leaves the id at -1 and the path null but keeps the device. Failing to allocate or
 * append an entry stops the enumeration. The list owns its entries and their strings.
 */
#include "audio/direct_sound_enum.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/library_state.h"

namespace {

void DeleteEntry(_DSOUND_DEVICE_ENTRY* e) {
    delete[] e->description;
    delete[] e->interfacePath;
    delete e;
}

}  // namespace

CDirectSoundEnum::~CDirectSoundEnum() {
    for (_DSOUND_DEVICE_ENTRY* e : entries_) DeleteEntry(e);
}

const _DSOUND_DEVICE_ENTRY* CDirectSoundEnum::GetEntry(int i) const {
    return i >= 0 && i < GetCount() ? entries_[size_t(i)] : nullptr;
}

// Takes ownership in both outcomes: after false the entry is already deleted, and the caller must
// not touch it.
bool CDirectSoundEnum::Append(_DSOUND_DEVICE_ENTRY* entry) noexcept {
    try {
        entries_.push_back(entry);
        return true;
    } catch (const std::bad_alloc&) {  // the entry is dropped: the list stops short
        DeleteEntry(entry);
        return false;
    }
}

HRESULT OpenPrivatePropertySet(IKsPropertySet** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    HMODULE dsound = LoadLibraryW(u"dsound.dll");
    if (!dsound) return E_FAIL;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(
        reinterpret_cast<void (*)()>(GetProcAddress(dsound, "DllGetClassObject")));
    HRESULT hr = E_FAIL;
    if (getClassObject) {
        IClassFactory* factory = nullptr;
        hr = getClassObject(CLSID_DirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        // A success code with a null pointer counts as failure, here and after CreateInstance, so
        // a successful return guarantees a usable *out.
        if (SUCCEEDED(hr) && !factory) hr = E_FAIL;
        if (SUCCEEDED(hr)) {
            hr = factory->CreateInstance(nullptr, IID_IKsPropertySet, reinterpret_cast<void**>(out));
            factory->Release();
            if (SUCCEEDED(hr) && !*out) hr = E_FAIL;
            if (FAILED(hr) && *out) {
                (*out)->Release();
                *out = nullptr;
            }
        }
    }
    // Gives back only the load count taken above. The returned set runs code inside the DLL, so
    // the DLL must be kept loaded by another reference for as long as the set is used.
    FreeLibrary(dsound);
    return hr;
}

DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA* GetDeviceDescription(IKsPropertySet* set, const GUID* guid) {
    using Record = DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;
    if (!set || !guid) return nullptr;
    Record head{};
    head.DeviceId = *guid;
    ULONG needed = 0;
    // The first Get passes no output buffer and only asks for the size; the second fetches the
    // data. Both identify the device through the DeviceId in the instance data, which is why the
    // head is copied into the record before the second call.
    if (FAILED(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0, &head,
                        sizeof head, &needed)) ||
        needed == 0)
        return nullptr;
    if (needed < sizeof head) needed = sizeof head;  // room for the head whatever the answer
    auto* record = static_cast<Record*>(std::malloc(needed));
    if (!record) return nullptr;
    std::memcpy(record, &head, sizeof head);
    ULONG got = 0;
    if (FAILED(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W, nullptr, 0, record,
                        needed, &got))) {
        std::free(record);
        return nullptr;
    }
    // Allocated with malloc, so the caller must release it with free.
    return record;
}

BOOL CALLBACK DirectSoundEnumCallback(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    auto* list = static_cast<CDirectSoundEnum*>(context);
    auto* entry = new (std::nothrow) _DSOUND_DEVICE_ENTRY;
    if (!entry) return FALSE;
    entry->waveDeviceId = -1;
    // DirectSound reports the primary device with a null GUID. It is stored as all zeros, and the
    // property lookup below is skipped for it.
    entry->guid = guid ? *guid : GUID{};
    entry->description = DuplicateDeviceString(description);
    entry->interfacePath = nullptr;
    IKsPropertySet* set = nullptr;
    if (guid && SUCCEEDED(OpenPrivatePropertySet(&set))) {
        if (auto* record = GetDeviceDescription(set, guid)) {
            entry->waveDeviceId = int32_t(record->WaveDeviceId);
            // Duplicated because the record is freed right after, while the entry lives as long as
            // the list.
            entry->interfacePath = DuplicateDeviceString(record->Interface);
            std::free(record);
        }
        set->Release();
    }
    return list->Append(entry) ? TRUE : FALSE;
}
