/*
 * Turns video frames into picture files, BMP or JPEG by the name's ending, on a worker thread.
 * SetFormatFourcc must come first: it picks the conversion stages to 24-bit B, G, R and sizes the
 * buffers. CreateSnapShot then starts the worker for a number of pictures, OnData copies incoming
 * frames into m_pending and signals an event, and SnapshotWorker takes them out and has
 * WritePicture convert, name and write them. m_queueLock guards the two frame lists and the
 * counters the threads share. A new format or request first joins the old worker, so no buffer
 * changes under a conversion.
 */
#include "imaging/video_snapshot_module.h"

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/auto_convert_string.h"
#include "core/color_format.h"
#include "core/export_guard.h"
#include "imaging/picture_bytes.h"

namespace {

// Lines of the pictures written are B, G, R, padded to 4 bytes.
constexpr uint64_t RgbStride(uint64_t width) { return (3 * width + 3) & ~uint64_t(3); }

constexpr uint32_t kBmpFileHeaderBytes = 14;
constexpr uint32_t kBmpInfoHeaderBytes = 40;

// A run of digits, saturating far above any name length.
size_t ParseCount(const WCHAR*& p) {
    // Once above 100000 the value stays as it is while p still moves past the digits: "1234567"
    // gives 123456. Without the stop a long run could wrap to a small number. No digits give 0.
    size_t value = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) value = value > 100000 ? value : value * 10 + size_t(*p - u'0');
    return value;
}

// The digits of one integer conversion, without sign or padding.
size_t FormatDigits(uint32_t magnitude, WCHAR type, char* digits) {
    const char* alphabet = type == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint32_t base = (type == u'x' || type == u'X') ? 16 : 10;
    char reversed[16];
    size_t n = 0;
    do {
        reversed[n++] = alphabet[magnitude % base];
        magnitude /= base;
    } while (magnitude);
    for (size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
    return n;
}

FILE* OpenForWriting(const WCHAR* path) {
    CAutoConvertString narrow(path);
    const char* name = narrow.ToMultiByte();
    return name ? std::fopen(name, "wb") : nullptr;
}

void PutLe(uint8_t* p, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(value >> (8 * i));
}

}  // namespace

// Expands a small printf subset with exactly one integer conversion: "pic%03d.bmp" and 7 give
// "pic007.bmp". out needs room for kMaxSnapshotName + 1 characters and is terminated on success
// alone. An unknown conversion, a second one, none at all or a name too long returns false.
bool ExpandPictureName(const WCHAR* pattern, uint32_t number, WCHAR* out) {
    size_t n = 0;
    int conversions = 0;
    auto put = [&](WCHAR c, size_t times) {
        if (times > kMaxSnapshotName - n) return false;
        for (size_t i = 0; i < times; ++i) out[n++] = c;
        return true;
    };
    for (const WCHAR* p = pattern; *p; ++p) {
        if (*p != u'%') {
            if (!put(*p, 1)) return false;
            continue;
        }
        // For a % at the very end p now stands on the terminator: no flag or digit matches, the
        // type test fails, and the loop does not step past the end.
        ++p;
        if (*p == u'%') {
            if (!put(u'%', 1)) return false;
            continue;
        }
        bool left = false, alternate = false, zeros = false;
        for (;; ++p) {
            if (*p == u'-')
                left = true;
            else if (*p == u'#')
                alternate = true;
            else if (*p == u'0')
                zeros = true;
            else
                break;
        }
        const size_t width = ParseCount(p);
        bool hasPrecision = false;
        size_t precision = 0;
        if (*p == u'.') {
            ++p;
            hasPrecision = true;
            precision = ParseCount(p);
        }
        if (*p == u'l') ++p;
        const WCHAR type = *p;
        if (type != u'd' && type != u'i' && type != u'u' && type != u'x' && type != u'X') return false;
        if (++conversions > 1) return false;

        const bool isSigned = type == u'd' || type == u'i';
        const bool negative = isSigned && int32_t(number) < 0;
        // Unsigned negation also holds for the lowest int32_t: 0x80000000 gives 2147483648.
        const uint32_t magnitude = negative ? 0u - number : number;
        char digits[16];
        size_t digitCount = (hasPrecision && precision == 0 && magnitude == 0) ? 0 : FormatDigits(magnitude, type, digits);
        const char* prefix = negative ? "-" : (alternate && !isSigned && type != u'u' && magnitude) ? (type == u'X' ? "0X" : "0x") : "";
        const size_t prefixLength = std::strlen(prefix);
        // "%6.3d" with -5: one digit, two leading zeros and the sign make a body of 4, so the
        // padding is 2 spaces, followed by "-005".
        const size_t leadingZeros = precision > digitCount ? precision - digitCount : 0;
        const size_t body = prefixLength + leadingZeros + digitCount;
        const size_t padding = width > body ? width - body : 0;

        // Padding goes in one of three places: spaces before the sign, zeros between sign and
        // digits, or spaces at the end. The - flag overrides the 0 flag, and so does a precision;
        // "%05d" with -42 gives "-0042", not "00-42".
        if (!left && !(zeros && !hasPrecision) && !put(u' ', padding)) return false;
        for (size_t i = 0; i < prefixLength; ++i)
            if (!put(WCHAR(prefix[i]), 1)) return false;
        if (!left && zeros && !hasPrecision && !put(u'0', padding)) return false;
        if (!put(u'0', leadingZeros)) return false;
        for (size_t i = 0; i < digitCount; ++i)
            if (!put(WCHAR(digits[i]), 1)) return false;
        if (left && !put(u' ', padding)) return false;
    }
    // Without a conversion the pictures of a larger request would share one name and overwrite
    // each other.
    if (conversions != 1) return false;
    out[n] = 0;
    return true;
}

bool IsJpegName(const WCHAR* name) {
    const size_t length = size_t(lstrlenW(name));
    if (length <= 4) return false;
    const WCHAR* tail = name + length - 4;
    const char expected[] = ".jpg";
    for (int i = 0; i < 4; ++i) {
        WCHAR c = tail[i];
        if (c >= u'A' && c <= u'Z') c = WCHAR(c - u'A' + u'a');
        if (c != WCHAR(expected[i])) return false;
    }
    return true;
}

// pixels must hold the rows bottom first, padded to 4 bytes, pixelBytes in all. Header fields not
// set here stay 0 from the initialisers. Returns 1 only when the three writes and the close
// succeed; a failed write can leave a partial file.
BOOL WriteBmpFile(const WCHAR* path, uint32_t width, uint32_t height, const uint8_t* pixels, uint32_t pixelBytes) {
    if (pixelBytes == 0) return 0;  // an empty picture is no picture
    uint8_t fileHeader[kBmpFileHeaderBytes] = {'B', 'M'};
    PutLe(fileHeader + 2, kBmpFileHeaderBytes + kBmpInfoHeaderBytes + pixelBytes, 4);
    PutLe(fileHeader + 10, kBmpFileHeaderBytes + kBmpInfoHeaderBytes, 4);
    uint8_t infoHeader[kBmpInfoHeaderBytes] = {};
    PutLe(infoHeader, kBmpInfoHeaderBytes, 4);
    PutLe(infoHeader + 4, width, 4);
    PutLe(infoHeader + 8, height, 4);  // positive: bottom row first
    PutLe(infoHeader + 12, 1, 2);      // planes
    PutLe(infoHeader + 14, 24, 2);     // bits per pixel; compression 0: plain RGB
    PutLe(infoHeader + 20, pixelBytes, 4);

    FILE* file = OpenForWriting(path);
    if (!file) return 0;
    const bool ok = std::fwrite(fileHeader, 1, sizeof fileHeader, file) == sizeof fileHeader &&
                    std::fwrite(infoHeader, 1, sizeof infoHeader, file) == sizeof infoHeader &&
                    std::fwrite(pixels, 1, pixelBytes, file) == pixelBytes;
    const bool closed = std::fclose(file) == 0;  // a write still buffered can fail here
    return ok && closed ? 1 : 0;
}

BOOL IVideoSnapshotModule::Create(IVideoSnapshotModule*& out) try {
    CVideoSnapshotModule* module = new (std::nothrow) CVideoSnapshotModule;
    if (!module) return 0;
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)

CVideoSnapshotModule::~CVideoSnapshotModule() { StopSnapshotWorker(); }

void CVideoSnapshotModule::Destroy() { delete this; }

IVoIPSink* CVideoSnapshotModule::GetSink() { return this; }

// An unknown format is refused before anything is stopped, so the current format and a running
// request live on; a refusal inside SetFormatFourcc comes after both are gone.
BOOL CVideoSnapshotModule::SetFormat(_QV_COLOR_FORMAT format, UINT width, UINT height) {
    const uint32_t fourcc = ColorFormatToFourcc(format);
    if (fourcc == FOURCC_UNKN) return 0;
    return SetFormatFourcc(fourcc, width, height);
}

BOOL CVideoSnapshotModule::SetFormatFourcc(uint32_t fourcc, uint32_t width, uint32_t height) {
    StopSnapshotWorker();
    // Until the new format is complete the module has none, so no picture is
    // ever converted with buffers sized for another frame.
    {
        CVoIPAutoLock lock(&m_queueLock);
        m_fourcc = FOURCC_UNKN;
        m_width = m_height = 0;
    }
    m_convertFlag = m_twoStage = 0;
    if (width < 1 || height < 1) return 0;
    const uint64_t rgbStride = RgbStride(width);
    const uint64_t rgbBytes = rgbStride * height;
    if (rgbBytes > kMaxPictureBytes) return 0;

    // FOURCC_UNKN as firstTarget means the frames are B, G, R already and no stage runs; as
    // intermediate it means one stage is enough. UYVY goes to YV12 and then to RG24, NV12 to YUY2
    // and then to RG24, I420 straight to RG24.
    uint32_t firstTarget = FOURCC_RG24, intermediate = FOURCC_UNKN;
    switch (fourcc) {
    case FOURCC_RG24: firstTarget = FOURCC_UNKN; break;
    case FOURCC_RG32:
    case FOURCC_RG16:
    case FOURCC_RG15:
    case FOURCC_I420:
    case FOURCC_IYUV:
    case FOURCC_YV12: break;
    case FOURCC_YUY2:
    case FOURCC_YUYV:
    case FOURCC_YVYU:
    case FOURCC_UYVY:
    case FOURCC_VYUY: firstTarget = intermediate = FOURCC_YV12; break;
    case FOURCC_NV12: firstTarget = intermediate = FOURCC_YUY2; break;
    default: return 0;
    }
    if (firstTarget != FOURCC_UNKN && !m_firstStage.SetFormats(fourcc, firstTarget)) return 0;
    if (intermediate != FOURCC_UNKN && !m_secondStage.SetFormats(intermediate, FOURCC_RG24)) return 0;

    // Every buffer starts zeroed: what a conversion leaves unwritten at odd
    // sizes reaches the file as black, never as an earlier picture.
    const uint64_t interBytes = intermediate != FOURCC_UNKN ? rgbStride * height * 3 / 2 : 0;
    try {
        m_rgb.assign(firstTarget != FOURCC_UNKN ? size_t(rgbBytes) : 0, 0);
        m_inter.assign(size_t(interBytes), 0);
        m_bmpRows.assign(size_t(rgbBytes), 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    m_convertFlag = firstTarget != FOURCC_UNKN;
    m_twoStage = intermediate != FOURCC_UNKN;
    m_rgbStride = uint32_t(rgbStride);
    // The RGB stride, at least 3 * width, also serves the intermediate picture: a YV12 luma row
    // needs width bytes and a YUY2 row 2 * width.
    m_interStride = m_twoStage ? uint32_t(rgbStride) : 0;
    CVoIPAutoLock lock(&m_queueLock);
    m_fourcc = fourcc;
    m_width = width;
    m_height = height;
    return 1;
}

// An earlier request is stopped and its waiting frames dropped even when the new arguments are
// then refused.
BOOL CVideoSnapshotModule::CreateSnapShot(const WCHAR* name, UINT count, UINT quality) {
    StopSnapshotWorker();
    // An empty name names no file: nothing could be written.
    if (!name || !name[0] || m_fourcc == FOURCC_UNKN) return 0;
    // The exported callers pass int counts: a negative one is refused too.
    if (count == 0 || count > 0x7FFFFFFF) return 0;
    if (size_t(lstrlenW(name)) > kMaxSnapshotName) return 0;
    WCHAR first[kMaxSnapshotName + 1], last[kMaxSnapshotName + 1];
    // A single picture takes the name as it stands, so a % in it is no conversion; from a count of
    // 2 on the name must be a pattern.
    if (count == 1) {
        std::memcpy(first, name, (size_t(lstrlenW(name)) + 1) * sizeof(WCHAR));
        std::memcpy(last, first, sizeof first);
    } else if (!ExpandPictureName(name, 0, first) || !ExpandPictureName(name, count - 1, last)) {
        // Names only grow with the number, so the last one tells whether all fit.
        return 0;
    }
    if ((IsJpegName(first) || IsJpegName(last)) && (quality < 1 || quality > 100)) return 0;

    std::memcpy(m_name, name, (size_t(lstrlenW(name)) + 1) * sizeof(WCHAR));
    m_quality = quality;
    // The wake event and the worker exist before the request takes frames:
    // a frame offered from another thread meanwhile is simply not taken.
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake) return 0;
    {
        CVoIPAutoLock lock(&m_queueLock);
        m_wake = wake;
    }
    // Set before the thread exists: SnapshotWorker tests it first and would end at once on 0.
    m_running = 1;
    m_worker = CreateThread(nullptr, 0, ThreadStartThunk, this, 0, nullptr);
    if (!m_worker) {
        m_running = 0;
        {
            CVoIPAutoLock lock(&m_queueLock);
            m_wake = nullptr;
        }
        CloseHandle(wake);
        return 0;
    }
    CVoIPAutoLock lock(&m_queueLock);
    // This opens the request: while m_count is 0, OnData finds m_accepted >= m_count and returns.
    m_count = count;
    m_written = 0;
    m_accepted = 0;
    return 1;
}

// Can be called with no worker, and repeatedly: the handles are then null and just the counters
// and lists are reset. Waits for a picture being written to finish; waiting frames are dropped.
// Called on the worker thread it would wait for itself forever.
void CVideoSnapshotModule::StopSnapshotWorker() {
    HANDLE wake;
    {
        // From here on no frame is taken and nothing signals the event.
        CVoIPAutoLock lock(&m_queueLock);
        m_count = 0;
        wake = m_wake;
        m_wake = nullptr;
    }
    if (m_worker) {
        m_running = 0;
        // m_running is cleared before the signal, since the worker tests it right after waking. If
        // the thread has already ended by itself, the wait returns at once and its handle is still
        // closed here.
        SetEvent(wake);
        WaitForSingleObject(m_worker, INFINITE);
        CloseHandle(m_worker);
        m_worker = nullptr;
    }
    if (wake) CloseHandle(wake);
    CVoIPAutoLock lock(&m_queueLock);
    m_count = m_written = m_accepted = 0;
    m_pending.clear();
    m_spare.clear();
}

BOOL CVideoSnapshotModule::IsSnapshotRunning() {
    // A zero timeout polls: a thread handle is signalled once the thread has ended, so
    // WAIT_TIMEOUT means it still runs.
    return m_worker && WaitForSingleObject(m_worker, 0) == WAIT_TIMEOUT ? 1 : 0;
}

// Runs on the caller's thread and just copies. info must begin with two DWORDs, the stride and the
// topDown flag, which SnapshotWorker reads back; a frame shorter than its format and stride demand
// is dropped.
void CVideoSnapshotModule::OnData(const void* frame, UINT bytes, const void* info, UINT infoBytes) {
    if (!frame || !info || infoBytes < 2 * sizeof(DWORD)) return;
    DWORD stride;
    std::memcpy(&stride, info, sizeof stride);
    CVoIPAutoLock lock(&m_queueLock);
    if (m_accepted >= m_count) return;
    const uint64_t needed = PictureBytes(m_fourcc, m_width, m_height, stride);
    if (needed == 0 || bytes < needed) return;

    // At most two items: a new one only when neither list holds one.
    if (m_spare.empty()) {
        // With frame 1 being written, and so in neither list, frame 2 gets a second item; frame 3
        // then finds that one pending and is dropped without counting.
        if (!m_pending.empty()) return;  // a picture is still waiting
        try {
            m_spare.emplace_back();
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    FrameItem& item = m_spare.front();
    try {
        item.bytes.resize(size_t(infoBytes) + bytes);
    } catch (const std::bad_alloc&) {
        return;  // the item stays spare; the frame is dropped
    }
    std::memcpy(item.bytes.data(), info, infoBytes);
    std::memcpy(item.bytes.data() + infoBytes, frame, bytes);
    item.infoBytes = infoBytes;
    m_pending.splice(m_pending.end(), m_spare, m_spare.begin());
    ++m_accepted;
    SetEvent(m_wake);
}

DWORD WINAPI CVideoSnapshotModule::ThreadStartThunk(LPVOID module) {
    return static_cast<CVideoSnapshotModule*>(module)->SnapshotWorker();
}

DWORD CVideoSnapshotModule::SnapshotWorker() {
    HANDLE wake;
    {
        CVoIPAutoLock lock(&m_queueLock);
        wake = m_wake;  // stays open until this thread has been joined
    }
    while (m_running) {
        WaitForSingleObject(wake, INFINITE);
        if (!m_running) return 0;
        // The event is auto-reset and several signals can merge into one wake, so the list is
        // emptied before the next wait.
        for (;;) {
            std::list<FrameItem> work;  // the item being written, outside both lists
            {
                CVoIPAutoLock lock(&m_queueLock);
                if (m_pending.empty()) break;
                work.splice(work.end(), m_pending, m_pending.begin());
            }
            BOOL more = 0;
            // After a stop the frame is not written: more stays 0, the item goes back to m_spare
            // and the thread ends.
            if (m_running) {
                const FrameItem& item = work.front();
                DWORD fields[2];  // stride, topDown
                std::memcpy(fields, item.bytes.data(), sizeof fields);
                more = WritePicture(item.bytes.data() + item.infoBytes, fields[0], fields[1]);
            }
            {
                CVoIPAutoLock lock(&m_queueLock);
                m_spare.splice(m_spare.end(), work);
            }
            // The thread ends by itself after the last picture, which is what turns
            // IsSnapshotRunning to 0; its handle and the event stay open until StopSnapshotWorker.
            if (!more) {
                m_running = 0;
                return 0;
            }
        }
    }
    return 0;
}

BOOL CVideoSnapshotModule::WritePicture(const uint8_t* frame, uint32_t stride, uint32_t topDown) {
    CVoIPAutoLock writeLock(&m_writeLock);
    const uint32_t sourceFlags = topDown ? 0 : kConvertSourceBottomUp;
    const uint8_t* picture = frame;
    int32_t pictureStride = int32_t(stride);
    bool bottomUp = topDown == 0;
    if (m_convertFlag) {
        if (m_twoStage) {
            m_firstStage.Convert(frame, int32_t(stride), m_width, m_height, 0, 0, m_inter.data(), int32_t(m_interStride),
                                 m_width, m_height, 0, 0, m_width, m_height, sourceFlags);
            m_secondStage.Convert(m_inter.data(), int32_t(m_interStride), m_width, m_height, 0, 0, m_rgb.data(),
                                  int32_t(m_rgbStride), m_width, m_height, 0, 0, m_width, m_height, 0);
        } else {
            m_firstStage.Convert(frame, int32_t(stride), m_width, m_height, 0, 0, m_rgb.data(), int32_t(m_rgbStride),
                                 m_width, m_height, 0, 0, m_width, m_height, sourceFlags);
        }
        picture = m_rgb.data();
        pictureStride = int32_t(m_rgbStride);
        // The first stage was told the frame's row order, so the converted picture is top-down
        // whatever the frame was; for the same reason the second stage gets no flag.
        bottomUp = false;
    }

    uint32_t number, count;
    {
        CVoIPAutoLock lock(&m_queueLock);
        number = m_written;
        count = m_count;
    }
    WCHAR name[kMaxSnapshotName + 1];
    if (count == 1)
        std::memcpy(name, m_name, sizeof name);
    else
        ExpandPictureName(m_name, number, name);  // checked to fit when the request was made

    if (IsJpegName(name)) {
        // A 0 here means that no compressor could be made, and it ends the request early; a failed
        // BMP, or a JPEG file that can't be opened, counts as tried.
        if (!WriteJpeg(name, picture, pictureStride, bottomUp)) return 0;
    } else {
        WriteBmp(name, picture, pictureStride, bottomUp);
    }
    // Every picture tried counts, written or not, so a request always ends
    // after its count of frames and the next request can start.
    CVoIPAutoLock lock(&m_queueLock);
    ++m_written;
    // If StopSnapshotWorker has set m_count to 0 meanwhile, this gives 0 too and the worker ends.
    return m_written < m_count ? 1 : 0;
}

BOOL CVideoSnapshotModule::WriteJpeg(const WCHAR* name, const uint8_t* picture, int32_t stride, bool bottomUp) {
    tjhandle compressor = tjInitCompress();
    if (!compressor) return 0;
    // With a null buffer and size 0 tjCompress2 allocates the output itself, so tjFree has to
    // release it.
    unsigned char* jpeg = nullptr;
    unsigned long jpegBytes = 0;
    if (tjCompress2(compressor, picture, int(m_width), stride, int(m_height), TJPF_BGR, &jpeg, &jpegBytes, TJSAMP_444,
                    int(m_quality), bottomUp ? TJFLAG_BOTTOMUP : 0) == 0) {
        if (FILE* file = OpenForWriting(name)) {
            std::fwrite(jpeg, 1, jpegBytes, file);
            std::fclose(file);
        }
    }
    tjFree(jpeg);
    tjDestroy(compressor);
    return 1;
}

BOOL CVideoSnapshotModule::WriteBmp(const WCHAR* name, const uint8_t* picture, int32_t stride, bool bottomUp) {
    // BMP rows run from the bottom of the picture; their padding stays zero.
    const size_t rowBytes = size_t(m_width) * 3;
    for (uint32_t k = 0; k < m_height; ++k) {
        // Of 4 top-down rows, k = 0 takes row 3 and k = 3 takes row 0; bottom-up rows are copied
        // in order.
        const uint32_t row = bottomUp ? k : m_height - 1 - k;
        std::memcpy(m_bmpRows.data() + size_t(k) * m_rgbStride, picture + int64_t(row) * stride, rowBytes);
    }
    return WriteBmpFile(name, m_width, m_height, m_bmpRows.data(), uint32_t(m_bmpRows.size()));
}
