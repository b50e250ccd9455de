/*
 * Ends a capture graph by handing samples to the owner's ICallback and by lending the upstream pin
 * the memory behind them. The pin offers a single CDShowSinkAllocator, whose Alloc gets its
 * buffers through the renderer. While streaming, GetBuffer attaches memory to a sample,
 * DoRenderSample passes the sample on, and ReleaseBuffer detaches the memory again. Pin and
 * allocator point back at the renderer without a reference, so both must be gone before it is.
 */
#include "capture/dshow_sink_renderer.h"

#include <cstdint>
#include <new>

namespace {
// The sink takes no prefix in front of its buffers.
constexpr HRESULT kPrefixRefused = HRESULT(0x80040265);
}  // namespace

// --- Renderer ---------------------------------------------------------------------

CDShowSinkRenderer::CDShowSinkRenderer(ICallback* owner, int context, HRESULT* hr)
    : CBaseRenderer(GUID_NULL, nullptr, hr), m_owner(owner), m_context(context) {}

CDShowSinkRenderer::~CDShowSinkRenderer() {
    // The pin and its allocator go first: freeing the buffers needs this object.
    delete m_pInputPin;
    // The base renderer's destructor deletes this pointer as well; null keeps the pin from being
    // deleted twice.
    m_pInputPin = nullptr;
    FreeMediaType(&m_mediaType);
    FreeBuffers();
}

// Creates the pin on first use and keeps it. After a failed construction the member stays null, so
// the next call tries again. The pin is returned without a reference for the caller.
CBasePin* CDShowSinkRenderer::GetPin(int n) {
    CAutoLock lock(&m_InterfaceLock);
    if (n != 0) return nullptr;
    if (!m_pInputPin) {
        HRESULT hr = S_OK;
        auto* pin = new (std::nothrow) CDShowSinkRendererInputPin(this, &hr);
        if (pin && FAILED(hr)) {
            delete pin;
            pin = nullptr;
        }
        m_pInputPin = pin;
    }
    return m_pInputPin;
}

HRESULT CDShowSinkRenderer::CheckMediaType(const AM_MEDIA_TYPE* mt) {
    if (!m_owner) return VFW_E_TYPE_NOT_ACCEPTED;
    return m_owner->CheckMediaType(mt, m_context);
}

HRESULT CDShowSinkRenderer::SetMediaType(const AM_MEDIA_TYPE* mt) {
    if (!m_owner) return VFW_E_TYPE_NOT_ACCEPTED;
    if (CheckMediaType(mt) != S_OK) return S_FALSE;
    m_owner->SetMediaType(mt, m_context);
    CAutoLock lock(&m_InterfaceLock);
    // CopyMediaType overwrites the structure without freeing it, so the old format block has to go
    // first.
    FreeMediaType(&m_mediaType);
    CopyMediaType(&m_mediaType, mt);
    return S_OK;
}

// The owner borrows the sample for the length of the call and must add a reference to keep it
// longer. Its result is ignored: a failing owner does not stop the stream.
HRESULT CDShowSinkRenderer::DoRenderSample(IMediaSample* sample) {
    CVoIPAutoLock lock(&m_renderLock);
    if (m_owner) m_owner->OnSample(sample);
    return S_OK;
}

// To the base renderer S_OK means draw at once, while S_FALSE would make it schedule the sample by
// the graph clock.
HRESULT CDShowSinkRenderer::ShouldDrawSampleNow(IMediaSample*, REFERENCE_TIME*, REFERENCE_TIME*) {
    return m_drawImmediately ? S_OK : S_FALSE;
}

HRESULT CDShowSinkRenderer::GetState(DWORD, FILTER_STATE* state) {
    if (!state) return E_POINTER;
    *state = State();
    return S_OK;
}

HRESULT CDShowSinkRenderer::AllocBuffers(LONG size, LONG count) {
    if (m_owner && m_owner->UsesExternalBuffers()) {
        if (!m_owner->AllocSurfaces(count)) return VFW_E_BUFFERS_OUTSTANDING;
    } else {
        // The size comes from the upstream pin: a product that does not fit
        // a buffer block is refused, not wrapped.
        const int64_t total = int64_t(size) * int64_t(count);
        // With 8 buffers, 614400 bytes each make 4915200 and pass; 300000000 each make 2400000000,
        // above INT32_MAX, and are refused.
        if (size <= 0 || count <= 0 || total > INT32_MAX) return VFW_E_BUFFERS_OUTSTANDING;
        // Only the start of the block is sure to be aligned to 16; later buffers are too only if
        // size is a multiple of 16.
        m_bufferBase = static_cast<BYTE*>(_aligned_malloc(size_t(total), 16));
        if (!m_bufferBase) return VFW_E_BUFFERS_OUTSTANDING;
    }
    m_bufferSize = size;
    m_bufferCount = count;
    return S_OK;
}

void CDShowSinkRenderer::FreeBuffers() {
    if (m_owner && m_owner->UsesExternalBuffers()) m_owner->FreeSurfaces();
    if (m_bufferBase) _aligned_free(m_bufferBase);
    // Cleared so that a repeated call, as from the allocator and then the renderer's destructor,
    // does not free the block twice.
    m_bufferBase = nullptr;
    m_bufferSize = 0;
    m_bufferCount = 0;
}

// --- Media sample -----------------------------------------------------------------

CDShowSinkMediaSample::CDShowSinkMediaSample(CBaseAllocator* allocator, HRESULT* hr, void* external)
    : CMediaSample(u"CDShowSinkMediaSample", allocator, hr), m_external(external) {}

HRESULT CDShowSinkMediaSample::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    // Hands out the class pointer itself, not an interface, so the caller must cast the result to
    // CDShowSinkMediaSample.
    if (riid == IID_CDShowSinkMediaSample) {
        *out = this;
        AddRef();
        return S_OK;
    }
    return CMediaSample::QueryInterface(riid, out);
}

// --- Allocator --------------------------------------------------------------------

CDShowSinkAllocator::CDShowSinkAllocator(CDShowSinkRenderer* renderer, HRESULT* hr)
    : CBaseAllocator(u"CDShowSinkAllocator", hr, true, true), m_renderer(renderer) {}

// Runs while the renderer still exists, since freeing the buffers calls into it. Decommit alone
// frees nothing because Free is empty.
CDShowSinkAllocator::~CDShowSinkAllocator() {
    Decommit();
    CAutoLock lock(&m_cs);
    FreeSamplesAndBuffers();
}

HRESULT CDShowSinkAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
    if (!request || !actual) return E_POINTER;
    CAutoLock lock(&m_cs);
    *actual = {};
    if (request->cbAlign != 1) return VFW_E_BADALIGN;
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    // Fewer free samples than allocated ones means some are still in use, and their memory must
    // not change.
    if (LONG(m_lFree.size()) < m_lAllocated) return VFW_E_BUFFERS_OUTSTANDING;
    if (request->cbPrefix != 0) return kPrefixRefused;
    m_lSize = request->cbBuffer;
    // The requested count is not used: asking for 3 buffers of 614400 bytes yields 8 of that size,
    // as actual reports.
    m_lCount = kBufferCount;
    m_lAlignment = 1;
    m_lPrefix = 0;
    *actual = {kBufferCount, request->cbBuffer, 1, 0};
    // Makes the next Alloc rebuild the buffers instead of keeping them.
    m_bChanged = TRUE;
    return S_OK;
}

HRESULT CDShowSinkAllocator::Alloc() {
    CAutoLock lock(&m_cs);
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return S_OK;  // unchanged properties keep the buffers
    // The renderer holds one set of buffers at a time, so the old set goes before the new one is
    // made.
    FreeSamplesAndBuffers();
    hr = m_renderer->AllocBuffers(m_lSize, m_lCount);
    if (FAILED(hr)) return hr;
    CDShowSinkRenderer::ICallback* owner = m_renderer->Owner();
    const bool external = owner && owner->UsesExternalBuffers();
    for (LONG i = 0; i < m_lCount; ++i) {
        // Heap buffers lie back to back: with m_lSize 614400, sample 2 starts at byte 1228800.
        void* buffer = external ? static_cast<void*>(owner->GetSurface(i))
                                : static_cast<void*>(m_renderer->BufferBase() + size_t(i) * size_t(m_lSize));
        auto* sample = new (std::nothrow) CDShowSinkMediaSample(this, &hr, buffer);
        if (!sample) return E_OUTOFMEMORY;
        m_lFree.push_back(sample);
        ++m_lAllocated;
    }
    // Cleared only after full success; after an early return the next Alloc frees the partial set
    // and starts over.
    m_bChanged = FALSE;
    return S_OK;
}

// Deletes only the samples on the free list, so none may be out when this runs. Callers hold m_cs.
void CDShowSinkAllocator::FreeSamplesAndBuffers() {
    for (CMediaSample* s : m_lFree) delete s;
    m_lFree.clear();
    m_renderer->FreeBuffers();
    m_lAllocated = 0;
}

HRESULT CDShowSinkAllocator::GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) {
    // The wait for a free sample happens without the allocator's lock: a
    // sample coming home needs it.
    HRESULT hr = CBaseAllocator::GetBuffer(out, start, end, flags);
    if (FAILED(hr)) return hr;
    auto* sample = static_cast<CDShowSinkMediaSample*>(*out);
    CAutoLock lock(&m_cs);
    CDShowSinkRenderer::ICallback* owner = m_renderer->Owner();
    if (owner && owner->UsesExternalBuffers()) {
        BYTE* pixels = owner->LockSurface(static_cast<IDirect3DSurface9*>(sample->External()));
        if (!pixels) {
            // A sample without memory behind it is never handed out.
            *out = nullptr;
            // Sends the sample back through ReleaseBuffer, which enters m_cs again on this thread;
            // the lock is recursive.
            sample->Release();
            return E_FAIL;
        }
        sample->SetPointer(pixels, m_lSize);
    } else {
        sample->SetPointer(static_cast<BYTE*>(sample->External()), m_lSize);
    }
    return S_OK;
}

HRESULT CDShowSinkAllocator::ReleaseBuffer(IMediaSample* s) {
    if (!s) return E_POINTER;
    auto* sample = static_cast<CDShowSinkMediaSample*>(s);
    {
        // Memory is detached before the base call puts the sample on the free list, where another
        // GetBuffer can take it. The scope ends first because the base call may drop the
        // allocator's last reference, and m_cs with it.
        CAutoLock lock(&m_cs);
        CDShowSinkRenderer::ICallback* owner = m_renderer->Owner();
        if (owner && owner->UsesExternalBuffers())
            owner->UnlockSurface(static_cast<IDirect3DSurface9*>(sample->External()));
        sample->SetPointer(nullptr, 0);
    }
    return CBaseAllocator::ReleaseBuffer(s);
}

// --- Input pin --------------------------------------------------------------------

CDShowSinkRendererInputPin::CDShowSinkRendererInputPin(CDShowSinkRenderer* renderer, HRESULT* hr)
    : CRendererInputPin(renderer, hr, u"In") {}

CDShowSinkRendererInputPin::~CDShowSinkRendererInputPin() {
    if (m_pAllocator) {
        m_pAllocator->Release();
        // Nulled so that the base pin's destructor does not release it again.
        m_pAllocator = nullptr;
    }
    if (m_ownAllocator) m_ownAllocator->Release();
}

HRESULT CDShowSinkRendererInputPin::GetAllocator(IMemAllocator** allocator) {
    if (!allocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    *allocator = nullptr;
    if (!m_pAllocator) {
        if (!m_ownAllocator) {
            HRESULT hr = S_OK;
            auto* own = new (std::nothrow) CDShowSinkAllocator(static_cast<CDShowSinkRenderer*>(m_pRenderer), &hr);
            if (!own) return E_OUTOFMEMORY;
            // A new object starts with a count of zero; this reference belongs to m_ownAllocator.
            // After a first successful call the count is 3: m_ownAllocator, m_pAllocator and the
            // caller.
            own->AddRef();
            if (FAILED(hr)) {
                own->Release();
                return E_OUTOFMEMORY;
            }
            m_ownAllocator = own;
        }
        m_pAllocator = m_ownAllocator;
        m_pAllocator->AddRef();
    }
    *allocator = m_pAllocator;
    m_pAllocator->AddRef();
    return S_OK;
}

HRESULT CDShowSinkRendererInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
    CAutoLock lock(m_pLock);
    // Until GetAllocator has created m_ownAllocator, every allocator is refused.
    if (!allocator || allocator != static_cast<IMemAllocator*>(m_ownAllocator)) return E_FAIL;
    return CRendererInputPin::NotifyAllocator(allocator, readOnly);
}
