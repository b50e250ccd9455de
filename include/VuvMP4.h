/* The MP4 file library's function interface. */
#ifndef VUV_MP4_H
#define VUV_MP4_H

#include "VuvDefs.h"

#include <stdarg.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

typedef void* MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)NULL)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_SAMPLE_ID ((MP4SampleId)0)
#define MP4_INVALID_DURATION ((MP4Duration)-1)

/* MP4Create / MP4CreateEx flags. */
#define MP4_CREATE_64BIT_DATA 0x01 /* 64-bit mdat size and chunk offsets */
#define MP4_CREATE_64BIT_TIME 0x02 /* version 1 time atoms */

/* MP4Close / MP4Close2 flags. */
#define MP4_CLOSE_DO_NOT_COMPUTE_BITRATE 0x01

#define MP4_MPEG4_AUDIO_TYPE 0x40

#define MP4_VIDEO_TRACK_TYPE "vide"
#define MP4_AUDIO_TRACK_TYPE "soun"

typedef enum MP4LogLevel {
    MP4_LOG_NONE = 0,
    MP4_LOG_ERROR = 1,
    MP4_LOG_WARNING = 2,
    MP4_LOG_INFO = 3,
    MP4_LOG_VERBOSE1 = 4,
    MP4_LOG_VERBOSE2 = 5,
    MP4_LOG_VERBOSE3 = 6,
    MP4_LOG_VERBOSE4 = 7
} MP4LogLevel;

/* Receives every message at or below the log level; NULL restores the default (standard error). */
typedef void (*MP4LogCallback)(MP4LogLevel level, const char* fmt, va_list ap);

VUV_EXTERN_C_BEGIN

/* Logging. */
VUV_API void MP4LogSetLevel(MP4LogLevel level);
VUV_API MP4LogLevel MP4LogGetLevel(void);
VUV_API void MP4SetLogCallback(MP4LogCallback callback);

/* Writing. journalName (or NULL for none) names the recovery journal written beside the file. */
VUV_API MP4FileHandle MP4Create(const WCHAR* fileName, const WCHAR* journalName, uint32_t flags);
VUV_API MP4FileHandle MP4CreateEx(const WCHAR* fileName, const WCHAR* journalName, uint32_t flags, int addFtyp,
                                  int addIods, char* majorBrand, uint32_t minorVersion, char** supportedBrands,
                                  uint32_t supportedBrandsCount);
VUV_API bool MP4SetTimeScale(MP4FileHandle file, uint32_t value);
VUV_API uint32_t MP4GetTimeScale(MP4FileHandle file);
VUV_API MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration,
                                        uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                        uint8_t profileCompat, uint8_t AVCLevelIndication,
                                        uint8_t sampleLenFieldSizeMinusOne);
VUV_API void MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* sequence,
                                            uint16_t sequenceLen);
VUV_API void MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId trackId, const uint8_t* picture,
                                           uint16_t pictureLen);
VUV_API void MP4SetVideoProfileLevel(MP4FileHandle file, uint8_t value);
VUV_API uint8_t MP4GetVideoProfileLevel(MP4FileHandle file, MP4TrackId trackId);
VUV_API MP4TrackId MP4AddAudioTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration,
                                    uint8_t audioType);
VUV_API void MP4SetAudioProfileLevel(MP4FileHandle file, uint8_t value);
VUV_API uint8_t MP4GetAudioProfileLevel(MP4FileHandle file);
VUV_API bool MP4SetTrackESConfiguration(MP4FileHandle file, MP4TrackId trackId, const uint8_t* config,
                                        uint32_t configSize);
/* Knows "mdia.minf.stbl.stsd.mp4a.channels"; any other name fails. */
VUV_API bool MP4SetTrackIntegerProperty(MP4FileHandle file, MP4TrackId trackId, const char* propName,
                                        int64_t value);
VUV_API bool MP4WriteSample(MP4FileHandle file, MP4TrackId trackId, const uint8_t* bytes, uint32_t numBytes,
                            MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample);

/* Finishes a written file (or releases a read handle). */
VUV_API void MP4Close(MP4FileHandle file, uint32_t flags);
/* Finishes in place a recording cut off before its index was written, from its recovery journal. */
VUV_API bool MP4Close2(const WCHAR* mp4Path, const WCHAR* journalPath, uint32_t flags);

/* Reading. */
VUV_API MP4FileHandle MP4Read(const WCHAR* fileName);
VUV_API MP4Duration MP4GetDuration(MP4FileHandle file);
VUV_API uint32_t MP4GetNumberOfTracks(MP4FileHandle file, const char* type, uint8_t subType);
VUV_API MP4TrackId MP4FindTrackId(MP4FileHandle file, uint16_t index, const char* type, uint8_t subType);
VUV_API const char* MP4GetTrackType(MP4FileHandle file, MP4TrackId trackId);
VUV_API const char* MP4GetTrackMediaDataName(MP4FileHandle file, MP4TrackId trackId);
VUV_API uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId trackId);
VUV_API MP4Duration MP4GetTrackDuration(MP4FileHandle file, MP4TrackId trackId);
VUV_API MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId trackId);
VUV_API uint32_t MP4GetSampleSize(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId);
VUV_API bool MP4GetTrackESConfiguration(MP4FileHandle file, MP4TrackId trackId, uint8_t** config,
                                        uint32_t* configSize);
/* *bytes NULL: the library allocates the buffer (release it with MP4Free); else *numBytes is its size. */
VUV_API bool MP4ReadSample(MP4FileHandle file, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** bytes,
                           uint32_t* numBytes, MP4Timestamp* startTime, MP4Duration* duration,
                           MP4Duration* renderingOffset, bool* isSyncSample);
VUV_API void MP4Free(void* p);

VUV_EXTERN_C_END

#endif
