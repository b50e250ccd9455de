/* MP4 and AVI recording. */
#ifndef VUV_RECORD_H
#define VUV_RECORD_H

#include "VuvCore.h"

#ifdef __cplusplus

/* ---- Muxer modules --------------------------------------------------------
 * The interface the MP4 and AVI muxer modules share. A stream-adding operation
 * stores the new stream's input in *sink; producers push their frames into it.
 * A module that does not take a kind of stream keeps the base form, which adds
 * nothing and returns 0. */
class IBaseMuxerModule {
public:
    virtual void Destroy() = 0;
    virtual BOOL AddVideoStream(IVoIPSink** sink, const BYTE* reserved1, UINT reserved2, UINT colorFormat,
                                UINT width, UINT height, UINT frameDuration /* 100 ns */) {
        (void)sink, (void)reserved1, (void)reserved2, (void)colorFormat, (void)width, (void)height,
            (void)frameDuration;
        return 0;
    }
    virtual BOOL AddAudioStream(IVoIPSink** sink, UINT sampleRate, UINT channels, WORD bitsPerSample) {
        (void)sink, (void)sampleRate, (void)channels, (void)bitsPerSample;
        return 0;
    }
    virtual BOOL Start() = 0;
    virtual void Stop() = 0;

protected:
    ~IBaseMuxerModule() = default;
};

/* ---- MP4 muxer module -----------------------------------------------------
 * Records one H.264 video track and one AAC audio track (either may be
 * missing) into one MP4 file, with the recovery journal "<path>.info" beside
 * it while it records. Add the streams first, then Start (a stream added
 * after the first Start is refused: *sink := NULL); push H.264 access
 * units (Annex B, 4-byte start codes) and AAC frames (raw or with an ADTS
 * header) into the sinks, each with its 32-byte _ENCODED_FRAME_INFO. Stop
 * pauses: frames keep being counted but are not written, so the pause stays
 * in the file as one long sample of each track. Destroy finishes the file
 * and deletes the journal; the producers must have stopped pushing before. */
class IMP4MuxerModule : public IBaseMuxerModule {
public:
    /* *sink := the video stream's input, or NULL when the first access unit
     * lacks an SPS or a PPS or the track cannot be made. Returns 1. */
    virtual BOOL AddH264VideoStream(IVoIPSink** sink, const BYTE* firstAccessUnit, UINT bytes, UINT width,
                                    UINT height, UINT frameDuration /* 100 ns, > 0 */) = 0;
    /* *sink := the audio stream's input, or NULL. Returns 1. */
    virtual BOOL AddAACAudioStream(IVoIPSink** sink, const WAVEFORMATEX* format, UINT samplesPerFrame) = 0;

    /* Creates the file (and any missing folders on its path) with the movie
     * time scale given (0 fails). out := the module; returns 1, or 0 with out
     * unchanged. */
    static VUV_API BOOL Create(const WCHAR* path, UINT timescale, IMP4MuxerModule*& out);

protected:
    ~IMP4MuxerModule() = default;
};
/* ---- end of MP4 muxer module --------------------------------------------- */

/* ---- AVI muxer module -----------------------------------------------------
 * Records one stream of raw video frames and one stream of PCM audio into an
 * OpenDML AVI file: every block pushed into an input becomes one chunk, in
 * arrival order, without time stamps. Add the streams first, then Start,
 * which creates the file; Stop does nothing; Destroy finishes the file. The
 * producers must have stopped pushing before Destroy.
 *   AddVideoStream: colorFormat a _QV_COLOR_FORMAT; the stream's rate is the
 *     integer frame rate 10,000,000 / frameDuration; reserved1 and reserved2
 *     are not read. Returns 1 with *sink := the video input; 0 with *sink :=
 *     NULL for an unknown format, a rate of 0, or once started.
 *   AddAudioStream: PCM of the given layout. Returns 1 with *sink := the
 *     audio input; 0 with *sink := NULL when a sample frame would have no
 *     bytes, the rate is 0, or once started.
 *   Start: 1 when the file is open for writing (again 1 when it already is),
 *     0 when it cannot be created. */
class IAVIMuxerModule : public IBaseMuxerModule {
public:
    /* out := a module that will write the AVI file at path; returns 1, or 0
     * with out unchanged (NULL path, a path of 260 or more characters, or one
     * whose ANSI form is longer than 259 bytes). */
    static VUV_API BOOL Create(const WCHAR* path, IAVIMuxerModule*& out);

protected:
    ~IAVIMuxerModule() = default;
};
/* ---- end of AVI muxer module --------------------------------------------- */

#endif /* __cplusplus */

/* ---- Recording functions ---------------------------------------------------
 * A capture handle given to a creator must be a live one of its family, or
 * NULL; anything else gives NULL (see Handles in VuvCore.h).
 * AVI: the recorder handle takes the frames of a video capture
 * (QVS_OpenVideoCapture) and the PCM of a WASAPI audio capture, either NULL.
 * Create opens it, start creates the file, stop detaches the captures (the
 * file stays open), destroy stops it when it was not stopped and finishes the
 * file. */
VUV_EXPORT void* QVS_CreateAVIMuxer(const WCHAR* path, void* videoCapture, void* audioCapture);
VUV_EXPORT BOOL QVS_StartAVIMuxer(void* recorder);
VUV_EXPORT void QVS_StopAVIMuxer(void* recorder);
VUV_EXPORT void QVS_DestroyAVIMuxer(void* recorder);

/* MP4: a recording (timescale 0: 1000; journal: "<path>.info" while it runs)
 * with an H.264 track from the video capture's encoder slot (0 to 3) and an
 * AAC track of the audio capture: WASAPI (stream index slot) for Ex, the
 * DirectSound capture for Ex3. The tracks are made here, from the encoders
 * open now: open the slot's H.264 encoder and the capture's AAC encoder
 * first. A missing encoder is a missing track, without an error; an encoder
 * opened later adds none, and closing one ends its track. The video track
 * starts at a key frame. Created paused; stop detaches every producer and
 * pauses; destroy stops it when it was not stopped, finishes the file and
 * deletes the journal. */
VUV_EXPORT void* QVS_CreateMP4MuxerEx(const WCHAR* path, UINT timescale, BOOL journal, void* videoCapture,
                                      void* audioCapture, int slot);
VUV_EXPORT void* QVS_CreateMP4MuxerEx3(const WCHAR* path, UINT timescale, BOOL journal, void* videoCapture,
                                       void* audioCapture, int slot);
VUV_EXPORT BOOL QVS_StartMP4Muxer(void* muxer);
VUV_EXPORT BOOL QVS_PauseMP4Muxer(void* muxer);
VUV_EXPORT BOOL QVS_ResumeMP4Muxer(void* muxer);
VUV_EXPORT void QVS_StopMP4Muxer(void* muxer);
VUV_EXPORT void QVS_DestroyMP4Muxer(void* muxer);
/* Repairs a cut recording from its journal; reports nothing, keeps the journal. */
VUV_EXPORT void QVS_ReCloseBadMP4(const WCHAR* mp4Path, const WCHAR* journalPath);
/* Kept for old callers: they do nothing and return 0. */
VUV_EXPORT void* QVS_CreateMP4Muxer(void);
VUV_EXPORT int QVS_MP4MuxerAddVideoStream(void);
VUV_EXPORT int QVS_MP4MuxerAddAudioStream(void);
VUV_EXPORT int QVS_MP4MuxerPutFrame(void);
/* ---- end of recording functions ------------------------------------------ */

#endif
