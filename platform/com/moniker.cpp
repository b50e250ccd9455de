// Camera monikers, their property bags, and the system device enumerator over
// the virtual device registry.
#include "com/moniker.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/devices.h"

namespace {

// Guards g_binder, which SetCameraBinder may replace while monikers are being bound.
std::mutex g_binderMutex;
vuv::com::CameraBinder g_binder;

// Passes a newly made object to the caller as riid. The object arrives with count 1; a successful
// QueryInterface makes it 2 and Release brings it back to 1, the caller's. If the interface is
// refused, the same Release takes the count to 0 and deletes the object, so neither path leaks.
template <class T>
HRESULT Hand(T* object, REFIID riid, void** out) {
    HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
}

// A copy of a string in task memory.
LPOLESTR TaskString(const std::u16string& s) {
    // The extra element holds the terminator: 5 characters need 12 bytes. The receiver frees the
    // block with CoTaskMemFree.
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    if (!p) return nullptr;
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return p;
}

class BindCtx final : public ComObject<IBindCtx> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IBindCtx) {
            *out = static_cast<IBindCtx*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // BindToObject and BindToStorage ignore their bind context, so nothing is ever recorded here
    // to release.
    HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() override { return S_OK; }
};

// The property bag of one camera: "FriendlyName" as the camera declares it.
class CameraPropertyBag final : public ComObject<IPropertyBag> {
public:
    explicit CameraPropertyBag(vuv::sim::Camera camera) : camera_(std::move(camera)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IPropertyBag) {
            *out = static_cast<IPropertyBag*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Answers "FriendlyName" and "DevicePath"; another name gives E_FAIL. The value is overwritten
    // without being cleared, so the caller passes an empty VARIANT and clears it afterwards to
    // free the string.
    HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (!name || !value) return E_POINTER;
        if (std::u16string(name) == u"FriendlyName") {
            // A camera can have a name, have a null name, or declare none. The last fails here,
            // which also guarantees that friendlyName holds a value when it is dereferenced below.
            if (!camera_.friendlyName && !camera_.friendlyNameNull) return E_FAIL;
            value->vt = VT_BSTR;
            // A null name still succeeds, as VT_BSTR with a null pointer, so callers must be ready
            // for that.
            value->bstrVal = camera_.friendlyNameNull ? nullptr : SysAllocString(camera_.friendlyName->c_str());
            return S_OK;
        }
        if (std::u16string(name) == u"DevicePath" && camera_.displayName) {
            value->vt = VT_BSTR;
            value->bstrVal = SysAllocString(camera_.displayName->c_str());
            return S_OK;
        }
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

private:
    // Holds the camera as it was looked up when the storage was bound; Read does not go back to
    // the registry.
    vuv::sim::Camera camera_;
};

// A camera moniker: made by the device enumerator for a registry camera, or
// parsed from a display name and resolved when bound.
class CameraMoniker final : public ComObject<IMoniker> {
public:
    explicit CameraMoniker(int cameraId) : cameraId_(cameraId) {}
    explicit CameraMoniker(std::u16string displayName) : displayName_(std::move(displayName)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMoniker) {
            *out = static_cast<IMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The lookup is repeated for each bind, so a moniker parsed before its camera appeared can
        // succeed later, and one whose camera has gone gets ERROR_FILE_NOT_FOUND.
        std::optional<int> id = Resolve();
        std::optional<vuv::sim::Camera> camera = id ? vuv::sim::GetCamera(*id) : std::nullopt;
        if (!camera) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        if (camera->failBindToObject) return E_FAIL;
        vuv::com::CameraBinder binder;
        {
            // The binder is copied under the lock and called outside it. It may then call
            // SetCameraBinder without deadlock, and a replacement on another thread cannot destroy
            // the function while it runs.
            std::lock_guard<std::mutex> lock(g_binderMutex);
            binder = g_binder;
        }
        if (!binder) return REGDB_E_CLASSNOTREG;
        return binder(*id, riid, object);
    }

    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        std::optional<int> id = Resolve();
        std::optional<vuv::sim::Camera> camera = id ? vuv::sim::GetCamera(*id) : std::nullopt;
        if (!camera) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // The declared failure is tested after the lookup, so a missing camera reports
        // ERROR_FILE_NOT_FOUND instead.
        if (camera->failBindToStorage) return E_FAIL;
        return Hand(new CameraPropertyBag(std::move(*camera)), riid, object);
    }

    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        std::u16string text;
        // A moniker from the enumerator asks the registry for its name and fails if the camera or
        // its display name is missing. A parsed one returns its own text, whether or not a camera
        // matches it.
        if (cameraId_) {
            std::optional<vuv::sim::Camera> camera = vuv::sim::GetCamera(*cameraId_);
            if (!camera || !camera->displayName) return MK_E_UNAVAILABLE;
            text = *camera->displayName;
        } else {
            text = displayName_;
        }
        *name = TaskString(text);
        return *name ? S_OK : E_OUTOFMEMORY;
    }

private:
    // A stored id is returned unchecked, so callers still have to test what GetCamera gives for
    // it. Without an id, the display name is searched for.
    std::optional<int> Resolve() const {
        return cameraId_ ? cameraId_ : vuv::sim::FindCameraByDisplayName(displayName_);
    }

    // Set by the id constructor alone. When it is empty, displayName_ identifies the camera.
    std::optional<int> cameraId_;
    std::u16string displayName_;
};

// Walks a list of camera ids fixed at creation, so cameras added later do not appear. next_ never
// exceeds the size of ids_, which keeps the subtraction in Skip from wrapping.
class CameraEnumerator final : public ComObject<IEnumMoniker> {
public:
    explicit CameraEnumerator(std::vector<int> ids, size_t next = 0) : ids_(std::move(ids)), next_(next) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumMoniker) {
            *out = static_cast<IEnumMoniker*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        // The count may be left out just for single fetches, where S_OK or S_FALSE already tells
        // whether a moniker was stored.
        if (!monikers || (count > 1 && !fetched)) return E_POINTER;
        ULONG n = 0;
        // With 3 ids and next_ at 2, a request for 2 stores one moniker, reports 1 and returns
        // S_FALSE. Array slots past that number are not written. The caller owns the one reference
        // of each moniker.
        for (; n < count && next_ < ids_.size(); ++n) monikers[n] = new CameraMoniker(ids_[next_++]);
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        size_t left = ids_.size() - next_;
        // Skipping stops at the end: with 3 ids and next_ at 1, Skip(5) moves to 3 and returns
        // S_FALSE, while Skip(2) reaches the same place with S_OK.
        next_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMoniker** copy) override {
        if (!copy) return E_POINTER;
        *copy = new CameraEnumerator(ids_, next_);
        return S_OK;
    }

private:
    std::vector<int> ids_;
    size_t next_;
};

class SystemDeviceEnum final : public ComObject<ICreateDevEnum> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ICreateDevEnum) {
            *out = static_cast<ICreateDevEnum*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Tested before the category, so the injected fault also shows for categories that would
        // otherwise give S_FALSE.
        if (vuv::sim::Fault("CreateClassEnumerator")) return E_FAIL;
        // S_FALSE is a success code under SUCCEEDED, so callers have to check for S_OK or a
        // non-null enumerator before using it.
        if (category != CLSID_VideoInputDeviceCategory) return S_FALSE;
        std::vector<int> ids = vuv::sim::CameraIds();
        if (ids.empty()) return S_FALSE;
        *out = new CameraEnumerator(std::move(ids));
        return S_OK;
    }
};

// The factory that CoCreateInstance reaches through the class table for CLSID_SystemDeviceEnum.
HRESULT CreateSystemDeviceEnum(REFIID riid, void** object) {
    if (vuv::sim::Fault("SystemDeviceEnum.Create")) return E_FAIL;
    return Hand(new SystemDeviceEnum, riid, object);
}

// The comma expression calls RegisterClass for its side effect; the variable exists to give that
// call an initialiser to run in.
[[maybe_unused]] const bool g_registered = (vuv::com::RegisterClass(CLSID_SystemDeviceEnum, CreateSystemDeviceEnum), true);

}  // namespace

namespace vuv::com {
CameraBinder SetCameraBinder(CameraBinder binder) {
    std::lock_guard<std::mutex> lock(g_binderMutex);
    // After the swap the parameter holds the previous binder, which is returned so that a caller
    // can restore it later. Passing an empty function removes the binder.
    std::swap(g_binder, binder);
    return binder;
}
}  // namespace vuv::com

extern "C" {

HRESULT WINAPI CreateBindCtx(DWORD, IBindCtx** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (vuv::sim::Fault("CreateBindCtx")) return E_OUTOFMEMORY;
    *out = new BindCtx;
    return S_OK;
}

HRESULT WINAPI MkParseDisplayName(IBindCtx* ctx, LPCOLESTR name, ULONG* eaten, IMoniker** out) {
    if (!out || !eaten) return E_POINTER;
    *out = nullptr;
    *eaten = 0;
    // The context must be present although parsing does not use it.
    if (!ctx || !name) return E_INVALIDARG;
    if (vuv::sim::Fault("MkParseDisplayName")) return MK_E_SYNTAX;
    std::u16string text(name);
    // compare limits itself to the text available, so a name shorter than 8 characters simply
    // differs. The prefix alone is refused too. A name such as "@device:cam" is accepted whole,
    // with 11 reported as eaten, and no check that the camera exists.
    if (text.compare(0, 8, u"@device:") != 0 || text.size() == 8) return MK_E_SYNTAX;
    *eaten = ULONG(text.size());
    *out = new CameraMoniker(std::move(text));
    return S_OK;
}

}  // extern "C"
