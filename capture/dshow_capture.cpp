/*
 * Captures video from a DirectShow device and delivers whole frames, either pushed through OnFrame
 * or pulled with PopSource. Open builds the graph and gathers the capabilities, SetFormat chooses
 * one of them, and Start then connects the pins and runs. OnSample takes each sample on the
 * streaming thread: in direct mode it calls OnFrame at once, otherwise it fills one queue for the
 * timed thread and one for PopSource. Start, Stop and Close share m_runLock and are refused on the
 * threads that deliver frames. With a Direct3D device set, the sample buffers are locked surfaces,
 * tracked under m_surfaceLock.
 */
#include "capture/dshow_capture.h"

#include <cstdlib>
#include <new>

#include "com/moniker.h"
#include "core/color_format.h"
#include "core/own_thread_call.h"

namespace {

// Format block and the offset of its bitmap header, when the block is long
// enough to hold the whole record.
const BITMAPINFOHEADER* VideoHeader(const AM_MEDIA_TYPE* mt, DWORD* blockBytes, REFERENCE_TIME** duration) {
    if (!mt || !mt->pbFormat) return nullptr;
    // The length is tested before the cast, so a block too short for its record ends in nullptr
    // and is not read past its end.
    if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
        *blockBytes = mt->cbFormat - offsetof(VIDEOINFOHEADER, bmiHeader);
        // This points into the media type's own block: PatchMediaType writes the new duration
        // through it, and it is valid only as long as that block is.
        if (duration) *duration = &v->AvgTimePerFrame;
        return &v->bmiHeader;
    }
    if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt->pbFormat);
        *blockBytes = mt->cbFormat - offsetof(VIDEOINFOHEADER2, bmiHeader);
        if (duration) *duration = &v->AvgTimePerFrame;
        return &v->bmiHeader;
    }
    return nullptr;
}

// Expects a non-null type and looks at the GUIDs alone; a type with a short format block passes
// here and is skipped later, when GetMediaTypeFormat fails on it.
bool IsVideoInfo(const AM_MEDIA_TYPE* mt) {
    return mt->majortype == MEDIATYPE_Video &&
           (mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_VideoInfo2);
}

// Clearing the pointer makes a second call harmless, which Close relies on when it runs after a
// half-finished Open and again from the destructor.
template <class T>
void ReleaseAndClear(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace

// Returns 1 when the type holds a known colour format. On failure a non-null out is left zeroed,
// and a null mt is caught in VideoHeader.
int GetMediaTypeFormat(const AM_MEDIA_TYPE* mt, _VIDEO_FORMAT* out) {
    if (!out) return 0;
    *out = {};
    DWORD block = 0;
    REFERENCE_TIME* duration = nullptr;
    const BITMAPINFOHEADER* h = VideoHeader(mt, &block, &duration);
    if (!h) return 0;
    const _QV_COLOR_FORMAT color = BitmapHeaderToColorFormat(h, block);
    if (color == QV_COLOR_FORMAT_NONE) return 0;
    out->width = DWORD(h->biWidth);
    out->height = DWORD(h->biHeight);
    out->colorFormat = DWORD(color);
    // The duration is in units of 100 ns, 333333 for about 30 frames per second; the low 32 bits
    // are kept, and TestFormat and SetFormat read them back as a signed value.
    out->frameDuration = DWORD(uint64_t(*duration));
    return 1;
}

// For the two planar 4:2:0 formats the chroma adds half of the luma size: a stride of 640 over 480
// lines gives 307200 + 153600 = 460800 bytes.
DWORD ColorFormatFrameBytes(_QV_COLOR_FORMAT format, DWORD width, DWORD height) {
    const uint64_t lines = uint64_t(ColorFormatStride(format, width)) * height;
    const uint64_t bytes =
        (format == QV_COLOR_FORMAT_I420 || format == QV_COLOR_FORMAT_NV12) ? lines + lines / 2 : lines;
    // A size beyond 32 bits is held at the maximum; wrapping round would turn a huge frame into a
    // small one.
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(bytes);
}

// Rewrites size and duration in place. A format type other than the two video records counts as
// success and is left as it is.
int PatchMediaType(AM_MEDIA_TYPE* mt, const _VIDEO_FORMAT* f) {
    if (!mt || !f) return 0;
    DWORD block = 0;
    REFERENCE_TIME* duration = nullptr;
    BITMAPINFOHEADER* h = const_cast<BITMAPINFOHEADER*>(VideoHeader(mt, &block, &duration));
    if (!h) {
        // A video type whose block is too short to hold its record has nothing to patch safely.
        return (mt->formattype == FORMAT_VideoInfo || mt->formattype == FORMAT_VideoInfo2) ? 0 : 1;
    }
    // The colour format is compared, not converted: a patch may resize a type but not change its
    // pixel layout.
    if (DWORD(BitmapHeaderToColorFormat(h, block)) != f->colorFormat) return 0;
    h->biWidth = LONG(f->width);
    h->biHeight = LONG(f->height);
    // The image size the frame path reads: lines padded to 4 bytes.
    h->biSizeImage = ColorFormatFrameBytes(_QV_COLOR_FORMAT(f->colorFormat), f->width, f->height);
    *duration = f->frameDuration;
    return 1;
}

CDShowCapture::CDShowCapture() = default;

// Close can return early, and Stop inside it does nothing when the capture was not started, so the
// queues and the timer are cleared here once more before the device goes.
CDShowCapture::~CDShowCapture() {
    Close();
    m_pacedQueue.Flush();
    m_sourceQueue.Flush();
    ReleaseAndClear(m_procAmp);
    CTimedTask::Stop();
    ReleaseAndClear(m_device);
}

void CDShowCapture::SetSurfaceTarget(IDirect3DDevice9* device, UINT width, UINT height, D3DFORMAT format) {
    // The new device gets its reference before the old one is dropped, so setting the same device
    // twice cannot free it in between. A null device goes back to ordinary memory buffers.
    if (device) device->AddRef();
    ReleaseAndClear(m_device);
    m_device = device;
    m_surfaceWidth = width;
    m_surfaceHeight = height;
    m_surfaceFormat = format;
}

// --- Open and close -------------------------------------------------------------------

int CDShowCapture::Open(const WCHAR* devicePath) {
    HRESULT hr;
    // The path has to fit m_devicePath with its terminator, so a length equal to the array's size
    // is refused too.
    if (!devicePath || lstrlenW(devicePath) >= int(sizeof m_devicePath / sizeof m_devicePath[0])) return 0;
    if (m_graph) Close();
    // From here each step runs only if hr is still good, so a failure at whatever point falls
    // through to the one Close at the end, which releases what had been made.
    hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                          reinterpret_cast<void**>(&m_builder));
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&m_graph));
    if (SUCCEEDED(hr)) hr = m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control));
    if (SUCCEEDED(hr)) hr = m_builder->SetFiltergraph(m_graph);
    if (SUCCEEDED(hr) && !BindDevice(devicePath)) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = m_graph->AddFilter(m_captureFilter, u"Capture Filter");
    if (SUCCEEDED(hr)) {
        // The pin of the capture category is preferred; a filter that does not label its pins so
        // is searched again for an output with video. TRUE asks for a pin that is not yet
        // connected.
        hr = m_builder->FindPin(m_captureFilter, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, TRUE, 0,
                                &m_capturePin);
        if (FAILED(hr) || !m_capturePin)
            hr = m_builder->FindPin(m_captureFilter, PINDIR_OUTPUT, nullptr, &MEDIATYPE_Video, TRUE, 0, &m_capturePin);
        if (SUCCEEDED(hr) && !m_capturePin) hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        // The result is not tested because a pin may lack this interface: m_streamConfig then
        // stays null, and EnumCaps, SetFormat and GetCurrentFormat each have a path for that.
        m_capturePin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&m_streamConfig));
        if (!EnumCaps() || !CreateSinkRenderer()) hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        // Close leaves m_procAmp alone, so one kept from an earlier Open is released before the
        // pointer is overwritten.
        ReleaseAndClear(m_procAmp);
        hr = m_captureFilter->QueryInterface(IID_IAMVideoProcAmp, reinterpret_cast<void**>(&m_procAmp));
    }
    if (SUCCEEDED(hr)) return 1;
    Close();
    return 0;
}

// The device path is a moniker display name that is parsed and bound to the capture filter.
// m_devicePath is written only after the binding has worked.
int CDShowCapture::BindDevice(const WCHAR* devicePath) {
    CComPtr<IBindCtx> ctx;
    CComPtr<IMoniker> moniker;
    ULONG eaten = 0;
    if (FAILED(CreateBindCtx(0, &ctx)) || FAILED(MkParseDisplayName(ctx, devicePath, &eaten, &moniker)) || !moniker)
        return 0;
    if (FAILED(moniker->BindToObject(ctx, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&m_captureFilter))) ||
        !m_captureFilter)
        return 0;
    vuv::dshow::CopyName(m_devicePath, 260, devicePath);
    return 1;
}

// On true m_caps owns both pointers until FreeCaps; on false they still belong to the caller. A
// null caps marks a type that stands for exactly one format.
bool CDShowCapture::AddCapability(VIDEO_STREAM_CONFIG_CAPS* caps, AM_MEDIA_TYPE* mt) {
    try {
        m_caps.push_back({caps, mt});
        return true;
    } catch (const std::bad_alloc&) {  // left out; the caller frees it
        return false;
    }
}

// Fills m_caps from the stream configuration's records or, where these cannot be used, from the
// pin's list of media types. Returns 0 if nothing usable was found, which makes Open fail.
int CDShowCapture::EnumCaps() {
    int count = 0, size = 0;
    if (m_streamConfig && SUCCEEDED(m_streamConfig->GetNumberOfCapabilities(&count, &size)) && count > 0 &&
        size >= int(sizeof(VIDEO_STREAM_CONFIG_CAPS))) {
        // A record size below the record we read is not trusted: such a pin is
        // read through its media types below.
        for (int i = 0; i < count; ++i) {
            // The buffer has the size the driver reported, which may exceed the structure, because
            // GetStreamCaps writes that many bytes.
            auto* caps = static_cast<VIDEO_STREAM_CONFIG_CAPS*>(calloc(1, size_t(size)));
            if (!caps) break;
            AM_MEDIA_TYPE* mt = nullptr;
            // Only S_OK counts, since S_FALSE means the index is out of range. AddCapability
            // stands last, so ownership passes only for an entry that has met the other tests.
            const bool kept = m_streamConfig->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(caps)) == S_OK && mt &&
                              IsVideoInfo(mt) && AddCapability(caps, mt);
            if (!kept) {
                free(caps);
                DeleteMediaType(mt);
            }
        }
        return m_caps.empty() ? 0 : 1;
    }
    CComPtr<IEnumMediaTypes> types;
    if (FAILED(m_capturePin->EnumMediaTypes(&types)) || !types) return 0;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    while (types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
        // A type that is not kept has to be freed here, as Next hands over its ownership.
        if (!IsVideoInfo(mt) || !AddCapability(nullptr, mt)) DeleteMediaType(mt);
        mt = nullptr;
    }
    return m_caps.empty() ? 0 : 1;
}

int CDShowCapture::CreateSinkRenderer() {
    HRESULT hr = S_OK;
    m_renderer = new (std::nothrow) CDShowSinkRenderer(this, 1, &hr);
    if (!m_renderer) return 0;
    // This reference belongs to m_renderer and is taken before the checks below, so that Close has
    // one to release even if the renderer failed to set up or join the graph.
    m_renderer->AddRef();
    if (FAILED(hr) || FAILED(m_graph->AddFilter(m_renderer, u"Video Renderer"))) return 0;
    return SUCCEEDED(m_builder->FindPin(static_cast<IBaseFilter*>(m_renderer), PINDIR_INPUT, nullptr, nullptr, TRUE,
                                        0, &m_sinkPin)) &&
           m_sinkPin;
}

// The records come from calloc and the types from COM, hence the two ways of freeing them.
void CDShowCapture::FreeCaps() {
    for (auto& c : m_caps) {
        free(c.caps);
        DeleteMediaType(c.mt);
    }
    m_caps.clear();
}

void CDShowCapture::Close() {
    if (!AllowedHere("video capture Close")) return;
    CVoIPAutoLock lock(&m_runLock);
    // Stop needs the control interface and both pins, so it runs before they are released. It
    // takes m_runLock again on this thread, so the lock must allow re-entry.
    Stop();
    ReleaseAndClear(m_sinkPin);
    ReleaseAndClear(m_capturePin);
    ReleaseAndClear(m_streamConfig);
    ReleaseAndClear(m_control);
    ReleaseAndClear(m_captureFilter);
    ReleaseAndClear(m_builder);
    ReleaseAndClear(m_graph);
    FreeMediaType(&m_mediaType);
    // A null pbFormat is how Start and GetCurrentFormat tell that no format has been chosen.
    m_mediaType = {};
    ReleaseAndClear(m_renderer);
    FreeCaps();
}

// --- Formats --------------------------------------------------------------------------

int CDShowCapture::TestFormat(const _VIDEO_FORMAT* f) {
    if (!f) return -1;
    for (size_t i = 0; i < m_caps.size(); ++i) {
        _VIDEO_FORMAT e;
        if (!GetMediaTypeFormat(m_caps[i].mt, &e)) continue;
        const VIDEO_STREAM_CONFIG_CAPS* c = m_caps[i].caps;
        if (!c) {
            if (e.colorFormat == f->colorFormat && e.width == f->width && e.height == f->height &&
                e.frameDuration == f->frameDuration)
                return int(i);
            continue;
        }
        if (e.colorFormat != f->colorFormat) continue;
        if (f->width < DWORD(c->MinOutputSize.cx) || f->width > DWORD(c->MaxOutputSize.cx)) continue;
        if (f->height < DWORD(c->MinOutputSize.cy) || f->height > DWORD(c->MaxOutputSize.cy)) continue;
        // Sizes go up in steps from the minimum: with a minimum of 160 and a step of 16, 176
        // passes and 170 fails with a remainder of 10. The range tests above keep the unsigned
        // subtraction from wrapping, and a step of 0 sets no condition.
        if (c->OutputGranularityX && (f->width - DWORD(c->MinOutputSize.cx)) % DWORD(c->OutputGranularityX)) continue;
        if (c->OutputGranularityY && (f->height - DWORD(c->MinOutputSize.cy)) % DWORD(c->OutputGranularityY))
            continue;
        const LONGLONG d = int32_t(f->frameDuration);
        if (d < c->MinFrameInterval || d > c->MaxFrameInterval) continue;
        return int(i);
    }
    return -1;
}

int CDShowCapture::SetFormat(const _VIDEO_FORMAT* f) {
    // A frame duration of 0 would give the pacing thread no period.
    if (!f || int32_t(f->frameDuration) <= 0) return 0;
    const int i = TestFormat(f);
    if (i < 0) return 0;
    // The work is done on a copy, so the stored capability keeps its own values, and m_mediaType
    // stays as it was unless the device accepts the new type.
    AM_MEDIA_TYPE copy{};
    if (FAILED(CopyMediaType(&copy, m_caps[size_t(i)].mt))) return 0;
    // A capability with a record admits a range: its type is patched to the
    // chosen size and duration. A pin's own media type (no record) is set as
    // it is. A pin with IAMStreamConfig is told either; one without it
    // connects with the chosen type.
    if (m_streamConfig) {
        if ((m_caps[size_t(i)].caps && !PatchMediaType(&copy, f)) || FAILED(m_streamConfig->SetFormat(&copy))) {
            FreeMediaType(&copy);
            return 0;
        }
    }
    const auto color = _QV_COLOR_FORMAT(f->colorFormat);
    m_topDown = ColorFormatTopDown(color);
    m_stride = ColorFormatStride(color, f->width);
    m_frameBytes = ColorFormatFrameBytes(color, f->width, f->height);
    FreeMediaType(&m_mediaType);
    // The copy's format block passes to m_mediaType here, so copy must not be freed on this path.
    m_mediaType = copy;
    return 1;
}

// With IAMStreamConfig the pin is asked for its present format; without it the type stored by
// SetFormat answers, and before that there is none.
int CDShowCapture::GetCurrentFormat(_VIDEO_FORMAT* out) {
    if (!out) return 0;
    if (!m_streamConfig) return m_mediaType.pbFormat ? GetMediaTypeFormat(&m_mediaType, out) : 0;
    AM_MEDIA_TYPE* mt = nullptr;
    if (FAILED(m_streamConfig->GetFormat(&mt)) || !mt) return 0;
    const int ok = GetMediaTypeFormat(mt, out);
    DeleteMediaType(mt);
    return ok;
}

// Accepts an offer that agrees with the current format in colour format, size and duration. Other
// fields, such as the image size, may differ.
HRESULT CDShowCapture::CheckMediaType(const AM_MEDIA_TYPE* offered, int) {
    _VIDEO_FORMAT current, offer;
    if (!GetCurrentFormat(&current) || !GetMediaTypeFormat(offered, &offer)) return VFW_E_TYPE_NOT_ACCEPTED;
    return current.colorFormat == offer.colorFormat && current.width == offer.width &&
                   current.height == offer.height && current.frameDuration == offer.frameDuration
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

// Nothing is stored: the format was settled in SetFormat, and a type that arrives with a sample is
// only compared with it.
HRESULT CDShowCapture::SetMediaType(const AM_MEDIA_TYPE* mt, int context) { return CheckMediaType(mt, context); }

// --- Start and stop -------------------------------------------------------------------

bool CDShowCapture::OnCallbackThread() const {
    if (IsWorkerThread()) return true;
    const DWORD id = m_streamingThread.load();
    return id != 0 && id == GetCurrentThreadId();
}

// Stopping the graph waits for the streaming thread, so a stop made from inside a frame callback
// could wait for itself; such calls are reported and turned away.
bool CDShowCapture::AllowedHere(const char* call) const {
    if (!OnCallbackThread()) return true;
    ReportRefusedOnOwnThread(call);
    return false;
}

int CDShowCapture::Start(BOOL paced) {
    if (!AllowedHere("video capture Start")) return 0;
    CVoIPAutoLock lock(&m_runLock);
    // A capture that is already running counts as success, and the paced argument of the second
    // call has no effect.
    if (m_started) return 1;
    // Without a chosen format there is nothing to connect and no frame period.
    if (!m_control || !m_mediaType.pbFormat) return 0;
    if (m_framesLent > 0) {
        // The allocator refuses to be set up again while one of its buffers is out.
        OutputDebugStringA(
            "video capture Start: a frame taken with LockFrame has not been given back (UnlockFrame); "
            "the capture starts once it is\n");
        return 0;
    }
    HRESULT hr = S_OK;
    if (m_capturePin) {
        // No type is passed, so the pins negotiate and CheckMediaType holds them to the chosen
        // format. A failed connection is tried once more before giving up.
        hr = m_graph->ConnectDirect(m_capturePin, m_sinkPin, nullptr);
        if (FAILED(hr)) hr = m_graph->ConnectDirect(m_capturePin, m_sinkPin, nullptr);
    }
    if (SUCCEEDED(hr)) hr = m_control->Run();
    // A failed start is taken back completely, pins included, so that a later Start can connect
    // them afresh.
    if (FAILED(hr)) {
        m_control->Stop();
        if (m_capturePin) {
            m_graph->Disconnect(m_capturePin);
            m_graph->Disconnect(m_sinkPin);
        }
        return 0;
    }
    // In direct mode OnSample calls OnFrame itself and the timer is not needed.
    if (paced && !m_direct) {
        DWORD block = 0;
        REFERENCE_TIME* duration = nullptr;
        // The period is given as 100 ns units over 10000000 units a second, so 333333 makes the
        // thread tick about 30 times a second.
        if (VideoHeader(&m_mediaType, &block, &duration)) CTimedTask::Start(UINT(uint64_t(*duration)), 10000000);
    }
    m_started = 1;
    return 1;
}

void CDShowCapture::Stop() {
    if (!AllowedHere("video capture Stop")) return;
    CVoIPAutoLock lock(&m_runLock);
    if (!m_started || !m_control) return;
    // The graph stops first, so that no new sample arrives while the queues are being flushed.
    m_control->Stop();
    // Windows may give an ended thread's id to a new one, which would then be refused in
    // AllowedHere if the old id were kept.
    m_streamingThread = 0;
    m_pacedQueue.Flush();
    m_sourceQueue.Flush();
    CTimedTask::Stop();
    // Start connects the pins each time, perhaps with another format, so they are left unconnected
    // here.
    if (m_capturePin) {
        m_graph->Disconnect(m_capturePin);
        m_graph->Disconnect(m_sinkPin);
    }
    m_started = 0;
}

// --- Frames ---------------------------------------------------------------------------

void CDShowCapture::OnFrame(const BYTE*, UINT, const LONGLONG*) {}

// Called for each sample as it arrives. Outside direct mode it only queues the sample and returns,
// so the streaming thread does not wait for the frame's consumer.
HRESULT CDShowCapture::OnSample(IMediaSample* sample) {
    m_streamingThread = GetCurrentThreadId();
    if (!m_direct) {
        m_pacedQueue.Push(sample);
        m_sourceQueue.Push(sample);
        return S_OK;
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG bytes = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, end = 0;
    // A sample without a time stamp is still delivered, with a null pointer in place of its start
    // time.
    const bool timed = SUCCEEDED(sample->GetTime(&start, &end));
    // An incomplete frame is dropped, but with S_OK, so that the stream goes on.
    if (!IsWholeFrame(UINT(bytes))) return S_OK;
    if (!m_device) {
        OnFrame(data, UINT(bytes), timed ? &start : nullptr);
    } else if (IDirect3DSurface9* surface = UnlockedSurfaceOf(sample)) {
        // With a device set, the first argument of OnFrame is the surface pointer itself, not
        // pixels; an override has to cast it back.
        OnFrame(reinterpret_cast<const BYTE*>(surface), UINT(bytes), timed ? &start : nullptr);
    }
    return S_OK;
}

int CDShowCapture::OnStart() {
    // The pacing thread has a fixed period to keep, and a high priority helps it to wake on time
    // on a busy machine.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    return 1;
}

// Delivers at most one frame per tick from the paced queue; with no sample to be had the tick
// passes without a call to OnFrame.
int CDShowCapture::OnTimedTask() {
    IMediaSample* sample = m_pacedQueue.Pop();
    if (!sample) return 1;
    AM_MEDIA_TYPE* changed = nullptr;
    // GetMediaType returns S_OK only when the sample carries a new type, and the caller then has
    // to free it; S_FALSE means no change.
    if (sample->GetMediaType(&changed) == S_OK && changed) {
        SetMediaType(changed, 1);
        DeleteMediaType(changed);
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG bytes = sample->GetActualDataLength();
    REFERENCE_TIME start = 0, end = 0;
    const bool timed = SUCCEEDED(sample->GetTime(&start, &end));
    if (IsWholeFrame(UINT(bytes))) {
        // Frames in Direct3D surfaces are handed on as the surface, unlocked
        // (the same one again while the queue repeats its sample).
        const BYTE* frame = m_device ? reinterpret_cast<const BYTE*>(UnlockedSurfaceOf(sample)) : data;
        if (frame) OnFrame(frame, UINT(bytes), timed ? &start : nullptr);
    }
    // The reference from Pop ends here, so the frame passed to OnFrame must not be used after that
    // call returns.
    sample->Release();
    return 1;
}

// Takes the next sample for a caller that fetches frames itself and must give each one back
// through ReturnSource. Both output pointers may be null.
IMediaSample* CDShowCapture::PopSource(const BYTE** data, UINT* bytes) {
    IMediaSample* sample = m_sourceQueue.Pop();
    if (!sample) return nullptr;
    AM_MEDIA_TYPE* changed = nullptr;
    if (sample->GetMediaType(&changed) == S_OK && changed) {
        SetMediaType(changed, 1);
        DeleteMediaType(changed);
    }
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    const LONG n = sample->GetActualDataLength();
    if (data) *data = p;
    if (bytes) *bytes = UINT(n);
    // The outputs may already be filled at this point, so the returned sample, not data or bytes,
    // tells whether there is a frame.
    if (!IsWholeFrame(UINT(n))) {
        sample->Release();
        return nullptr;
    }
    ++m_framesLent;
    return sample;
}

void CDShowCapture::ReturnSource(IMediaSample* sample) {
    if (!sample) return;
    // The sample is released before the count falls, so Start cannot see a count of zero while the
    // buffer is still out.
    sample->Release();
    --m_framesLent;
}

// --- Property pages and interfaces ------------------------------------------------------

namespace {

// Shows the property pages of a filter or pin in a modal frame and returns once it is closed. An
// object without ISpecifyPropertyPages gives 0.
int ShowPages(IUnknown* object, const WCHAR* caption, HWND owner) {
    CComPtr<ISpecifyPropertyPages> specify;
    if (FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify)))) return 0;
    CAUUID pages{};
    if (FAILED(specify->GetPages(&pages))) {
        CoTaskMemFree(pages.pElems);
        return 0;
    }
    CComPtr<IUnknown> unknown;
    object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
    IUnknown* objects[1] = {unknown};
    const HRESULT hr =
        OleCreatePropertyFrame(owner, 0, 0, caption, 1, objects, pages.cElems, pages.pElems, 0, 0, nullptr);
    // GetPages allocates the page list and leaves it to the caller, so it is freed whether or not
    // the frame could be shown.
    CoTaskMemFree(pages.pElems);
    return SUCCEEDED(hr) ? 1 : 0;
}

}  // namespace

int CDShowCapture::ShowFilterPropertyPages(HWND owner) {
    if (!m_captureFilter) return 0;
    FILTER_INFO info{};
    if (FAILED(m_captureFilter->QueryFilterInfo(&info))) return 0;
    // QueryFilterInfo adds a reference to the graph; only the name is wanted, so it is given back
    // at once.
    if (info.pGraph) info.pGraph->Release();
    return ShowPages(m_captureFilter, info.achName, owner);
}

int CDShowCapture::ShowPinPropertyPages(HWND owner) {
    if (!m_capturePin) return 0;
    PIN_INFO info{};
    if (FAILED(m_capturePin->QueryPinInfo(&info))) return 0;
    // As with the filter's graph, the pin's information comes with a counted reference to its
    // filter.
    if (info.pFilter) info.pFilter->Release();
    return ShowPages(m_capturePin, info.achName, owner);
}

// Asks each filter in the graph first and takes the first that answers, then lets the graph
// builder search from the capture filter. The caller owns the reference in out.
int CDShowCapture::FindGraphInterface(REFIID iid, void** out) {
    if (!out || !m_graph) return 0;
    *out = nullptr;
    CComPtr<IEnumFilters> filters;
    if (SUCCEEDED(m_graph->EnumFilters(&filters)) && filters) {
        CComPtr<IBaseFilter> filter;
        ULONG fetched = 0;
        while (filters->Next(1, &filter, &fetched) == S_OK) {
            if (filter->QueryInterface(iid, out) == S_OK) return 1;
            // The smart pointer has to be empty before Next writes the following filter into it,
            // or this one's reference would be lost.
            filter.Release();
        }
    }
    return m_builder && m_builder->FindInterface(nullptr, nullptr, m_captureFilter, iid, out) == S_OK ? 1 : 0;
}

// --- Direct3D surfaces as sample buffers -----------------------------------------------

BOOL CDShowCapture::UsesExternalBuffers() { return m_device ? TRUE : FALSE; }

// Makes all n surfaces or none. Earlier ones are freed first, and the new ones take the size and
// format last given to SetSurfaceTarget.
BOOL CDShowCapture::AllocSurfaces(int n) {
    if (!m_device || n <= 0) return FALSE;
    FreeSurfaces();
    CVoIPAutoLock lock(&m_surfaceLock);
    // The slots start out null, so if a creation fails midway FreeSurfaces releases just those
    // that were made. It takes m_surfaceLock again under this one.
    m_surfaces.assign(size_t(n), Surface{nullptr, nullptr});
    for (auto& s : m_surfaces)
        if (FAILED(m_device->CreateOffscreenPlainSurface(m_surfaceWidth, m_surfaceHeight, m_surfaceFormat,
                                                         D3DPOOL_DEFAULT, &s.surface, nullptr))) {
            FreeSurfaces();
            return FALSE;
        }
    return TRUE;
}

void CDShowCapture::FreeSurfaces() {
    CVoIPAutoLock lock(&m_surfaceLock);
    for (auto& s : m_surfaces)
        if (s.surface) {
            // A non-null pixels means the surface is still locked, and it is unlocked before its
            // last use here.
            if (s.pixels) s.surface->UnlockRect();
            s.surface->Release();
        }
    m_surfaces.clear();
}

// The pointer is lent without a reference and holds only until FreeSurfaces; an index out of range
// gives null.
IDirect3DSurface9* CDShowCapture::GetSurface(int i) {
    CVoIPAutoLock lock(&m_surfaceLock);
    return i >= 0 && size_t(i) < m_surfaces.size() ? m_surfaces[size_t(i)].surface : nullptr;
}

// Gives the address the device writes the frame to, or null for a surface that is not in the list,
// cannot be locked or is too small.
BYTE* CDShowCapture::LockSurface(IDirect3DSurface9* surface) {
    CVoIPAutoLock lock(&m_surfaceLock);
    for (auto& s : m_surfaces)
        if (s.surface == surface) {
            D3DLOCKED_RECT locked{};
            if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_DISCARD))) return nullptr;
            // The device writes a whole buffer of the allocator's size: a
            // surface that holds less (another size or format than the
            // frames, or rows narrower than the frame's) is not lent.
            const LONG need = m_renderer ? m_renderer->BufferSize() : 0;
            // What counts is the pitch times the lines: a pitch of 1280 over 480 lines holds
            // 614400 bytes, enough for a buffer of that size but not for one byte more.
            if (locked.Pitch <= 0 || size_t(locked.Pitch) * m_surfaceHeight < size_t(need > 0 ? need : 0)) {
                surface->UnlockRect();
                return nullptr;
            }
            s.pixels = static_cast<BYTE*>(locked.pBits);
            return s.pixels;
        }
    return nullptr;
}

void CDShowCapture::UnlockSurface(IDirect3DSurface9* surface) {
    // A sample that went home without being handed on is still locked.
    CVoIPAutoLock lock(&m_surfaceLock);
    for (auto& s : m_surfaces)
        if (s.surface == surface && s.pixels) {
            s.surface->UnlockRect();
            s.pixels = nullptr;
        }
}

// Finds the surface behind a sample and unlocks it so that the receiver can use it. Samples of
// another allocator, and surfaces freed in the meantime, give null.
IDirect3DSurface9* CDShowCapture::UnlockedSurfaceOf(IMediaSample* sample) {
    CDShowSinkMediaSample* own = nullptr;
    if (!sample || FAILED(sample->QueryInterface(IID_CDShowSinkMediaSample, reinterpret_cast<void**>(&own))) || !own)
        return nullptr;
    auto* surface = static_cast<IDirect3DSurface9*>(own->External());
    // This drops only the reference from QueryInterface; the caller's own keeps the sample alive.
    own->Release();
    CVoIPAutoLock lock(&m_surfaceLock);
    for (auto& s : m_surfaces)
        if (s.surface == surface) {
            // A sample handed on a second time is already unlocked, so the unlock is skipped and
            // the same surface returned.
            if (s.pixels) s.surface->UnlockRect();
            s.pixels = nullptr;
            return surface;
        }
    return nullptr;
}
