// One DirectShow capture graph for one video input device: the device's
// capture filter connected straight to the library's sink renderer. It picks
// a format from the device's capabilities, runs the graph, and hands every
// sample either to its queues and pacing thread or at once to OnFrame.
#pragma once

#include <atomic>
#include <vector>

#include "VuvCore.h"
#include "capture/dshow_capture_sample_buffer.h"
#include "capture/dshow_sink_renderer.h"
#include "core/timed_task.h"
#include "d3d9/d3d9.h"

// The capture graph's format record: width, height, colour format
// (_QV_COLOR_FORMAT) and frame duration (100 ns).
struct _VIDEO_FORMAT {
    DWORD width;
    DWORD height;
    DWORD colorFormat;
    DWORD frameDuration;
};
static_assert(sizeof(_VIDEO_FORMAT) == 16, "_VIDEO_FORMAT layout");

// Reads a video media type (FORMAT_VideoInfo or FORMAT_VideoInfo2): 1 and out
// filled, or 0 with out all zero.
int GetMediaTypeFormat(const AM_MEDIA_TYPE* mt, _VIDEO_FORMAT* out);
// Writes a format into a video media type whose colour format matches it.
int PatchMediaType(AM_MEDIA_TYPE* mt, const _VIDEO_FORMAT* format);
// Bytes of one frame of the format as the frame path reads it: stride x
// height, and half as much again for the chroma of I420 and NV12.
DWORD ColorFormatFrameBytes(_QV_COLOR_FORMAT format, DWORD width, DWORD height);

class CDShowCapture : public CTimedTask, public CDShowSinkRenderer::ICallback {
public:
    CDShowCapture();
    ~CDShowCapture() override;

    int Open(const WCHAR* devicePath);
    // Stops and releases the graph.
    void Close();
    // Index of the first capability that admits the format, or -1.
    int TestFormat(const _VIDEO_FORMAT* format);
    int SetFormat(const _VIDEO_FORMAT* format);

    // Connects and runs the graph; paced (and not direct) also starts the
    // pacing thread. 1 when started (or already started).
    virtual int Start(BOOL paced);
    // Stops the graph, flushes the queues, stops the pacing thread and
    // disconnects the pins. Does nothing while not started.
    // Start, Stop and Close are serialised: two threads may call them at
    // once. On the capture's own callback threads (OnCallbackThread) they
    // would wait for themselves, so there they do nothing but say so on the
    // debugger output (Start gives 0).
    virtual void Stop();
    // One captured frame: the sample's own buffer and its start time in the
    // graph's stream time (100 ns), or NULL when the sample carries none.
    virtual void OnFrame(const BYTE* data, UINT bytes, const LONGLONG* startTime);

    int ShowFilterPropertyPages(HWND owner);
    int ShowPinPropertyPages(HWND owner);
    int FindGraphInterface(REFIID iid, void** out);

    // The capture pin's current format (IAMStreamConfig GetFormat; the chosen
    // format for a pin without it). 0 when it cannot be read.
    int GetCurrentFormat(_VIDEO_FORMAT* out);
    // The oldest frame of the second queue with a reference for the caller,
    // who gives it back with ReturnSource. A frame still out holds a buffer
    // of the allocator, so Start refuses (and says why) until it is back.
    IMediaSample* PopSource(const BYTE** data, UINT* bytes);
    void ReturnSource(IMediaSample* sample);
    // The pacing queue's buffering flag.
    void SetBuffering(BOOL buffering) { m_pacedQueue.SetBuffering(buffering); }

    BOOL IsStarted() const { return m_started.load(); }
    // 1 on a thread that runs OnFrame: the pacing thread, or the graph's
    // streaming thread.
    bool OnCallbackThread() const;
    IBaseFilter* CaptureFilter() const { return m_captureFilter; }
    IAMVideoProcAmp* ProcAmp() const { return m_procAmp; }
    const WCHAR* DevicePath() const { return m_devicePath; }
    // The capability list: record (NULL without IAMStreamConfig) and media type.
    struct Capability {
        VIDEO_STREAM_CONFIG_CAPS* caps;
        AM_MEDIA_TYPE* mt;
    };
    const std::vector<Capability>& Capabilities() const { return m_caps; }

    // Owners that want Direct3D surfaces as sample buffers set these before
    // Open: the sink then allocates its buffers as off-screen plain surfaces
    // of that size and format on the device (which the capture references),
    // and every frame is handed to OnFrame as its IDirect3DSurface9, unlocked.
    void SetSurfaceTarget(IDirect3DDevice9* device, UINT width, UINT height, D3DFORMAT format);
    bool DeliversSurfaces() const { return m_device != nullptr; }

    // ICallback
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt, int context) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* mt, int context) override;
    HRESULT OnSample(IMediaSample* sample) override;
    BOOL UsesExternalBuffers() override;
    BOOL AllocSurfaces(int n) override;
    void FreeSurfaces() override;
    IDirect3DSurface9* GetSurface(int i) override;
    BYTE* LockSurface(IDirect3DSurface9* surface) override;
    void UnlockSurface(IDirect3DSurface9* surface) override;

protected:
    int OnStart() override;
    int OnTimedTask() override;
    void OnStop() override {}

    // Refuses (0, with a line on the debugger output) a call made on the
    // callback thread; 1 elsewhere.
    bool AllowedHere(const char* call) const;

    int BindDevice(const WCHAR* devicePath);
    int EnumCaps();
    // Takes over the record and the type; false (nothing taken) when memory runs out.
    bool AddCapability(VIDEO_STREAM_CONFIG_CAPS* caps, AM_MEDIA_TYPE* mt);
    int CreateSinkRenderer();
    void FreeCaps();
    // The surface a sample of the sink's allocator lends, unlocked so that it
    // can be read or drawn; NULL for a sample without one.
    IDirect3DSurface9* UnlockedSurfaceOf(IMediaSample* sample);
    // Is a sample of this many bytes a whole frame of the chosen format?
    bool IsWholeFrame(UINT bytes) const { return bytes > 0 && bytes >= m_frameBytes; }

    ICaptureGraphBuilder2* m_builder = nullptr;
    IGraphBuilder* m_graph = nullptr;
    IBaseFilter* m_captureFilter = nullptr;
    IMediaControl* m_control = nullptr;
    IAMStreamConfig* m_streamConfig = nullptr;
    IPin* m_capturePin = nullptr;
    IPin* m_sinkPin = nullptr;
    AM_MEDIA_TYPE m_mediaType{};
    CDShowSinkRenderer* m_renderer = nullptr;
    std::vector<Capability> m_caps;
    IAMVideoProcAmp* m_procAmp = nullptr;
    std::atomic<BOOL> m_started{0};
    CVoIPCritSec m_runLock;                   // serialises Start, Stop and Close
    std::atomic<DWORD> m_streamingThread{0};  // the graph's, while it runs
    std::atomic<int> m_framesLent{0};         // PopSource frames not yet returned
    CDShowCaptureSampleBuffer m_pacedQueue;
    CDShowCaptureSampleBuffer m_sourceQueue;
    DWORD m_stride = 0;
    DWORD m_topDown = 0;
    std::atomic<DWORD> m_direct{0};
    DWORD m_frameBytes = 0;  // a shorter sample is never delivered

    UINT m_surfaceWidth = 0;
    UINT m_surfaceHeight = 0;
    D3DFORMAT m_surfaceFormat = D3DFMT_UNKNOWN;
    IDirect3DDevice9* m_device = nullptr;
    struct Surface {
        IDirect3DSurface9* surface;
        BYTE* pixels;  // while locked
    };
    std::vector<Surface> m_surfaces;
    CVoIPCritSec m_surfaceLock;  // the entries: the streaming, pacing and caller threads meet there

    WCHAR m_devicePath[260] = {};
};
