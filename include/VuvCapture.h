/* Video devices and video capture. */
#ifndef VUV_CAPTURE_H
#define VUV_CAPTURE_H

#include "VuvDefs.h"

/* ---- Video devices ---------------------------------------------------------- */

/* One video input device: strings are cut to 255 characters and terminated. */
typedef struct _VIDEO_CAPTURE_INFO {
    DWORD model;           /* device model number from the device path; 0 = none */
    DWORD deviceType;      /* device type reported by the companion library; 0 = none */
    WCHAR name[256];       /* friendly name */
    WCHAR devicePath[256]; /* device path, as QVS_OpenVideoCapture takes it */
} _VIDEO_CAPTURE_INFO;
VUV_STATIC_ASSERT(sizeof(_VIDEO_CAPTURE_INFO) == 1032, video_capture_info_size);

/* The record above followed by the ranges of the device's capabilities. */
typedef struct _VIDEO_CAPTURE_INFO_EX {
    DWORD model;
    DWORD deviceType;
    WCHAR name[256];
    WCHAR devicePath[256];
    DWORD minWidth;
    DWORD maxWidth;
    DWORD widthGranularity;
    DWORD minHeight;
    DWORD maxHeight;
    DWORD heightGranularity;
    DWORD minFrameDuration; /* 100 ns */
    DWORD maxFrameDuration; /* 100 ns */
    DWORD colorFormatMask;  /* bit (1 << f) for each _QV_COLOR_FORMAT f offered; bit 0: another format */
} _VIDEO_CAPTURE_INFO_EX;
VUV_STATIC_ASSERT(sizeof(_VIDEO_CAPTURE_INFO_EX) == 1068, video_capture_info_ex_size);

/* Number of video input devices in the list QVS_Initialize or
 * QVS_RefreshDevices built; 0 when there is no list. */
VUV_EXPORT int QVS_GetVideoCaptureCount(void);
/* 1 and the record filled; 0 (nothing written) for an index outside the list
 * or a NULL record. */
VUV_EXPORT int QVS_GetVideoCaptureInfo(int index, _VIDEO_CAPTURE_INFO* info);

#ifdef __cplusplus
/* A list of video input devices of the caller's own, taken when it is created
 * and never refreshed. */
class IDShowCaptureEnumModule {
public:
    virtual void Destroy() = 0;
    virtual int GetCount() = 0;
    /* Device path or friendly name i; NULL outside the list. The friendly name
     * may also be NULL when the device gives none. */
    virtual const WCHAR* GetDevicePath(int i) = 0;
    virtual const WCHAR* GetDeviceName(int i) = 0;

    /* 1 and out set, or 0 with out unchanged. */
    static VUV_API int Create(IDShowCaptureEnumModule*& out);

protected:
    virtual ~IDShowCaptureEnumModule() {}
};
#endif
/* ---- end of video devices ---------------------------------------------------- */

#endif
