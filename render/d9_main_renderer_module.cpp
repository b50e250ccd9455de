#include "render/d9_main_renderer_module.h"

#include <algorithm>
#include <new>

#include "encode/h264_pipeline_record.h"
#include "encode/h264_stamp.h"
#include "record/mp4_muxer_module.h"
#include "render/d9_texture_module.h"

namespace {

UINT RoundUp16(UINT v) { return (v + 15) & ~15u; }

}  // namespace

CD9MainRendererModule::~CD9MainRendererModule() { Uninitialize(); }

BOOL CD9MainRendererModule::Initialize(UINT width, UINT height, HWND window, UINT frameDuration) {
    m_frameDuration = frameDuration;
    m_width = RoundUp16(width);
    m_height = RoundUp16(height);
    return D3D9Setup(m_width, m_height, window, false, &m_d3d);
}

void CD9MainRendererModule::Uninitialize() {
    // A tick waiting for the lock must not block the join.
    StopRenderer();
    CloseH264Encoder();
    CVoIPAutoLock lock(&m_lock);
    m_textures.clear();
    m_d3d.Release();
}

BOOL CD9MainRendererModule::StartRenderer() {
    if (m_running.exchange(1)) return TRUE;
    if (!CTimedTask::Start(m_frameDuration, 10000000)) {
        m_running = 0;  // no thread: nothing runs, and the next start tries again
        return FALSE;
    }
    return TRUE;
}

void CD9MainRendererModule::StopRenderer() {
    if (m_running.exchange(0)) CTimedTask::Stop();
}

void CD9MainRendererModule::SetCallback(D9_RENDER_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_callback = callback;
    m_callbackContext = context;
}

BOOL CD9MainRendererModule::AddTexture(CD9TextureModule* texture) {
    CVoIPAutoLock lock(&m_lock);
    m_textures.push_back(texture);
    return TRUE;
}

void CD9MainRendererModule::RemoveTexture(CD9TextureModule* texture, bool all) {
    CVoIPAutoLock lock(&m_lock);
    RemoveTextureEntry(m_textures, texture, all);
}

int CD9MainRendererModule::OnTimedTask() {
    CVoIPAutoLock lock(&m_lock);
    IDirect3DDevice9Ex* device = m_d3d.device;
    if (!device) return 0;
    if (device->TestCooperativeLevel() == D3DERR_DEVICELOST) {
        OutputDebugStringA("CD9MainRendererModule::OnTimedTask : device lost!!!\n");
        return 1;  // skipped; the thread keeps running
    }
    ComposeScene(device, m_textures, this, m_callback, m_callbackContext);
    if (m_encoder) {
        // Units come back through OnEncoded on this thread.
        CComPtr<IDirect3DSurface9> back;
        if (SUCCEEDED(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back)))
            m_feed.Feed(m_encoder, back.p, 0, false);
    }
    device->Present(nullptr, nullptr, nullptr, nullptr);
    if (m_presenter) m_presenter->OnPresent();
    return int(m_running.load());
}

BOOL CD9MainRendererModule::OpenH264Encoder(const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback,
                                            void* context) {
    // The frame rate divides by the frame duration.
    if (!param || param->frameDuration <= 0) return FALSE;
    {
        CVoIPAutoLock lock(&m_lock);
        if (m_encoder || !m_d3d.manager) return FALSE;  // one encoder at a time
    }
    // The A8R8G8B8 back buffer, in video memory, through the device manager.
    _ENCODING_PIPELINE_PARAM record = H264PipelineRecord(param, MFX_FOURCC_RGB4, param->width, param->height);
    record.memoryType = 1;
    record.hardware = 1;
    record.deviceManager = m_d3d.manager;
    CMfxEncoder* encoder = OpenMfxEncoder(&record, this);
    if (!encoder) return FALSE;
    CVoIPAutoLock lock(&m_lock);
    if (m_encoder) {  // another thread was quicker
        DeleteMfxEncoder(encoder);
        return FALSE;
    }
    m_encoder = encoder;
    m_encodedCallback = callback;
    m_encodedContext = context;
    m_encoderWidth = param->width;
    m_encoderHeight = param->height;
    m_encoderFrameDuration = UINT(param->frameDuration);
    m_units = 0;
    return TRUE;
}

void CD9MainRendererModule::CloseH264Encoder() {
    CVoIPAutoLock lock(&m_lock);
    m_mp4Sink = nullptr;
    m_mp4Muxer = nullptr;
    // Units still inside are dropped; closed from its own callback, the
    // encoder goes once its picture is done.
    DeleteMfxEncoder(m_feed.Retire(m_encoder));
    m_encoder = nullptr;
}

void CD9MainRendererModule::OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD,
                                      DWORD) {
    CVoIPAutoLock lock(&m_lock);
    // A unit of an encoder closed or replaced during this picture goes nowhere.
    if (!info || !m_feed.FromCurrent(m_encoder)) return;
    const _ENCODED_FRAME_INFO stamped = StampH264Unit(m_units++, LONG(m_encoderFrameDuration), *info);
    if (m_encodedCallback) m_encodedCallback(data, bytes, &stamped, sizeof stamped, m_encodedContext);
    if (!m_feed.FromCurrent(m_encoder)) return;  // the callback closed the encoder
    if (m_mp4Sink) m_mp4Sink->OnData(data, bytes, &stamped, sizeof stamped);
}

BOOL CD9MainRendererModule::AttachMP4Muxer(CMP4MuxerModule* muxer) {
    CVoIPAutoLock lock(&m_lock);
    if (!muxer) {
        m_mp4Sink = nullptr;
        m_mp4Muxer = nullptr;
        return TRUE;
    }
    if (!m_encoder) return FALSE;
    BYTE* extra = nullptr;
    const UINT length = m_encoder->pipeline->GetExtraData(&extra);
    const float fps = float(10000000 / m_encoderFrameDuration);
    m_mp4Sink = muxer->AddVideoStream(extra, length, WORD(m_encoderWidth), WORD(m_encoderHeight), fps);
    m_mp4Muxer = m_mp4Sink ? muxer : nullptr;
    return m_mp4Sink ? TRUE : FALSE;
}

void CD9MainRendererModule::DetachMP4Muxer(CMP4MuxerModule* muxer) {
    CVoIPAutoLock lock(&m_lock);
    if (!muxer || muxer != m_mp4Muxer) return;
    // The units through OnEncoded on this thread; the unit callback may close the encoder meanwhile.
    if (m_encoder) m_feed.Drain(m_encoder);
    if (muxer == m_mp4Muxer) AttachMP4Muxer(nullptr);
}

void CD9MainRendererModule::ForceKeyFrame(CMP4MuxerModule* muxer) {
    CVoIPAutoLock lock(&m_lock);
    if (muxer && muxer == m_mp4Muxer && m_encoder) m_encoder->pipeline->ForceKeyFrame();
}
