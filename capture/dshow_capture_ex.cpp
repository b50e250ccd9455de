#include "capture/dshow_capture_ex.h"

#include <new>

#include "core/color_format.h"
#include "core/frame_rate.h"
#include "core/library_state.h"
#include "encode/h264_stamp.h"
#include "imaging/fourcc.h"
#include "record/avi_file2.h"
#include "record/mp4_muxer_module.h"

CDShowCaptureEx::CDShowCaptureEx() = default;

CDShowCaptureEx::~CDShowCaptureEx() {
    // The graph and the pacing thread call OnFrame: they go before the members.
    Close();
    for (int slot = 0; slot < kEncoderSlots; ++slot) CloseEncoderSlot(slot);
}

int CDShowCaptureEx::SetVideoFormat(_QV_COLOR_FORMAT colorFormat, int width, int height, int frameDuration) {
    const _VIDEO_FORMAT f{DWORD(width), DWORD(height), DWORD(colorFormat), DWORD(frameDuration)};
    if (!SetFormat(&f)) return 0;
    CVoIPAutoLock lock(&m_lock);
    m_colorFormat = DWORD(colorFormat);
    m_frameInfo.stride = m_stride;
    m_frameInfo.topDown = m_topDown;
    m_frameInfo.picture = RECT{0, 0, LONG(width), LONG(height)};
    return 1;
}

int CDShowCaptureEx::SetCallback(VIDEO_CAPTURE_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_callback = callback;
    m_context = context;
    m_direct = 0;
    return 1;
}

int CDShowCaptureEx::SetCallbackEx(VIDEO_CAPTURE_CALLBACK_EX callback, void* context, BOOL direct) {
    CVoIPAutoLock lock(&m_lock);
    m_callbackEx = callback;
    m_context = context;
    m_direct = direct ? 1 : 0;
    return 1;
}

int CDShowCaptureEx::GetProcAmpValue(LONG property, _VIDEO_CAPTURE_AMP_VALUE* out) {
    if (!out || !m_procAmp) return 0;
    _VIDEO_CAPTURE_AMP_VALUE v{};
    if (FAILED(m_procAmp->GetRange(property, &v.min, &v.max, &v.step, &v.defaultValue, &v.flags))) return 0;
    if (FAILED(m_procAmp->Get(property, &v.value, &v.flags))) return 0;
    *out = v;
    return 1;
}

int CDShowCaptureEx::SetProcAmpValue(LONG property, LONG value, LONG flags) {
    return m_procAmp && SUCCEEDED(m_procAmp->Set(property, value, flags)) ? 1 : 0;
}

int CDShowCaptureEx::Start(BOOL paced) {
    if (!AllowedHere("video capture Start")) return 0;
    CVoIPAutoLock run(&m_runLock);
    if (!IsStarted()) {
        // Every run's stream time starts again at 0: the run's first frame
        // re-bases the stamps, so they keep counting from the library origin.
        CVoIPAutoLock lock(&m_lock);
        m_haveBase = false;
    }
    return CDShowCapture::Start(paced);
}

LONGLONG CDShowCaptureEx::CounterStamp() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const LONGLONG elapsed = counter.QuadPart - LibraryTimeOrigin();
    const LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    // Whole seconds and the remainder apart, so nothing overflows.
    return (elapsed / f) * 10000000 + (elapsed % f) * 10000000 / f;
}

void CDShowCaptureEx::OnFrame(const BYTE* data, UINT bytes, const LONGLONG* startTime) {
    CVoIPAutoLock lock(&m_lock);
    LONGLONG t;
    if (!startTime) {
        // A sample without a start time is stamped when it is handed out.
        t = CounterStamp();
    } else if (!m_haveBase) {
        t = CounterStamp();
        m_firstStamp = t;
        m_firstStart = *startTime;
        m_haveBase = true;
    } else {
        t = *startTime - m_firstStart + m_firstStamp;
    }
    // A frame in a Direct3D surface: the attachments read its bytes, locked
    // for reading while they run; the callbacks get the surface.
    const BYTE* pixels = data;
    IDirect3DSurface9* surface = nullptr;
    if (DeliversSurfaces()) {
        surface = reinterpret_cast<IDirect3DSurface9*>(const_cast<BYTE*>(data));
        pixels = HasAttachments() ? LockForReading(surface) : nullptr;
    }
    if (pixels) FeedAttachments(pixels, bytes);
    if (surface && pixels) surface->UnlockRect();
    if (m_callback) m_callback(data, int(m_frameInfo.stride), m_context);
    if (m_callbackEx) m_callbackEx(data, int(m_frameInfo.stride), m_context, t);
}

bool CDShowCaptureEx::HasAttachments() {
    if (m_snapshot.IsSnapshotRunning() || (m_avi && m_avi->IsStarted())) return true;
    for (const EncoderSlot& slot : m_slots)
        if (slot.encoder) return true;
    return false;
}

const BYTE* CDShowCaptureEx::LockForReading(IDirect3DSurface9* surface) {
    D3DLOCKED_RECT locked{};
    if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_READONLY))) return nullptr;
    return static_cast<const BYTE*>(locked.pBits);
}

void CDShowCaptureEx::FeedAttachments(const BYTE* data, UINT bytes) {
    if (m_snapshot.IsSnapshotRunning()) {
        const _VIDEO_FRAME_INFO info{m_frameInfo.stride, m_frameInfo.topDown, RECT{}};
        m_snapshot.OnData(data, bytes, &info, sizeof info);
    }
    if (m_avi && m_avi->IsStarted()) m_avi->WriteStream(0, data, bytes);
    for (int i = 0; i < kEncoderSlots; ++i) {
        EncoderSlot& slot = m_slots[i];
        // A slot opened for another format than the frames now have would
        // read past them: it waits until the format is its own again.
        if (!slot.encoder || slot.sourceFormat != m_colorFormat ||
            slot.sourceWidth != DWORD(m_frameInfo.picture.right) ||
            slot.sourceHeight != DWORD(m_frameInfo.picture.bottom))
            continue;
        if (slot.keyFrameWanted.exchange(false)) slot.encoder->pipeline->ForceKeyFrame();
        // The units it completes come back through OnEncoded on this thread.
        slot.feed.Feed(slot.encoder, data, m_frameInfo.stride, m_frameInfo.topDown == 0);
    }
}

void* CDShowCaptureEx::LockFrame(const BYTE** data, UINT* bytes, const _VIDEO_FRAME_INFO** info, UINT* infoBytes) {
    IMediaSample* sample = PopSource(data, bytes);
    if (info) *info = &m_frameInfo;
    if (infoBytes) *infoBytes = sizeof(_VIDEO_FRAME_INFO);
    return sample;
}

void CDShowCaptureEx::UnlockFrame(void* frame) { ReturnSource(static_cast<IMediaSample*>(frame)); }

// --- Snapshots --------------------------------------------------------------------

int CDShowCaptureEx::CreateSnapShot(const WCHAR* name, UINT count, UINT quality) {
    CVoIPAutoLock lock(&m_lock);
    if (m_snapshot.IsSnapshotRunning()) return 0;  // one request at a time
    _VIDEO_FORMAT f;
    if (!GetCurrentFormat(&f)) return 0;
    const DWORD fourcc = ColorFormatToFourcc(_QV_COLOR_FORMAT(f.colorFormat));
    if (fourcc == FOURCC_UNKN) return 0;
    if (!m_snapshot.SetFormatFourcc(fourcc, f.width, f.height)) return 0;
    return m_snapshot.CreateSnapShot(name, count, quality) ? 1 : 0;
}

// --- AVI recorder --------------------------------------------------------------------

int CDShowCaptureEx::AttachAVI(CAVIFile2* recorder) {
    CVoIPAutoLock lock(&m_lock);
    m_avi = recorder;
    if (!recorder) return 1;
    _VIDEO_FORMAT f;
    if (!GetCurrentFormat(&f) || f.frameDuration == 0) return 0;
    return recorder->AddVideoStream(f.colorFormat, f.width, f.height, FrameRateOfDuration(f.frameDuration)) ? 1 : 0;
}

void CDShowCaptureEx::DetachAVI(CAVIFile2* recorder) {
    CVoIPAutoLock lock(&m_lock);
    if (recorder && m_avi == recorder) m_avi = nullptr;
}

// --- H.264 encoder slots ------------------------------------------------------------

int CDShowCaptureEx::OpenEncoderSlot(const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback, void* context,
                                     int slot) {
    if (slot < 0 || slot >= kEncoderSlots || !param || param->frameDuration <= 0) return 0;
    DWORD colorFormat, width, height;
    {
        CVoIPAutoLock lock(&m_lock);
        colorFormat = m_colorFormat;
        width = DWORD(m_frameInfo.picture.right);
        height = DWORD(m_frameInfo.picture.bottom);
    }
    mfxU32 input;
    switch (ColorFormatToFourcc(_QV_COLOR_FORMAT(colorFormat))) {
    case FOURCC_NV12: input = MFX_FOURCC_NV12; break;
    case FOURCC_I420: input = MFX_FOURCC_YV12; break;
    case FOURCC_YUYV: input = MFX_FOURCC_YUY2; break;
    case FOURCC_RG32: input = MFX_FOURCC_RGB4; break;
    default: return 0;
    }
    // The encoder reads whole frames of its source size: it must be the
    // capture's, or it would read past the frames.
    if (param->width != width || param->height != height) return 0;

    _ENCODING_PIPELINE_PARAM record{};
    record.targetUsage = mfxU16(param->targetUsage);
    record.codec = MFX_CODEC_AVC;
    record.inputFourcc = input;
    record.picStruct = MFX_PICSTRUCT_PROGRESSIVE;
    record.srcWidth = mfxU16(param->width);
    record.srcHeight = mfxU16(param->height);
    // The encoder's rate is the capture's own, 30000/1001 for 333667, so the stream's timing and
    // reordering offsets keep the frame duration.
    const FrameRate rate = FrameRateOfDuration(DWORD(param->frameDuration));
    record.frameRate = mfxF64(rate.rate) / rate.scale;
    record.bitRate = mfxU16(param->bitRate);
    record.viewCount = 1;
    record.dstWidth = mfxU16(param->outputWidth ? param->outputWidth : param->width);
    record.dstHeight = mfxU16(param->outputHeight ? param->outputHeight : param->height);
    record.memoryType = 0;
    record.hardware = 1;
    record.profile = param->profile;
    record.gopSize = param->gopSize;
    record.gopRefDist = param->gopRefDist;
    if (param->lowLatency) {
        record.gopRefDist = 1;
        record.lowLatency = 1;
    }
    record.context = mfxU32(slot);

    CMfxEncoder* encoder = OpenMfxEncoder(&record, this);
    if (!encoder) return 0;

    CMfxEncoder* previous;
    {
        CVoIPAutoLock lock(&m_lock);
        EncoderSlot& s = m_slots[slot];
        previous = s.feed.Retire(s.encoder);
        s.encoder = encoder;
        s.callback = callback;
        s.context = context;
        s.width = record.dstWidth;
        s.height = record.dstHeight;
        s.frameDuration = DWORD(param->frameDuration);
        s.sourceFormat = colorFormat;
        s.sourceWidth = width;
        s.sourceHeight = height;
        s.mp4Sink = nullptr;
        s.mp4Muxer = nullptr;
        s.frameCount = 0;
        s.keyFrameWanted = false;
        s.open = true;
    }
    DeleteMfxEncoder(previous);
    return 1;
}

void CDShowCaptureEx::CloseEncoderSlot(int slot) {
    if (slot < 0 || slot >= kEncoderSlots) return;
    CMfxEncoder* encoder;
    {
        CVoIPAutoLock lock(&m_lock);
        EncoderSlot& s = m_slots[slot];
        encoder = s.feed.Retire(s.encoder);
        s.encoder = nullptr;
        s.callback = nullptr;
        s.context = nullptr;
        s.mp4Sink = nullptr;
        s.mp4Muxer = nullptr;
        s.open = false;
    }
    // The units the encoder still holds would go nowhere: it is closed
    // without draining, so nothing of it reaches a slot opened meanwhile.
    DeleteMfxEncoder(encoder);
}

int CDShowCaptureEx::ForceKeyFrame(int slot) {
    if (slot < 0 || slot >= kEncoderSlots || !m_slots[slot].open) return 0;
    m_slots[slot].keyFrameWanted = true;
    return 1;
}

int CDShowCaptureEx::AttachMP4Video(CMP4MuxerModule* muxer, int slot) {
    if (slot < 0 || slot >= kEncoderSlots) return 0;
    CVoIPAutoLock lock(&m_lock);
    EncoderSlot& s = m_slots[slot];
    if (!muxer) {
        s.mp4Sink = nullptr;
        s.mp4Muxer = nullptr;
        return 1;
    }
    if (!s.encoder) return 0;
    BYTE* extraData = nullptr;
    const UINT length = s.encoder->pipeline ? s.encoder->pipeline->GetExtraData(&extraData) : 0;
    // A whole rate keeps its track as it was; any other takes the exact duration (29.97, not 29).
    const FrameRate rate = FrameRateOfDuration(s.frameDuration);
    IVoIPSink* sink =
        rate.scale == 1
            ? muxer->AddVideoStream(extraData, length, WORD(s.width), WORD(s.height), float(rate.rate))
            : muxer->AddVideoStreamForDuration(extraData, length, WORD(s.width), WORD(s.height), UINT(s.frameDuration));
    s.mp4Sink = sink;
    s.mp4Muxer = sink ? muxer : nullptr;
    return sink ? 1 : 0;
}

void CDShowCaptureEx::DetachMP4(CMP4MuxerModule* muxer, int slot) {
    if (!muxer || slot < 0 || slot >= kEncoderSlots) return;
    CVoIPAutoLock lock(&m_lock);
    EncoderSlot& s = m_slots[slot];
    if (s.mp4Muxer != muxer) return;
    // The units the encoder still holds are those of frames captured before the stop: they go into
    // the track before it is detached. The encoder goes on with the next frame.
    if (s.encoder && s.encoder->pipeline) s.feed.Drain(s.encoder);
    if (s.mp4Muxer != muxer) return;  // the slot's callback changed the slot meanwhile
    s.mp4Sink = nullptr;
    s.mp4Muxer = nullptr;
}

void CDShowCaptureEx::OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD,
                                DWORD context) {
    if (context >= DWORD(kEncoderSlots) || !info) return;
    CVoIPAutoLock lock(&m_lock);
    EncoderSlot& s = m_slots[context];
    // A unit of an encoder closed or replaced during this frame goes nowhere.
    if (!s.feed.FromCurrent(s.encoder)) return;
    const _ENCODED_FRAME_INFO stamped = StampH264Unit(s.frameCount, LONG(s.frameDuration), *info);
    if (s.callback) s.callback(data, bytes, &stamped, sizeof stamped, s.context);
    if (!s.feed.FromCurrent(s.encoder)) return;  // the callback closed or reopened the slot
    if (s.mp4Sink) s.mp4Sink->OnData(data, bytes, &stamped, sizeof stamped);
    s.frameCount += 1;
}
