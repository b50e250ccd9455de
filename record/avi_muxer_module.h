// The AVI muxer module: one AVI recorder behind the exported module
// interface, fed through two IVoIPSink inputs, one for video frames and one
// for PCM blocks.
#pragma once

#include <cstdint>

#include "VuvRecord.h"
#include "record/avi_file2.h"

namespace avimux {

// What the module's inputs call: one block from one of its inputs.
class IMuxerModule {
public:
    // 1 when the block became a chunk; 0 for a sink that is not one of the
    // module's inputs, or when the recorder refused it.
    virtual int Write(IVoIPSink* sink, const void* data, uint32_t bytes) = 0;

protected:
    ~IMuxerModule() = default;
};

}  // namespace avimux

// One input of the module: every block pushed in goes to the owner.
class CMuxerSink : public IVoIPSink {
public:
    explicit CMuxerSink(avimux::IMuxerModule* owner) : owner(owner) {}
    virtual ~CMuxerSink() = default;
    // The info record is not looked at.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;

private:
    avimux::IMuxerModule* owner;
};

class CAVIMuxerModule final : public IAVIMuxerModule, public avimux::IMuxerModule {
public:
    CAVIMuxerModule() : videoInput(this), audioInput(this) {}
    virtual ~CAVIMuxerModule() = default;

    void Destroy() override;
    BOOL AddVideoStream(IVoIPSink** sink, const BYTE* reserved1, UINT reserved2, UINT colorFormat, UINT width,
                        UINT height, UINT frameDuration) override;
    BOOL AddAudioStream(IVoIPSink** sink, UINT sampleRate, UINT channels, WORD bitsPerSample) override;
    BOOL Start() override;
    // Writing ends with Destroy.
    void Stop() override {}

    int Write(IVoIPSink* sink, const void* data, uint32_t bytes) override;

    CAVIFile2& Recorder() { return recorder; }

private:
    CMuxerSink videoInput;
    CMuxerSink audioInput;
    CAVIFile2 recorder;
};
