// The exported recording functions: AVI recordings over CAVIFile2, MP4
// recordings over CMP4MuxerModule fed by the captures attached to them, and
// the repair of a cut MP4 recording.
#include <new>

#include "VuvIVIderar2.h"
#include "api/d9_compositor_exports.h"
#include "api/handle_families.h"
#include "api/recording_exports.h"
#include "audio/audio_capture_ex.h"
#include "audio/dsound_capture_ex.h"
#include "capture/dshow_capture_ex.h"
#include "core/export_guard.h"
#include "mixer/active_video_mixer_module.h"
#include "record/avi_file2.h"
#include "record/mp4_muxer_module.h"

namespace {

constexpr int kSlots = 4;

using VideoCapture = HandleRef<CDShowCaptureEx>;
using Wasapi = HandleRef<CAudioCaptureEx>;
using DSound = HandleRef<CDSoundCaptureEx>;
using Recorder = HandleRef<CAVIFile2>;
using Muxer = HandleRef<CMP4MuxerModule>;

// Detaches the recorder's captures, or only `only` when it is given. Each
// capture is detached only while it still feeds this recorder, not one
// attached after it.
void DetachSources(CAVIFile2* recorder, const void* only) {
    if (auto video = CHandleRegistry::TakeLink(recorder->videoSource, only)) video->DetachAVI(recorder);
    if (auto audio = CHandleRegistry::TakeLink(recorder->audioSource, only)) audio->DetachAVI(recorder);
}

// Detaches the muxer's producers, or only `only` when it is given; likewise
// only while they still feed this muxer.
void DetachProducers(CMP4MuxerModule* muxer, const void* only) {
    if (auto video = CHandleRegistry::TakeLink(muxer->m_videoCapture, only)) video->DetachMP4(muxer, muxer->m_slot);
    if (auto audio = CHandleRegistry::TakeLink(muxer->m_audioCapture, only)) audio->DetachMP4(muxer, muxer->m_slot);
    if (auto audio = CHandleRegistry::TakeLink(muxer->m_dsoundCapture, only)) audio->DetachMP4(muxer);
    if (auto mixer = CHandleRegistry::TakeLink(muxer->m_videoMixer, only)) mixer->AttachMP4VideoStream(nullptr);
    if (!only) DetachMP4FromCompositor(muxer);
}

// The video capture's slot attached to a muxer being made. Video first, so
// that the journal's video header precedes the audio one.
void AttachSlot(CMp4MuxerBeingMade& muxer, CDShowCaptureEx* capture, int slot) {
    muxer->m_slot = slot;
    if (!capture) return;
    muxer->m_videoCapture = capture;
    capture->AttachMP4Video(muxer.get(), slot);
}

}  // namespace

// --- AVI ------------------------------------------------------------------------------

void StopAviRecorder(void* object) { DetachSources(static_cast<CAVIFile2*>(object), nullptr); }

void ForgetAviSource(void* recorder, void* dying, const HandleFamily&) {
    DetachSources(static_cast<CAVIFile2*>(recorder), dying);
}

void CloseAviRecorder(void* object) {
    auto* recorder = static_cast<CAVIFile2*>(object);
    recorder->Close();
    delete recorder;
}

void* QVS_CreateAVIMuxer(const WCHAR* path, void* video, void* audio) try {
    VideoCapture videoCapture(video);
    Wasapi audioCapture(audio);
    if (!path || (video && !videoCapture) || (audio && !audioCapture)) return nullptr;
    auto* recorder = new (std::nothrow) CAVIFile2;
    if (!recorder) return nullptr;
    if (!recorder->Open(path)) {
        delete recorder;
        return nullptr;
    }
    if (videoCapture) {
        recorder->videoSource = videoCapture.get();
        videoCapture->AttachAVI(recorder);
    }
    if (audioCapture) {
        recorder->audioSource = audioCapture.get();
        audioCapture->AttachAVI(recorder);
    }
    if (!CHandleRegistry::Add(recorder)) {
        StopAviRecorder(recorder);
        CloseAviRecorder(recorder);
        return nullptr;
    }
    return recorder;
} VUV_EXPORT_CATCH(nullptr)

BOOL QVS_StartAVIMuxer(void* handle) try {
    Recorder recorder(handle);
    return recorder && recorder->Start() ? 1 : 0;
} VUV_EXPORT_CATCH(FALSE)

void QVS_StopAVIMuxer(void* handle) try {
    if (Recorder recorder{handle}) StopAviRecorder(recorder.get());
} VUV_EXPORT_CATCH()

void QVS_DestroyAVIMuxer(void* handle) try { CHandleRegistry::Close<CAVIFile2>(handle, __func__); } VUV_EXPORT_CATCH()

// --- MP4 ------------------------------------------------------------------------------

void StopMp4Muxer(void* object) {
    auto* muxer = static_cast<CMP4MuxerModule*>(object);
    DetachProducers(muxer, nullptr);
    muxer->Pause();
}

void ForgetMp4Producer(void* muxer, void* dying, const HandleFamily&) {
    DetachProducers(static_cast<CMP4MuxerModule*>(muxer), dying);
}

void CloseMp4Muxer(void* object) {
    auto* muxer = static_cast<CMP4MuxerModule*>(object);
    muxer->Close();
    delete muxer;  // finishes the file and deletes the journal
}

void* PublishMp4Muxer(CMP4MuxerModule* muxer) {
    if (muxer && !CHandleRegistry::Add(muxer)) {
        StopMp4Muxer(muxer);
        CloseMp4Muxer(muxer);
        return nullptr;
    }
    return muxer;
}

bool CMp4MuxerBeingMade::Open(const WCHAR* path, UINT timescale, BOOL journal) {
    if (m_muxer || !path) return false;
    m_muxer = new (std::nothrow) CMP4MuxerModule;  // from here on the destructor closes it
    return m_muxer && m_muxer->Open(path, timescale ? timescale : 1000, 1, journal);
}

CMp4MuxerBeingMade::~CMp4MuxerBeingMade() {
    if (!m_muxer) return;
    StopMp4Muxer(m_muxer);
    CloseMp4Muxer(m_muxer);
}

void* CMp4MuxerBeingMade::Publish() {
    CMP4MuxerModule* muxer = m_muxer;
    m_muxer = nullptr;
    return PublishMp4Muxer(muxer);
}

void* QVS_CreateMP4MuxerEx(const WCHAR* path, UINT timescale, BOOL journal, void* video, void* audio, int slot) try {
    VideoCapture videoCapture(video);
    Wasapi audioCapture(audio);
    if ((video && !videoCapture) || (audio && !audioCapture) || slot < 0 || slot >= kSlots) return nullptr;
    CMp4MuxerBeingMade muxer;
    if (!muxer.Open(path, timescale, journal)) return nullptr;
    AttachSlot(muxer, videoCapture.get(), slot);
    if (audioCapture) {
        muxer->m_audioCapture = audioCapture.get();
        audioCapture->AttachMP4(muxer.get(), slot);
    }
    return muxer.Publish();
} VUV_EXPORT_CATCH(nullptr)

void* QVS_CreateMP4MuxerEx3(const WCHAR* path, UINT timescale, BOOL journal, void* video, void* audio, int slot) try {
    VideoCapture videoCapture(video);
    DSound audioCapture(audio);
    if ((video && !videoCapture) || (audio && !audioCapture) || slot < 0 || slot >= kSlots) return nullptr;
    CMp4MuxerBeingMade muxer;
    if (!muxer.Open(path, timescale, journal)) return nullptr;
    AttachSlot(muxer, videoCapture.get(), slot);
    if (audioCapture) {
        muxer->m_dsoundCapture = audioCapture.get();
        audioCapture->AttachMP4(muxer.get());
    }
    return muxer.Publish();
} VUV_EXPORT_CATCH(nullptr)

BOOL QVS_StartMP4Muxer(void* handle) try {
    Muxer muxer(handle);
    if (!muxer) return 0;
    if (!muxer->HasStarted()) {
        // The tracks' time line begins now: the audio track with the sound captured now, not with what
        // the audio chain still holds from before.
        if (auto audio = CHandleRegistry::UseLink(muxer->m_audioCapture)) audio->StartMP4(muxer.get(), muxer->m_slot);
        if (auto audio = CHandleRegistry::UseLink(muxer->m_dsoundCapture)) audio->StartMP4(muxer.get());
    }
    if (!muxer->Start()) return 0;  // the recording has failed
    // The video track waits for a key frame after a start or a resume: the encoders that feed it
    // make their next picture one, so the track goes on from the first frame after this call.
    if (auto video = CHandleRegistry::UseLink(muxer->m_videoCapture)) video->ForceKeyFrame(muxer->m_slot);
    if (auto mixer = CHandleRegistry::UseLink(muxer->m_videoMixer)) mixer->ForceKeyFrame();
    ForceKeyFrameForCompositor(muxer.get());
    return 1;
} VUV_EXPORT_CATCH(FALSE)

BOOL QVS_ResumeMP4Muxer(void* handle) try { return QVS_StartMP4Muxer(handle); } VUV_EXPORT_CATCH(FALSE)

BOOL QVS_PauseMP4Muxer(void* handle) try {
    Muxer muxer(handle);
    if (!muxer) return 0;
    muxer->Pause();
    return muxer->Failed() ? 0 : 1;
} VUV_EXPORT_CATCH(FALSE)

void QVS_StopMP4Muxer(void* handle) try {
    if (Muxer muxer{handle}) StopMp4Muxer(muxer.get());
} VUV_EXPORT_CATCH()

void QVS_DestroyMP4Muxer(void* handle) try { CHandleRegistry::Close<CMP4MuxerModule>(handle, __func__); } VUV_EXPORT_CATCH()

void QVS_ReCloseBadMP4(const WCHAR* mp4Path, const WCHAR* journalPath) try {
    if (!mp4Path) return;
    MP4Close2(mp4Path, journalPath, 0);
} VUV_EXPORT_CATCH()

void* QVS_CreateMP4Muxer(void) { return nullptr; }
int QVS_MP4MuxerAddVideoStream(void) { return 0; }
int QVS_MP4MuxerAddAudioStream(void) { return 0; }
int QVS_MP4MuxerPutFrame(void) { return 0; }
