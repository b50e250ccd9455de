/*
 * Paces raw pictures into an encoding pipeline and passes the finished units, restamped, to a
 * sink. A picture arrives in OnData, which encodes it as often as the elapsed time calls for. The
 * pipeline answers through OnEncoded on this same object, from inside EncodeFrame or Flush, so a
 * unit belongs to an earlier submission. m_lock covers pictures, sink changes, key frame requests
 * and shutdown. Open has to succeed before pictures produce anything.
 */
#include "encode/h264_encoder_module.h"
#include "core/export_guard.h"
#include "encode/h264_pipeline_record.h"

#include <new>

#include "core/color_format.h"
#include "encode/h264_stamp.h"

BOOL IH264EncoderModule::Create(_QV_COLOR_FORMAT format, const _H264_ENCODER_PARAM* param, IH264EncoderModule*& out) try {
    CH264EncoderModule* module = new (std::nothrow) CH264EncoderModule();
    if (!module) return 0;
    BOOL opened = 0;
    // Caught here rather than by the outer handler so that the half-built module is still deleted
    // below; out stays untouched on failure.
    try {
        opened = module->Open(format, param);
    } catch (const std::bad_alloc&) {
        // Out of memory while the encoder was set up: nothing may leave the boundary.
    }
    if (!opened) {
        delete module;
        return 0;
    }
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)

CH264EncoderModule::~CH264EncoderModule() { CloseEncoder(); }

BOOL CH264EncoderModule::Open(_QV_COLOR_FORMAT format, const _H264_ENCODER_PARAM* param) {
    if (!param || m_encoder) return 0;
    const DWORD width = param->width & 0xFFFF, height = param->height & 0xFFFF;
    mfxU32 inputFourcc = 0;
    switch (format) {
    case QV_COLOR_FORMAT_NV12:
        inputFourcc = MFX_FOURCC_NV12;
        m_pictureBytes = ULONGLONG(width) * height * 3 / 2;
        break;
    case QV_COLOR_FORMAT_I420:
        inputFourcc = MFX_FOURCC_YV12;  // the pipeline's planar form: Y, then U, then V
        m_pictureBytes = ULONGLONG(width) * height * 3 / 2;
        break;
    case QV_COLOR_FORMAT_YUY2:
        inputFourcc = MFX_FOURCC_YUY2;
        m_pictureBytes = ULONGLONG(width) * height * 2;
        break;
    default:
        OutputDebugStringA(ColorFormatToFourcc(format) == MAKEFOURCC('U', 'N', 'K', 'N') ? "Colorspace is unknown!\n"
                                                                                     : "Colorspace is unsupported!\n");
        return 0;
    }
    // Both the frame rate and the pacing divide by the duration, and pacing
    // spends one duration per encode: it has to be positive.
    if (param->frameDuration <= 0) return 0;
    m_frameDuration = param->frameDuration;

    const _ENCODING_PIPELINE_PARAM record = H264PipelineRecord(param, inputFourcc, width, height);

    m_encoder = new (std::nothrow) CMfxEncoder();
    if (!m_encoder) return 0;
    m_encoder->pipeline = new (std::nothrow) CEncodingPipeline();
    if (!m_encoder->pipeline || m_encoder->pipeline->Init(&record, this) != MFX_ERR_NONE) {
        // Flush refuses an uninitialised pipeline, so this just closes and frees what was built.
        CloseEncoder();
        return 0;
    }

    const DWORD now = GetTickCount();
    m_delivered = 0;
    m_averageInterval = m_frameDuration;
    m_paceDuration = m_frameDuration;
    m_credit = 0;
    m_lastTick = now;
    m_units = 0;
    m_bytes = 0;
    // Start values for the statistics, reported until the first window closes: a bit rate of 1000
    // gives 128000 bytes per second.
    m_bytesPerSecond = DWORD(ULONGLONG(param->bitRate) * 1024 / 8);
    m_framesPerSecond = record.frameRate;
    m_windowStart = now;
    m_windowUnits = 0;
    m_windowBytes = 0;
    return 1;
}

void CH264EncoderModule::CloseEncoder() {
    if (!m_encoder) return;
    if (CEncodingPipeline* pipeline = m_encoder->pipeline) {
        // Flush has to come first: it still delivers the pending units through OnEncoded, which
        // needs the encoder and its tasks open.
        pipeline->Flush();
        pipeline->Close();
        delete pipeline;
        m_encoder->pipeline = nullptr;
    }
    delete m_encoder;
    m_encoder = nullptr;
}

void CH264EncoderModule::Destroy() {
    {
        // The inner scope releases the lock before the delete below destroys it.
        CVoIPAutoLock lock(&m_lock);
        CloseEncoder();
    }
    delete this;
}

DWORD CH264EncoderModule::GetExtraData(BYTE** out) {
    CVoIPAutoLock lock(&m_lock);
    if (!m_encoder || !m_encoder->pipeline) return 0;
    // The bytes stay in the pipeline's own buffer, so the caller must not free them or use them
    // after the encoder closes.
    return m_encoder->pipeline->GetExtraData(out);
}

void CH264EncoderModule::ForceKeyFrame() {
    // Under the lock: the request changes state that EncodeFrame reads.
    CVoIPAutoLock lock(&m_lock);
    if (m_encoder && m_encoder->pipeline) m_encoder->pipeline->ForceKeyFrame();
}

void CH264EncoderModule::SetSink(IVoIPSink* sink) {
    // Under the lock, so that once this returns the previous sink is called no more.
    CVoIPAutoLock lock(&m_lock);
    m_sink = sink;
}

int CH264EncoderModule::GetStatistics(DWORD* accessUnits, DWORD* bytes, DWORD* bytesPerSecond,
                                      double* framesPerSecond) {
    if (accessUnits) *accessUnits = m_units;
    if (bytes) *bytes = m_bytes;
    if (bytesPerSecond) *bytesPerSecond = m_bytesPerSecond;
    if (framesPerSecond) *framesPerSecond = m_framesPerSecond;
    return 1;
}

void CH264EncoderModule::OnData(const void* data, UINT bytes, const void* /*info*/, UINT /*infoBytes*/) {
    CVoIPAutoLock lock(&m_lock);
    // A block shorter than one picture would be read past its end. It is
    // skipped; its time goes to the next picture.
    if (!data || bytes < m_pictureBytes) return;
    const DWORD now = GetTickCount();
    // Unsigned subtraction keeps the interval right when the tick count wraps; 10000 turns
    // milliseconds into 100 ns units.
    const LONGLONG interval = LONGLONG(DWORD(now - m_lastTick)) * 10000;
    m_lastTick = now;
    m_averageInterval = m_averageInterval * 7 / 8 + interval / 8;
    m_credit += m_averageInterval;
    // With a duration of 400000 (40 ms), pictures 80 ms apart settle at about two encodes each.
    // Pictures 20 ms apart settle at about one encode for two pictures: the credit goes to 200000,
    // then -200000 after the encode, then 0, which encodes nothing.
    while (m_credit > 0) {
        if (m_encoder && m_encoder->pipeline) m_encoder->pipeline->EncodeFrame(data);
        m_credit -= m_paceDuration;
    }
}

void CH264EncoderModule::OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD /*infoBytes*/,
                                   DWORD /*context*/) {
    // Without a sink the unit is dropped before m_delivered advances, so the stamps count the
    // units passed on.
    if (!m_sink || !info) return;
    const _ENCODED_FRAME_INFO stamped = StampH264Unit(m_delivered, m_frameDuration, *info);
    m_sink->OnData(data, bytes, &stamped, sizeof stamped);
    ++m_delivered;
    ++m_units;
    m_bytes += bytes;

    const DWORD now = GetTickCount();
    const DWORD elapsed = now - m_windowStart;
    // The window closes on the first unit after 5 seconds, and that unit opens the next one: 125
    // units over 5040 ms give 24.8 frames per second.
    if (elapsed > 5000) {
        m_windowStart = now;
        m_bytesPerSecond = DWORD(ULONGLONG(m_windowBytes) * 1000 / elapsed);
        m_framesPerSecond = m_windowUnits * 1000.0 / elapsed;
        m_windowUnits = 0;
        m_windowBytes = 0;
    }
    m_windowBytes += bytes;
    ++m_windowUnits;
}
