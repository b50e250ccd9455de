// The exported device list module: a list of the caller's own.
#include <new>

#include "capture/dshow_capture_enum.h"

#include "core/export_guard.h"

namespace {

// Holds one device list, filled once by Create and only read afterwards; the strings the getters
// return belong to it and die with Destroy.
class CDShowCaptureEnumModule final : public IDShowCaptureEnumModule {
public:
    void Destroy() override { delete this; }
    int GetCount() override { return list_.GetCount(); }
    const WCHAR* GetDevicePath(int i) override { return list_.GetDevicePath(i); }
    const WCHAR* GetDeviceName(int i) override { return list_.GetDeviceName(i); }
    int Enumerate() { return list_.Enumerate(); }

private:
    ~CDShowCaptureEnumModule() override { list_.Clear(); }
    CDShowCaptureEnum list_;
};

}  // namespace

int IDShowCaptureEnumModule::Create(IDShowCaptureEnumModule*& out) try {
    auto* module = new (std::nothrow) CDShowCaptureEnumModule;
    if (!module) return 0;
    // A machine without video devices still passes: the caller gets a module whose GetCount is 0.
    if (!module->Enumerate()) {
        module->Destroy();
        return 0;
    }
    // Set only on success; after a 0 the caller's pointer is unchanged.
    out = module;
    return 1;
} VUV_EXPORT_CATCH(0)
