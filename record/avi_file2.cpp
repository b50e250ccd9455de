#include "record/avi_file2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "record/avi_writer.h"
#include "record/my_error.h"

namespace {

constexpr uint32_t kKeyFrame = 0x10;
// The queue holds this many seconds of the streams' data for a disk that
// falls behind, within these bounds (the lower one for small pictures, whose
// bursts a disk busy elsewhere may also take a while to write); audio, tiny
// beside raw video, far more.
constexpr uint64_t kQueueSeconds = 4;
constexpr uint64_t kMinVideoQueue = 128u << 20;
constexpr uint64_t kMaxVideoQueue = 512u << 20;
constexpr uint64_t kAudioQueueSeconds = 60;
constexpr uint64_t kMinAudioQueue = 1u << 20;
constexpr size_t kPathRoom = 260;     // characters, the terminator included
constexpr int kSegmentInfoBytes = 261;  // the flag byte, the ANSI path and its terminator

struct VideoLayout {
    uint32_t fourcc;  // 0: uncompressed RGB
    uint16_t bitCount;
    uint32_t numerator, denominator;  // bytes per pixel
};

// The layouts of the recordable colour formats; false for any other.
bool LayoutOf(uint32_t colorFormat, VideoLayout& out) {
    switch (colorFormat) {
        case QV_COLOR_FORMAT_RGB24: out = {0, 24, 3, 1}; return true;
        case QV_COLOR_FORMAT_RGB32: out = {0, 32, 4, 1}; return true;
        case QV_COLOR_FORMAT_YUY2: out = {MAKEFOURCC('Y', 'U', 'Y', '2'), 16, 2, 1}; return true;
        case QV_COLOR_FORMAT_YVYU: out = {MAKEFOURCC('Y', 'V', 'Y', 'U'), 16, 2, 1}; return true;
        case QV_COLOR_FORMAT_UYVY: out = {MAKEFOURCC('U', 'Y', 'V', 'Y'), 16, 2, 1}; return true;
        case QV_COLOR_FORMAT_VYUY: out = {MAKEFOURCC('V', 'Y', 'U', 'Y'), 16, 2, 1}; return true;
        case QV_COLOR_FORMAT_I420: out = {MAKEFOURCC('I', '4', '2', '0'), 12, 3, 2}; return true;
        case QV_COLOR_FORMAT_NV12: out = {MAKEFOURCC('N', 'V', '1', '2'), 12, 3, 2}; return true;
        default: return false;
    }
}

}  // namespace

CAVIFile2::CAVIFile2() = default;

CAVIFile2::~CAVIFile2() { Close(); }

int CAVIFile2::Open(const WCHAR* newPath) {
    CVoIPAutoLock hold(&lock);
    if (!newPath || writer) return 0;
    size_t length = 0;
    while (newPath[length] && length < kPathRoom) ++length;
    if (length >= kPathRoom) return 0;
    try {
        // The finished file names itself in its 'segm' block: the whole ANSI
        // path has to fit there.
        if (WideToAnsi(newPath).size() > size_t(kSegmentInfoBytes - 2)) return 0;
        writer = CreateAVIWriter();
        writer->LimitFirstSegment();
        writer->SetIndexLimits(256, 8192);
        writer->SetCaptureFile(true);
        writer->SetBuffering(0x100000, 0x80000);
        writer->SetSegmentInfo(true, nullptr, kSegmentInfoBytes);
    } catch (const MyError&) {
        delete writer;
        writer = nullptr;
        return 0;
    }
    std::memcpy(path, newPath, length * sizeof(WCHAR));
    path[length] = 0;
    return 1;
}

int CAVIFile2::AddVideoStream(uint32_t colorFormat, uint32_t width, uint32_t height, uint32_t framesPerSecond) {
    return AddVideoStream(colorFormat, width, height, FrameRate{framesPerSecond, 1});
}

int CAVIFile2::AddVideoStream(uint32_t colorFormat, uint32_t width, uint32_t height, FrameRate rate) {
    CVoIPAutoLock hold(&lock);
    VideoLayout layout;
    if (!writer || started || rate.rate == 0 || rate.scale == 0 || !LayoutOf(colorFormat, layout)) return 0;
    try {
        CAVIWriterStream* stream = writer->CreateVideoStream();
        videoStream = stream;
        AVIStreamHeader h{};
        h.fccType = MAKEFOURCC('v', 'i', 'd', 's');
        h.fccHandler = layout.fourcc;
        h.dwScale = rate.scale;
        h.dwRate = rate.rate;
        h.dwQuality = 0xFFFFFFFF;
        h.rcFrame = {0, 0, int16_t(width), int16_t(height)};
        stream->SetStreamInfo(h);
        BITMAPINFOHEADER bi{};
        bi.biSize = sizeof bi;
        bi.biWidth = LONG(width);
        bi.biHeight = LONG(height);
        bi.biPlanes = 1;
        bi.biBitCount = layout.bitCount;
        bi.biCompression = layout.fourcc;
        bi.biSizeImage = DWORD(uint64_t(width) * height * layout.numerator / layout.denominator);
        stream->SetFormat(&bi, sizeof bi);
        videoBytesPerSecond = (uint64_t(bi.biSizeImage) * rate.rate + rate.scale - 1) / rate.scale;
    } catch (const MyError&) {
        return 0;
    }
    return 1;
}

int CAVIFile2::AddAudioStream(uint32_t sampleRate, uint32_t channels, uint16_t bitsPerSample) {
    CVoIPAutoLock hold(&lock);
    const uint32_t align = bitsPerSample * channels / 8;
    // A sample frame of no bytes would leave no sample count for a block.
    if (!writer || started || sampleRate == 0 || align == 0 || align > 0xFFFF) return 0;
    try {
        CAVIWriterStream* stream = writer->CreateAudioStream();
        audioStream = stream;
        AVIStreamHeader h{};
        h.fccType = MAKEFOURCC('a', 'u', 'd', 's');
        h.dwScale = 1;
        h.dwRate = sampleRate;
        h.dwQuality = 0xFFFFFFFF;
        h.dwSampleSize = align;
        stream->SetStreamInfo(h);
        WAVEFORMATEX wf{};
        wf.wFormatTag = WAVE_FORMAT_PCM;
        wf.nChannels = WORD(channels);
        wf.nSamplesPerSec = sampleRate;
        wf.nAvgBytesPerSec = DWORD(WORD(align)) * sampleRate;
        wf.nBlockAlign = WORD(align);
        wf.wBitsPerSample = bitsPerSample;
        wf.cbSize = 0;
        stream->SetFormat(&wf, 18);
        audioBytesPerSecond = wf.nAvgBytesPerSec;
    } catch (const MyError&) {
        return 0;
    }
    return 1;
}

int CAVIFile2::Start() {
    CVoIPAutoLock hold(&lock);
    if (started) return 1;
    if (!writer) return 0;
    try {
        writer->Init(path);
        // The header on disk keeps the all-zero block until Finalize rewrites
        // it: only a finished file names itself.
        writer->SetSegmentInfo(false, WideToAnsi(path).c_str(), kSegmentInfoBytes);
    } catch (const MyError&) {
        return 0;
    }
    const uint64_t video =
        std::min(std::max(videoBytesPerSecond * kQueueSeconds, kMinVideoQueue), kMaxVideoQueue);
    const uint64_t audio = std::max(audioBytesPerSecond * kAudioQueueSeconds, kMinAudioQueue);
    if (!queue.Start([this](const CRecordingQueue::Item& item) { return WriteQueued(item); }, video, audio)) return 0;
    started.store(1, std::memory_order_release);
    return 1;
}

bool CAVIFile2::WriteQueued(const CRecordingQueue::Item& item) {
    try {
        if (item.audio) {
            const uint32_t sampleSize = audioStream->GetStreamInfo().dwSampleSize;
            audioStream->Write(kKeyFrame, item.data.data(), uint32_t(item.data.size()),
                               uint32_t(item.data.size()) / sampleSize);
        } else {
            // The frames dropped before this one, as empty chunks.
            for (uint64_t i = 0; i < item.duration; ++i) videoStream->Write(kKeyFrame, nullptr, 0, 1);
            if (item.sync) videoStream->Write(kKeyFrame, item.data.data(), uint32_t(item.data.size()), 1);
        }
    } catch (const MyError& e) {
        char line[512];
        std::snprintf(line, sizeof line, "avi2: recording stopped, a write failed: %s\n",
                      e.Message() ? e.Message() : "no message");
        OutputDebugStringA(line);
        return false;
    }
    return true;
}

int CAVIFile2::WriteStream(uint32_t stream, const void* data, uint32_t bytes) {
    CVoIPAutoLock hold(&lock);
    if (!started || queue.Failed()) return 0;
    CRecordingQueue::Item header;
    header.audio = stream != 0;
    header.sync = true;  // a video item carries its frame
    if (!header.audio) header.duration = pendingDrops;
    if (!(header.audio ? audioStream : videoStream) || (bytes && !data)) return 0;
    char line[64];
    std::snprintf(line, sizeof line, "avi2 WriteStream:%d-%d\n", int(stream), int(bytes));
    OutputDebugStringA(line);
    if (queue.Push(header, data, bytes)) {
        if (!header.audio) pendingDrops = 0;
        return 1;
    }
    if (queue.Failed()) return 0;
    if (header.audio) {
        droppedAudio.fetch_add(1, std::memory_order_relaxed);
        OutputDebugStringA("avi2: the disk is behind, an audio block was lost\n");
        return 0;
    }
    // An empty chunk takes the frame's place with the next frame queued, so
    // the video keeps its time line.
    droppedVideo.fetch_add(1, std::memory_order_relaxed);
    if (pendingDrops++ == 0) OutputDebugStringA("avi2: the disk is behind, video frames are dropped\n");
    return 0;
}

void CAVIFile2::Close() {
    CVoIPAutoLock hold(&lock);
    started.store(0, std::memory_order_release);
    if (pendingDrops) {
        CRecordingQueue::Item header;
        header.duration = pendingDrops;
        queue.Push(header, nullptr, 0);
        pendingDrops = 0;
    }
    queue.Stop();  // writes what is queued
    if (const uint32_t n = droppedVideo.load(std::memory_order_relaxed)) {
        char line[96];
        std::snprintf(line, sizeof line, "avi2: %u video frames dropped while the disk was behind\n", unsigned(n));
        OutputDebugStringA(line);
    }
    if (writer) {
        try {
            writer->Finalize();
        } catch (const MyError&) {
            // The writer's destructor closes the file at the furthest position written.
        }
        delete writer;
        writer = nullptr;
    }
    videoStream = nullptr;
    audioStream = nullptr;
    started.store(0, std::memory_order_release);
}
