// The companion library serves the devices whose record carries a device
// type: a property handle names the device, and its type is the record's.
#include <atomic>
#include <new>
#include <string>

#include "RorUVUvuzuzud.h"
#include "companion_control.h"
#include "sim/devices.h"

namespace {

struct PropertyHandle {
    IBaseFilter* filter;  // not referenced: the handle does not outlive its caller's capture
    DWORD deviceType;
};

std::atomic<int> g_open{0};
std::atomic<int> g_opened{0};

}  // namespace

void* QVP_OpenPropertyHandle(IBaseFilter* captureFilter, const WCHAR* devicePath) {
    if (!captureFilter || !devicePath) return nullptr;
    const auto id = vuv::sim::FindCameraByDisplayName(std::u16string(devicePath));
    if (!id) return nullptr;
    const auto camera = vuv::sim::GetCamera(*id);
    if (!camera || camera->deviceType == 0) return nullptr;
    auto* handle = new (std::nothrow) PropertyHandle{captureFilter, camera->deviceType};
    if (!handle) return nullptr;
    ++g_open;
    ++g_opened;
    return handle;
}

DWORD QVP_GetDeviceType(void* handle) { return handle ? static_cast<PropertyHandle*>(handle)->deviceType : 0; }

void QVP_ClosePropertyHandle(void* handle) {
    if (!handle) return;
    delete static_cast<PropertyHandle*>(handle);
    --g_open;
}

namespace vuv::companion {
int OpenHandles() { return g_open; }
int HandlesOpened() { return g_opened; }
}  // namespace vuv::companion
