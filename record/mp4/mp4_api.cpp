// The MP4 library's exported function interface, its log and the UTF-16 file names at its edge.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/export_guard.h"
#include "record/mp4/mp4_file.h"
#include "record/mp4/mp4_reader.h"
#include "win/windows.h"

namespace vuv::mp4 {

namespace {
// Level and callback apply to the whole process, not to one file. They are atomic so that they can
// be changed while another thread logs.
std::atomic<int> g_logLevel{MP4_LOG_ERROR};
std::atomic<MP4LogCallback> g_logCallback{nullptr};
}  // namespace

void Log(MP4LogLevel level, const char* fmt, ...) {
    if (level > g_logLevel.load()) return;
    va_list ap;
    va_start(ap, fmt);
    // Loaded once into cb, so that clearing the callback meanwhile cannot turn the tested pointer
    // into null before the call.
    if (MP4LogCallback cb = g_logCallback.load()) {
        cb(level, fmt, ap);
    } else {
        // Without a callback of the caller's the lines go to the debugger output.
        char line[1024];
        // Returns the length the full text would have had, which can exceed the buffer. The clamp
        // to 1022 puts the newline at 1022 and the terminator at 1023, the last byte.
        int n = vsnprintf(line, sizeof line - 1, fmt, ap);
        if (n < 0) n = 0;
        if (size_t(n) > sizeof line - 2) n = int(sizeof line - 2);
        line[n] = '\n';
        line[n + 1] = '\0';
        OutputDebugStringA(line);
    }
    va_end(ap);
}

// Converts to the ANSI code page; an empty result stands for a missing name as well as a failed
// conversion.
std::string NarrowPath(const WCHAR* path) {
    if (!path || !path[0]) return {};
    // With a length of -1 the count includes the terminator: "ab" gives 3, and the string is cut
    // to 2 at the end. A result of 0 is a failure and 1 an empty name.
    int n = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(size_t(n), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, path, -1, &out[0], n, nullptr, nullptr) != n) return {};
    out.resize(size_t(n - 1));
    return out;
}

}  // namespace vuv::mp4

using namespace vuv::mp4;

namespace {

// Gives null for a null handle and for one that belongs to a reader, and the exports turn that
// into their failure value. IsReader must decide before the downcast, since the handle itself
// carries no type.
MP4File* Writer(MP4FileHandle h) {
    auto* base = static_cast<MP4Handle*>(h);
    return base && !base->IsReader() ? static_cast<MP4File*>(base) : nullptr;
}

MP4Reader* Reader(MP4FileHandle h) {
    auto* base = static_cast<MP4Handle*>(h);
    return base && base->IsReader() ? static_cast<MP4Reader*>(base) : nullptr;
}

// Null for a writer's handle too, so the track queries built on this need no check of their own
// for the kind of handle.
const ReadTrack* ReaderTrack(MP4FileHandle h, MP4TrackId id) {
    MP4Reader* r = Reader(h);
    return r ? r->Track(id) : nullptr;
}

// Runs f, turning a failed allocation into the given failure result.
template <class R, class F>
R Guard(R failure, F&& f) {
    // Handles failed allocations and nothing else; other exceptions leave Guard and reach
    // VUV_EXPORT_CATCH in the exports that have it.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        Log(MP4_LOG_ERROR, "out of memory");
        return failure;
    }
}

// Compares at most four characters, so text after the fourth is ignored. A null type matches every
// track.
bool TypeMatches(const ReadTrack& t, const char* type) { return !type || strncmp(t.type, type, 4) == 0; }

}  // namespace

VUV_EXPORT void MP4LogSetLevel(MP4LogLevel level) { g_logLevel = int(level); }
VUV_EXPORT MP4LogLevel MP4LogGetLevel(void) { return MP4LogLevel(g_logLevel.load()); }
// Passing null sends the lines to the debugger output again.
VUV_EXPORT void MP4SetLogCallback(MP4LogCallback callback) { g_logCallback = callback; }

VUV_EXPORT MP4FileHandle MP4CreateEx(const WCHAR* fileName, const WCHAR* journalName, uint32_t flags, int addFtyp,
                                     int addIods, char* majorBrand, uint32_t minorVersion, char** supportedBrands,
                                     uint32_t supportedBrandsCount) {
    return Guard<MP4FileHandle>(nullptr, [&]() -> MP4FileHandle {
        std::string path = NarrowPath(fileName);
        if (path.empty()) {
            Log(MP4_LOG_ERROR, "MP4Create: no file name");
            return nullptr;
        }
        // Held by the unique_ptr until Create has succeeded, so a failure or an exception on the
        // way frees the object.
        auto file = std::make_unique<MP4File>();
        // Only the main file name is required. A null journal name narrows to an empty string and
        // is passed on as such.
        if (!file->Create(path, NarrowPath(journalName), flags, addFtyp != 0, addIods != 0, majorBrand,
                          minorVersion, supportedBrands, supportedBrandsCount))
            return nullptr;
        // Converted to the base class before it becomes a handle, because Writer, Reader and
        // MP4Close cast back to exactly MP4Handle. Storing the derived pointer could give them a
        // wrong address.
        return static_cast<MP4Handle*>(file.release());
    });
}

VUV_EXPORT MP4FileHandle MP4Create(const WCHAR* fileName, const WCHAR* journalName, uint32_t flags) {
    // The two ones turn on addFtyp and addIods; no brands are given.
    return MP4CreateEx(fileName, journalName, flags, 1, 1, nullptr, 0, nullptr, 0);
}

VUV_EXPORT bool MP4SetTimeScale(MP4FileHandle file, uint32_t value) try {
    // A null or reader handle makes f null, and the && below then returns false without a call.
    // The other setters and writing functions follow the same pattern.
    MP4File* f = Writer(file);
    return f && f->SetTimeScale(value);
} VUV_EXPORT_CATCH(false)

VUV_EXPORT uint32_t MP4GetTimeScale(MP4FileHandle file) try {
    // Answers for both kinds of handle. At most one of Writer and Reader returns an object for a
    // given handle, so the order of the two tests does not matter.
    if (MP4File* f = Writer(file)) return f->TimeScale();
    if (MP4Reader* r = Reader(file)) return r->TimeScale();
    return 0;
} VUV_EXPORT_CATCH(0)

VUV_EXPORT MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration,
                                           uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                           uint8_t profileCompat, uint8_t AVCLevelIndication,
                                           uint8_t sampleLenFieldSizeMinusOne) try {
    MP4File* f = Writer(file);
    // Guard is entered only with a writer. A failed allocation inside it is logged and returns 0.
    return f ? Guard<MP4TrackId>(0, [&] {
        return f->AddH264VideoTrack(timeScale, sampleDuration, width, height, AVCProfileIndication, profileCompat,
                                    AVCLevelIndication, sampleLenFieldSizeMinusOne);
    })
             : MP4_INVALID_TRACK_ID;
} VUV_EXPORT_CATCH(MP4_INVALID_TRACK_ID)

VUV_EXPORT void MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* sequence,
                                               uint16_t sequenceLen) try {
    // The caller gets no result: a handle that is not a writer's does nothing, and a failed
    // allocation shows only in the log.
    if (MP4File* f = Writer(file))
        Guard(0, [&] {
            f->AddH264SequenceParameterSet(trackId, sequence, sequenceLen);
            // Guard has to return a value, so this one is a filler and is dropped.
            return 0;
        });
} VUV_EXPORT_CATCH()

VUV_EXPORT void MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* picture,
                                              uint16_t pictureLen) try {
    if (MP4File* f = Writer(file))
        Guard(0, [&] {
            f->AddH264PictureParameterSet(trackId, picture, pictureLen);
            return 0;
        });
} VUV_EXPORT_CATCH()

VUV_EXPORT void MP4SetVideoProfileLevel(MP4FileHandle file, uint8_t value) try {
    if (MP4File* f = Writer(file)) f->SetVideoProfileLevel(value);
} VUV_EXPORT_CATCH()

VUV_EXPORT uint8_t MP4GetVideoProfileLevel(MP4FileHandle file, MP4TrackId) try {
    // The track id is ignored, as the level is kept per file. Only a writer has one to report; a
    // reader's handle gives 0.
    MP4File* f = Writer(file);
    return f ? f->VideoProfileLevel() : 0;
} VUV_EXPORT_CATCH(0)

VUV_EXPORT MP4TrackId MP4AddAudioTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration,
                                       uint8_t audioType) try {
    MP4File* f = Writer(file);
    return f ? Guard<MP4TrackId>(0, [&] { return f->AddAudioTrack(timeScale, sampleDuration, audioType); })
             : MP4_INVALID_TRACK_ID;
} VUV_EXPORT_CATCH(MP4_INVALID_TRACK_ID)

VUV_EXPORT void MP4SetAudioProfileLevel(MP4FileHandle file, uint8_t value) try {
    if (MP4File* f = Writer(file)) f->SetAudioProfileLevel(value);
} VUV_EXPORT_CATCH()

VUV_EXPORT uint8_t MP4GetAudioProfileLevel(MP4FileHandle file) try {
    MP4File* f = Writer(file);
    return f ? f->AudioProfileLevel() : 0;
} VUV_EXPORT_CATCH(0)

VUV_EXPORT bool MP4SetTrackESConfiguration(MP4FileHandle file, MP4TrackId trackId, const uint8_t* config,
                                           uint32_t configSize) try {
    MP4File* f = Writer(file);
    return f && Guard(false, [&] { return f->SetTrackESConfiguration(trackId, config, configSize); });
} VUV_EXPORT_CATCH(false)

VUV_EXPORT bool MP4SetTrackIntegerProperty(MP4FileHandle file, MP4TrackId trackId, const char* propName,
                                           int64_t value) try {
    MP4File* f = Writer(file);
    return f && f->SetTrackIntegerProperty(trackId, propName, value);
} VUV_EXPORT_CATCH(false)

VUV_EXPORT bool MP4WriteSample(MP4FileHandle file, MP4TrackId trackId, const uint8_t* bytes, uint32_t numBytes,
                               MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) try {
    MP4File* f = Writer(file);
    // The failure value false covers an allocation that fails while the sample is being stored, so
    // the caller sees the same result as for a refused sample.
    return f && Guard(false, [&] {
        return f->WriteSample(trackId, bytes, numBytes, duration, renderingOffset, isSyncSample);
    });
} VUV_EXPORT_CATCH(false)

VUV_EXPORT void MP4Close(MP4FileHandle file, uint32_t flags) try {
    auto* base = static_cast<MP4Handle*>(file);
    if (!base) return;
    // A reader has no closing step and goes straight to the delete. The result of Close is
    // dropped, and the object is deleted even when Close returns false or runs out of memory, so
    // the handle must not be used again.
    if (MP4File* f = Writer(file)) Guard(false, [&] { return f->Close(flags); });
    delete base;
} VUV_EXPORT_CATCH()

VUV_EXPORT MP4FileHandle MP4Read(const WCHAR* fileName) {
    return Guard<MP4FileHandle>(nullptr, [&]() -> MP4FileHandle {
        std::string path = NarrowPath(fileName);
        // Unlike MP4CreateEx, a missing name is not logged here.
        if (path.empty()) return nullptr;
        auto reader = std::make_unique<MP4Reader>();
        // The reader is still owned by the unique_ptr, so a file that cannot be opened leaves
        // nothing behind.
        if (!reader->Open(path)) return nullptr;
        return static_cast<MP4Handle*>(reader.release());
    });
}

VUV_EXPORT MP4Duration MP4GetDuration(MP4FileHandle file) try {
    // The duration is read from readers only; a writer's handle gives 0.
    MP4Reader* r = Reader(file);
    return r ? r->Duration() : 0;
} VUV_EXPORT_CATCH(MP4_INVALID_DURATION)

VUV_EXPORT uint32_t MP4GetNumberOfTracks(MP4FileHandle file, const char* type, uint8_t) try {
    MP4Reader* r = Reader(file);
    if (!r) return 0;
    uint32_t n = 0;
    // Each match adds 1, and a null type counts all tracks.
    for (const ReadTrack& t : r->Tracks()) n += TypeMatches(t, type);
    return n;
} VUV_EXPORT_CATCH(0)

VUV_EXPORT MP4TrackId MP4FindTrackId(MP4FileHandle file, uint16_t index, const char* type, uint8_t) try {
    MP4Reader* r = Reader(file);
    if (!r) return MP4_INVALID_TRACK_ID;
    // The index counts matching tracks only, from 0, because the decrement runs just after a
    // match. With tracks vide, soun, soun, type "soun" and index 1, the first match lowers the
    // index to 0 and the second is returned.
    for (const ReadTrack& t : r->Tracks())
        if (TypeMatches(t, type) && index-- == 0) return t.id;
    return MP4_INVALID_TRACK_ID;
} VUV_EXPORT_CATCH(MP4_INVALID_TRACK_ID)

VUV_EXPORT const char* MP4GetTrackType(MP4FileHandle file, MP4TrackId trackId) try {
    const ReadTrack* t = ReaderTrack(file, trackId);
    // The text belongs to the reader's track and is not to be freed; use it only while the file is
    // open.
    return t ? t->type : nullptr;
} VUV_EXPORT_CATCH(nullptr)

VUV_EXPORT const char* MP4GetTrackMediaDataName(MP4FileHandle file, MP4TrackId trackId) try {
    const ReadTrack* t = ReaderTrack(file, trackId);
    return t ? t->entry : nullptr;
} VUV_EXPORT_CATCH(nullptr)

VUV_EXPORT uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId trackId) try {
    const ReadTrack* t = ReaderTrack(file, trackId);
    return t ? t->timeScale : 0;
} VUV_EXPORT_CATCH(0)

VUV_EXPORT MP4Duration MP4GetTrackDuration(MP4FileHandle file, MP4TrackId trackId) try {
    const ReadTrack* t = ReaderTrack(file, trackId);
    return t ? t->duration : 0;
} VUV_EXPORT_CATCH(MP4_INVALID_DURATION)

VUV_EXPORT MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId trackId) try {
    const ReadTrack* t = ReaderTrack(file, trackId);
    // The size table holds one entry per sample, so its length is the sample count.
    return t ? MP4SampleId(t->sizes.size()) : 0;
} VUV_EXPORT_CATCH(MP4_INVALID_SAMPLE_ID)

VUV_EXPORT uint32_t MP4GetSampleSize(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId) try {
    const ReadTrack* t = ReaderTrack(file, trackId);
    // Sample ids start at 1 and the table at 0. An id out of range gives 0, the same answer as for
    // an empty sample.
    return t && sampleId >= 1 && sampleId <= t->sizes.size() ? t->sizes[sampleId - 1] : 0;
} VUV_EXPORT_CATCH(0)

VUV_EXPORT bool MP4GetTrackESConfiguration(MP4FileHandle file, MP4TrackId trackId, uint8_t** config,
                                           uint32_t* configSize) try {
    const ReadTrack* t = ReaderTrack(file, trackId);
    // Both outputs are required. They are cleared before the next check, so a track without a
    // configuration leaves null and 0.
    if (!config || !configSize) return false;
    *config = nullptr;
    *configSize = 0;
    if (!t || t->esConfig.empty()) return false;
    *config = static_cast<uint8_t*>(malloc(t->esConfig.size()));
    if (!*config) return false;
    // The caller gets its own copy, which outlives the file and is released with MP4Free.
    memcpy(*config, t->esConfig.data(), t->esConfig.size());
    *configSize = uint32_t(t->esConfig.size());
    return true;
} VUV_EXPORT_CATCH(false)

VUV_EXPORT bool MP4ReadSample(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** bytes,
                              uint32_t* numBytes, MP4Timestamp* startTime, MP4Duration* duration,
                              MP4Duration* renderingOffset, bool* isSyncSample) try {
    MP4Reader* r = Reader(file);
    const ReadTrack* t = r ? r->Track(trackId) : nullptr;
    // Unlike the track queries, this needs the reader itself as well, since the bytes are fetched
    // from the file.
    if (!t || !bytes || !numBytes || sampleId < 1 || sampleId > t->sizes.size()) return false;
    size_t i = sampleId - 1;
    uint32_t size = t->sizes[i];
    // Position and size come from the file's tables, so they are checked before a buffer of that
    // size is allocated.
    if (!r->Inside(t->positions[i], size)) {
        Log(MP4_LOG_ERROR, "MP4ReadSample: sample %u of track %u lies outside the file", sampleId, trackId);
        return false;
    }
    bool allocated = false;
    // A null *bytes asks for a buffer, which the caller releases with MP4Free. Otherwise *numBytes
    // states the capacity of the caller's own buffer. An empty sample still allocates 1 byte,
    // because malloc(0) may return null and would look like a failure.
    if (!*bytes) {
        *bytes = static_cast<uint8_t*>(malloc(size ? size : 1));
        if (!*bytes) return false;
        allocated = true;
    } else if (*numBytes < size) {
        // A buffer of 100 bytes for a sample of 150 ends here with both arguments unchanged.
        Log(MP4_LOG_ERROR, "MP4ReadSample: buffer of %u bytes for a sample of %u", *numBytes, size);
        return false;
    }
    if (!r->ReadAt(t->positions[i], *bytes, size)) {
        Log(MP4_LOG_ERROR, "MP4ReadSample: cannot read sample %u of track %u", sampleId, trackId);
        // Frees only a buffer allocated in this call and resets the pointer, so a retry allocates
        // anew. The caller's own buffer stays with the caller.
        if (allocated) {
            free(*bytes);
            *bytes = nullptr;
        }
        return false;
    }
    *numBytes = size;
    // The remaining outputs are optional and are set only after the data has been read.
    if (startTime) *startTime = t->starts[i];
    if (duration) *duration = t->durations[i];
    // Going through int64_t keeps the sign of a negative offset; the caller gets it back by
    // converting the value to a signed 64-bit integer.
    if (renderingOffset) *renderingOffset = MP4Duration(int64_t(t->offsets[i]));
    if (isSyncSample) *isSyncSample = t->sync[i];
    return true;
} VUV_EXPORT_CATCH(false)

VUV_EXPORT void MP4Free(void* p) { free(p); }
