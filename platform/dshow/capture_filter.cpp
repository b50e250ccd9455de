// The virtual capture filter behind each declared camera: output pins with
// IAMStreamConfig and a category, IAMVideoProcAmp and property pages on the
// filter, and a streaming thread per running pin that fills frames with the
// frame pattern at the camera's own rate, or on request in step mode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "com/moniker.h"
#include "dshow/baseclasses.h"
#include "dshow/capture_control.h"
#include "dshow/pin_category.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace {

using vuv::sim::Camera;
using vuv::sim::CameraPin;
using vuv::sim::VideoCapability;

// Property pages the filter and its pins name (no page objects exist here).
constexpr GUID kFilterPage = {0x71F96464, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kProcAmpPage = {0x71F96465, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kPinPage = {0x71F96467, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
// Marks the Other format kind. HeaderOf and DurationOf do not recognise it, so a type carrying it
// is offered by the pin but refused by CheckMediaType and SetFormat.
constexpr GUID kFormatOther = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Returned by GetRange, Set and Get when the camera's record has no entry for the property.
constexpr HRESULT kPropertyUnsupported = HRESULT(0x80070490);

// --- Controls ---------------------------------------------------------------------

class CapturePin;

// Settings and counters of one camera id. Entries are made on first access through the map, so a
// test can set step mode or a hook before a filter exists, and the settings outlast each filter
// instance.
struct CameraControls {
    bool step = false;
    vuv::sim::FrameHook hook;
    // Tells a request that was set from the zeroed default; DecideBufferSize reads `request` when
    // this is true.
    bool hasRequest = false;
    ALLOCATOR_PROPERTIES request{};
    vuv::sim::CameraStats stats;
};

// State shared by the control functions, the filters and the streaming threads, all under the one
// mutex. Streaming threads take it several times per frame, so it must not be held while waiting
// for such a thread or while calling a hook. The mutex is not recursive.
struct ControlTable {
    std::mutex mutex;
    std::map<int, CameraControls> cameras;
    // Pins whose streaming thread exists, not referenced here. Run adds a pin and StopStreaming
    // removes it before the thread ends, so a pointer found under the mutex is still valid; code
    // that uses one after unlocking must take a reference first, as DeliverFrames does.
    std::vector<CapturePin*> running;
    std::vector<vuv::sim::PropertyFrameCall> frames;
};

// The table is allocated and never deleted, so a filter released late during process exit still
// finds a working mutex and map.
ControlTable& Controls() {
    static ControlTable* table = new ControlTable;  // lives for the whole process
    return *table;
}

// --- Formats ----------------------------------------------------------------------

const BITMAPINFOHEADER* HeaderOf(const AM_MEDIA_TYPE& mt) {
    // The result points into mt's own format block and is valid as long as that block is. Null
    // covers a missing block, one too short for its declared structure and an unknown format type,
    // which lets callers refuse all three with one test.
    if (!mt.pbFormat) return nullptr;
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    return nullptr;
}

REFERENCE_TIME DurationOf(const AM_MEDIA_TYPE& mt) {
    if (!mt.pbFormat) return 0;
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
        return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame;
    if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->AvgTimePerFrame;
    return 0;
}

// The three colour masks of a BI_BITFIELDS type directly follow the bitmap header. `h` must point
// into mt.pbFormat, because the offset is measured from there. With a VIDEOINFOHEADER of 88 bytes
// the block must hold at least 88 + 12 = 100 bytes; a shorter one gives null.
const DWORD* MasksOf(const AM_MEDIA_TYPE& mt, const BITMAPINFOHEADER* h) {
    size_t end = size_t(reinterpret_cast<const BYTE*>(h + 1) - mt.pbFormat) + 3 * sizeof(DWORD);
    return mt.cbFormat >= end ? reinterpret_cast<const DWORD*>(h + 1) : nullptr;
}

bool IsFourcc(DWORD c, const char* s) { return c == MAKEFOURCC(s[0], s[1], s[2], s[3]); }

// Line stride and frame size of a picture as the device lays it out.
struct Layout {
    uint32_t stride = 0;
    size_t bytes = 0;
};

// Computes the size that buffers are requested with and frames are filled to, so both sides must
// go through this function. Packed and RGB lines are padded to 4 bytes: a YUY2 picture 641 wide
// needs 1282 bytes per line and gets a stride of 1284.
Layout LayoutOf(const BITMAPINFOHEADER& h) {
    const uint32_t w = uint32_t(std::max<LONG>(h.biWidth, 0));
    // A negative height means a top-down picture and has the same number of lines. Widening to 64
    // bits before negating keeps the smallest LONG from overflowing.
    const uint32_t rows = uint32_t(h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight);
    const DWORD c = h.biCompression;
    Layout l;
    if (IsFourcc(c, "YUY2") || IsFourcc(c, "YUYV") || IsFourcc(c, "UYVY") || IsFourcc(c, "YVYU") ||
        IsFourcc(c, "VYUY")) {
        l.stride = (2 * w + 3) & ~3u;
        l.bytes = size_t(l.stride) * rows;
    } else if (IsFourcc(c, "I420") || IsFourcc(c, "IYUV") || IsFourcc(c, "YV12") || IsFourcc(c, "NV12")) {
        l.stride = (w + 3) & ~3u;
        // The luma plane is followed by chroma of half its size. For 640 x 480 that is 640 * 480 *
        // 3 / 2 = 460800 bytes.
        l.bytes = size_t(l.stride) * rows * 3 / 2;
    } else if (c == BI_RGB || c == BI_BITFIELDS || c == 0xE436EB7D) {
        l.stride = (w * (h.biBitCount / 8u) + 3) & ~3u;
        l.bytes = size_t(l.stride) * rows;
    } else {
        // Other compressions have no fixed line layout, so the stride is nominal and unpadded, and
        // a size stated in the header wins over the computed one.
        l.stride = w * h.biBitCount / 8u;
        l.bytes = h.biSizeImage ? h.biSizeImage : size_t(l.stride) * rows;
    }
    return l;
}

// Builds the full media type of a capability. The format block comes from CoTaskMemAlloc and
// belongs to the caller, who releases it with FreeMediaType or passes it on.
AM_MEDIA_TYPE MakeMediaType(const VideoCapability& c) {
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = c.subtype;
    mt.bFixedSizeSamples = TRUE;
    const bool masks = c.compression == BI_BITFIELDS;
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = c.width;
    h.biHeight = c.height;
    h.biPlanes = 1;
    h.biBitCount = c.bitCount;
    h.biCompression = c.compression;
    // biSizeImage is still 0 when LayoutOf reads the header, so compressed formats get the
    // computed size here: width * bits / 8 * lines.
    h.biSizeImage = DWORD(LayoutOf(h).bytes);
    mt.lSampleSize = h.biSizeImage;
    size_t headerEnd = 0;
    switch (c.formatType) {
    case vuv::sim::VideoFormatType::VideoInfo: mt.formattype = FORMAT_VideoInfo; break;
    case vuv::sim::VideoFormatType::VideoInfo2: mt.formattype = FORMAT_VideoInfo2; break;
    case vuv::sim::VideoFormatType::Other: mt.formattype = kFormatOther; break;
    }
    if (c.formatType == vuv::sim::VideoFormatType::VideoInfo2) {
        mt.cbFormat = ULONG(sizeof(VIDEOINFOHEADER2) + (masks ? 12 : 0));
        mt.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(mt.cbFormat));
        memset(mt.pbFormat, 0, mt.cbFormat);
        auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.pbFormat);
        v->AvgTimePerFrame = c.frameDuration;
        v->bmiHeader = h;
        headerEnd = sizeof(VIDEOINFOHEADER2);
    } else {
        // The Other kind also gets the VIDEOINFOHEADER layout; just its format type differs.
        // Twelve extra bytes are reserved for the masks when the compression is BI_BITFIELDS.
        mt.cbFormat = ULONG(sizeof(VIDEOINFOHEADER) + (masks ? 12 : 0));
        mt.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(mt.cbFormat));
        memset(mt.pbFormat, 0, mt.cbFormat);
        auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
        v->AvgTimePerFrame = c.frameDuration;
        v->bmiHeader = h;
        headerEnd = sizeof(VIDEOINFOHEADER);
    }
    if (masks) memcpy(mt.pbFormat + headerEnd, c.masks, 12);
    return mt;
}

// Does capability c admit the offered type (same colour layout; size and
// duration inside its range, or equal when it has none)?
bool Admits(const VideoCapability& c, const AM_MEDIA_TYPE& mt) {
    if (mt.majortype != MEDIATYPE_Video) return false;
    const BITMAPINFOHEADER* h = HeaderOf(mt);
    // Compression and bit count decide the colour layout; the subtype is not compared.
    if (!h || h->biCompression != c.compression || h->biBitCount != c.bitCount) return false;
    if (c.compression == BI_BITFIELDS) {
        const DWORD* m = MasksOf(mt, h);
        if (!m || memcmp(m, c.masks, 12) != 0) return false;
    }
    const REFERENCE_TIME d = DurationOf(mt);
    // Without a range the match is exact, including the sign of the height, so a top-down offer
    // does not match a bottom-up capability.
    if (!c.range) return h->biWidth == c.width && h->biHeight == c.height && d == c.frameDuration;
    const auto& r = *c.range;
    // Both ends are included and steps are counted from the minimum, not from 0. With minimum 160
    // and step 16, 640 fits (480 is 30 steps) and 648 does not (488 leaves 8). A step of 0 or less
    // allows each value between the ends.
    auto inStep = [](LONG v, LONG min, LONG max, int32_t g) {
        return v >= min && v <= max && (g <= 0 || (v - min) % g == 0);
    };
    return inStep(h->biWidth, r.minOutputSize.cx, r.maxOutputSize.cx, r.granularityX) &&
           inStep(h->biHeight, r.minOutputSize.cy, r.maxOutputSize.cy, r.granularityY) &&
           d >= r.minFrameInterval && d <= r.maxFrameInterval;
}

// Solid colour of one format (BT.601 studio range).
void FillSolid(BYTE* p, size_t bytes, const BITMAPINFOHEADER& h, const Layout& l, uint32_t argb) {
    // The alpha byte is ignored. Opaque red 0xFFFF0000 gives y = 82, u = 90, v = 240.
    const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    const BYTE y = BYTE(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    const BYTE u = BYTE(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    const BYTE v = BYTE(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    const DWORD c = h.biCompression;
    // The unit runs on across line ends without restarting. That suits the 4-byte units used here,
    // since those strides are multiples of 4 and each line begins with a whole unit.
    auto repeat = [&](const BYTE* unit, size_t n) {
        for (size_t i = 0; i < bytes; ++i) p[i] = unit[i % n];
    };
    if (IsFourcc(c, "YUY2") || IsFourcc(c, "YUYV")) {
        const BYTE unit[4] = {y, u, y, v};
        repeat(unit, 4);
    } else if (IsFourcc(c, "UYVY")) {
        const BYTE unit[4] = {u, y, v, y};
        repeat(unit, 4);
    } else if (IsFourcc(c, "YVYU")) {
        const BYTE unit[4] = {y, v, y, u};
        repeat(unit, 4);
    } else if (IsFourcc(c, "VYUY")) {
        const BYTE unit[4] = {v, y, u, y};
        repeat(unit, 4);
    } else if (IsFourcc(c, "NV12") || IsFourcc(c, "I420") || IsFourcc(c, "IYUV") || IsFourcc(c, "YV12")) {
        const size_t rows = size_t(h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight);
        // Clamping luma to `bytes` keeps the fill inside a buffer smaller than the frame; the
        // chroma part is then empty.
        const size_t luma = std::min(bytes, size_t(l.stride) * rows);
        memset(p, y, luma);
        if (IsFourcc(c, "NV12")) {
            for (size_t i = luma; i < bytes; ++i) p[i] = ((i - luma) & 1) ? v : u;
        } else {
            // The two chroma planes share what follows the luma, and the second takes the odd byte
            // if there is one. YV12 stores v before u, the other planar formats u before v.
            const size_t quarter = (bytes - luma) / 2;
            const bool uFirst = !IsFourcc(c, "YV12");
            memset(p + luma, uFirst ? u : v, quarter);
            memset(p + luma + quarter, uFirst ? v : u, bytes - luma - quarter);
        }
    } else if (h.biBitCount == 32) {
        const BYTE unit[4] = {BYTE(b), BYTE(g), BYTE(r), 0xFF};
        repeat(unit, 4);
    } else if (h.biBitCount == 24) {
        for (size_t row = 0; row * l.stride < bytes; ++row)
            for (size_t i = 0; i < l.stride && row * l.stride + i < bytes; ++i) {
                const BYTE bgr[3] = {BYTE(b), BYTE(g), BYTE(r)};
                p[row * l.stride + i] = bgr[i % 3];
            }
    } else {
        // Formats without a colour mapping here, compressed ones among them, get a constant byte
        // instead of the requested colour.
        memset(p, 0x80, bytes);
    }
}

// --- Filter and pin ---------------------------------------------------------------

class CaptureFilter;

// One output pin with its own format and its own streaming thread. Run starts the thread on the
// connected type, Stream paces it, MakeFrame fills and delivers one sample, and StopStreaming
// joins it. Each interface base brings its own AddRef and Release, so the overrides below send
// them all to CBasePin.
class CapturePin : public CBaseOutputPin,
                   public IAMStreamConfig,
                   public ISpecifyPropertyPages,
                   public vuv::dshow::IPinCategory {
public:
    CapturePin(CaptureFilter* filter, CCritSec* lock, int cameraId, const CameraPin& desc);
    ~CapturePin() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return CBasePin::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return CBasePin::Release(); }

    HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
    HRESULT GetMediaType(int position, AM_MEDIA_TYPE* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT Inactive() override;

    // IAMStreamConfig
    HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* mt) override;
    HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** mt) override;
    HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override;
    HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;
    // ISpecifyPropertyPages
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override;
    // IPinCategory
    HRESULT STDMETHODCALLTYPE GetCategory(GUID* category) override;

    int CameraId() const { return cameraId_; }
    // Step mode: has the streaming thread make n frames; waits for them until
    // the deadline. Returns the frames delivered.
    int RequestFrames(int n, std::chrono::steady_clock::time_point deadline);
    // Ends the streaming thread's current wait so that it looks at its flags again. Does nothing
    // while no event exists.
    void Wake() {
        if (wake_) SetEvent(wake_);
    }

private:
    static DWORD WINAPI ThreadMain(LPVOID self);
    void Stream();
    bool MakeFrame();
    void StopStreaming();
    int CapabilityAdmitting(const AM_MEDIA_TYPE& mt) const;

    const int cameraId_;
    CameraPin desc_;
    CCritSec formatLock_;  // the current format; never held while streaming waits
    // Owned by the pin and guarded by formatLock_. It begins as the first capability, which gives
    // GetFormat an answer before a format is set.
    AM_MEDIA_TYPE format_{};
    // While false, the pin offers and accepts its whole capability list; once SetFormat succeeds,
    // the pin is narrowed to format_ for the rest of its life.
    bool formatSet_ = false;

    // Streaming state. The thread reads the connection type (fixed while
    // running) and these fields.
    HANDLE thread_ = nullptr;
    // Auto-reset event made anew by each Run. A signal sent while the thread is busy stays set
    // until its next wait, so a wake-up between the flag checks and the wait is not lost.
    HANDLE wake_ = nullptr;
    std::atomic<bool> stop_{false};
    REFERENCE_TIME interval_ = 0;
    // Performance counter value at Run. Stream adds 100 ns intervals straight to it, so the pacing
    // relies on a counter that ticks every 100 ns.
    LONGLONG runStart_ = 0;
    uint64_t frameNumber_ = 0;
    Layout layout_;
    BITMAPINFOHEADER header_{};
    vuv::sim::FramePattern pattern_ = vuv::sim::FramePattern::MovingBars;
    uint32_t solid_ = 0;

    std::mutex requestMutex_;
    std::condition_variable requestDone_;
    // Frames requested and not yet attempted. This field and the three below are guarded by
    // requestMutex_.
    int pending_ = 0;
    // Attempts finished, failed ones included, while delivered_ leaves those out. Neither is reset
    // by Run, so they keep growing and a waiter can compare against a target.
    uint64_t done_ = 0;
    uint64_t delivered_ = 0;
    bool streaming_ = false;
};

// Owns the pins and shares its lock with them. Picture control values are not kept here but in the
// camera's record, so two filters on one camera see the same values.
class CaptureFilter : public CBaseFilter, public IAMVideoProcAmp, public ISpecifyPropertyPages {
public:
    CaptureFilter(int cameraId, const Camera& camera)
        : CBaseFilter(camera.friendlyName ? camera.friendlyName->c_str() : u"Capture", &lock_, GUID_NULL),
          cameraId_(cameraId),
          hasProcAmp_(camera.hasProcAmp) {
        for (const auto& p : camera.pins) pins_.push_back(new CapturePin(this, &lock_, cameraId, p));
        std::lock_guard<std::mutex> lock(Controls().mutex);
        ++Controls().cameras[cameraId].stats.filtersAlive;
    }
    ~CaptureFilter() override {
        // Stops before the pins are deleted, so streaming has ended while the filter and its pins
        // are still whole. The call is qualified because a virtual call in a destructor would not
        // reach a derived class anyway.
        CaptureFilter::Stop();
        for (auto* p : pins_) delete p;
        std::lock_guard<std::mutex> lock(Controls().mutex);
        --Controls().cameras[cameraId_].stats.filtersAlive;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IAMVideoProcAmp) {
            // A camera without picture controls refuses the interface here, so a client sees it as
            // missing rather than as present with no properties.
            if (!hasProcAmp_) {
                *out = nullptr;
                return E_NOINTERFACE;
            }
            *out = static_cast<IAMVideoProcAmp*>(this);
        } else if (riid == IID_ISpecifyPropertyPages) {
            *out = static_cast<ISpecifyPropertyPages*>(this);
        } else {
            return CBaseFilter::QueryInterface(riid, out);
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return CBaseFilter::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return CBaseFilter::Release(); }

    int GetPinCount() override { return int(pins_.size()); }
    CBasePin* GetPin(int n) override { return n >= 0 && n < int(pins_.size()) ? pins_[size_t(n)] : nullptr; }

    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override {
        if (vuv::sim::Fault("CaptureFilter.Run")) return E_FAIL;
        return CBaseFilter::Run(start);
    }

    // IAMVideoProcAmp: the values live in the camera's record, as on the device.
    HRESULT STDMETHODCALLTYPE GetRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* def,
                                       LONG* caps) override {
        if (!min || !max || !step || !def || !caps) return E_POINTER;
        auto e = Entry(property);
        if (!e) return kPropertyUnsupported;
        *min = e->min;
        *max = e->max;
        *step = e->step;
        *def = e->defaultValue;
        *caps = e->capsFlags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Set(LONG property, LONG value, LONG flags) override {
        auto e = Entry(property);
        if (!e) return kPropertyUnsupported;
        // Steps count from the minimum: with minimum 0 and step 10 a value of 25 is refused. Flags
        // must be a subset of the ones the entry supports; 0 passes this test.
        if (value < e->min || value > e->max || (e->step > 0 && (value - e->min) % e->step != 0) ||
            (flags & ~e->capsFlags) != 0)
            return E_INVALIDARG;
        // Entry returned a copy, so the new value has to be written to the camera's record to
        // last.
        vuv::sim::UpdateCamera(cameraId_, [&](Camera& c) {
            for (auto& row : c.procAmp)
                if (row.property == property) {
                    row.value = value;
                    row.flags = flags;
                }
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Get(LONG property, LONG* value, LONG* flags) override {
        if (!value || !flags) return E_POINTER;
        auto e = Entry(property);
        if (!e) return kPropertyUnsupported;
        *value = e->value;
        *flags = e->flags;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) override {
        if (!pages) return E_POINTER;
        const GUID list[] = {kFilterPage, kProcAmpPage};
        // The picture control page stands last in the list, so passing a count of 1 leaves it out.
        return HandPages(pages, list, hasProcAmp_ ? 2 : 1);
    }

    // Shared by the filter and the pin. The output is cleared first, so a failure leaves an empty
    // array and not stale pointers. On success the caller owns pElems and frees it with
    // CoTaskMemFree.
    static HRESULT HandPages(CAUUID* pages, const GUID* list, ULONG n) {
        pages->cElems = 0;
        pages->pElems = nullptr;
        if (vuv::sim::Fault("ISpecifyPropertyPages.GetPages")) return E_FAIL;
        pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(n * sizeof(GUID)));
        if (!pages->pElems) return E_OUTOFMEMORY;
        memcpy(pages->pElems, list, n * sizeof(GUID));
        pages->cElems = n;
        return S_OK;
    }

private:
    // Reads the camera's record anew on each call, so changes made through another filter show up.
    // Empty when the camera is not found or does not list the property.
    std::optional<vuv::sim::ProcAmpEntry> Entry(LONG property) const {
        auto camera = vuv::sim::GetCamera(cameraId_);
        if (!camera) return std::nullopt;
        for (const auto& row : camera->procAmp)
            if (row.property == property) return row;
        return std::nullopt;
    }

    CCritSec lock_;
    const int cameraId_;
    const bool hasProcAmp_;
    std::vector<CapturePin*> pins_;
};

CapturePin::CapturePin(CaptureFilter* filter, CCritSec* lock, int cameraId, const CameraPin& desc)
    : CBaseOutputPin(u"Capture pin", filter, lock, nullptr, desc.name.c_str()), cameraId_(cameraId), desc_(desc) {
    // With no capabilities format_ keeps a null format block, which GetFormat reports as
    // VFW_E_NOT_CONNECTED.
    if (!desc_.capabilities.empty()) format_ = MakeMediaType(desc_.capabilities[0]);
}

CapturePin::~CapturePin() {
    // The thread must have ended before any member goes away, as it uses the layout, the counters
    // and the event.
    StopStreaming();
    FreeMediaType(&format_);
}

HRESULT CapturePin::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    // A pin declared without stream configuration passes the request on to the base class instead
    // of answering it.
    if (riid == IID_IAMStreamConfig && desc_.hasStreamConfig) {
        *out = static_cast<IAMStreamConfig*>(this);
    } else if (riid == IID_ISpecifyPropertyPages) {
        *out = static_cast<ISpecifyPropertyPages*>(this);
    } else if (riid == vuv::dshow::IID_IPinCategory) {
        *out = static_cast<vuv::dshow::IPinCategory*>(this);
    } else {
        return CBaseOutputPin::QueryInterface(riid, out);
    }
    AddRef();
    return S_OK;
}

HRESULT CapturePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
    if (vuv::sim::Fault("CaptureFilter.Connect")) return E_FAIL;
    HRESULT hr = CBaseOutputPin::Connect(receivePin, mt);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> lock(Controls().mutex);
        ++Controls().cameras[cameraId_].stats.connections;
    }
    return hr;
}

// Index of the first capability that admits the type, or -1 when none does.
int CapturePin::CapabilityAdmitting(const AM_MEDIA_TYPE& mt) const {
    for (size_t i = 0; i < desc_.capabilities.size(); ++i)
        if (Admits(desc_.capabilities[i], mt)) return int(i);
    return -1;
}

HRESULT CapturePin::CheckMediaType(const AM_MEDIA_TYPE* mt) {
    if (!mt || mt->majortype != MEDIATYPE_Video || !HeaderOf(*mt)) return VFW_E_TYPE_NOT_ACCEPTED;
    CAutoLock lock(&formatLock_);
    // After SetFormat a type must agree with the set format in compression, bit depth, signed size
    // and frame duration; fitting some other capability is no longer enough.
    if (formatSet_) {
        const BITMAPINFOHEADER* a = HeaderOf(*mt);
        const BITMAPINFOHEADER* b = HeaderOf(format_);
        return b && a->biCompression == b->biCompression && a->biBitCount == b->biBitCount &&
                       a->biWidth == b->biWidth && a->biHeight == b->biHeight && DurationOf(*mt) == DurationOf(format_)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    return CapabilityAdmitting(*mt) >= 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CapturePin::GetMediaType(int position, AM_MEDIA_TYPE* mt) {
    CAutoLock lock(&formatLock_);
    if (position < 0) return E_INVALIDARG;
    // With a set format the enumeration holds that one entry. Otherwise there is one entry per
    // capability, in declared order; both paths give the caller its own format block.
    if (formatSet_) return position == 0 ? CopyMediaType(mt, &format_) : VFW_S_NO_MORE_ITEMS;
    if (size_t(position) >= desc_.capabilities.size()) return VFW_S_NO_MORE_ITEMS;
    *mt = MakeMediaType(desc_.capabilities[size_t(position)]);
    return S_OK;
}

HRESULT CapturePin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* props) {
    // Defaults are 4 buffers, size to be filled in below, alignment 1 and no prefix.
    ALLOCATOR_PROPERTIES request{4, 0, 1, 0};
    {
        std::lock_guard<std::mutex> lock(Controls().mutex);
        auto& c = Controls().cameras[cameraId_];
        if (c.hasRequest) request = c.request;
    }
    if (request.cbBuffer == 0) {
        const BITMAPINFOHEADER* h = HeaderOf(m_mt);
        // A 640 x 480 YUY2 connection asks for 1280 * 480 = 614400 bytes per buffer.
        request.cbBuffer = h ? LONG(LayoutOf(*h).bytes) : 0;
    }
    // The downstream's wish can raise the buffer count but not lower it: 6 against the default 4
    // gives 6, and 2 leaves 4.
    if (props->cBuffers > request.cBuffers) request.cBuffers = props->cBuffers;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(&request, &actual);
}

HRESULT CapturePin::SetFormat(AM_MEDIA_TYPE* mt) {
    if (vuv::sim::Fault("IAMStreamConfig.SetFormat")) return E_FAIL;
    if (!mt) return E_POINTER;
    // Refusing while connected keeps the set format from drifting away from the type the
    // connection was made with.
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    if (mt->majortype != MEDIATYPE_Video || !HeaderOf(*mt)) return VFW_E_INVALIDMEDIATYPE;
    CAutoLock lock(&formatLock_);
    if (CapabilityAdmitting(*mt) < 0) return VFW_E_INVALIDMEDIATYPE;
    // The copy is made before the old format is freed, so running out of memory leaves the pin as
    // it was. format_ then takes over the copy's format block, which is why the copy is not freed.
    AM_MEDIA_TYPE copy{};
    HRESULT hr = CopyMediaType(&copy, mt);
    if (FAILED(hr)) return hr;
    FreeMediaType(&format_);
    format_ = copy;
    formatSet_ = true;
    return S_OK;
}

HRESULT CapturePin::GetFormat(AM_MEDIA_TYPE** mt) {
    if (!mt) return E_POINTER;
    *mt = nullptr;
    if (vuv::sim::Fault("IAMStreamConfig.GetFormat")) return E_FAIL;
    CAutoLock lock(&formatLock_);
    if (!format_.pbFormat) return VFW_E_NOT_CONNECTED;
    *mt = CreateMediaType(&format_);
    return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT CapturePin::GetNumberOfCapabilities(int* count, int* size) {
    // The size reported below is what the caller must provide as the `caps` buffer of
    // GetStreamCaps.
    if (!count || !size) return E_POINTER;
    if (vuv::sim::Fault("IAMStreamConfig.GetNumberOfCapabilities")) return E_FAIL;
    *count = int(desc_.capabilities.size());
    *size = int(sizeof(VIDEO_STREAM_CONFIG_CAPS));
    return S_OK;
}

HRESULT CapturePin::GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) {
    if (!mt || !caps) return E_POINTER;
    *mt = nullptr;
    // The end of the list is reported before the fault point is asked, so a loop that runs until
    // S_FALSE does not trigger the fault with its last call.
    if (index < 0 || size_t(index) >= desc_.capabilities.size()) return S_FALSE;
    if (vuv::sim::Fault("IAMStreamConfig.GetStreamCaps")) return E_FAIL;
    const VideoCapability& c = desc_.capabilities[size_t(index)];
    AM_MEDIA_TYPE type = MakeMediaType(c);
    *mt = CreateMediaType(&type);
    // CreateMediaType made a deep copy, so the temporary's format block is released here even when
    // that copy failed.
    FreeMediaType(&type);
    if (!*mt) return E_OUTOFMEMORY;
    VIDEO_STREAM_CONFIG_CAPS record{};
    record.guid = (*mt)->formattype;
    vuv::sim::VideoCapsRange r;
    if (c.range) {
        r = *c.range;
    } else {
        // A fixed capability is described as a range whose two ends are equal.
        r.minOutputSize = r.maxOutputSize = SIZE{c.width, c.height};
        r.minFrameInterval = r.maxFrameInterval = c.frameDuration;
    }
    record.InputSize = r.maxOutputSize;
    record.MinCroppingSize = r.minOutputSize;
    record.MaxCroppingSize = r.maxOutputSize;
    record.MinOutputSize = r.minOutputSize;
    record.MaxOutputSize = r.maxOutputSize;
    record.OutputGranularityX = r.granularityX;
    record.OutputGranularityY = r.granularityY;
    record.MinFrameInterval = r.minFrameInterval;
    record.MaxFrameInterval = r.maxFrameInterval;
    // Copied bytewise because `caps` is a plain byte buffer without a promised alignment. It must
    // have room for a whole VIDEO_STREAM_CONFIG_CAPS; fields not assigned above are 0.
    memcpy(caps, &record, sizeof record);
    return S_OK;
}

HRESULT CapturePin::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    return CaptureFilter::HandPages(pages, &kPinPage, 1);
}

HRESULT CapturePin::GetCategory(GUID* category) {
    if (!category) return E_POINTER;
    switch (desc_.category) {
    case vuv::sim::PinCategory::Capture: *category = PIN_CATEGORY_CAPTURE; return S_OK;
    case vuv::sim::PinCategory::Preview: *category = PIN_CATEGORY_PREVIEW; return S_OK;
    case vuv::sim::PinCategory::None: break;
    }
    // A pin declared without a category reports that it has none rather than handing out a made-up
    // GUID.
    return E_NOTIMPL;
}

// --- Streaming --------------------------------------------------------------------

HRESULT CapturePin::Run(REFERENCE_TIME) {
    // A repeated Run leaves the thread, its clock and its frame numbers as they are.
    if (thread_) return S_OK;
    const BITMAPINFOHEADER* h = HeaderOf(m_mt);
    if (!h) return VFW_E_NOT_CONNECTED;
    // Everything the thread needs is copied before it starts. Later changes to the camera's
    // interval, pattern or colour therefore take effect at the next start.
    header_ = *h;
    layout_ = LayoutOf(*h);
    auto camera = vuv::sim::GetCamera(cameraId_);
    interval_ = camera && camera->frameInterval > 0 ? camera->frameInterval : DurationOf(m_mt);
    // With neither source giving a positive interval, 333333 units of 100 ns make about 30 frames
    // a second. A zero interval would make every frame due at once.
    if (interval_ <= 0) interval_ = 333333;
    pattern_ = camera ? camera->pattern : vuv::sim::FramePattern::MovingBars;
    solid_ = camera ? camera->solidColor : 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    runStart_ = now.QuadPart;
    frameNumber_ = 0;
    stop_ = false;
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        // Requests are opened before the thread exists, and leftovers of an earlier run are
        // dropped, so the thread starts with none pending.
        std::lock_guard<std::mutex> lock(requestMutex_);
        pending_ = 0;
        streaming_ = true;
    }
    thread_ = wake_ ? CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr) : nullptr;
    if (!thread_) {
        // With no thread to join, StopStreaming just closes the event.
        StopStreaming();
        return E_OUTOFMEMORY;
    }
    // The pin is listed after its thread has started, so the control functions find pins that can
    // answer them.
    std::lock_guard<std::mutex> lock(Controls().mutex);
    auto& stats = Controls().cameras[cameraId_].stats;
    stats.streamingThreadId = GetThreadId(thread_);
    ++stats.runningFilters;
    Controls().running.push_back(this);
    return S_OK;
}

HRESULT CapturePin::Inactive() {
    // The thread is joined before the base class takes the pin out of its active state, so no
    // frame is in delivery at that point.
    StopStreaming();
    return CBaseOutputPin::Inactive();
}

// Ends the streaming thread and waits for it; calling it again does nothing. It must not run on
// the streaming thread itself, for example from a frame hook that stops the filter, because it
// would then wait for itself for ever.
void CapturePin::StopStreaming() {
    if (!thread_) {
        if (wake_) CloseHandle(wake_);
        wake_ = nullptr;
        return;
    }
    {
        // Taken off the list first, so no new DeliverFrames picks the pin up. The lock ends with
        // this block because the thread needs the same mutex to finish its frame.
        std::lock_guard<std::mutex> lock(Controls().mutex);
        auto& running = Controls().running;
        running.erase(std::remove(running.begin(), running.end(), this), running.end());
        --Controls().cameras[cameraId_].stats.runningFilters;
    }
    // Set before the event, so that the woken thread sees it.
    stop_ = true;
    SetEvent(wake_);
    // Wakes a GetBuffer that waits for a buffer the downstream holds.
    if (m_pAllocator) m_pAllocator->Decommit();
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    CloseHandle(wake_);
    wake_ = nullptr;
    // Callers still waiting in RequestFrames are released now; without this they would sleep until
    // their deadline.
    std::lock_guard<std::mutex> lock(requestMutex_);
    streaming_ = false;
    pending_ = 0;
    requestDone_.notify_all();
}

DWORD WINAPI CapturePin::ThreadMain(LPVOID self) {
    static_cast<CapturePin*>(self)->Stream();
    return 0;
}

void CapturePin::Stream() {
    // Each pass does one thing, in this order: serve a request, sleep in step mode, wait for the
    // due time, or make the due frame. Going round again after each wait makes stop, mode changes
    // and new requests count at once. Requests come first, so they are also served outside step
    // mode.
    while (!stop_) {
        bool step;
        {
            std::lock_guard<std::mutex> lock(Controls().mutex);
            step = Controls().cameras[cameraId_].step;
        }
        int requested;
        {
            std::lock_guard<std::mutex> lock(requestMutex_);
            requested = pending_;
        }
        if (requested > 0) {
            // Made without requestMutex_, since a delivery can block for long and other callers
            // must still be able to queue requests.
            const bool delivered = MakeFrame();
            std::lock_guard<std::mutex> lock(requestMutex_);
            --pending_;
            // Counted even when no buffer was to be had, so a waiter is not left waiting for a
            // frame that failed.
            ++done_;
            if (delivered) ++delivered_;
            requestDone_.notify_all();
            continue;
        }
        if (step) {
            WaitForSingleObject(wake_, INFINITE);
            continue;
        }
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        // Due times are measured from the start of the run, so small delays do not add up. With an
        // interval of 400000, frame 0 is due after 40 ms and frame 2 after 120 ms. A late thread
        // makes the overdue frames back to back until it has caught up.
        const LONGLONG due = runStart_ + LONGLONG(frameNumber_ + 1) * interval_;
        if (now.QuadPart < due) {
            // Rounded up to whole milliseconds: 12345 units left give a wait of 2 ms. Rounding
            // down would end in waits of 0 ms and a busy loop just before the due time.
            const LONGLONG ms = (due - now.QuadPart + 9999) / 10000;
            WaitForSingleObject(wake_, DWORD(std::min<LONGLONG>(ms, 1000)));
            continue;
        }
        MakeFrame();
    }
}

// Returns true once a sample was handed downstream, whatever Receive answered, and false when no
// buffer was available. In that case frameNumber_ stays, so the next frame takes the number and
// the numbering has no gap.
bool CapturePin::MakeFrame() {
    IMediaSample* sample = nullptr;
    if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
        std::lock_guard<std::mutex> lock(Controls().mutex);
        ++Controls().cameras[cameraId_].stats.bufferFailures;
        return false;
    }
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG size = sample->GetSize();
    // A downstream buffer smaller than the frame gets a cut-off picture instead of an overrun.
    const size_t bytes = std::min(layout_.bytes, size_t(std::max<LONG>(size, 0)));
    if (data) {
        if (pattern_ == vuv::sim::FramePattern::Solid) FillSolid(data, bytes, header_, layout_, solid_);
        else vuv::sim::FillFramePattern(data, bytes, layout_.stride, frameNumber_);
    }
    vuv::sim::FrameEdit edit;
    edit.frameNumber = frameNumber_;
    edit.data = data;
    edit.bufferSize = size;
    edit.actualLength = LONG(bytes);
    // With an interval of 400000, frame 3 runs from 1200000 to 1600000.
    edit.start = REFERENCE_TIME(frameNumber_) * interval_;
    edit.end = edit.start + interval_;
    vuv::sim::FrameHook hook;
    {
        // The hook is copied under the lock and called without it, so it may use control functions
        // such as GetCameraStats, which take the same mutex.
        std::lock_guard<std::mutex> lock(Controls().mutex);
        hook = Controls().cameras[cameraId_].hook;
    }
    if (hook) hook(edit);
    // Whatever length the hook asks for is kept between 0 and the buffer size.
    sample->SetActualDataLength(std::clamp<LONG>(edit.actualLength, 0, size));
    // Null pointers leave the sample without a time stamp.
    sample->SetTime(edit.hasTime ? &edit.start : nullptr, edit.hasTime ? &edit.end : nullptr);
    sample->SetSyncPoint(TRUE);
    if (edit.mediaType) sample->SetMediaType(const_cast<AM_MEDIA_TYPE*>(edit.mediaType));
    const HRESULT hr = Deliver(sample);
    sample->Release();
    ++frameNumber_;
    std::lock_guard<std::mutex> lock(Controls().mutex);
    auto& stats = Controls().cameras[cameraId_].stats;
    ++stats.framesDelivered;
    // A success code other than S_OK, such as S_FALSE, counts as delivered but not as accepted.
    // The stream carries on after any result.
    if (hr == S_OK) ++stats.framesAccepted;
    return true;
}

int CapturePin::RequestFrames(int n, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(requestMutex_);
    if (!streaming_ || n <= 0) return 0;
    // Earlier requests are served first and so belong to the target: with 10 done, 2 pending and 3
    // new ones it is 15. At the deadline the unserved frames stay pending and are still made
    // later.
    const uint64_t target = done_ + uint64_t(pending_) + uint64_t(n);
    const uint64_t before = delivered_;
    pending_ += n;
    Wake();
    requestDone_.wait_until(lock, deadline, [&] { return !streaming_ || done_ >= target; });
    // Counts what was delivered during the wait, which includes frames other callers had queued.
    return int(delivered_ - before);
}

}  // namespace

// --- Control interface ------------------------------------------------------------

namespace vuv::sim {

void SetCameraStepMode(int cameraId, bool step) {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    Controls().cameras[cameraId].step = step;
    // Sleeping threads are woken so that they read the new mode now; one waiting in step mode has
    // no time limit of its own.
    for (CapturePin* pin : Controls().running)
        if (pin->CameraId() == cameraId) pin->Wake();
}

int DeliverFrames(int cameraId, int frames, uint32_t timeoutMs) {
    // One deadline covers all pins, so with several pins the later ones get the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<CapturePin*> pins;  // each held with a reference
    {
        std::lock_guard<std::mutex> lock(Controls().mutex);
        for (CapturePin* pin : Controls().running)
            if (pin->CameraId() == cameraId) {
                // The reference keeps the pin alive after the mutex is released. The mutex cannot
                // be held across RequestFrames, because the streaming thread needs it to make the
                // frames.
                pin->AddRef();
                pins.push_back(pin);
            }
    }
    int total = 0;
    for (CapturePin* pin : pins) {
        total += pin->RequestFrames(frames, deadline);
        pin->Release();
    }
    return total;
}

void SetCameraFrameHook(int cameraId, FrameHook hook) {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    Controls().cameras[cameraId].hook = std::move(hook);
}

void SetCameraAllocatorRequest(int cameraId, const ALLOCATOR_PROPERTIES& request) {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    // Read when a connection settles its buffers, so an existing connection keeps what it has.
    auto& c = Controls().cameras[cameraId];
    c.hasRequest = true;
    c.request = request;
}

CameraStats GetCameraStats(int cameraId) {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    return Controls().cameras[cameraId].stats;
}

void ResetCameraControls() {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    for (auto& [id, c] : Controls().cameras) {
        c.step = false;
        c.hook = nullptr;
        c.hasRequest = false;
        // These two describe filters that still exist and will count themselves down later;
        // clearing them would drive the counts below zero.
        const int alive = c.stats.filtersAlive, running = c.stats.runningFilters;
        c.stats = CameraStats{};
        c.stats.filtersAlive = alive;
        c.stats.runningFilters = running;
    }
    Controls().frames.clear();
}

namespace {

// The diagonal ramp of frame `n`: byte i of line r is ramp[i + r % 256], so
// every line is one copy out of this run of stride + 256 bytes.
std::vector<BYTE> PatternRamp(uint32_t stride, uint32_t n) {
    // The 256 extra bytes cover the largest line offset, 255, plus a full stride.
    std::vector<BYTE> ramp(size_t(stride) + 256);
    for (size_t j = 0; j < ramp.size(); ++j) ramp[j] = BYTE(j + n * 3);
    return ramp;
}

}  // namespace

void FillFramePattern(BYTE* data, size_t bytes, uint32_t stride, uint64_t frameNumber) {
    if (!data || bytes == 0) return;
    // A stride of 0 treats the whole buffer as one line.
    if (stride == 0) stride = uint32_t(std::min<size_t>(bytes, 0xFFFFFFFFu));
    // The low 32 bits are stored, so numbers 2^32 apart look the same.
    const uint32_t n = uint32_t(frameNumber);
    const BYTE number[4] = {BYTE(n), BYTE(n >> 8), BYTE(n >> 16), BYTE(n >> 24)};
    const std::vector<BYTE> ramp = PatternRamp(stride, n);
    for (size_t row = 0, off = 0; off < bytes; ++row, off += stride) {
        const size_t len = std::min<size_t>(stride, bytes - off);
        BYTE* line = data + off;
        size_t i = 0;
        // Just complete lines carry the number; a shorter last one is ramp from its first byte.
        // With stride 8 and 20 bytes, two lines are numbered and the last 4 bytes are ramp.
        if (len == stride && len >= 4) {
            std::memcpy(line, number, 4);
            i = 4;
        }
        std::memcpy(line + i, ramp.data() + i + (row & 255), len - i);
    }
}

int64_t ReadFramePattern(const BYTE* data, size_t bytes, uint32_t stride) {
    // Smaller sizes cannot hold a number, so they count as not intact.
    if (!data || bytes < 4 || stride < 4) return -1;
    const uint32_t n = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    const std::vector<BYTE> ramp = PatternRamp(stride, n);
    for (size_t row = 0, off = 0; off < bytes; ++row, off += stride) {
        const size_t len = std::min<size_t>(stride, bytes - off);
        const BYTE* line = data + off;
        size_t i = 0;
        if (len == stride) {
            // Each full line must repeat the number of the first, and the ramp is rebuilt from
            // that same number. A buffer holding lines of two frames therefore fails at the first
            // foreign line.
            if (std::memcmp(line, data, 4) != 0) return -1;
            i = 4;
        }
        if (std::memcmp(line + i, ramp.data() + i + (row & 255), len - i) != 0) return -1;
    }
    // The 32-bit number widens to a value of 0 or more, so it cannot be mistaken for -1.
    return n;
}

void RecordPropertyFrame(const PropertyFrameCall& call) {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    Controls().frames.push_back(call);
}

std::vector<PropertyFrameCall> PropertyFrames() {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    // Returns a copy made under the lock, so the caller can go through it while further calls are
    // recorded.
    return Controls().frames;
}

void ClearPropertyFrames() {
    std::lock_guard<std::mutex> lock(Controls().mutex);
    Controls().frames.clear();
}

}  // namespace vuv::sim

namespace vuv::dshow {

HRESULT CreateCaptureFilter(int cameraId, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    auto camera = vuv::sim::GetCamera(cameraId);
    if (!camera) return MK_E_NOOBJECT;
    auto* filter = new CaptureFilter(cameraId, *camera);
    // A temporary reference holds the filter during QueryInterface. If the interface is refused,
    // the Release below destroys the filter; otherwise the caller's reference is the one that
    // remains.
    filter->AddRef();
    HRESULT hr = filter->QueryInterface(riid, object);
    filter->Release();
    return hr;
}

}  // namespace vuv::dshow

namespace {
// Camera monikers bind to these filters.
[[maybe_unused]] const bool g_binderSet = (vuv::com::SetCameraBinder(vuv::dshow::CreateCaptureFilter), true);
}  // namespace
