// DirectSound device enumeration and the private property set over the
// registry's DirectSound devices.
#include <atomic>
#include <string>
#include <vector>

#include "dsound/dsound.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace {

// PrivatePropertySet's constructor and destructor keep this count, so a set whose last reference
// is never released stays visible through LivePropertySets.
std::atomic<int> g_livePropertySets{0};

// Both exported enumerations run through here. A callback that returns FALSE ends the walk early,
// and the result is S_OK then too, as it is when no device matches.
HRESULT Enumerate(uint32_t flow, LPDSENUMCALLBACKW callback, LPVOID context) {
    if (!callback) return DSERR_INVALIDPARAM;
    for (const auto& d : vuv::sim::DSoundDevices()) {
        if (d.dataFlow != flow) continue;
        // The callback takes a non-const GUID pointer, so it gets a copy that lives for this one
        // call. The primary entry is reported with a null GUID instead.
        GUID guid = d.guid;
        if (!callback(d.primary ? nullptr : &guid, d.description ? d.description->c_str() : nullptr,
                      d.module.c_str(), context))
            break;
    }
    return S_OK;
}

// Counts the terminator: a string of 2 characters takes 6 bytes and an empty one 2, while an
// absent one takes 0. Describe sizes the buffer with this and Place advances by it, so the two
// agree.
size_t StringBytes(const std::optional<std::u16string>& s) { return s ? (s->size() + 1) * sizeof(char16_t) : 0; }

// Writes s at *cursor and returns where it went (NULL for none).
LPWSTR Place(const std::optional<std::u16string>& s, BYTE*& cursor) {
    if (!s) return nullptr;
    auto* at = reinterpret_cast<LPWSTR>(cursor);
    std::memcpy(at, s->c_str(), StringBytes(s));
    cursor += StringBytes(s);
    return at;
}

class PrivatePropertySet final : public ComObject<IKsPropertySet> {
public:
    PrivatePropertySet() { ++g_livePropertySets; }
    ~PrivatePropertySet() override { --g_livePropertySets; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IKsPropertySet) {
            *out = static_cast<IKsPropertySet*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Set(REFGUID, ULONG, LPVOID, ULONG, LPVOID, ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID, ULONG, ULONG*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID, ULONG, LPVOID data, ULONG dataBytes,
                                  ULONG* returned) override {
        // Zeroed before any check, so a failed call reports 0 bytes.
        if (returned) *returned = 0;
        if (set != DSPROPSETID_DirectSoundDevice) return E_NOTIMPL;
        if (vuv::sim::Fault("KsPropertySet.Get")) return E_FAIL;
        if (id == DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W) return Describe(data, dataBytes, returned);
        if (id == DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W) return EnumerateDevices(data, dataBytes, returned);
        return E_NOTIMPL;
    }

private:
    // Fills the fields that both queries share and leaves out the three string pointers, because
    // Describe points them into the caller's buffer and EnumerateDevices at locals.
    static void Head(const vuv::sim::DSoundDevice& d, DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA* r) {
        r->Type = DIRECTSOUNDDEVICE_TYPE_WDM;
        r->DataFlow = d.dataFlow == vuv::sim::kDataFlowCapture ? DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE
                                                                : DIRECTSOUNDDEVICE_DATAFLOW_RENDER;
        r->DeviceId = d.guid;
        r->WaveDeviceId = d.waveDeviceId;
    }

    // The record is input and output: its DeviceId picks the device, then the same memory receives
    // the answer. A 3-character description, a 5-character module and no interface path need
    // sizeof(Record) + 8 + 12 + 0 bytes.
    static HRESULT Describe(LPVOID data, ULONG dataBytes, ULONG* returned) {
        using Record = DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;
        if (!data || dataBytes < sizeof(Record)) return E_INVALIDARG;
        auto* record = static_cast<Record*>(data);
        for (const auto& d : vuv::sim::DSoundDevices()) {
            if (d.primary || !d.knownToPropertySet || d.guid != record->DeviceId) continue;
            const std::optional<std::u16string> module = d.module;
            const size_t needed =
                sizeof(Record) + StringBytes(d.description) + StringBytes(module) + StringBytes(d.interfacePath);
            // Set before the size check, because a buffer that is too short still gets S_OK; the
            // null string pointers and this size tell the caller to come back with more room.
            if (returned) *returned = ULONG(needed);
            Head(d, record);
            if (dataBytes < needed) {  // the caller learns the size
                record->Description = record->Module = record->Interface = nullptr;
                return S_OK;
            }
            // The strings follow the record in the order in which needed added them up. The
            // pointers lead into the caller's buffer, so they last as long as it does.
            BYTE* cursor = static_cast<BYTE*>(data) + sizeof(Record);
            record->Description = Place(d.description, cursor);
            record->Module = Place(module, cursor);
            record->Interface = Place(d.interfacePath, cursor);
            return S_OK;
        }
        return DSERR_NODRIVER;
    }

    static HRESULT EnumerateDevices(LPVOID data, ULONG dataBytes, ULONG* returned) {
        using Request = DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W_DATA;
        if (!data || dataBytes < sizeof(Request)) return E_INVALIDARG;
        const auto* request = static_cast<const Request*>(data);
        if (!request->Callback) return E_INVALIDARG;
        for (const auto& d : vuv::sim::DSoundDevices()) {
            if (d.primary || !d.knownToPropertySet) continue;
            // The record's string pointers aren't const, so they get local copies, valid only
            // during the callback. A missing description arrives as an empty string here, where
            // Describe gives a null pointer.
            std::u16string description = d.description.value_or(u"");
            std::u16string module = d.module;
            std::optional<std::u16string> interfacePath = d.interfacePath;
            DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA record{};
            Head(d, &record);
            record.Description = description.data();
            record.Module = module.data();
            record.Interface = interfacePath ? interfacePath->data() : nullptr;
            if (!request->Callback(&record, request->Context)) break;
        }
        if (returned) *returned = sizeof(Request);
        return S_OK;
    }
};

class PrivateClassFactory final : public ComObject<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // QueryInterface adds the caller's reference and Release drops the creator's. If riid is
        // not supported, nothing else holds the set and Release ends it, with *object still null.
        auto* set = new PrivatePropertySet;
        HRESULT hr = set->QueryInterface(riid, object);
        set->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (vuv::sim::Fault("DllGetClassObject")) return E_FAIL;
    if (clsid != CLSID_DirectSoundPrivate) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new PrivateClassFactory;
    HRESULT hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
}

// Registers the module while the program's statics are set up; the comma operator drops the call's
// void result and yields true.
[[maybe_unused]] const bool g_registered = (vuv::dsound::RegisterDSoundModule(), true);

}  // namespace

namespace vuv::dsound {
void RegisterDSoundModule() {
    // The cast passes through void (*)(), which compilers accept as a generic function pointer.
    // Whoever fetches the entry must cast it back to the real signature before calling it.
    vuv::sim::RegisterModule(u"dsound.dll", {{"DllGetClassObject", reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&DllGetClassObject))}});
}
int LivePropertySets() { return g_livePropertySets.load(); }
}  // namespace vuv::dsound

extern "C" {

HRESULT WINAPI DirectSoundCaptureEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context) {
    if (vuv::sim::Fault("DirectSoundCaptureEnumerate")) return DSERR_NODRIVER;
    return Enumerate(vuv::sim::kDataFlowCapture, callback, context);
}

HRESULT WINAPI DirectSoundEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context) {
    if (vuv::sim::Fault("DirectSoundEnumerate")) return DSERR_NODRIVER;
    return Enumerate(vuv::sim::kDataFlowRender, callback, context);
}

}  // extern "C"
