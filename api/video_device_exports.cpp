// The exported video device list functions.
#include <cstring>

#include "api/video_device_exports.h"

#include "VuvCapture.h"
#include "capture/dshow_capture_enum.h"
#include "core/export_guard.h"
#include "core/library_state.h"

namespace {

struct ModelFragment {
    const char16_t* fragment;
    DWORD model;
};
// Searched in this order; the first fragment found wins.
constexpr ModelFragment kModels[] = {
    {u"dev_7101", 3},  {u"dev_7102", 1},  {u"dev_7103", 4},  {u"dev_7104", 2},
    {u"dev_7105", 5},  {u"dev_7106", 6},  {u"dev_7107", 7},  {u"dev_7108", 8},
    {u"dev_7109&subsys_7109", 10},        {u"dev_710a", 11}, {u"dev_710b", 12},
    {u"dev_7109&subsys_7100", 13},        {u"pid_6201", 9},  {u"pid_6202", 14},
    {u"pid_6203", 15}, {u"pid_6204", 16}, {u"pid_6205", 17}, {u"pid_6206", 18},
    {u"pid_6207", 19}, {u"pid_620&subsys_6205", 20},
};

bool Contains(const WCHAR* text, const char16_t* fragment) {
    for (; *text; ++text) {
        size_t i = 0;
        while (fragment[i] && text[i] == fragment[i]) ++i;
        if (!fragment[i]) return true;
    }
    return false;
}

}  // namespace

DWORD VideoDeviceModel(const WCHAR* devicePath) {
    if (!devicePath) return 0;
    for (const ModelFragment& m : kModels)
        if (Contains(devicePath, m.fragment)) return m.model;
    return 0;
}

int QVS_GetVideoCaptureCount(void) try {
    const CDShowCaptureEnum* list = VideoCaptureDeviceList();
    return list ? list->GetCount() : 0;
} VUV_EXPORT_CATCH(0)

int QVS_GetVideoCaptureInfo(int index, _VIDEO_CAPTURE_INFO* info) try {
    if (!info) return 0;
    // The extended record opens the device for its type (the companion
    // library's answer); this one keeps its first four fields.
    _VIDEO_CAPTURE_INFO_EX ex{};
    if (!QVS_GetVideoCaptureInfoEx(index, &ex)) return 0;
    info->model = ex.model;
    info->deviceType = ex.deviceType;
    memcpy(info->name, ex.name, sizeof info->name);
    memcpy(info->devicePath, ex.devicePath, sizeof info->devicePath);
    return 1;
} VUV_EXPORT_CATCH(0)
