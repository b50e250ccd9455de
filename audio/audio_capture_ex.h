// The object behind one opened WASAPI capture endpoint. Every captured packet
// goes to the caller's PCM callbacks, a WAV file, an AVI recorder's audio
// stream and a sink connector. The connector feeds 10 ms blocks to a jitter
// buffer (which a wave mixer drains once per block for AAC encoding), a level
// meter, an optional format converter and an optional monitor played on a
// DirectSound device. AAC frames go to the caller and to up to four MP4
// audio streams.
//
// Lock order: the mixer's output lock, then the capture lock (each tick and
// each captured packet takes both), then the connector's lock, then the locks
// of its sinks. The meter callbacks run without the capture lock, from the
// meter's reporter.
#pragma once

#include <vector>

#include "VuvAudio.h"
#include "audio/audio_capture.h"
#include "audio/audio_convert_module.h"
#include "audio/audio_jitter_buffer_module.h"
#include "audio/audio_meter_reporter.h"
#include "audio/capture_aac_encoder.h"
#include "audio/external_source.h"
#include "audio/vu_meter_ex_module.h"
#include "core/voip_crit_sec.h"

class CActiveWaveMixerModule;
class CAVIFile2;
class CMP4MuxerModule;
class CSinkConnectorModule;
class CWaveFile;

class CAudioCaptureEx : public CAudioCapture, public IExternalSourceCallback, public IVoIPSink {
public:
    enum { kMP4Streams = 4 };

    CAudioCaptureEx();
    // The owner calls Close first.
    ~CAudioCaptureEx() override;

    // Opens the endpoint whose path is `path`, takes 16-bit stereo at 48000 Hz
    // (else 44100 Hz) and builds the module graph. 1 or 0 (nothing kept).
    int Open(const WCHAR* path);
    // Ends the capture and the mixer and releases the graph.
    void Close();
    // The capture thread, then the mixer's ticks that pace the AAC chain;
    // once per open. 1 or 0.
    int Start();
    // Joins the capture thread (nothing when none runs) and stops the mixer;
    // what the AAC chain still holds of the captured audio (the blocks in the
    // jitter buffer, the frames short of an AAC frame, completed with
    // silence, and the codec's delay) goes to the callbacks and the MP4
    // streams. 1.
    // Start, Stop and Close are serialised: two threads may call them at
    // once. On the object's own threads (the capture thread and the mixer
    // thread, which run every callback but the meter's) they would wait for
    // themselves: there they do nothing but say so on the debugger output,
    // and Start and Stop give 0.
    int Stop();
    bool OnOwnThread() const;

    // The format of the extended callback's blocks (and of the AAC encoder
    // opened afterwards). A format other than the device's goes through a
    // converter into blocks of framesPerBlock frames. 0 when not opened or the
    // format is unusable; nothing changes then. From the converted-block
    // callback, the converter it runs in goes once the captured packet's
    // delivery is over, and the blocks it still gives go nowhere.
    int SetOutputFormat(UINT rate, UINT channels, UINT framesPerBlock);
    // The PCM callbacks share one context: each setter replaces it.
    void SetCallback(AUDIO_DATA_CALLBACK callback, void* context);
    void SetCallbackEx(AUDIO_DATA_CALLBACK_EX callback, void* context);
    void SetMeterCallback(AUDIO_METER_CALLBACK callback, void* context);
    void SetMeterCallbackEx(AUDIO_METER_CALLBACK_EX callback, void* context);
    void SetAACCallbackEx(AAC_ENCODER_CALLBACK callback, void* context);

    // A path starts the WAV file of the raw stream (the converted one while a
    // converter is present); NULL finishes it. 0 when one is already open, or
    // none is open for NULL.
    int SetWaveFileOutput(const WCHAR* path);

    // Plays the captured audio on a DirectSound device (NULL: the default);
    // a running monitor is replaced.
    int StartMonitor(const GUID* device);
    void StopMonitor();

    // The recorder's audio stream receives every raw packet while it runs.
    // NULL detaches. The result of the stream's creation.
    int AttachAVI(CAVIFile2* avi);
    // Detaches the recorder when it is the one attached.
    void DetachAVI(CAVIFile2* avi);

    // An encoder already open is replaced. The AAC callbacks may close or
    // reopen the encoder: the one they run in goes once the delivery of its
    // frame is over, and its later frames go nowhere.
    int OpenAACEncoder(const _AAC_ENCODER_PARAM* param, AUDIO_DATA_CALLBACK callback, void* context);
    void CloseAACEncoder();
    // An MP4 audio stream fed with the AAC frames, in slot 0..3; NULL clears
    // the slot. 0 before an AAC encoder is open or for a slot outside 0..3.
    int AttachMP4(CMP4MuxerModule* muxer, int stream);
    // Clears the slot when it still feeds this muxer.
    void DetachMP4(CMP4MuxerModule* muxer, int stream);
    // The muxer in the slot starts recording: its track begins with the sound
    // captured now, after what the chain still holds from before.
    void StartMP4(CMP4MuxerModule* muxer, int stream);

    // The mixer task that paces the AAC chain.
    CActiveWaveMixerModule* Mixer() { return m_mixer; }
    CVoIPCritSec* Lock() { return &m_lock; }

    UINT SampleRate() const { return m_sampleRate; }
    UINT Channels() const { return m_channels; }
    UINT FramesPerBlock() const { return m_framesPerBlock; }
    // The AAC format block (WAVEFORMATEX and decoder configuration); NULL
    // while no encoder is open.
    const WAVEFORMATEX* AACFormat() const { return m_aacEncoder ? m_aacEncoder->Format() : nullptr; }

    // Capture thread: one packet of the device.
    void OnCapturedData(const BYTE* data, UINT32 bytes, LONGLONG time100ns) override;
    // Mixer thread: one block of the paced stream.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    // Inside OnData: one 1024-frame block to encode.
    void OnSourceData(const short* data, int frames) override;

private:
    void ReleaseAAC();  // under the capture lock
    // After the capture and the mixer have stopped: the end of the AAC stream.
    void EndAACStream();
    // One AAC frame of `bytes` bytes in the encoder's output to the callbacks
    // and streams, while the encoder stays the current one.
    void Deliver(const CCaptureAACEncoder* encoder, int bytes, int64_t time);

    CVoIPCritSec m_runLock;  // serialises Start, Stop and Close
    CVoIPCritSec m_lock;
    UINT m_channels = 2;
    UINT m_sampleRate = 48000;
    UINT m_framesPerBlock = 480;
    UINT m_bitsPerSample = 16;
    UINT m_requestedRate = 0;
    UINT m_requestedChannels = 0;
    AUDIO_DATA_CALLBACK m_dataCallback = nullptr;
    AUDIO_DATA_CALLBACK_EX m_dataCallbackEx = nullptr;
    void* m_dataContext = nullptr;
    AUDIO_DATA_CALLBACK m_aacCallback = nullptr;
    AAC_ENCODER_CALLBACK m_aacCallbackEx = nullptr;
    void* m_aacContext = nullptr;
    void* m_aacContextEx = nullptr;
    CWaveFile* m_waveFile = nullptr;  // owned
    CCaptureAACEncoder* m_aacEncoder = nullptr;
    CCaptureAACFeed m_aacFeed;  // the calls into the encoder, which its callbacks may close
    CAVIFile2* m_aviFile = nullptr;   // not owned
    CAudioMeterReporter* m_meterReporter;  // one reference; NULL when memory ran out
    CSinkConnectorModule* m_connector = nullptr;
    CAudioJitterBufferModule* m_jitter = nullptr;
    CActiveWaveMixerModule* m_mixer = nullptr;
    CVUMeterExModule* m_meter = nullptr;
    CAudioJitterBufferModule* m_monitorJitter = nullptr;
    IDSoundRendererModule* m_monitorRenderer = nullptr;
    CAudioConvertModule* m_converter = nullptr;
    CAudioConvertFeed m_convertFeed;  // the packets' deliveries, in which a callback may replace it
    IVoIPSink* m_mp4Sinks[kMP4Streams] = {};  // not owned
    CMP4MuxerModule* m_mp4Muxers[kMP4Streams] = {};  // the muxer each sink belongs to
    CAACTrackStart m_mp4Starts[kMP4Streams];
    // Packets of another size than a block are cut into whole blocks here
    // before the connector, whose sinks take framesPerBlock-frame blocks.
    std::vector<BYTE> m_pending;
};
