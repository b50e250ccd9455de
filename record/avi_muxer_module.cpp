/*
 * Puts one AVI recorder behind the muxer interface. A block pushed into an input goes to the
 * owning module, which tells video from audio by the input's address and queues it on the
 * recorder. Streams must be added between Create and Start, and Destroy finishes the file.
 */
#include "record/avi_muxer_module.h"

#include <new>

#include "core/export_guard.h"

void CMuxerSink::OnData(const void* data, UINT bytes, const void*, UINT) { owner->Write(this, data, bytes); }

BOOL IAVIMuxerModule::Create(const WCHAR* path, IAVIMuxerModule*& out) try {
    auto* module = new (std::nothrow) CAVIMuxerModule();
    if (!module) return 0;
    if (!module->Recorder().Open(path)) {
        delete module;
        return 0;
    }
    // Set only on success; a refused path leaves the caller's pointer untouched.
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)

void CAVIMuxerModule::Destroy() {
    // Close writes out what is queued while the module still exists; the inputs are its members,
    // so sinks handed out die with it.
    recorder.Close();
    delete this;
}

BOOL CAVIMuxerModule::AddVideoStream(IVoIPSink** sink, const BYTE*, UINT, UINT colorFormat, UINT width,
                                     UINT height, UINT frameDuration) {
    const BOOL added = recorder.AddVideoStream(colorFormat, width, height, FrameRateOfDuration(frameDuration)) ? 1 : 0;
    if (sink) *sink = added ? &videoInput : nullptr;
    return added;
}

BOOL CAVIMuxerModule::AddAudioStream(IVoIPSink** sink, UINT sampleRate, UINT channels, WORD bitsPerSample) {
    const BOOL added = recorder.AddAudioStream(sampleRate, channels, bitsPerSample) ? 1 : 0;
    if (sink) *sink = added ? &audioInput : nullptr;
    return added;
}

BOOL CAVIMuxerModule::Start() { return recorder.Start() ? 1 : 0; }

int CAVIMuxerModule::Write(IVoIPSink* sink, const void* data, uint32_t bytes) {
    if (sink == &videoInput) return recorder.WriteStream(0, data, bytes);
    if (sink == &audioInput) return recorder.WriteStream(1, data, bytes);
    return 0;
}
