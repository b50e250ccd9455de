/*
 * Keeps the active capture endpoints and the enumerator that found them in two globals.
 * BuildEndpointList clears the old list, BuildLocked walks the device collection, and ReadEndpoint
 * turns each device into an entry. One failing device discards the whole list, so a build ends
 * either complete or empty. The functions take no lock themselves, so callers must keep a rebuild
 * or free away from readers: both delete the entries that EndpointList hands out.
 */
#include "audio/audio_device_list.h"

#include <new>

#include "core/library_state.h"

namespace {
std::vector<_AUDIO_ENDPOINT_ENTRY*> g_endpoints;
IMMDeviceEnumerator* g_enumerator = nullptr;

// One endpoint read into a new entry, which takes over the device reference.
HRESULT ReadEndpoint(IMMDevice* device, _AUDIO_ENDPOINT_ENTRY** out) {
    *out = nullptr;
    CComPtr<IPropertyStore> store;
    HRESULT hr = device->OpenPropertyStore(STGM_READ, &store);
    if (FAILED(hr)) return hr;
    if (!store) return E_FAIL;
    PROPVARIANT name, path;
    // Both variants are initialised before the first GetValue, so the PropVariantClear calls at
    // the end are valid even when the path was never read.
    PropVariantInit(&name);
    PropVariantInit(&path);
    hr = store->GetValue(PKEY_Device_FriendlyName, &name);
    if (SUCCEEDED(hr) && name.vt != VT_LPWSTR) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = store->GetValue(PKEY_AudioEndpoint_Path, &path);
    store.Release();
    if (SUCCEEDED(hr)) {
        auto* entry = new (std::nothrow) _AUDIO_ENDPOINT_ENTRY;
        if (entry) {
            CopyDeviceString(entry->friendlyName, 128, name.pwszVal);
            // A path that is no string gives an empty path, which no capture opens.
            CopyDeviceString(entry->path, 256, path.vt == VT_LPWSTR ? path.pwszVal : nullptr);
            // No AddRef: the caller's reference moves into the entry. When this function fails,
            // *out stays null and the caller still has to release the device.
            entry->device = device;
            *out = entry;
        } else {
            hr = E_OUTOFMEMORY;
        }
    }
    PropVariantClear(&name);
    PropVariantClear(&path);
    return hr;
}

HRESULT BuildLocked() {
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&g_enumerator));
    if (FAILED(hr)) return hr;
    if (!g_enumerator) return E_FAIL;
    CComPtr<IMMDeviceCollection> devices;
    hr = g_enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices);
    if (FAILED(hr)) return hr;
    if (!devices) return E_FAIL;
    UINT count = 0;
    hr = devices->GetCount(&count);
    if (FAILED(hr)) return hr;
    // No active endpoint is not an error: with a count of 0 the loop is skipped and the build
    // succeeds with an empty list.
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* device = nullptr;
        hr = devices->Item(i, &device);
        // Entries already added stay in the list on an early return; BuildEndpointList frees them.
        if (FAILED(hr)) return hr;
        if (!device) return E_FAIL;
        _AUDIO_ENDPOINT_ENTRY* entry = nullptr;
        hr = ReadEndpoint(device, &entry);
        if (SUCCEEDED(hr)) {
            try {
                g_endpoints.push_back(entry);
            } catch (const std::bad_alloc&) {
                // Deleting the entry does not release its device, as the struct has no destructor.
                // The failure branch below does that, exactly once.
                delete entry;
                hr = E_OUTOFMEMORY;
            }
        }
        if (FAILED(hr)) {
            device->Release();
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

void FreeEndpointList() {
    for (_AUDIO_ENDPOINT_ENTRY* e : g_endpoints) {
        if (e->device) e->device->Release();
        delete e;
    }
    g_endpoints.clear();
    if (g_enumerator) {
        g_enumerator->Release();
        g_enumerator = nullptr;
    }
}

int BuildEndpointList() {
    FreeEndpointList();
    if (FAILED(BuildLocked())) {
        // BuildLocked may have left a partial list and a live enumerator behind.
        FreeEndpointList();
        return 0;
    }
    return 1;
}

const std::vector<_AUDIO_ENDPOINT_ENTRY*>& EndpointList() { return g_endpoints; }
IMMDeviceEnumerator* EndpointEnumerator() { return g_enumerator; }
