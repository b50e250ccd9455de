#include "record/mp4_muxer_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/auto_convert_string.h"
#include "core/export_guard.h"
#include "encode/aac_codec.h"
#include "record/mp4/mp4_file.h"

namespace {

constexpr size_t kParameterSetCapacity = 8192;
constexpr double kUnitsPerSecond = 10000000.0;  // 100 ns
// What the queue holds for a disk that falls behind: seconds of H.264 at the
// tens of Mbit/s a capture encodes at most, and minutes of AAC.
constexpr uint64_t kVideoQueueBytes = 64u << 20;
constexpr uint64_t kAudioQueueBytes = 16u << 20;

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes every folder on the path that does not exist yet, up to its last
// separator. The file system's root always exists.
BOOL CreateDirectories(const std::string& path) {
    for (size_t sep = path.find('/'); sep != std::string::npos; sep = path.find('/', sep + 1)) {
        if (sep == 0) continue;
        std::string prefix = path.substr(0, sep);
        if (IsDirectory(prefix)) continue;
        if (mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && IsDirectory(prefix))) return 0;
    }
    return 1;
}

// Index of the next start code (00 00 01) at or after pos, or n.
size_t FindStartCode(const BYTE* d, size_t n, size_t pos) {
    for (size_t i = pos; i + 3 <= n; ++i) {
        if (d[i + 2] > 1) {
            i += 2;  // none of i, i + 1, i + 2 can begin one
            continue;
        }
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    }
    return n;
}

// Calls f(nal, length) for every NAL unit of an Annex B stream, in order, until
// f returns false. A NAL unit runs from its start code (00 00 01, or 00 00 00 01)
// to the next one or to the end, without the zero bytes that trail it.
template <class F>
void ForEachNalUnit(const BYTE* d, size_t n, F&& f) {
    size_t sc = d ? FindStartCode(d, n, 0) : n;
    while (sc < n) {
        const size_t begin = sc + 3;
        const size_t next = FindStartCode(d, n, begin);
        size_t end = next;
        while (end > begin && d[end - 1] == 0) --end;
        if (end > begin && !f(d + begin, end - begin)) return;
        sc = next;
    }
}

// One line with a path to the debugger output.
void DebugLine(const char* format, const std::string& path) {
    std::string line(path.size() + 64, '\0');
    line.resize(size_t(snprintf(&line[0], line.size(), format, path.c_str())));
    OutputDebugStringA(line.c_str());
}

int NalType(const BYTE* nal) { return nal[0] & 0x1F; }

// Calls f(nal, length) for the NAL units of an access unit that follow its
// leading parameter sets (7, 8), SEI (6) and delimiters (9).
template <class F>
void ForEachPictureNalUnit(const BYTE* d, size_t n, F&& f) {
    bool leading = true;
    ForEachNalUnit(d, n, [&](const BYTE* nal, size_t length) {
        const int type = NalType(nal);
        leading = leading && (type == 7 || type == 8 || type == 6 || type == 9);
        if (!leading) f(nal, length);
        return true;
    });
}

struct ParameterSets {
    std::vector<BYTE> sps, pps;
};

// The first SPS and PPS of an access unit (with their NAL header bytes).
// False when either is missing or does not fit its buffer.
bool ExtractParameterSets(const BYTE* data, UINT bytes, ParameterSets& out) {
    bool fits = true;
    ForEachNalUnit(data, bytes, [&](const BYTE* nal, size_t n) {
        const int type = NalType(nal);
        if (type == 7 || type == 8) {
            if (n > kParameterSetCapacity) {
                fits = false;
                return false;
            }
            (type == 7 ? out.sps : out.pps).assign(nal, nal + n);
        }
        return out.sps.empty() || out.pps.empty();
    });
    return fits && !out.sps.empty() && !out.pps.empty();
}

// Sampling-frequency index of the AAC audio specific configuration.
int GetAACSamplingFrequencyIndex(DWORD rate) {
    static const DWORD kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < int(sizeof kRates / sizeof kRates[0]); ++i)
        if (kRates[i] == rate) return i;
    return 4;
}

vuv::mp4::MP4File* File(MP4FileHandle handle) { return static_cast<vuv::mp4::MP4File*>(static_cast<vuv::mp4::MP4Handle*>(handle)); }

// Closes the file as MP4Close does; true when the file was finished (its moov written).
bool CloseFile(MP4FileHandle handle) {
    auto* base = static_cast<vuv::mp4::MP4Handle*>(handle);
    bool finished = false;
    if (!base->IsReader()) {
        try {
            finished = static_cast<vuv::mp4::MP4File*>(base)->Close(0);
        } catch (const std::bad_alloc&) {
            vuv::mp4::Log(MP4_LOG_ERROR, "out of memory");
        }
    }
    delete base;
    return finished;
}

}  // namespace

CMP4MuxerModule::~CMP4MuxerModule() {
    FinishWriting();
    if (m_file) {
        const bool finished = CloseFile(m_file);
        m_file = nullptr;
        // A file that could not be finished keeps its journal, for the repair.
        if (finished && !m_journalPath.empty()) unlink(m_journalPath.c_str());
    }
    for (CStreamSink* sink : m_sinks) sink->Destroy();
    m_sinks.clear();
    m_master = nullptr;
}

BOOL CMP4MuxerModule::Open(const WCHAR* path, UINT timescale, UINT flags, BOOL journal) {
    if (m_file) return 0;
    CAutoConvertString converted(path);
    const char* narrow = path ? converted.ToMultiByte() : nullptr;
    if (!narrow || !narrow[0]) return 0;
    const std::string ansi = narrow;

    if (FILE* probe = fopen(ansi.c_str(), "w")) {
        fclose(probe);
    } else {
        DebugLine("CMP4MuxerModule: Build Path %s \n", ansi);
        if (!CreateDirectories(ansi)) {
            DebugLine("CMP4MuxerModule: Invalid path %s\n", ansi);
            return 0;
        }
    }

    std::string journalPath;
    std::u16string journalName;
    if (journal) {
        journalPath = ansi + ".info";
        CAutoConvertString back(journalPath.c_str());
        const WCHAR* wide = back.ToWideChar();
        if (!wide) return 0;
        journalName = wide;
    }
    m_file = MP4Create(path, journal ? journalName.c_str() : nullptr, flags ? MP4_CREATE_64BIT_DATA : 0);
    if (!m_file) return 0;
    if (!m_queue.Start([this](const CRecordingQueue::Item& sample) { return WriteQueuedSample(sample) != 0; },
                       kVideoQueueBytes, kAudioQueueBytes))
        return 0;
    m_journalPath = journalPath;
    m_timescale = timescale;
    return MP4SetTimeScale(m_file, timescale) ? 1 : 0;
}

BOOL CMP4MuxerModule::Start() {
    CVoIPAutoLock lock(&m_lock);
    m_running = 1;
    m_started.store(true, std::memory_order_release);
    return m_queue.Failed() ? 0 : 1;
}

void CMP4MuxerModule::FinishWriting() {
    {
        CVoIPAutoLock lock(&m_lock);
        m_running = 0;
        // The newest audio frame lasts its own length.
        for (CStreamSink* sink : m_sinks) {
            if (!m_file || !sink->IsAudio()) continue;
            auto* audio = static_cast<CMP4AudioStreamSink*>(sink);
            WriteHeldAudio(audio, audio->m_heldFrame + 1);
        }
    }
    m_queue.Stop();
    const UINT video = m_droppedVideo.load(), audio = m_droppedAudio.load();
    if ((video || audio) && !m_dropsReported) {
        m_dropsReported = true;
        char line[128];
        snprintf(line, sizeof line, "CMP4MuxerModule: %u video units and %u AAC frames dropped, the disk was behind\n",
                 video, audio);
        OutputDebugStringA(line);
    }
}

BOOL CMP4MuxerModule::WriteQueuedSample(const CRecordingQueue::Item& s) {
    if (!MP4WriteSample(m_file, s.stream, s.data.data(), uint32_t(s.data.size()), s.duration, MP4Duration(s.offset),
                        s.sync)) {
        OutputDebugStringA("CMP4MuxerModule: recording stopped, a write into the file failed\n");
        return 0;
    }
    if (!s.audio && std::find(m_editTracks.begin(), m_editTracks.end(), s.stream) == m_editTracks.end()) {
        // A reordered stream shows its first picture one reordering delay after its first decode:
        // presentation begins there, at time 0 with the other track.
        m_editTracks.push_back(s.stream);
        if (s.offset) File(m_file)->SetTrackEditMediaTime(s.stream, uint64_t(s.offset));
    }
    return 1;
}

void CMP4MuxerModule::Pause() {
    CVoIPAutoLock lock(&m_lock);
    m_running = 0;
}

bool CMP4MuxerModule::AddSink(CStreamSink* sink) {
    try {
        m_sinks.push_back(sink);
    } catch (const std::bad_alloc&) {
        return false;
    }
    CStreamSink* master = m_master.load(std::memory_order_relaxed);
    if (!master || sink->Priority() > master->Priority()) m_master.store(sink, std::memory_order_release);
    return true;
}

CMP4VideoStreamSink* CMP4MuxerModule::AddVideoStream(const BYTE* firstAccessUnit, UINT bytes, WORD width,
                                                     WORD height, float framesPerSecond) {
    if (!(framesPerSecond > 0) || !std::isfinite(framesPerSecond)) return nullptr;
    const float sampleDuration = float(m_timescale) / framesPerSecond;
    return AddVideo(firstAccessUnit, bytes, width, height, MP4Duration(sampleDuration),
                    kUnitsPerSecond / double(framesPerSecond));
}

CMP4VideoStreamSink* CMP4MuxerModule::AddVideoStreamForDuration(const BYTE* firstAccessUnit, UINT bytes, WORD width,
                                                                WORD height, UINT frameDuration) {
    if (frameDuration == 0) return nullptr;
    return AddVideo(firstAccessUnit, bytes, width, height,
                    MP4Duration(ULONGLONG(m_timescale) * frameDuration / 10000000ULL), double(frameDuration));
}

CMP4VideoStreamSink* CMP4MuxerModule::AddVideo(const BYTE* firstAccessUnit, UINT bytes, WORD width, WORD height,
                                               MP4Duration sampleDuration, double frameDuration) {
    // Held while the track is made: no sample is queued meanwhile, and none
    // has been before, so the writer thread is not reading the tracks.
    CVoIPAutoLock lock(&m_lock);
    if (!m_file || m_started || !(frameDuration >= 1)) return nullptr;
    ParameterSets sets;
    try {
        if (!ExtractParameterSets(firstAccessUnit, bytes, sets)) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // profile_idc, the constraint flags and level_idc follow the NAL header.
    if (sets.sps.size() < 4) return nullptr;

    MP4SetVideoProfileLevel(m_file, 0x7F);
    const MP4TrackId trackId = MP4AddH264VideoTrack(m_file, m_timescale, sampleDuration, width, height,
                                                    sets.sps[1], sets.sps[2], sets.sps[3], 3);
    if (trackId == MP4_INVALID_TRACK_ID) return nullptr;
    MP4AddH264SequenceParameterSet(m_file, trackId, sets.sps.data(), uint16_t(sets.sps.size()));
    MP4AddH264PictureParameterSet(m_file, trackId, sets.pps.data(), uint16_t(sets.pps.size()));

    auto* sink = new (std::nothrow) CMP4VideoStreamSink(trackId, this, frameDuration, m_timescale);
    if (!sink) return nullptr;
    if (!AddSink(sink)) {
        delete sink;
        return nullptr;
    }
    return sink;
}

CMP4AudioStreamSink* CMP4MuxerModule::AddAudioStream(const WAVEFORMATEX* format, UINT samplesPerFrame,
                                                     UINT reserved) {
    (void)reserved;
    CVoIPAutoLock lock(&m_lock);  // as in AddVideo
    if (!m_file || m_started || !format || format->nSamplesPerSec == 0 || samplesPerFrame == 0) return nullptr;
    const DWORD rate = format->nSamplesPerSec;
    const uint32_t sampleDuration = uint32_t(m_timescale * samplesPerFrame / rate);
    const MP4TrackId trackId = MP4AddAudioTrack(m_file, m_timescale, sampleDuration, MP4_MPEG4_AUDIO_TYPE);
    if (trackId == MP4_INVALID_TRACK_ID) return nullptr;
    MP4SetAudioProfileLevel(m_file, 2);

    // AudioSpecificConfig of AAC LC: object type 2, frequency index, channel configuration.
    const int index = GetAACSamplingFrequencyIndex(rate);
    const uint8_t config[2] = {uint8_t(0x10 | (index >> 1)), uint8_t(((index & 1) << 7) | (format->nChannels << 3))};
    MP4SetTrackESConfiguration(m_file, trackId, config, 2);
    MP4SetTrackIntegerProperty(m_file, trackId, "mdia.minf.stbl.stsd.mp4a.channels", format->nChannels);
    // Players start the sound after the encoder's start-up silence, at the first captured sample.
    File(m_file)->SetTrackEditMediaTime(trackId, (uint64_t(vuv::faac::kEncoderDelay) * m_timescale + rate / 2) / rate);

    const double frameDuration = double(samplesPerFrame) * kUnitsPerSecond / double(rate);
    auto* sink = new (std::nothrow) CMP4AudioStreamSink(trackId, this, frameDuration, rate, m_timescale);
    if (!sink) return nullptr;
    if (!AddSink(sink)) {
        delete sink;
        return nullptr;
    }
    return sink;
}

BOOL CMP4MuxerModule::PutFrame(CStreamSink* sink, UINT trackId, ULONGLONG startTime, BOOL isSync, const BYTE* data,
                               UINT bytes) {
    (void)startTime;
    CVoIPAutoLock lock(&m_lock);
    if (m_queue.Failed()) return 0;
    if (sink->IsAudio()) {
        if (!m_running) return 0;
        return PutAudio(static_cast<CMP4AudioStreamSink*>(sink), trackId, data, bytes);
    }
    auto* video = static_cast<CMP4VideoStreamSink*>(sink);
    if (!m_running) {
        // After a pause the track starts again at a key frame.
        video->m_needKey = 1;
        return 0;
    }
    if (video->m_needKey && !isSync) {
        if (m_videoBehind) m_droppedVideo.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (!PutVideo(video, trackId, isSync, data, bytes)) return 0;
    if (isSync) video->m_needKey = 0;
    return 1;
}

BOOL CMP4MuxerModule::PutAudio(CMP4AudioStreamSink* sink, UINT trackId, const BYTE* data, UINT bytes) {
    if (!data || bytes == 0) return 0;
    const BYTE* sample = data;
    UINT size = bytes;
    if (bytes >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
        // ADTS header: 7 bytes, 9 when a CRC follows (protection_absent 0).
        const UINT header = (data[1] & 0x01) ? 7 : 9;
        if (bytes <= header) return 0;
        sample += header;
        size -= header;
    }
    // Each sample lasts until the next written frame starts, so a pause stays inside the last sample
    // before it, the time before the first one inside the first, and every later sample begins at its
    // own frame's time.
    const BOOL written = WriteHeldAudio(sink, sink->m_frames);
    try {
        sink->m_held.assign(sample, sample + size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    sink->m_holding = true;
    sink->m_heldFrame = sink->m_frames;
    (void)trackId;
    return written;
}

BOOL CMP4MuxerModule::WriteHeldAudio(CMP4AudioStreamSink* sink, ULONGLONG until) {
    if (!sink->m_holding) return 1;
    sink->m_holding = false;
    // Frame n starts at 1024 x n samples, in the track's time scale.
    const LONGLONG end = LONGLONG(1024ull * sink->m_timescale * until / sink->m_sampleRate);
    CRecordingQueue::Item header;
    header.stream = sink->TrackId();
    header.audio = true;
    header.sync = true;
    header.duration = uint64_t(end - sink->m_lastEnd);
    if (!m_queue.Push(header, sink->m_held.data(), sink->m_held.size())) {
        // Its time goes to the next frame written.
        if (!m_queue.Failed()) {
            m_droppedAudio.fetch_add(1, std::memory_order_relaxed);
            OutputDebugStringA("CMP4MuxerModule: the disk is behind, an AAC frame was lost\n");
        }
        return 0;
    }
    sink->m_lastEnd = end;
    return 1;
}

BOOL CMP4MuxerModule::PutVideo(CMP4VideoStreamSink* sink, UINT trackId, BOOL isSync, const BYTE* data,
                               UINT bytes) {
    // The NAL units after the leading parameter sets, SEI and delimiters, each
    // behind its length (4 bytes, big-endian) instead of its start code.
    size_t size = 0;
    m_nals.clear();
    try {
        ForEachPictureNalUnit(data, bytes, [&](const BYTE* nal, size_t n) {
            m_nals.emplace_back(nal, n);
            size += 4 + n;
        });
        if (size == 0) return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const ULONGLONG end = sink->GetEndTime();
    const ULONGLONG t = end * sink->m_timescale / 10000000ULL;
    CRecordingQueue::Item header;
    header.stream = trackId;
    header.sync = isSync != 0;
    header.duration = t - sink->m_lastT;
    // In track units, rounded; an offset the file's 32-bit field cannot hold is left out.
    const unsigned __int128 scaled =
        (static_cast<unsigned __int128>(sink->m_renderingOffset) * sink->m_timescale + 45000) / 90000;
    header.offset = scaled <= INT32_MAX ? int64_t(scaled) : 0;
    const bool queued = m_queue.Push(header, size, [&](BYTE* out) {
        for (const auto& [nal, n] : m_nals) {
            out[0] = BYTE(n >> 24), out[1] = BYTE(n >> 16), out[2] = BYTE(n >> 8), out[3] = BYTE(n);
            memcpy(out + 4, nal, n);
            out += 4 + n;
        }
    });
    if (!queued) {
        if (m_queue.Failed()) return 0;
        // The units after it need it: the track goes on at the next key
        // frame, whose sample spans the gap.
        m_droppedVideo.fetch_add(1, std::memory_order_relaxed);
        if (!m_videoBehind) OutputDebugStringA("CMP4MuxerModule: the disk is behind, video units are dropped\n");
        m_videoBehind = true;
        sink->m_needKey = 1;
        return 0;
    }
    m_videoBehind = false;
    sink->m_lastT = t;
    return 1;
}

BOOL CMP4MuxerModuleEx::AddH264VideoStream(IVoIPSink** sink, const BYTE* firstAccessUnit, UINT bytes, UINT width,
                                           UINT height, UINT frameDuration) {
    CMP4VideoStreamSink* added =
        AddVideoStreamForDuration(firstAccessUnit, bytes, WORD(width), WORD(height), frameDuration);
    if (sink) *sink = added;
    return 1;
}

BOOL CMP4MuxerModuleEx::AddAACAudioStream(IVoIPSink** sink, const WAVEFORMATEX* format, UINT samplesPerFrame) {
    CMP4AudioStreamSink* added = CMP4MuxerModule::AddAudioStream(format, samplesPerFrame, 20000);
    if (sink) *sink = added;
    return 1;
}

BOOL IMP4MuxerModule::Create(const WCHAR* path, UINT timescale, IMP4MuxerModule*& out) try {
    auto* muxer = new (std::nothrow) CMP4MuxerModuleEx();
    if (!muxer) return 0;
    if (!muxer->Open(path, timescale, 1, 1)) {
        delete static_cast<CMP4MuxerModule*>(muxer);
        return 0;
    }
    out = muxer;
    return 1;
} VUV_EXPORT_CATCH(FALSE)
