// Converts the capture's blocks to the rate, channel count and block size the
// caller asked for, and hands each converted block to the caller's extended
// data callback and to its own WAV file.
#pragma once

#include "VuvAudio.h"
#include "audio/external_source.h"
#include "audio/wave_file.h"
#include "core/call_feed.h"
#include "core/voip_crit_sec.h"

class CAudioConvertModule : public IExternalSourceCallback, public IVoIPSink {
public:
    CAudioConvertModule() = default;
    virtual ~CAudioConvertModule() { Close(); }

    int Init(UINT outRate, int outChannels, int blockFrames, UINT inRate, UINT inChannels);
    // Frees the conversion and finishes the WAV file; the owner then deletes it.
    void Close();
    void SetCallbackEx(AUDIO_DATA_CALLBACK_EX callback, void* context);
    // A path starts the WAV file of the converted stream (0 while one is
    // open); NULL finishes it (0 when none is open).
    int SetWaveFile(LPCWSTR path);

    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    void OnSourceData(const short* data, int frames) override;

    CAudioConvertModule* retiredNext = nullptr;  // CAudioConvertFeed's list

private:
    CVoIPCritSec m_lock;
    CExternalSource m_source;
    AUDIO_DATA_CALLBACK_EX m_callbackEx = nullptr;
    void* m_context = nullptr;
    UINT m_outRate = 0;
    UINT m_outChannels = 0;
    UINT m_blockFrames = 0;
    CWaveFile* m_waveFile = nullptr;  // owned
};

// Closes and deletes a converter; NULL does nothing.
inline void DeleteAudioConvertModule(CAudioConvertModule* converter) { delete converter; }

// The owner's deliveries of captured blocks to its converter, inside which
// the converted-block callback may replace that converter.
using CAudioConvertFeed = CCallFeed<CAudioConvertModule, DeleteAudioConvertModule>;
