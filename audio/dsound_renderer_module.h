// The exported DirectSound renderer module: fills every block by pulling one
// block from its source.
#pragma once

#include "VuvAudio.h"
#include "audio/dsound_renderer.h"
#include "core/voip_crit_sec.h"

class CDSoundRendererModule final : public IDSoundRendererModule, public CDSoundRenderer {
public:
    CDSoundRendererModule() = default;
    ~CDSoundRendererModule() override;

    void Destroy() override { delete this; }
    int Start() override { return CDSoundRenderer::Start(); }
    void Stop() override { CDSoundRenderer::Stop(); }
    int SetPan(LONG pan) override;
    int SetVolume(LONG volume) override;
    void SetSource(IVoIPSource* source) override;

    void FillBlock(BYTE* dst, int samplesPerBlock) override;

    // The sound object the module's Create made.
    IDirectSound*& SoundObject() { return m_sound; }

private:
    IVoIPSource* m_source = nullptr;  // not owned
    CVoIPCritSec m_lock;
};
