// The compositor's main renderer: it owns the Direct3D device that the whole
// compositor shares, composes every position placed on it by depth level at a
// fixed frame rate on its own thread, presents the picture in its window, and
// can H.264-encode every composed frame straight from the back buffer and
// record it into an MP4 file.
#pragma once

#include <atomic>
#include <vector>

#include "VuvRender.h"
#include "core/timed_task.h"
#include "core/voip_crit_sec.h"
#include "encode/pipeline_encode.h"
#include "render/d3d9_device.h"

class CD9TextureModule;
class CMP4MuxerModule;
class CMP4VideoStreamSink;

// What the main renderer calls after every present.
class ID9RendererPresent {
public:
    virtual void OnPresent() = 0;

protected:
    ~ID9RendererPresent() = default;
};

class CD9MainRendererModule : public CTimedTask, public IMfxEncoderCallback {
public:
    CD9MainRendererModule() = default;
    ~CD9MainRendererModule() override;

    // Makes the device with a back buffer of the size rounded up to multiples
    // of 16, for the window (which may be null).
    BOOL Initialize(UINT width, UINT height, HWND window, UINT frameDuration);
    // Stops the render thread, closes the encoder, forgets the textures and
    // releases the device manager and the device.
    void Uninitialize();

    // The render thread at the frame duration; 1 also when it runs already.
    BOOL StartRenderer();
    void StopRenderer();

    void SetCallback(D9_RENDER_CALLBACK callback, void* context);
    void SetPresenter(ID9RendererPresent* presenter) { m_presenter = presenter; }

    // One entry per position placed on this renderer.
    BOOL AddTexture(CD9TextureModule* texture);
    // Removes one entry, or with all every entry of the texture.
    void RemoveTexture(CD9TextureModule* texture, bool all = false);

    // Encodes every composed frame; 0 while an encoder is open.
    BOOL OpenH264Encoder(const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback, void* context);
    void CloseH264Encoder();
    // A video track of the open encoder in the muxer, fed by the encoder's
    // units; null detaches.
    BOOL AttachMP4Muxer(CMP4MuxerModule* muxer);
    // Detaches the muxer's track, when it is still the one fed: the units the
    // encoder still holds, of frames composed before, go into it first, and
    // the encoder goes on with the next frame.
    void DetachMP4Muxer(CMP4MuxerModule* muxer);
    // The next composed frame is encoded as a key frame, when the encoder
    // feeds the muxer's track (a recording starts or resumes there).
    void ForceKeyFrame(CMP4MuxerModule* muxer);
    void OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                   DWORD context) override;

    // One render tick (the render thread's): composes, encodes, presents.
    int OnTimedTask() override;

    IDirect3DDevice9Ex* Device() const { return m_d3d.device; }
    IDirect3DDeviceManager9* Manager() const { return m_d3d.manager; }
    UINT BackBufferWidth() const { return m_width; }
    UINT BackBufferHeight() const { return m_height; }

private:
    D3D9Device m_d3d;
    ID9RendererPresent* m_presenter = nullptr;
    UINT m_width = 0;
    UINT m_height = 0;
    UINT m_frameDuration = 0;
    std::atomic<UINT> m_running{0};
    CMfxEncoder* m_encoder = nullptr;
    CMfxEncoderFeed m_feed;  // the pictures into m_encoder
    std::vector<CD9TextureModule*> m_textures;
    D9_RENDER_CALLBACK m_callback = nullptr;
    void* m_callbackContext = nullptr;
    H264_ENCODER_CALLBACK m_encodedCallback = nullptr;
    void* m_encodedContext = nullptr;
    UINT m_encoderWidth = 0;
    UINT m_encoderHeight = 0;
    UINT m_encoderFrameDuration = 0;
    DWORD m_units = 0;  // access units delivered by the open encoder
    CMP4VideoStreamSink* m_mp4Sink = nullptr;  // a track of m_mp4Muxer
    CMP4MuxerModule* m_mp4Muxer = nullptr;
    CVoIPCritSec m_lock;  // the device during a tick, the encoder, the callbacks, the texture list, the sink
};
