#include "audio/dsound_renderer_module.h"

#include <cstring>
#include <new>

#include "core/export_guard.h"

CDSoundRendererModule::~CDSoundRendererModule() {
    // The playback thread calls this object's FillBlock: it ends before the
    // object is taken apart.
    Close();
}

int CDSoundRendererModule::SetPan(LONG pan) { return m_buffer && SUCCEEDED(m_buffer->SetPan(pan)) ? 1 : 0; }

int CDSoundRendererModule::SetVolume(LONG volume) {
    return m_buffer && SUCCEEDED(m_buffer->SetVolume(volume)) ? 1 : 0;
}

void CDSoundRendererModule::SetSource(IVoIPSource* source) {
    CVoIPAutoLock lock(&m_lock);
    m_source = source;
}

void CDSoundRendererModule::FillBlock(BYTE* dst, int) {
    CVoIPAutoLock lock(&m_lock);
    if (m_source) {
        UINT bytes = 0;
        m_source->Read(dst, &bytes, nullptr, nullptr);
    } else {
        std::memset(dst, 0, m_blockBytes);
    }
}

BOOL IDSoundRendererModule::Create(const GUID& device, int rate, int channels, int samplesPerBlock, int blockCount,
                                   IDSoundRendererModule*& out) try {
    auto* module = new (std::nothrow) CDSoundRendererModule;
    if (!module) return 0;
    // Only positive sizes make a format; the sound object is released once,
    // by the module's destruction.
    if (rate <= 0 || channels <= 0 || samplesPerBlock <= 0 ||
        FAILED(DirectSoundCreate(&device, &module->SoundObject(), nullptr)) || !module->SoundObject() ||
        !module->Open(UINT(rate), UINT(channels), UINT(samplesPerBlock), blockCount)) {
        module->Destroy();
        return 0;
    }
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)
