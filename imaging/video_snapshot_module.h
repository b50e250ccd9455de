// Turns the next frames pushed into it into picture files, JPEG or 24-bit
// BMP, converting and writing them on a worker thread of its own so the
// producer never waits for the disk.
#ifndef VUV_IMAGING_VIDEO_SNAPSHOT_MODULE_H
#define VUV_IMAGING_VIDEO_SNAPSHOT_MODULE_H

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "VuvImaging.h"
#include "core/voip_crit_sec.h"
#include "imaging/color_space_converter.h"

// Longest file name of a picture, in UTF-16 units, without its terminator.
constexpr size_t kMaxSnapshotName = 259;

// Expands a series pattern with one picture number: the pattern may hold any
// number of "%%" and exactly one integer conversion, %[-][#][0][width]
// [.precision][l] followed by d, i (the number as a signed 32-bit value), u, x
// or X. Writes the name with its terminator into `out` (room for
// kMaxSnapshotName units and the terminator); false when the pattern is not of
// that form or the name would be longer.
bool ExpandPictureName(const WCHAR* pattern, uint32_t number, WCHAR* out);

// 1 when a picture of this name is written as JPEG: longer than 4 characters
// and ending in ".jpg" in any case.
bool IsJpegName(const WCHAR* name);

// Writes a 24-bit bottom-up BMP: the file header, the information header and
// `pixelBytes` bytes of pixel data, each in one complete write. 1 when all
// three were written.
BOOL WriteBmpFile(const WCHAR* path, uint32_t width, uint32_t height, const uint8_t* pixels, uint32_t pixelBytes);

class CVideoSnapshotModule : public IVideoSnapshotModule, public IVoIPSink {
public:
    CVideoSnapshotModule() = default;
    ~CVideoSnapshotModule() override;

    void Destroy() override;
    IVoIPSink* GetSink() override;
    BOOL SetFormat(_QV_COLOR_FORMAT format, UINT width, UINT height) override;
    BOOL CreateSnapShot(const WCHAR* name, UINT count, UINT quality) override;

    // Offers one frame: taken while the request wants more pictures and no
    // picture waits to be written. info is the producer's _VIDEO_FRAME_INFO
    // (stride and topDown are read); a frame without them, or shorter than
    // the set format needs at that stride, is dropped.
    void OnData(const void* frame, UINT bytes, const void* info, UINT infoBytes) override;

    // The owners' form of SetFormat, with their own FOURCC: stops any worker,
    // then sets up the conversion to B, G, R and sizes the buffers. 0 for a
    // code the module cannot write, a size that is not positive or too large,
    // or a buffer that cannot be had; the module is then without a format.
    BOOL SetFormatFourcc(uint32_t fourcc, uint32_t width, uint32_t height);

    // 1 while a request's worker thread lives (a zero-timeout wait on it
    // times out). Called on the thread that makes the requests.
    BOOL IsSnapshotRunning();

protected:
    DWORD SnapshotWorker() override;

private:
    // The info record of a frame followed by the frame's bytes.
    struct FrameItem {
        std::vector<uint8_t> bytes;
        uint32_t infoBytes = 0;
    };

    static DWORD WINAPI ThreadStartThunk(LPVOID module);
    void StopSnapshotWorker();
    // Converts and writes one picture; 0 when the request is over.
    BOOL WritePicture(const uint8_t* frame, uint32_t stride, uint32_t topDown);
    BOOL WriteJpeg(const WCHAR* name, const uint8_t* picture, int32_t stride, bool bottomUp);
    BOOL WriteBmp(const WCHAR* name, const uint8_t* picture, int32_t stride, bool bottomUp);

    CVoIPCritSec m_writeLock;
    CVoIPCritSec m_queueLock;
    uint32_t m_convertFlag = 0;
    uint32_t m_twoStage = 0;
    CColorSpaceConverter m_firstStage;
    CColorSpaceConverter m_secondStage;
    uint32_t m_rgbStride = 0;
    uint32_t m_interStride = 0;
    std::vector<uint8_t> m_rgb;
    std::vector<uint8_t> m_inter;
    std::vector<uint8_t> m_bmpRows;  // the BMP pixel data: bottom row first, rows zero-padded
    uint32_t m_fourcc = FOURCC_UNKN;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    HANDLE m_worker = nullptr;
    uint32_t m_quality = 75;
    WCHAR m_name[kMaxSnapshotName + 1] = {};
    uint32_t m_count = 0;
    uint32_t m_written = 0;
    uint32_t m_accepted = 0;
    HANDLE m_wake = nullptr;
    std::atomic<uint32_t> m_running{0};
    std::list<FrameItem> m_pending;
    std::list<FrameItem> m_spare;
};

#endif
