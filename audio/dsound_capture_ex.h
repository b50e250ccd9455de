// The DirectSound audio capture object: one per DirectSound capture device.
// Every captured block goes to the caller's PCM callback, a WAV file and a
// connector that feeds a jitter buffer, a level meter and an optional monitor;
// the jitter buffer feeds a wave mixer whose blocks are AAC-encoded for the
// caller and one MP4 audio track.
//
// Lock order: the mixer's output lock, then the capture lock (each tick and
// each captured block takes both), then the connector's lock, then the locks
// of its sinks.
#pragma once

#include "VuvAudio.h"
#include "VuvCore.h"
#include "VuvEncode.h"
#include "audio/active_wave_mixer_module.h"
#include "audio/audio_jitter_buffer_module.h"
#include "audio/audio_meter_reporter.h"
#include "audio/capture_aac_encoder.h"
#include "audio/dsound_capture.h"
#include "audio/external_source.h"
#include "audio/vu_meter_ex_module.h"
#include "audio/wave_file.h"
#include "core/voip_crit_sec.h"

class CMP4MuxerModule;

class CDSoundCaptureEx : public CDSoundCapture, public IExternalSourceCallback, public IVoIPSink {
public:
    CDSoundCaptureEx();
    // Closes the graph and releases the encoder, the WAV file and the capture
    // object.
    ~CDSoundCaptureEx() override;

    // Creates the DirectSound capture object for the device (NULL or all zero:
    // the default device). 1 or 0.
    int OpenDevice(const GUID* device);

    // Sets the format and builds the graph; a running capture is stopped and
    // the previous graph replaced. 1 or 0 (then no graph is left).
    int Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount) override;
    // Stops the monitor and the capture and takes the graph apart; the AAC
    // encoder and the WAV file stay.
    void Close() override;
    // The capture, then the mixer's ticks, from an empty jitter buffer and
    // re-blocker. 1 or 0.
    int Start() override;
    // The capture and the mixer's ticks end; what the AAC chain still holds
    // of the run's audio (the blocks in the jitter buffer, the frames short
    // of an AAC frame, completed with silence, and the codec's delay) goes to
    // the callbacks and the MP4 track.
    // Open, Close, Start and Stop are serialised: two threads may call them
    // at once. On the object's own threads (the capture thread and the mixer
    // thread, which run every callback but the meter's) they would wait for
    // themselves: there they do nothing but say so on the debugger output
    // (Open and Start give 0).
    void Stop() override;
    bool OnOwnThread() const;

    // A path while no file is open: opens it (1) or 0. NULL: closes the open
    // file (1), or 0 when none is open.
    int SetWaveFileOutput(const WCHAR* path);
    // Plays the captured blocks on a DirectSound device (NULL: the default
    // device); one monitor at a time. 1 or 0.
    int StartMonitor(const GUID* device);
    void StopMonitor();
    // AAC LC at the capture's rate and channels, 320000 bit/s, raw frames to
    // the callback. Needs a format. 1 or 0. An encoder already open is
    // replaced. The AAC callbacks may close or reopen the encoder: the one
    // they run in goes once the delivery of its frame is over, and its later
    // frames go nowhere.
    int OpenAACEncoder(AUDIO_DATA_CALLBACK callback, void* context);
    void CloseAACEncoder();
    // A muxer: adds an AAC track fed with the encoded frames (needs an open
    // encoder). NULL: the frames no longer go to a track. 1 or 0.
    int AttachMP4(CMP4MuxerModule* muxer);
    // Stops feeding the muxer's track when this muxer is the one attached.
    void DetachMP4(CMP4MuxerModule* muxer);
    // The attached muxer starts recording: its track begins with the sound
    // captured now, after what the chain still holds from before.
    void StartMP4(CMP4MuxerModule* muxer);

    // Callbacks; set under the capture lock (the meter ones under the
    // reporter's, and called without any lock of the capture).
    void SetDataCallback(AUDIO_DATA_CALLBACK callback, void* context);
    void SetAACCallbackEx(AAC_ENCODER_CALLBACK callback, void* context);
    void SetMeterCallback(AUDIO_METER_CALLBACK callback, void* context);
    void SetMeterCallbackEx(AUDIO_METER_CALLBACK_EX callback, void* context);

    CVoIPCritSec* Lock() { return &m_lock; }
    // The AAC track's format (WAVEFORMATEX and the decoder configuration);
    // NULL while no encoder is open.
    const WAVEFORMATEX* AACFormat() const { return m_aacEncoder ? m_aacEncoder->Format() : nullptr; }

    // The capture thread's block.
    void OnBlock(const BYTE* data, UINT samplesPerBlock) override;
    // The wave mixer's output (mixer thread).
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    // One 1024-frame block to encode (mixer thread).
    void OnSourceData(const short* data, int frames) override;

private:
    void ReleaseAAC();  // under the capture lock
    // One AAC frame of `bytes` bytes in the encoder's output to the callbacks
    // and the track, while the encoder stays the current one.
    void Deliver(const CCaptureAACEncoder* encoder, int bytes, int64_t time);
    // false, with a line on the debugger output, on the object's own threads.
    bool AllowedHere(const char* call) const;

    CVoIPCritSec m_runLock;  // serialises Open, Close, Start and Stop
    CVoIPCritSec m_lock;
    AUDIO_DATA_CALLBACK m_dataCallback = nullptr;
    void* m_dataContext = nullptr;
    AUDIO_DATA_CALLBACK m_aacCallback = nullptr;
    void* m_aacContext = nullptr;
    AAC_ENCODER_CALLBACK m_aacCallbackEx = nullptr;
    void* m_aacContextEx = nullptr;
    CWaveFile* m_waveFile = nullptr;
    CCaptureAACEncoder* m_aacEncoder = nullptr;
    CCaptureAACFeed m_aacFeed;  // the calls into the encoder, which its callbacks may close
    CAudioMeterReporter* m_meterReporter;  // one reference; NULL when memory ran out
    ISinkConnectorModule* m_connector = nullptr;
    CAudioJitterBufferModule* m_jitter = nullptr;
    CActiveWaveMixerModule* m_mixer = nullptr;
    CVUMeterExModule* m_meter = nullptr;
    CAudioJitterBufferModule* m_monitorJitter = nullptr;
    IDSoundRendererModule* m_monitorRenderer = nullptr;
    IVoIPSink* m_mp4Sink = nullptr;            // not owned
    CMP4MuxerModule* m_mp4Muxer = nullptr;     // the muxer m_mp4Sink belongs to
    CAACTrackStart m_mp4Start;
};
