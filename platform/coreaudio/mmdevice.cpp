// Core Audio device enumeration over the registry's WASAPI endpoints.
#include "coreaudio/mmdevice.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "coreaudio/audioclient.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace {

// Guards g_activator, which Activate may read while another thread replaces it.
std::mutex g_activatorMutex;
// When empty, Activate falls back to ActivateEndpointClient.
vuv::coreaudio::EndpointActivator g_activator;
std::atomic<int> g_liveDevices{0};

// Passes a new object to a caller who asked for some interface. On success QueryInterface adds the
// caller's reference and Release drops the creation one. On failure Release drops the sole
// reference, so the object does not leak.
template <class T>
HRESULT Hand(T* object, REFIID riid, void** out) {
    HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
}

// The QueryInterface shared by the classes here, which expose one interface besides IUnknown. The
// cast to Interface matters because a void** carries no type, so the stored pointer must already
// be the interface's own. A refusal clears *out.
template <class Self, class Interface>
HRESULT QueryOne(Self* self, REFIID riid, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid) {
        *out = static_cast<Interface*>(self);
        self->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Copies a string into task memory that the receiver frees with CoTaskMemFree. The extra unit
// holds the terminator, so "abc" takes 8 bytes. Null means the allocation failed.
LPWSTR TaskString(const std::u16string& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return p;
}

// The property store of one endpoint: a key that the endpoint leaves out
// reads as VT_EMPTY, as the system's stores do.
class EndpointPropertyStore final : public ComObject<IPropertyStore> {
public:
    explicit EndpointPropertyStore(const vuv::sim::AudioEndpoint& e) : endpoint_(e) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        return QueryOne<EndpointPropertyStore, IPropertyStore>(this, riid, IID_IPropertyStore, out);
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        // Counts the properties that are present. GetAt builds its list from the same two tests,
        // and both must change together.
        if (!count) return E_POINTER;
        *count = DWORD(endpoint_.friendlyName ? 1 : 0) + DWORD(endpoint_.path ? 1 : 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
        if (!key) return E_POINTER;
        // Indexes have no gaps: without a friendly name, the path moves from index 1 to index 0.
        std::vector<PROPERTYKEY> keys;
        if (endpoint_.friendlyName) keys.push_back(PKEY_Device_FriendlyName);
        if (endpoint_.path) keys.push_back(PKEY_AudioEndpoint_Path);
        if (index >= keys.size()) return E_INVALIDARG;
        *key = keys[index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        // Initialised first, so the failure exits below leave an empty value that can be cleared
        // without harm.
        PropVariantInit(value);
        if (vuv::sim::Fault("PropertyStore.GetValue")) return E_FAIL;
        const std::optional<std::u16string>* text = nullptr;
        if (key == PKEY_Device_FriendlyName) {
            // Lets an endpoint present its name as a number, which exercises callers that assume a
            // string.
            if (endpoint_.friendlyName && endpoint_.friendlyNameWrongType) {
                value->vt = VT_UI4;
                value->ulVal = 0;
                return S_OK;
            }
            text = &endpoint_.friendlyName;
        } else if (key == PKEY_AudioEndpoint_Path) {
            text = &endpoint_.path;
        }
        // An unknown key and an absent property both succeed with the value left empty, so callers
        // must look at vt and not just at the result.
        if (!text || !*text) return S_OK;
        value->pwszVal = TaskString(**text);
        // The type is set after this test. A failed allocation thus leaves VT_EMPTY and not a
        // string type with a null pointer.
        if (!value->pwszVal) return E_OUTOFMEMORY;
        value->vt = VT_LPWSTR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, const PROPVARIANT&) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

private:
    static constexpr HRESULT STG_E_ACCESSDENIED = HRESULT(0x80030005);
    vuv::sim::AudioEndpoint endpoint_;
};

// A device object holding its own copy of the endpoint. Id, state and properties are answered from
// that copy, so later registry changes do not show in it.
class Endpoint final : public ComObject<IMMDevice> {
public:
    explicit Endpoint(const vuv::sim::AudioEndpoint& e) : endpoint_(e) { ++g_liveDevices; }
    ~Endpoint() override { --g_liveDevices; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        return QueryOne<Endpoint, IMMDevice>(this, riid, IID_IMMDevice, out);
    }
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        vuv::coreaudio::EndpointActivator activator;
        {
            // The activator is copied under the lock and called outside it. An activator can then
            // call SetEndpointActivator itself without deadlocking on this mutex.
            std::lock_guard<std::mutex> lock(g_activatorMutex);
            activator = g_activator;
        }
        // The default path looks the id up in the registry again, so it can fail for an endpoint
        // that has gone inactive even though GetState still reports the old state.
        if (!activator) return vuv::coreaudio::ActivateEndpointClient(endpoint_.id, iid, object);
        return activator(endpoint_.id, iid, object);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = nullptr;
        if (vuv::sim::Fault("OpenPropertyStore")) return E_FAIL;
        *store = new EndpointPropertyStore(endpoint_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = TaskString(endpoint_.id);
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (!state) return E_POINTER;
        *state = endpoint_.state;
        return S_OK;
    }

private:
    vuv::sim::AudioEndpoint endpoint_;
};

// The result of one enumeration, fixed when it was made, so indexes and count stay stable while
// the caller walks it.
class EndpointCollection final : public ComObject<IMMDeviceCollection> {
public:
    explicit EndpointCollection(std::vector<vuv::sim::AudioEndpoint> e) : endpoints_(std::move(e)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        return QueryOne<EndpointCollection, IMMDeviceCollection>(this, riid, IID_IMMDeviceCollection, out);
    }
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (!count) return E_POINTER;
        if (vuv::sim::Fault("MMDeviceCollection.GetCount")) return E_FAIL;
        *count = UINT(endpoints_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (vuv::sim::Fault("MMDeviceCollection.Item")) return E_FAIL;
        if (index >= endpoints_.size()) return E_INVALIDARG;
        *device = new Endpoint(endpoints_[index]);
        return S_OK;
    }

private:
    std::vector<vuv::sim::AudioEndpoint> endpoints_;
};

bool FlowMatches(const vuv::sim::AudioEndpoint& e, EDataFlow flow) {
    // Apart from eAll, both sides reduce to "is capture". For eRender the left side is false,
    // which matches endpoints whose capture flag is false.
    return flow == eAll || (flow == eCapture) == e.capture;
}

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        return QueryOne<DeviceEnumerator, IMMDeviceEnumerator>(this, riid, IID_IMMDeviceEnumerator, out);
    }
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        // State bits outside the known mask are refused rather than ignored.
        if (flow < eRender || flow > eAll || (stateMask & ~DEVICE_STATEMASK_ALL)) return E_INVALIDARG;
        if (vuv::sim::Fault("EnumAudioEndpoints")) return E_FAIL;
        std::vector<vuv::sim::AudioEndpoint> chosen;
        // One shared state bit is enough to be chosen. When nothing matches, the caller gets an
        // empty collection and S_OK, not an error.
        for (const auto& e : vuv::sim::Endpoints())
            if (FlowMatches(e, flow) && (e.state & stateMask)) chosen.push_back(e);
        *devices = new EndpointCollection(std::move(chosen));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        // A default belongs to one direction, so eAll has no answer here.
        if (flow == eAll) return E_INVALIDARG;
        // The first active endpoint in registry order is the default, whatever role is asked for.
        for (const auto& e : vuv::sim::Endpoints())
            if (FlowMatches(e, flow) && (e.state & DEVICE_STATE_ACTIVE)) {
                *device = new Endpoint(e);
                return S_OK;
            }
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (!id || !device) return E_POINTER;
        *device = nullptr;
        // Matches the id in any state, so an inactive endpoint is found here although
        // GetDefaultAudioEndpoint passes over it.
        for (const auto& e : vuv::sim::Endpoints())
            if (e.id == id) {
                *device = new Endpoint(e);
                return S_OK;
            }
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
};

HRESULT CreateDeviceEnumerator(REFIID riid, void** object) {
    if (vuv::sim::Fault("MMDeviceEnumerator.Create")) return E_FAIL;
    return Hand(new DeviceEnumerator, riid, object);
}

// The comma expression turns the registration call into an initialiser, so the class is registered
// when this file's statics are set up. The variable itself carries no information.
[[maybe_unused]] const bool g_registered =
    (vuv::com::RegisterClass(CLSID_MMDeviceEnumerator, CreateDeviceEnumerator), true);

}  // namespace

namespace vuv::coreaudio {
EndpointActivator SetEndpointActivator(EndpointActivator activator) {
    std::lock_guard<std::mutex> lock(g_activatorMutex);
    // The swap leaves the previous activator in the parameter, which is returned so that a caller
    // can put it back later. Passing an empty one restores the default.
    std::swap(g_activator, activator);
    return activator;
}
int LiveDevices() { return g_liveDevices.load(); }
}  // namespace vuv::coreaudio
