/*
 * Passes each captured block to one IVoIPSink and counts the bytes delivered, both under m_lock;
 * the thread and buffer work stays in CDSoundCapture.
 */
#include "audio/dsound_capture_module.h"

#include <new>

#include "core/export_guard.h"

CDSoundCaptureModule::~CDSoundCaptureModule() {
    // The capture thread calls this object's OnBlock: it ends before the
    // object is taken apart.
    CDSoundCapture::Close();
}

int CDSoundCaptureModule::Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount) {
    // Ends a running capture and closes the old events, whose handles the base Open would
    // overwrite.
    CDSoundCapture::Close();
    return CDSoundCapture::Open(rate, channels, samplesPerBlock, blockCount);
}

int CDSoundCaptureModule::Start() {
    {
        CVoIPAutoLock lock(&m_lock);
        m_totalBytes = 0;
    }
    return CDSoundCapture::Start();
}

// Takes no m_lock: the capture thread may be waiting for it in OnBlock while this waits for the
// thread.
void CDSoundCaptureModule::Stop() { CDSoundCapture::Stop(); }

int CDSoundCaptureModule::GetTotalBytes(UINT* totalBytes) {
    CVoIPAutoLock lock(&m_lock);
    if (totalBytes) *totalBytes = m_totalBytes;
    return 1;
}

void CDSoundCaptureModule::SetSink(IVoIPSink* sink) {
    CVoIPAutoLock lock(&m_lock);
    m_sink = sink;
}

void CDSoundCaptureModule::OnBlock(const BYTE* data, UINT samplesPerBlock) {
    CVoIPAutoLock lock(&m_lock);
    // Bytes count only when there is a sink; the base's block count goes on without one.
    if (m_sink) {
        m_sink->OnData(data, m_blockBytes, nullptr, 0);
        m_totalBytes += m_blockBytes;
    }
    CDSoundCapture::OnBlock(data, samplesPerBlock);
}

BOOL IDSoundCaptureModule::Create(const GUID& device, IDSoundCaptureModule*& out) try {
    auto* module = new (std::nothrow) CDSoundCaptureModule;
    if (!module) return 0;
    if (FAILED(DirectSoundCaptureCreate(&device, &module->CaptureObject(), nullptr)) || !module->CaptureObject()) {
        module->Destroy();
        return 0;
    }
    // Written only on success; a failed Create leaves out as it was.
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)
