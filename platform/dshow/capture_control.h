// Control interface of the virtual capture filters (the filter a camera
// moniker binds to), for tests and the example: streaming mode, frame
// delivery, per-frame changes, allocator requests, observation, the frame
// pattern and the recorded property frames.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dshow/dshow.h"

namespace vuv::sim {

// --- Streaming --------------------------------------------------------------------

// A camera streams on its own thread while its filter runs: frame n is due
// n + 1 frame intervals after Run and carries the start time n x interval
// (stream time, 100 ns). The interval is the camera's frameInterval, or the
// set format's AvgTimePerFrame when that is 0.
//
// In step mode the streaming thread makes no frame of its own; DeliverFrames
// has it make n frames at once (still on the streaming thread) and waits for
// them. Step mode applies to filters running after the call and to those
// running now.
void SetCameraStepMode(int cameraId, bool step);
// Frames delivered to the downstream pin, summed over the camera's running
// filters; stops early when real time `timeoutMs` has passed (for example
// while the downstream holds every buffer).
int DeliverFrames(int cameraId, int frames, uint32_t timeoutMs = 5000);

// What a frame may be changed into before it is delivered.
struct FrameEdit {
    uint64_t frameNumber = 0;
    BYTE* data = nullptr;       // the sample's buffer, already filled
    LONG bufferSize = 0;
    LONG actualLength = 0;      // the sample's actual data length
    bool hasTime = true;
    REFERENCE_TIME start = 0, end = 0;
    const AM_MEDIA_TYPE* mediaType = nullptr;  // set: the sample carries this type
};
using FrameHook = std::function<void(FrameEdit& edit)>;
// Runs on the streaming thread for every frame of the camera; empty clears it.
void SetCameraFrameHook(int cameraId, FrameHook hook);

// What the capture pin asks of the downstream allocator. cbBuffer 0 asks for
// the set format's frame size.
void SetCameraAllocatorRequest(int cameraId, const ALLOCATOR_PROPERTIES& request);

struct CameraStats {
    uint64_t framesDelivered = 0;  // Receive called
    uint64_t framesAccepted = 0;   // Receive returned S_OK
    uint64_t bufferFailures = 0;   // GetBuffer failed
    DWORD streamingThreadId = 0;   // of the last run
    int runningFilters = 0;
    int connections = 0;           // successful connections of the capture pin
    int filtersAlive = 0;          // filter instances of the camera that exist
};
CameraStats GetCameraStats(int cameraId);

// Forgets every setting above, for every camera.
void ResetCameraControls();

// --- Frame pattern ----------------------------------------------------------------

// Fills a frame: every line of `stride` bytes starts with the frame number
// (u32, little-endian) and continues with a diagonal byte ramp that moves with
// the frame number. A trailing part shorter than a line follows the ramp.
void FillFramePattern(BYTE* data, size_t bytes, uint32_t stride, uint64_t frameNumber);
// The frame number of an intact frame, or -1 when any byte departs from the
// pattern of one frame (torn, mixed or overwritten).
int64_t ReadFramePattern(const BYTE* data, size_t bytes, uint32_t stride);

// --- Property frames ----------------------------------------------------------------

struct PropertyFrameCall {
    HWND owner = nullptr;
    UINT x = 0, y = 0;
    std::u16string caption;
    ULONG objects = 0;
    IUnknown* object = nullptr;  // the first object (not referenced)
    std::vector<GUID> pages;
    HRESULT result = S_OK;
};
void RecordPropertyFrame(const PropertyFrameCall& call);
std::vector<PropertyFrameCall> PropertyFrames();
void ClearPropertyFrames();

}  // namespace vuv::sim

// Fault points: "CaptureFilter.Connect" (the capture pin's Connect),
// "CaptureFilter.Run", "IAMStreamConfig.GetFormat", "IAMStreamConfig.SetFormat",
// "IAMStreamConfig.GetNumberOfCapabilities", "IAMStreamConfig.GetStreamCaps",
// "ISpecifyPropertyPages.GetPages", "OleCreatePropertyFrame",
// "FilterGraph.Create", "CaptureGraphBuilder2.Create".

namespace vuv::dshow {
// Makes the capture filter of a declared camera: what a camera moniker binds to.
HRESULT CreateCaptureFilter(int cameraId, REFIID riid, void** object);
}  // namespace vuv::dshow
