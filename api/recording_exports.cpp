// The exported recording functions: AVI recordings over CAVIFile2, MP4
// recordings over CMP4MuxerModule fed by the captures attached to them, and
// the repair of a cut MP4 recording.
#include <new>

#include "VuvIVIderar2.h"
#include "audio/audio_capture_ex.h"
#include "audio/dsound_capture_ex.h"
#include "capture/dshow_capture_ex.h"
#include "mixer/active_video_mixer_module.h"
#include "record/avi_file2.h"
#include "record/mp4_muxer_module.h"

namespace {

constexpr int kSlots = 4;

CMP4MuxerModule* Muxer(void* handle) { return static_cast<CMP4MuxerModule*>(handle); }

// Opens a paused MP4 recording and attaches the video capture's slot to it;
// NULL when the file cannot be prepared.
CMP4MuxerModule* OpenMuxer(const WCHAR* path, UINT timescale, BOOL journal, void* video, int slot) {
    if (!path || slot < 0 || slot >= kSlots) return nullptr;
    auto* muxer = new (std::nothrow) CMP4MuxerModule;
    if (!muxer) return nullptr;
    if (!muxer->Open(path, timescale ? timescale : 1000, 1, journal)) {
        muxer->Close();
        delete muxer;
        return nullptr;
    }
    // Video first, so that the journal's video header precedes the audio one.
    if (video) {
        auto* capture = static_cast<CDShowCaptureEx*>(video);
        capture->AttachMP4Video(muxer, slot);
        muxer->m_videoCapture = capture;
    }
    muxer->m_slot = slot;
    return muxer;
}

}  // namespace

// --- AVI ------------------------------------------------------------------------------

void* QVS_CreateAVIMuxer(const WCHAR* path, void* video, void* audio) {
    if (!path) return nullptr;
    auto* recorder = new (std::nothrow) CAVIFile2;
    if (!recorder) return nullptr;
    if (!recorder->Open(path)) {
        delete recorder;
        return nullptr;
    }
    if (video) {
        recorder->videoSource = static_cast<CDShowCaptureEx*>(video);
        recorder->videoSource->AttachAVI(recorder);
    }
    if (audio) {
        recorder->audioSource = static_cast<CAudioCaptureEx*>(audio);
        recorder->audioSource->AttachAVI(recorder);
    }
    return recorder;
}

BOOL QVS_StartAVIMuxer(void* handle) {
    if (!handle) return 0;
    return static_cast<CAVIFile2*>(handle)->Start() ? 1 : 0;
}

void QVS_StopAVIMuxer(void* handle) {
    if (!handle) return;
    auto* recorder = static_cast<CAVIFile2*>(handle);
    if (recorder->videoSource) {
        // Only when the capture still feeds this recorder, not one attached after it.
        recorder->videoSource->DetachAVI(recorder);
        recorder->videoSource = nullptr;
    }
    if (recorder->audioSource) {
        recorder->audioSource->DetachAVI(recorder);
        recorder->audioSource = nullptr;
    }
}

void QVS_DestroyAVIMuxer(void* handle) {
    if (!handle) return;
    auto* recorder = static_cast<CAVIFile2*>(handle);
    recorder->Close();
    delete recorder;
}

// --- MP4 ------------------------------------------------------------------------------

void* QVS_CreateMP4MuxerEx(const WCHAR* path, UINT timescale, BOOL journal, void* video, void* audio, int slot) {
    CMP4MuxerModule* muxer = OpenMuxer(path, timescale, journal, video, slot);
    if (muxer && audio) {
        auto* capture = static_cast<CAudioCaptureEx*>(audio);
        capture->AttachMP4(muxer, slot);
        muxer->m_audioCapture = capture;
    }
    return muxer;
}

void* QVS_CreateMP4MuxerEx3(const WCHAR* path, UINT timescale, BOOL journal, void* video, void* audio, int slot) {
    CMP4MuxerModule* muxer = OpenMuxer(path, timescale, journal, video, slot);
    if (muxer && audio) {
        auto* capture = static_cast<CDSoundCaptureEx*>(audio);
        capture->AttachMP4(muxer);
        muxer->m_dsoundCapture = capture;
    }
    return muxer;
}

BOOL QVS_StartMP4Muxer(void* handle) {
    if (!handle) return 0;
    CMP4MuxerModule* muxer = Muxer(handle);
    muxer->Start();
    // The video track waits for a key frame after a start or a resume: the encoders that feed it
    // make their next picture one, so the track goes on from the first frame after this call.
    if (muxer->m_videoCapture) muxer->m_videoCapture->ForceKeyFrame(muxer->m_slot);
    if (muxer->m_videoMixer) muxer->m_videoMixer->ForceKeyFrame();
    return 1;
}

BOOL QVS_ResumeMP4Muxer(void* handle) { return QVS_StartMP4Muxer(handle); }

BOOL QVS_PauseMP4Muxer(void* handle) {
    if (!handle) return 0;
    Muxer(handle)->Pause();
    return 1;
}

void QVS_StopMP4Muxer(void* handle) {
    if (!handle) return;
    CMP4MuxerModule* muxer = Muxer(handle);
    if (muxer->m_videoCapture) {
        // Only when the slot still feeds this muxer, not one attached after it.
        muxer->m_videoCapture->DetachMP4(muxer, muxer->m_slot);
        muxer->m_videoCapture = nullptr;
    }
    // Likewise for the audio captures.
    if (muxer->m_audioCapture) {
        muxer->m_audioCapture->DetachMP4(muxer, muxer->m_slot);
        muxer->m_audioCapture = nullptr;
    }
    if (muxer->m_dsoundCapture) {
        muxer->m_dsoundCapture->DetachMP4(muxer);
        muxer->m_dsoundCapture = nullptr;
    }
    if (muxer->m_videoMixer) {
        muxer->m_videoMixer->AttachMP4VideoStream(nullptr);
        muxer->m_videoMixer = nullptr;
    }
    muxer->Pause();
}

void QVS_DestroyMP4Muxer(void* handle) {
    if (!handle) return;
    CMP4MuxerModule* muxer = Muxer(handle);
    muxer->Close();
    delete muxer;  // finishes the file and deletes the journal
}

void QVS_ReCloseBadMP4(const WCHAR* mp4Path, const WCHAR* journalPath) {
    if (!mp4Path) return;
    MP4Close2(mp4Path, journalPath, 0);
}

void* QVS_CreateMP4Muxer(void) { return nullptr; }
int QVS_MP4MuxerAddVideoStream(void) { return 0; }
int QVS_MP4MuxerAddAudioStream(void) { return 0; }
int QVS_MP4MuxerPutFrame(void) { return 0; }
