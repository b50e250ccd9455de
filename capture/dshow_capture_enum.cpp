#include "capture/dshow_capture_enum.h"

#include <cstring>
#include <new>

#include "com/moniker.h"
#include "core/library_state.h"

namespace {

// The friendly name of a device, or NULL when it has a name that is no string.
// False when the device has no property bag or no "FriendlyName".
bool ReadFriendlyName(IMoniker* moniker, WCHAR** name) {
    *name = nullptr;
    CComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))) || !bag)
        return false;
    VARIANT value;
    VariantInit(&value);
    if (FAILED(bag->Read(u"FriendlyName", &value, nullptr))) return false;
    if (value.vt == VT_BSTR) *name = DuplicateDeviceString(value.bstrVal);
    VariantClear(&value);
    return true;
}

}  // namespace

CDShowCaptureEnum::~CDShowCaptureEnum() { Clear(); }

void CDShowCaptureEnum::Clear() {
    for (Device& d : devices_) {
        delete[] d.path;
        delete[] d.name;
    }
    devices_.clear();
}

const WCHAR* CDShowCaptureEnum::GetDevicePath(int i) const {
    return i >= 0 && i < GetCount() ? devices_[size_t(i)].path : nullptr;
}

const WCHAR* CDShowCaptureEnum::GetDeviceName(int i) const {
    return i >= 0 && i < GetCount() ? devices_[size_t(i)].name : nullptr;
}

int CDShowCaptureEnum::Enumerate() {
    CComPtr<ICreateDevEnum> devEnum;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&devEnum))) ||
        !devEnum)
        return 0;
    CComPtr<IEnumMoniker> monikers;
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) != S_OK || !monikers)
        return 1;  // an empty category

    for (;;) {
        CComPtr<IMoniker> moniker;
        if (monikers->Next(1, &moniker, nullptr) != S_OK || !moniker) break;

        WCHAR* name = nullptr;
        if (!ReadFriendlyName(moniker, &name)) continue;
        WCHAR* path = nullptr;
        LPOLESTR displayName = nullptr;
        if (SUCCEEDED(moniker->GetDisplayName(nullptr, nullptr, &displayName)) && displayName) {
            path = DuplicateDeviceString(displayName);
            CoTaskMemFree(displayName);
        }
        if (!path) {  // no display name (or no memory for it): not listed
            delete[] name;
            continue;
        }
        try {
            devices_.push_back(Device{path, name});
        } catch (const std::bad_alloc&) {  // a device that does not fit is left out
            delete[] path;
            delete[] name;
        }
    }
    return 1;
}
