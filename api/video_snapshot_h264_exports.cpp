// The exported snapshot and H.264 functions of a video capture: thin
// wrappers over the capture object's snapshot writer and encoder slots, the
// hardware encoder test, and the older H.264 entry points, which do nothing.
#include "VuvCapture.h"
#include "api/handle_families.h"
#include "capture/dshow_capture_ex.h"
#include "core/export_guard.h"
#include "encode/common/sample_utils.h"

namespace {

using VideoCapture = HandleRef<CDShowCaptureEx>;

}  // namespace

int QVS_VideoCaptureCreateSnapShot(void* handle, const WCHAR* fileName, int quality) try {
    VideoCapture capture(handle);
    return capture ? capture->CreateSnapShot(fileName, 1, UINT(quality)) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_VideoCaptureCreateSnapShotEx(void* handle, const WCHAR* namePattern, int count, int quality) try {
    VideoCapture capture(handle);
    return capture ? capture->CreateSnapShot(namePattern, UINT(count), UINT(quality)) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_IsSupportH264HD(void) try {
    // A hardware session on any adapter, else on the default one; the
    // session closes with the object.
    MFXVideoSession session;
    return OpenMfxSession(session, true) == MFX_ERR_NONE ? 1 : 0;
} VUV_EXPORT_CATCH(0)

int QVS_OpenVideoH264Encoder(void* handle, int slot, const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback,
                             void* context) try {
    VideoCapture capture(handle);
    return capture ? capture->OpenEncoderSlot(param, callback, context, slot) : 0;
} VUV_EXPORT_CATCH(0)

int QVS_H264EncoderForceKeyFrame(void* handle, int slot) try {
    VideoCapture capture(handle);
    return capture ? capture->ForceKeyFrame(slot) : 0;
} VUV_EXPORT_CATCH(0)

void QVS_CloseVideoH264Encoder(void* handle, int slot) try {
    if (VideoCapture capture{handle}) capture->CloseEncoderSlot(slot);
} VUV_EXPORT_CATCH()

int QVS_IsSupportH264(...) { return 0; }
void* QVS_CreateH264Encoder(...) { return nullptr; }
void* QVS_CreateH264EncoderEx(...) { return nullptr; }
void QVS_DestroyH264Encoder(...) {}
int QVS_SetH264EncoderCallback(...) { return 0; }
int QVS_H264EncoderGetExtraData(...) { return 0; }
int QVS_SetVideoCaptureEncoderOutput(...) { return 0; }
