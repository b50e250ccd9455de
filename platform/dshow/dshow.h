// DirectShow as the library uses it: media types and format blocks, filters,
// pins, allocators and samples, the filter graph with its media control, the
// capture graph builder, stream configuration, the video processing amplifier
// and property pages. Declarations are our own; identifiers take the values
// callers know.
#pragma once

#include "com/com.h"

// Counts in units of 100 nanoseconds, so one second is 10,000,000 and a frame at 25 per second
// lasts 400,000.
typedef LONGLONG REFERENCE_TIME;
// Carries a FILTER_STATE value as a plain LONG. The graph's GetState assigns its own state
// straight into it, so callers rely on the numbers of that enum.
typedef LONG OAFilterState;
typedef DWORD LCID;

// --- Identifiers ------------------------------------------------------------------

inline constexpr GUID MEDIATYPE_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Rows of uncompressed RGB are padded to a multiple of four bytes: 322 pixels of 3 bytes make 966,
// so a row takes 968.
inline constexpr GUID MEDIASUBTYPE_RGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// Differs from the RGB24 identifier in one digit of the first field, so compare whole GUIDs. Four
// bytes per pixel need no row padding.
inline constexpr GUID MEDIASUBTYPE_RGB32 = {0xE436EB7E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// As a formattype this says that pbFormat points to a VIDEOINFOHEADER. Compare it before casting
// the block, because bmiHeader sits at a different offset in VIDEOINFOHEADER2.
inline constexpr GUID FORMAT_VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID FORMAT_VideoInfo2 = {0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
// A value for the category argument of FindPin; the builder compares it with the category that a
// pin reports about itself.
inline constexpr GUID PIN_CATEGORY_CAPTURE = {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID PIN_CATEGORY_PREVIEW = {0xFB6C4282, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

// CoCreateInstance takes this value; filter_graph.cpp registers CreateFilterGraph under it.
inline constexpr GUID CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID CLSID_CaptureGraphBuilder2 = {0xBF87B6E1, 0x8C27, 0x11D0, {0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};

// QueryInterface matches these identifiers as whole values. Each one also stands for a fixed
// method order, since callers use the returned pointer by vtable slot.
inline constexpr GUID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IMediaFilter = {0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IPin = {0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IEnumPins = {0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IEnumFilters = {0x56A86893, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IEnumMediaTypes = {0x89C31040, 0x846B, 0x11CE, {0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID IID_IReferenceClock = {0x56A86897, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IMediaSample = {0x56A8689A, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IMemAllocator = {0x56A8689C, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IMemInputPin = {0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IFilterGraph = {0x56A8689F, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IGraphBuilder = {0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IMediaControl = {0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_ICaptureGraphBuilder2 = {0x93E5A4E0, 0x2D50, 0x11D2, {0xAB, 0xFA, 0x00, 0xA0, 0xC9, 0xC6, 0xE3, 0x8D}};
inline constexpr GUID IID_IAMStreamConfig = {0xC6E13340, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID IID_IAMVideoProcAmp = {0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID IID_ISpecifyPropertyPages = {0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// --- Result codes -----------------------------------------------------------------

#define VFW_E_INVALIDMEDIATYPE ((HRESULT)0x80040200)
// The VFW_E_ codes have the top bit set, which makes them negative as HRESULTs, so FAILED is true
// for them.
#define VFW_E_ALREADY_CONNECTED ((HRESULT)0x80040204)
#define VFW_E_NO_ACCEPTABLE_TYPES ((HRESULT)0x80040207)
#define VFW_E_INVALID_DIRECTION ((HRESULT)0x80040208)
#define VFW_E_NOT_CONNECTED ((HRESULT)0x80040209)
#define VFW_E_NO_ALLOCATOR ((HRESULT)0x8004020A)
#define VFW_E_BADALIGN ((HRESULT)0x8004020E)
#define VFW_E_ALREADY_COMMITTED ((HRESULT)0x8004020F)
#define VFW_E_BUFFERS_OUTSTANDING ((HRESULT)0x80040210)
#define VFW_E_NOT_COMMITTED ((HRESULT)0x80040211)
#define VFW_E_SIZENOTSET ((HRESULT)0x80040212)
// The graph returns this from RemoveFilter and FindFilterByName when no entry matches.
#define VFW_E_NOT_FOUND ((HRESULT)0x80040216)
// ConnectDirect, and Connect through it, answer with this while the graph is paused or running.
#define VFW_E_NOT_STOPPED ((HRESULT)0x80040224)
#define VFW_E_WRONG_STATE ((HRESULT)0x80040227)
#define VFW_E_TYPE_NOT_ACCEPTED ((HRESULT)0x8004022A)
#define VFW_E_BUFFER_OVERFLOW ((HRESULT)0x8004022C)
#define VFW_E_SAMPLE_TIME_NOT_SET ((HRESULT)0x80040249)
// The VFW_S_ codes have the top bit clear: SUCCEEDED is true for them although they differ from
// S_OK, so a test for equality with S_OK treats them as something else.
#define VFW_S_NO_MORE_ITEMS ((HRESULT)0x00040103)
#define VFW_S_STATE_INTERMEDIATE ((HRESULT)0x00040237)
#define VFW_S_NO_STOP_TIME ((HRESULT)0x00040270)
// AddFilter returns this when the filter was added, but under a changed name because the requested
// one was in use.
#define VFW_S_DUPLICATE_NAME ((HRESULT)0x0004022D)

// --- Records ----------------------------------------------------------------------

struct AM_MEDIA_TYPE {
    // The type narrows from majortype to subtype, while formattype describes the block at
    // pbFormat; the three are compared separately.
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    // Meaningful when bFixedSizeSamples is TRUE; otherwise the size has to come from each sample.
    ULONG lSampleSize;
    GUID formattype;
    // Usually NULL. When set it is a counted reference, so a plain struct assignment would share
    // it without an AddRef; use CopyMediaType.
    IUnknown* pUnk;
    // Length of the block in bytes. Check it against the structure that formattype names before
    // reading: a VIDEOINFOHEADER needs at least 88.
    ULONG cbFormat;
    // Allocated with CoTaskMemAlloc. Two types that share this pointer after a struct copy would
    // both free it.
    BYTE* pbFormat;
};

// Format block for FORMAT_VideoInfo. Its layout is a binary contract with filters, so fields can't
// be moved or added.
struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Duration of one frame, not a rate: 333,333 corresponds to about 30 frames per second.
    REFERENCE_TIME AvgTimePerFrame;
    // For RGB a positive biHeight means that the bottom row comes first in memory, a negative one
    // that the top row does.
    BITMAPINFOHEADER bmiHeader;
};
// Two RECTs take 32 bytes, the two DWORDs 8, the frame time 8 and the bitmap header 40, which
// makes 88.
static_assert(sizeof(VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER layout");
// The bitmap header follows 32 + 8 + 8 = 48 bytes of fields.
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48, "VIDEOINFOHEADER layout");

// Format block for FORMAT_VideoInfo2. It begins with the same fields as VIDEOINFOHEADER, but six
// DWORDs come before the bitmap header, so the two can't be cast to each other.
struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    // The shape of the displayed picture, which can differ from the pixel dimensions: 720 by 576
    // pixels may be shown as 16 by 9.
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    DWORD dwControlFlags;
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112, "VIDEOINFOHEADER2 layout");
// The six added DWORDs move the header by 24 bytes, from 48 to 72.
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72, "VIDEOINFOHEADER2 layout");

// Limits for one capability of a stream. GetStreamCaps fills it through a BYTE pointer, so the
// caller's buffer must have exactly this layout.
struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    // Step between allowed output widths, counted from MinOutputSize: with a minimum of 160 and a
    // step of 16, the next width is 176.
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    // The intervals are durations, so the smallest interval belongs to the highest frame rate.
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};
// The fields before MinFrameInterval take 100 bytes. Four bytes of padding align the 64-bit
// intervals at 104, and 16 + 8 more bytes end the structure at 128.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128, "VIDEO_STREAM_CONFIG_CAPS layout");

// What is asked of an allocator and what it grants. The granted values can differ from the
// request, so code must go on with the actual ones.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    // Bytes reserved in front of the address that GetPointer returns; they are not part of
    // cbBuffer.
    LONG cbPrefix;
};

// The order matters: a graph goes from stopped to running through paused, which FilterGraph::Run
// does by calling Pause first.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

struct IFilterGraph;
struct IBaseFilter;

// The name arrays have this fixed length including the terminating null, so 127 characters fit.
#define MAX_FILTER_NAME 128
#define MAX_PIN_NAME 128

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;  // holds a reference when not NULL
};

struct PIN_INFO {
    IBaseFilter* pFilter;  // holds a reference
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

struct CAUUID {
    ULONG cElems;
    GUID* pElems;  // CoTaskMemAlloc'd
};

// --- Interfaces -------------------------------------------------------------------

struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IMediaSample;

// Source of the time that filters share; its readings are REFERENCE_TIME values.
struct IReferenceClock : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) = 0;
};

struct IPersist : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) = 0;
};

// State control of a single filter. The graph calls these methods on each of its filters and keeps
// a state of its own beside them.
struct IMediaFilter : IPersist {
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    // The start value is the time at which the stream begins. FilterGraph reads it once and passes
    // the same number to all filters.
    virtual HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD milliseconds, FILTER_STATE* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) = 0;
};

// IUnknown, IPersist and IMediaFilter come first in the vtable, so a new method in any of them
// would shift every slot below.
struct IBaseFilter : IMediaFilter {
    virtual HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** out) = 0;
    // The caller must release pGraph after use when it is not NULL, otherwise the graph stays
    // alive.
    virtual HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) = 0;
    // Called with the graph and the chosen name on joining, and with two null pointers on leaving.
    virtual HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* info) = 0;
};

struct IPin : IUnknown {
    // Called on the output pin. A null media type leaves it to the two pins to agree on one.
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
    // The connecting pin calls this on its peer, which can still refuse the type or the
    // connection.
    virtual HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
    // Ends one side of the connection. The peer needs its own call, as DisconnectPins makes.
    virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
    // Gives the peer with a reference. The graph code takes S_OK alone as proof of a connection.
    virtual HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* dir) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) = 0;
    // A refusal can be S_FALSE, which SUCCEEDED accepts, so compare the result with S_OK.
    virtual HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndOfStream() = 0;
    // Flushing comes in pairs: between BeginFlush and EndFlush the pin refuses samples, and queued
    // data is dropped.
    virtual HRESULT STDMETHODCALLTYPE BeginFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;
};

struct IEnumPins : IUnknown {
    // S_OK means that all requested pins were delivered, S_FALSE that there were fewer. Each
    // delivered pin carries a reference which the caller releases.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumPins** out) = 0;
};

// Next hands out media types allocated with CoTaskMemAlloc (DeleteMediaType).
struct IEnumMediaTypes : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** out) = 0;
};

struct IEnumFilters : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** out) = 0;
};

// One buffer on loan from an allocator, with its times and flags. The final Release gives the
// buffer back for reuse.
struct IMediaSample : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) = 0;
    // The capacity of the buffer; GetActualDataLength tells how much of it holds valid data.
    virtual LONG STDMETHODCALLTYPE GetSize() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    // The Is methods answer S_OK for yes and S_FALSE for no. Both pass SUCCEEDED, so compare with
    // S_OK.
    virtual HRESULT STDMETHODCALLTYPE IsSyncPoint() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL sync) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPreroll() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPreroll(BOOL preroll) = 0;
    virtual LONG STDMETHODCALLTYPE GetActualDataLength() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) = 0;
    // S_FALSE and NULL when the type did not change; otherwise a copy the caller deletes.
    virtual HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsDiscontinuity() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
};

// Call order is SetProperties, Commit, then GetBuffer. The properties can't be changed while the
// allocator is committed or buffers are still out.
struct IMemAllocator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
    // Makes a GetBuffer call that waits for a free buffer fail, which lets a streaming thread end.
    virtual HRESULT STDMETHODCALLTYPE Decommit() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                                DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) = 0;
};

struct IMemInputPin : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) = 0;
    // Tells the input pin which allocator was chosen. With readOnly set, the receiver must not
    // alter the samples in place.
    virtual HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
    // The sample belongs to the caller. A receiver that keeps it after returning has to take its
    // own reference.
    virtual HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveCanBlock() = 0;
};

struct IFilterGraph : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() = 0;
};

// Adds the two methods that pick a media type or filters by themselves; ConnectDirect leaves that
// to its caller.
struct IGraphBuilder : IFilterGraph {
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* out, IPin* in) = 0;
    virtual HRESULT STDMETHODCALLTYPE Render(IPin* out) = 0;
};

// Not derived from IFilterGraph, so an object with both has two IUnknown bases and must choose one
// as its identity.
struct IMediaControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Run() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(LONG milliseconds, OAFilterState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopWhenReady() = 0;
};

struct ICaptureGraphBuilder2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFiltergraph(IGraphBuilder** graph) = 0;
    // Asks the filter, then its pins, for the interface.
    virtual HRESULT STDMETHODCALLTYPE FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter,
                                                    REFIID riid, void** out) = 0;
    // The index counts from zero among the pins that meet the other conditions, not among all
    // pins. Null category or type means no condition.
    virtual HRESULT STDMETHODCALLTYPE FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category,
                                              const GUID* type, BOOL unconnected, int index, IPin** out) = 0;
};

struct IAMStreamConfig : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** mt) = 0;
    // The size is what one caps buffer for GetStreamCaps must hold; for video this is the 128
    // bytes of VIDEO_STREAM_CONFIG_CAPS.
    virtual HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) = 0;
    // The returned type is the caller's and goes to DeleteMediaType, once per call.
    virtual HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;
};

// The values are passed to drivers as plain LONGs and count up from 0 to 9, so a new name can't be
// inserted between them.
enum VideoProcAmpProperty {
    VideoProcAmp_Brightness = 0,
    VideoProcAmp_Contrast,
    VideoProcAmp_Hue,
    VideoProcAmp_Saturation,
    VideoProcAmp_Sharpness,
    VideoProcAmp_Gamma,
    VideoProcAmp_ColorEnable,
    VideoProcAmp_WhiteBalance,
    VideoProcAmp_BacklightCompensation,
    VideoProcAmp_Gain
};
// Separate bits: a capsFlags of 3 means that the property has both automatic and manual control.
enum VideoProcAmpFlags { VideoProcAmp_Flags_Auto = 0x1, VideoProcAmp_Flags_Manual = 0x2 };

struct IAMVideoProcAmp : IUnknown {
    // Valid values start at min and go up in steps: with min 0, max 100 and step 10, 40 and 50 are
    // valid but 45 is not.
    virtual HRESULT STDMETHODCALLTYPE GetRange(LONG property, LONG* min, LONG* max, LONG* step, LONG* defaultValue,
                                               LONG* capsFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Set(LONG property, LONG value, LONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(LONG property, LONG* value, LONG* flags) = 0;
};

struct ISpecifyPropertyPages : IUnknown {
    // The caller frees pElems with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pages) = 0;
};

// Every interface declared above has one entry here, paired with its own identifier; a new
// interface needs one too.
VUV_DECLARE_IID(IPersist, IID_IPersist);
VUV_DECLARE_IID(IMediaFilter, IID_IMediaFilter);
VUV_DECLARE_IID(IBaseFilter, IID_IBaseFilter);
VUV_DECLARE_IID(IPin, IID_IPin);
VUV_DECLARE_IID(IEnumPins, IID_IEnumPins);
VUV_DECLARE_IID(IEnumFilters, IID_IEnumFilters);
VUV_DECLARE_IID(IEnumMediaTypes, IID_IEnumMediaTypes);
VUV_DECLARE_IID(IReferenceClock, IID_IReferenceClock);
VUV_DECLARE_IID(IMediaSample, IID_IMediaSample);
VUV_DECLARE_IID(IMemAllocator, IID_IMemAllocator);
VUV_DECLARE_IID(IMemInputPin, IID_IMemInputPin);
VUV_DECLARE_IID(IFilterGraph, IID_IFilterGraph);
VUV_DECLARE_IID(IGraphBuilder, IID_IGraphBuilder);
VUV_DECLARE_IID(IMediaControl, IID_IMediaControl);
VUV_DECLARE_IID(ICaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
VUV_DECLARE_IID(IAMStreamConfig, IID_IAMStreamConfig);
VUV_DECLARE_IID(IAMVideoProcAmp, IID_IAMVideoProcAmp);
VUV_DECLARE_IID(ISpecifyPropertyPages, IID_ISpecifyPropertyPages);

// --- Functions --------------------------------------------------------------------

extern "C" {
// Media-type helpers: the format block and pUnk are owned by the type.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* source);  // CoTaskMem copy, NULL on failure
// Gives the target its own format block and a reference on pUnk. A target that already has
// contents should go through FreeMediaType first.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
// Leaves the structure itself alone, so it suits a type on the stack or in a class, which must not
// go to DeleteMediaType.
void WINAPI FreeMediaType(AM_MEDIA_TYPE* mt);    // frees the contents
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* mt);  // frees the contents and the type

// The property dialog of objects: modal on Windows; here it shows nothing and
// is recorded (vuv::sim::PropertyFrames).
HRESULT WINAPI OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCOLESTR caption, ULONG objects,
                                      LPUNKNOWN* objectList, ULONG pages, LPCLSID pageList, LCID locale,
                                      DWORD reserved, LPVOID reserved2);
}
