/*
 * Implements the shared DirectShow plumbing: pooled media samples, filters with their state
 * changes, pins that negotiate a connection, and a renderer built on them. An output pin's Connect
 * offers types to the peer's ReceiveConnection, then agrees on an allocator in CompleteConnect.
 * While streaming, samples come from GetDeliveryBuffer, pass through Deliver to the input pin's
 * Receive and on to the renderer's DoRenderSample, and return to the allocator on their last
 * Release. Connections change only while the filter is stopped, and Pause must activate the pins
 * before data can flow.
 */
#include "dshow/baseclasses.h"

#include <algorithm>

using vuv::dshow::CopyName;

namespace {

template <class I>
HRESULT Hand(I* object, void** out) {
    *out = object;
    object->AddRef();
    return S_OK;
}

// Building a string from a null pointer is undefined, so a null name becomes an empty one.
std::u16string NameOf(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace

// --- CMediaSample -----------------------------------------------------------------

CMediaSample::CMediaSample(const WCHAR*, CBaseAllocator* allocator, HRESULT* hr, BYTE* buffer, LONG length)
    : m_pBuffer(buffer), m_cbBuffer(length), m_pAllocator(allocator) {
    // The sample stores the buffer pointer without taking ownership; its destructor frees only the
    // attached media type.
    if (hr) *hr = S_OK;
}

CMediaSample::~CMediaSample() {
    if (m_pMediaType) DeleteMediaType(m_pMediaType);
}

HRESULT CMediaSample::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMediaSample) return Hand(static_cast<IMediaSample*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef() { return ULONG(InterlockedIncrement(&m_cRef)); }

// A count of zero sends the sample back to its allocator instead of deleting it. Flags and
// attached type are cleared first so the next user does not inherit times, a sync point or a
// format change.
ULONG CMediaSample::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) {
        m_dwFlags = 0;
        if (m_pMediaType) {
            DeleteMediaType(m_pMediaType);
            m_pMediaType = nullptr;
        }
        m_pAllocator->ReleaseBuffer(this);
    }
    // Only the local n is used here: after ReleaseBuffer another thread may already have taken the
    // sample, and the allocator itself may be gone.
    return ULONG(n);
}

HRESULT CMediaSample::SetPointer(BYTE* buffer, LONG length) {
    if (length < 0) return E_INVALIDARG;
    m_pBuffer = buffer;
    m_cbBuffer = length;
    // Keeps the data length within the new buffer: 1000 valid bytes with a new length of 400
    // become 400. A later, larger buffer does not raise it again.
    m_lActual = std::min(m_lActual, length);
    return S_OK;
}

HRESULT CMediaSample::GetPointer(BYTE** buffer) {
    if (!buffer) return E_POINTER;
    *buffer = m_pBuffer;
    return S_OK;
}

LONG CMediaSample::GetSize() { return m_cbBuffer; }

// With a start but no stop time, the end is reported as one unit later, so a start of 500 gives
// 501 along with VFW_S_NO_STOP_TIME. That is a success code, so callers that care must compare for
// it.
HRESULT CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
    if (!(m_dwFlags & kTimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (start) *start = m_Start;
    if (!(m_dwFlags & kStopValid)) {
        if (end) *end = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    if (end) *end = m_End;
    return S_OK;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
    // A null start clears both times, even when an end is given, because a stop time has no
    // meaning alone.
    if (!start) {
        m_dwFlags &= ~(kTimeValid | kStopValid);
        return S_OK;
    }
    m_Start = *start;
    m_dwFlags |= kTimeValid;
    if (end) {
        m_End = *end;
        m_dwFlags |= kStopValid;
    } else {
        // The sample may carry a stop time from an earlier call; without this, GetTime would pair
        // the new start with the old end.
        m_dwFlags &= ~kStopValid;
    }
    return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return (m_dwFlags & kSyncPoint) ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetSyncPoint(BOOL sync) {
    m_dwFlags = sync ? (m_dwFlags | kSyncPoint) : (m_dwFlags & ~kSyncPoint);
    return S_OK;
}
HRESULT CMediaSample::IsPreroll() { return (m_dwFlags & kPreroll) ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetPreroll(BOOL preroll) {
    m_dwFlags = preroll ? (m_dwFlags | kPreroll) : (m_dwFlags & ~kPreroll);
    return S_OK;
}
LONG CMediaSample::GetActualDataLength() { return m_lActual; }
HRESULT CMediaSample::SetActualDataLength(LONG length) {
    // The limit is inclusive, so a completely filled buffer is accepted. On refusal the earlier
    // length stays in place.
    if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
    m_lActual = length;
    return S_OK;
}

// S_FALSE with a null pointer means the format has not changed. On S_OK the caller receives its
// own copy and must free it with DeleteMediaType.
HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** type) {
    if (!type) return E_POINTER;
    *type = nullptr;
    if (!(m_dwFlags & kTypeChanged) || !m_pMediaType) return S_FALSE;
    *type = CreateMediaType(m_pMediaType);
    return *type ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* type) {
    // The old type goes before the new one is copied, so the argument must not be the sample's own
    // stored type. Every path below keeps kTypeChanged in step with whether a type is held.
    if (m_pMediaType) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
    if (!type) {
        m_dwFlags &= ~kTypeChanged;
        return S_OK;
    }
    m_pMediaType = CreateMediaType(type);
    if (!m_pMediaType) {
        m_dwFlags &= ~kTypeChanged;
        return E_OUTOFMEMORY;
    }
    m_dwFlags |= kTypeChanged;
    return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() { return (m_dwFlags & kDiscontinuity) ? S_OK : S_FALSE; }
HRESULT CMediaSample::SetDiscontinuity(BOOL discontinuity) {
    m_dwFlags = discontinuity ? (m_dwFlags | kDiscontinuity) : (m_dwFlags & ~kDiscontinuity);
    return S_OK;
}
HRESULT CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
    if (!(m_dwFlags & kMediaTimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (start) *start = m_MediaStart;
    if (end) *end = m_MediaEnd;
    return S_OK;
}
HRESULT CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
    // Media times are valid only as a pair, so one missing pointer clears both.
    if (!start || !end) {
        m_dwFlags &= ~kMediaTimeValid;
        return S_OK;
    }
    m_MediaStart = *start;
    m_MediaEnd = *end;
    m_dwFlags |= kMediaTimeValid;
    return S_OK;
}

// --- CBaseAllocator ---------------------------------------------------------------

CBaseAllocator::CBaseAllocator(const WCHAR* name, HRESULT* hr, bool, bool) : m_name(NameOf(name)) {
    // The semaphore starts at zero because it counts wake-ups for waiting callers, not free
    // samples; m_lFree alone says what is available.
    m_hSem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (hr) *hr = m_hSem ? S_OK : E_OUTOFMEMORY;
}

CBaseAllocator::~CBaseAllocator() {
    if (m_hSem) CloseHandle(m_hSem);
}

HRESULT CBaseAllocator::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) return Hand(static_cast<IMemAllocator*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CBaseAllocator::AddRef() { return ULONG(InterlockedIncrement(&m_cRef)); }

ULONG CBaseAllocator::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return ULONG(n);
}

// Samples allocated minus samples at home: with 4 allocated and 3 in the free list, one is still
// out.
LONG CBaseAllocator::Outstanding() {
    CAutoLock lock(&m_cs);
    return m_lAllocated - LONG(m_lFree.size());
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
    if (!request || !actual) return E_POINTER;
    CAutoLock lock(&m_cs);
    *actual = {};
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    if (m_lAllocated != LONG(m_lFree.size())) return VFW_E_BUFFERS_OUTSTANDING;
    // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, while 24 &
    // 23 is 16 and is refused. Zero and negative values are caught first.
    if (request->cbAlign <= 0 || (request->cbAlign & (request->cbAlign - 1))) return VFW_E_BADALIGN;
    m_lCount = request->cBuffers;
    m_lSize = request->cbBuffer;
    m_lAlignment = request->cbAlign;
    m_lPrefix = request->cbPrefix;
    // Tells the next Alloc that buffers made under the old settings no longer fit.
    m_bChanged = TRUE;
    *actual = *request;
    return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
    if (!props) return E_POINTER;
    CAutoLock lock(&m_cs);
    props->cBuffers = m_lCount;
    props->cbBuffer = m_lSize;
    props->cbAlign = m_lAlignment;
    props->cbPrefix = m_lPrefix;
    return S_OK;
}

// Decides whether memory must be made, without making it: S_OK asks for new buffers and S_FALSE
// keeps the present ones. Commit accepts both, as it tests only for failure. The caller holds
// m_cs.
HRESULT CBaseAllocator::Alloc() {
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0) return VFW_E_SIZENOTSET;
    if (m_bDecommitInProgress) return S_FALSE;  // buffers still out keep the old allocation
    return m_bChanged ? S_OK : S_FALSE;
}

HRESULT CBaseAllocator::Commit() {
    CAutoLock lock(&m_cs);
    if (m_bCommitted) return S_OK;
    if (m_bDecommitInProgress) {
        // The samples of the last run are still out; they come home to this commit.
        m_bDecommitInProgress = FALSE;
        m_bCommitted = TRUE;
        return S_OK;
    }
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
    m_bCommitted = TRUE;
    return S_OK;
}

HRESULT CBaseAllocator::Decommit() {
    CAutoLock lock(&m_cs);
    if (!m_bCommitted) return S_OK;
    // Cleared before the waiters are woken, so that they find VFW_E_NOT_COMMITTED when they look
    // again instead of going back to sleep.
    m_bCommitted = FALSE;
    // Memory can go only when no sample is out. Otherwise the flag leaves the work to
    // ReleaseBuffer, which frees it when the last sample returns.
    if (m_lAllocated == LONG(m_lFree.size())) Free();
    else m_bDecommitInProgress = TRUE;
    if (m_lWaiting > 0) {
        ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
        // Woken callers do not lower the count themselves. Left as it was, samples coming home
        // later would signal for callers that have already gone.
        m_lWaiting = 0;
    }
    return S_OK;
}

// Blocks until a sample is free or the allocator is decommitted; the times and flags have no
// influence. The sample returned most recently is handed out first.
HRESULT CBaseAllocator::GetBuffer(IMediaSample** out, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CMediaSample* sample = nullptr;
    for (;;) {
        {
            CAutoLock lock(&m_cs);
            if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
            if (!m_lFree.empty()) {
                sample = m_lFree.back();
                m_lFree.pop_back();
                break;
            }
            // Counted under the lock, so a sample that returns before the wait below begins still
            // raises the semaphore and the wake-up is not lost. A woken caller loops and checks
            // again, since another may have taken the sample first.
            ++m_lWaiting;
        }
        // Wait for a sample to come home (or for Decommit) with no lock held.
        WaitForSingleObject(m_hSem, INFINITE);
    }
    // A sample in the free list has dropped to zero references, so the count is set and not
    // raised; it belongs to the caller alone.
    sample->m_cRef = 1;
    // Each sample that is out keeps its allocator alive. ReleaseBuffer gives this reference back.
    AddRef();
    *out = sample;
    return S_OK;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* s) {
    if (!s) return E_POINTER;
    auto* sample = static_cast<CMediaSample*>(s);
    {
        CAutoLock lock(&m_cs);
        // The sample goes into the list before a waiter is signalled and before the totals are
        // compared, since both steps rely on it being counted as home.
        m_lFree.push_back(sample);
        if (m_lWaiting > 0) {
            --m_lWaiting;
            ReleaseSemaphore(m_hSem, 1, nullptr);
        }
        if (m_bDecommitInProgress && m_lAllocated == LONG(m_lFree.size())) {
            m_bDecommitInProgress = FALSE;
            Free();
        }
    }
    // This may delete the allocator and m_cs with it, so it has to come after the block that holds
    // the lock.
    Release();  // the reference the sample held while it was out
    return S_OK;
}

// --- CBaseFilter ------------------------------------------------------------------

CBaseFilter::CBaseFilter(const WCHAR* name, CCritSec* lock, REFCLSID clsid)
    : m_pLock(lock), m_name(NameOf(name)), m_clsid(clsid) {}

CBaseFilter::~CBaseFilter() {
    if (m_pClock) m_pClock->Release();
}

HRESULT CBaseFilter::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
        return Hand(static_cast<IBaseFilter*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CBaseFilter::AddRef() { return ULONG(InterlockedIncrement(&m_cRef)); }

ULONG CBaseFilter::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return ULONG(n);
}

HRESULT CBaseFilter::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = m_clsid;
    return S_OK;
}

FILTER_STATE CBaseFilter::State() {
    CAutoLock lock(m_pLock);
    return m_State;
}

// A pin that fails does not end the loop: the others are still deactivated, the filter still
// becomes stopped, and the first failure is returned.
HRESULT CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT result = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Inactive();
                if (FAILED(hr) && SUCCEEDED(result)) result = hr;
            }
        }
    }
    m_State = State_Stopped;
    return result;
}

HRESULT CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    // Pins are activated only when leaving the stopped state; going from running to paused changes
    // just m_State.
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Active();
                // Returns with m_State still stopped, so a later Pause starts the activation
                // again.
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME start) {
    CAutoLock lock(m_pLock);
    m_tStart = start;
    // Running straight from stopped goes through Pause, because the pins must be active before
    // their Run is called. The lock is taken again inside, which needs a lock that its own thread
    // can re-enter.
    if (m_State == State_Stopped) {
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    if (m_State != State_Running) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Run(start);
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

// The timeout is ignored and the answer is immediate, as state changes here finish before their
// methods return.
HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    *state = State();
    return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* clock) {
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it in between.
    if (clock) clock->AddRef();
    if (m_pClock) m_pClock->Release();
    m_pClock = clock;
    return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** clock) {
    if (!clock) return E_POINTER;
    CAutoLock lock(m_pLock);
    *clock = m_pClock;
    // Having no clock is not an error: the caller then gets null with S_OK.
    if (m_pClock) m_pClock->AddRef();
    return S_OK;
}

// The list is taken under the lock and is a snapshot; pins added later do not appear in this
// enumerator.
HRESULT CBaseFilter::EnumPins(IEnumPins** out) {
    if (!out) return E_POINTER;
    std::vector<IPin*> pins;
    {
        CAutoLock lock(m_pLock);
        for (int i = 0; i < GetPinCount(); ++i)
            if (CBasePin* pin = GetPin(i)) pins.push_back(pin);
    }
    return vuv::dshow::CreatePinEnumerator(pins, out);
}

HRESULT CBaseFilter::FindPin(LPCWSTR id, IPin** out) {
    if (!id || !out) return E_POINTER;
    *out = nullptr;
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* pin = GetPin(i);
        if (pin && pin->Name() == id) {
            *out = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
    if (!info) return E_POINTER;
    CAutoLock lock(m_pLock);
    CopyName(info->achName, MAX_FILTER_NAME, m_name);
    info->pGraph = m_pGraph;
    // The caller must release pGraph when it is not null.
    if (m_pGraph) m_pGraph->AddRef();
    return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    CAutoLock lock(m_pLock);
    // No reference is taken, because the graph holds its filters and a reference back would keep
    // both alive forever. The graph must call this with null before it goes away; the name then
    // stays as it was.
    m_pGraph = graph;
    if (graph) m_name = NameOf(name);
    return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

// --- CBasePin ---------------------------------------------------------------------

CBasePin::CBasePin(const WCHAR*, CBaseFilter* filter, CCritSec* lock, HRESULT* hr, const WCHAR* pinName,
                   PIN_DIRECTION dir)
    : m_pFilter(filter), m_pLock(lock), m_pinName(NameOf(pinName)), m_dir(dir) {
    if (hr) *hr = S_OK;
}

CBasePin::~CBasePin() {
    if (m_Connected) m_Connected->Release();
    FreeMediaType(&m_mt);
}

HRESULT CBasePin::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin) return Hand(static_cast<IPin*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

// A pin has no count of its own. References to it hold the whole filter, so the filter must
// outlive its pins and is responsible for deleting them.
ULONG CBasePin::AddRef() { return m_pFilter->AddRef(); }
ULONG CBasePin::Release() { return m_pFilter->Release(); }

HRESULT CBasePin::SetMediaType(const AM_MEDIA_TYPE* mt) {
    // The old format is freed before the copy, so mt must not point at m_mt itself.
    FreeMediaType(&m_mt);
    return CopyMediaType(&m_mt, mt);
}

// Offers no types by default, which gives EnumMediaTypes an empty list and leaves the choice to
// the peer.
HRESULT CBasePin::GetMediaType(int, AM_MEDIA_TYPE*) { return VFW_S_NO_MORE_ITEMS; }

HRESULT CBasePin::CheckConnect(IPin* pin) {
    PIN_DIRECTION dir;
    HRESULT hr = pin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    // An output can join only an input; two pins of the same direction are refused.
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive() { return S_OK; }
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// Tries one type: check the peer, check the type, record both, let the peer accept, then complete.
// The order matters, since CompleteConnect may use what the peer set up in ReceiveConnection. The
// caller holds the lock.
HRESULT CBasePin::AttemptConnection(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
    // Every attempt checks the peer again: a failed attempt broke the connection state.
    HRESULT hr = CheckConnect(receivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(mt);
    // Anything but S_OK is a refusal. S_FALSE is a success code, so it is turned into a real error
    // here.
    if (hr != S_OK) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    // Recorded before SetMediaType and CompleteConnect, so their overrides already see a connected
    // pin; the failure path below has to undo it.
    m_Connected = receivePin;
    m_Connected->AddRef();
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
        hr = receivePin->ReceiveConnection(this, mt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(receivePin);
            if (SUCCEEDED(hr)) return S_OK;
            // By now the peer has stored this pin as its partner and must be told to let go. When
            // ReceiveConnection itself fails, the peer has already cleaned up.
            receivePin->Disconnect();
        }
    }
    BreakConnect();
    m_Connected->Release();
    m_Connected = nullptr;
    FreeMediaType(&m_mt);
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CBasePin::TryMediaTypes(IPin* receivePin, IEnumMediaTypes* types) {
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    // Each type fetched belongs to this loop, which deletes it after the attempt whether or not it
    // succeeded.
    while (types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
        HRESULT hr = AttemptConnection(receivePin, mt);
        DeleteMediaType(mt);
        if (SUCCEEDED(hr)) return S_OK;
        // Failures other than a refused type say more than "no acceptable type".
        if (hr != VFW_E_TYPE_NOT_ACCEPTED && hr != VFW_E_NO_ACCEPTABLE_TYPES) last = hr;
    }
    return last;
}

HRESULT CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
    if (!receivePin) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    // The filter's state is read through its own lock while the pin's lock is held. Where both are
    // the same lock, this depends on re-entry.
    if (m_pFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    HRESULT hr = S_OK;
    // Only a type with major type, subtype and format all set is tried alone. With any of them
    // GUID_NULL, both pins' lists are tried instead.
    if (mt && mt->majortype != GUID_NULL && mt->subtype != GUID_NULL && mt->formattype != GUID_NULL)
        return AttemptConnection(receivePin, mt);
    // The receiving pin's types first, then our own.
    HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int pass = 0; pass < 2; ++pass) {
        CComPtr<IEnumMediaTypes> types;
        hr = pass == 0 ? receivePin->EnumMediaTypes(&types) : EnumMediaTypes(&types);
        if (FAILED(hr) || !types) continue;
        hr = TryMediaTypes(receivePin, types);
        if (SUCCEEDED(hr)) return S_OK;
        // A specific failure outlives a plain "no acceptable types": if the first pass fails for
        // want of an allocator and the second finds nothing, the allocator error is returned.
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES) result = hr;
    }
    BreakConnect();
    return result;
}

// The receiving half of AttemptConnection. It repeats the checks from this side, and on failure
// releases the connector before returning, so the caller need not disconnect it.
HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
    if (!connector || !mt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (m_pFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(connector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(mt);
    if (hr != S_OK) {
        BreakConnect();
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    m_Connected = connector;
    m_Connected->AddRef();
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(connector);
        if (SUCCEEDED(hr)) return S_OK;
    }
    m_Connected->Release();
    m_Connected = nullptr;
    BreakConnect();
    return hr;
}

// Undoes this side only; the peer needs its own Disconnect. BreakConnect runs while m_Connected is
// still set, and if it fails the connection stays.
HRESULT CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (m_pFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    if (!m_Connected) return S_FALSE;
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    m_Connected->Release();
    m_Connected = nullptr;
    FreeMediaType(&m_mt);
    return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pin) {
    if (!pin) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pin = m_Connected;
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        *mt = {};
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(mt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* info) {
    if (!info) return E_POINTER;
    info->pFilter = m_pFilter;
    // The caller owns this reference and must release pFilter.
    m_pFilter->AddRef();
    info->dir = m_dir;
    CopyName(info->achName, MAX_PIN_NAME, m_pinName);
    return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir) {
    if (!dir) return E_POINTER;
    *dir = m_dir;
    return S_OK;
}

HRESULT CBasePin::QueryId(LPWSTR* id) {
    if (!id) return E_POINTER;
    *id = static_cast<LPWSTR>(CoTaskMemAlloc((m_pinName.size() + 1) * sizeof(WCHAR)));
    if (!*id) return E_OUTOFMEMORY;
    CopyName(*id, m_pinName.size() + 1, m_pinName);
    return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
    if (!mt) return E_POINTER;
    HRESULT hr = CheckMediaType(mt);
    // The question is yes or no, so a failure from CheckMediaType becomes S_FALSE.
    return FAILED(hr) ? S_FALSE : hr;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** out) {
    if (!out) return E_POINTER;
    std::vector<AM_MEDIA_TYPE> types;
    for (int i = 0;; ++i) {
        AM_MEDIA_TYPE mt{};
        // Any result other than S_OK ends the list, errors included. The record is freed in case
        // it was partly filled.
        if (GetMediaType(i, &mt) != S_OK) {
            FreeMediaType(&mt);
            break;
        }
        types.push_back(mt);
    }
    HRESULT hr = vuv::dshow::CreateMediaTypeEnumerator(types, out);
    // The format blocks gathered above are freed whatever the result, so the enumerator needs
    // copies of its own.
    for (auto& t : types) FreeMediaType(&t);
    return hr;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
HRESULT CBasePin::EndOfStream() { return S_OK; }
HRESULT CBasePin::BeginFlush() { return S_OK; }
HRESULT CBasePin::EndFlush() { return S_OK; }
HRESULT CBasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

// --- CBaseInputPin ----------------------------------------------------------------

CBaseInputPin::CBaseInputPin(const WCHAR* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                             const WCHAR* pinName)
    : CBasePin(objectName, filter, lock, hr, pinName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
    if (m_pAllocator) m_pAllocator->Release();
}

HRESULT CBaseInputPin::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    // IMemInputPin is a separate base with its own vtable, so it needs this cast; IPin and
    // IUnknown are left to the base class to keep one identity for the object.
    if (riid == IID_IMemInputPin) return Hand(static_cast<IMemInputPin*>(this), out);
    return CBasePin::QueryInterface(riid, out);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
    if (!allocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    *allocator = m_pAllocator;
    // The pin does not create an allocator on demand. One must have been set, for example through
    // NotifyAllocator, or the peer's DecideAllocator fails here.
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    m_pAllocator->AddRef();
    return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
    if (!allocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    // Referenced before the old one is released, because DecideAllocator hands back the very
    // allocator this pin already holds.
    allocator->AddRef();
    if (m_pAllocator) m_pAllocator->Release();
    m_pAllocator = allocator;
    m_bReadOnly = readOnly;
    return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

// S_FALSE during a flush is a quiet refusal, not an error, so callers must compare with S_OK and
// not use SUCCEEDED.
HRESULT CBaseInputPin::CheckStreaming() {
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    if (m_pFilter->State() == State_Stopped) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_FALSE;
    return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample* sample) {
    if (!sample) return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    AM_MEDIA_TYPE* changed = nullptr;
    if (sample->GetMediaType(&changed) == S_OK && changed) {
        // A type that changed in band must still be acceptable.
        hr = CheckMediaType(changed);
        DeleteMediaType(changed);
        if (hr != S_OK) return VFW_E_INVALIDMEDIATYPE;
    }
    return S_OK;
}

// Stops at the first sample not accepted. If the third of five is refused, processed is 2 and that
// sample's result is returned; a count of zero gives S_OK.
HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
    if (!samples) return E_POINTER;
    LONG n = 0;
    HRESULT hr = S_OK;
    while (n < count) {
        hr = Receive(samples[n]);
        if (hr != S_OK) break;
        ++n;
    }
    if (processed) *processed = n;
    return hr;
}

// S_OK means that Receive may block, so the sender should not call it from a thread that must stay
// responsive.
HRESULT CBaseInputPin::ReceiveCanBlock() { return S_OK; }

HRESULT CBaseInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = TRUE;
    return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = FALSE;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
    if (m_pAllocator) {
        // Decommitted before the release, so that a sender waiting in GetBuffer wakes up.
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
    m_bFlushing = FALSE;
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    // Stopping has to free a sender that is blocked in GetBuffer; without this its thread could
    // wait forever.
    return m_pAllocator->Decommit();
}

// --- CBaseOutputPin ---------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const WCHAR* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                               const WCHAR* pinName)
    : CBasePin(objectName, filter, lock, hr, pinName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
    if (m_pAllocator) m_pAllocator->Release();
    if (m_pInputPin) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr)) return hr;
    IMemInputPin* input = nullptr;
    hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    if (FAILED(hr)) return hr;
    if (m_pInputPin) m_pInputPin->Release();
    // The reference from QueryInterface is kept here for CompleteConnect and Deliver, so an
    // override of CheckConnect must still call this one. BreakConnect gives it back.
    m_pInputPin = input;
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
    if (!m_pInputPin) return E_UNEXPECTED;
    IMemAllocator* allocator = nullptr;
    HRESULT hr = DecideAllocator(m_pInputPin, &allocator);
    if (FAILED(hr)) return hr;
    if (m_pAllocator) m_pAllocator->Release();
    m_pAllocator = allocator;
    return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
    *allocator = nullptr;
    ALLOCATOR_PROPERTIES props{};
    pin->GetAllocatorRequirements(&props);
    // A pin with no requirements leaves the record at zero, and CBaseAllocator::SetProperties
    // refuses an alignment of 0; 1 means no constraint.
    if (props.cbAlign == 0) props.cbAlign = 1;
    HRESULT hr = pin->GetAllocator(allocator);
    if (FAILED(hr)) return hr;
    hr = DecideBufferSize(*allocator, &props);
    // The peer is told only after the size has been settled, so it never keeps an allocator that
    // this side then rejects.
    if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(*allocator, FALSE);
    if (FAILED(hr)) {
        (*allocator)->Release();
        *allocator = nullptr;
    }
    return hr;
}

HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

// Buffers are committed on leaving the stopped state; before that GetBuffer refuses with
// VFW_E_NOT_COMMITTED.
HRESULT CBaseOutputPin::Active() { return m_pAllocator ? m_pAllocator->Commit() : VFW_E_NO_ALLOCATOR; }
HRESULT CBaseOutputPin::Inactive() { return m_pAllocator ? m_pAllocator->Decommit() : VFW_E_NO_ALLOCATOR; }

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                          DWORD flags) {
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->GetBuffer(sample, start, end, flags);
}

// Runs the receiver on the calling thread, so it returns only when the peer has dealt with the
// sample. The caller keeps its own reference.
HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
    if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(sample);
}

// --- CRendererInputPin ------------------------------------------------------------

CRendererInputPin::CRendererInputPin(CBaseRenderer* renderer, HRESULT* hr, const WCHAR* pinName)
    : CBaseInputPin(u"Renderer input pin", renderer, &renderer->m_InterfaceLock, hr, pinName),
      m_pRenderer(renderer) {}

HRESULT CRendererInputPin::Receive(IMediaSample* sample) {
    HRESULT hr = CBaseInputPin::Receive(sample);
    // S_FALSE also ends here, so samples that arrive during a flush do not reach the renderer.
    if (hr != S_OK) return hr;
    return m_pRenderer->Receive(sample);
}

HRESULT CRendererInputPin::EndOfStream() { return S_OK; }
HRESULT CRendererInputPin::CheckMediaType(const AM_MEDIA_TYPE* mt) { return m_pRenderer->CheckMediaType(mt); }

HRESULT CRendererInputPin::SetMediaType(const AM_MEDIA_TYPE* mt) {
    // The pin stores its copy first; if that fails, the renderer is not told of the type.
    HRESULT hr = CBaseInputPin::SetMediaType(mt);
    if (FAILED(hr)) return hr;
    return m_pRenderer->SetMediaType(mt);
}

HRESULT CRendererInputPin::CompleteConnect(IPin* receivePin) {
    HRESULT hr = m_pRenderer->CompleteConnect(receivePin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CompleteConnect(receivePin);
}

HRESULT CRendererInputPin::BreakConnect() {
    // The renderer lets go first, while the allocator is still held. If it refuses, the allocator
    // stays and the connection remains whole.
    HRESULT hr = m_pRenderer->BreakConnect();
    if (FAILED(hr)) return hr;
    return CBaseInputPin::BreakConnect();
}

// Does not commit the allocator; with a CBaseOutputPin upstream, that pin's Active does so.
HRESULT CRendererInputPin::Active() { return m_pRenderer->Active(); }

HRESULT CRendererInputPin::Inactive() {
    // The renderer's result is dropped so that the allocator is decommitted in any case.
    m_pRenderer->Inactive();
    return CBaseInputPin::Inactive();
}

// --- CBaseRenderer ----------------------------------------------------------------

CBaseRenderer::CBaseRenderer(REFCLSID clsid, const WCHAR* name, HRESULT* hr)
    : CBaseFilter(name, &m_InterfaceLock, clsid) {
    if (hr) *hr = S_OK;
}

// The pin shares the filter's reference count and cannot delete itself, so it goes with the
// filter.
CBaseRenderer::~CBaseRenderer() { delete m_pInputPin; }

// The one pin is made on first request and kept, so later calls return the same object. The lock
// stops two threads from each making one.
CBasePin* CBaseRenderer::GetPin(int n) {
    CAutoLock lock(&m_InterfaceLock);
    if (n != 0) return nullptr;
    if (!m_pInputPin) {
        HRESULT hr = S_OK;
        m_pInputPin = new CRendererInputPin(this, &hr, u"In");
        if (FAILED(hr)) {
            delete m_pInputPin;
            m_pInputPin = nullptr;
        }
    }
    return m_pInputPin;
}

HRESULT CBaseRenderer::Stop() {
    CAutoLock lock(&m_InterfaceLock);
    m_bHaveSample = FALSE;
    return CBaseFilter::Stop();
}

HRESULT CBaseRenderer::Pause() {
    CAutoLock lock(&m_InterfaceLock);
    // Only a pause from stopped waits for a new sample; pausing while running keeps the one
    // already received, so the state is complete at once.
    if (m_State == State_Stopped) m_bHaveSample = FALSE;
    return CBaseFilter::Pause();
}

HRESULT CBaseRenderer::Run(REFERENCE_TIME start) {
    CAutoLock lock(&m_InterfaceLock);
    return CBaseFilter::Run(start);
}

HRESULT CBaseRenderer::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    CAutoLock lock(&m_InterfaceLock);
    *state = m_State;
    // Paused is complete only after a first sample has arrived. Until then this success code tells
    // the graph that the change is still under way.
    return (m_State == State_Paused && !m_bHaveSample) ? VFW_S_STATE_INTERMEDIATE : S_OK;
}

HRESULT CBaseRenderer::SetMediaType(const AM_MEDIA_TYPE*) { return S_OK; }

HRESULT CBaseRenderer::ShouldDrawSampleNow(IMediaSample*, REFERENCE_TIME*, REFERENCE_TIME*) { return S_FALSE; }

HRESULT CBaseRenderer::Receive(IMediaSample* sample) {
    {
        CAutoLock lock(&m_InterfaceLock);
        // Checked again under the lock, because the filter may have been stopped since the pin's
        // own check.
        if (m_State == State_Stopped) return VFW_E_WRONG_STATE;
        m_bHaveSample = TRUE;
    }
    REFERENCE_TIME start = 0, end = 0;
    // The result is ignored: a sample without times leaves both values at 0 and is still rendered.
    sample->GetTime(&start, &end);
    // Without a reference clock there is nothing to wait for: S_OK and S_FALSE
    // both render the sample now.
    ShouldDrawSampleNow(sample, &start, &end);
    // Called with the lock released, so a slow draw does not hold up Stop or GetState.
    // DoRenderSample must therefore guard any state it shares with them.
    return DoRenderSample(sample);
}

HRESULT CBaseRenderer::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBaseRenderer::BreakConnect() { return S_OK; }
HRESULT CBaseRenderer::Active() { return S_OK; }
HRESULT CBaseRenderer::Inactive() { return S_OK; }
