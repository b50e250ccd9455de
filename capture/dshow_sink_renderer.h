// The renderer filter at the end of every capture graph: it accepts exactly
// the format its owner (the capture) agrees to, never waits for the graph
// clock, and hands every sample to the owner. Its input pin insists on its own
// allocator, whose samples lend either one heap block of the renderer's or
// the owner's Direct3D surfaces.
#pragma once

#include "core/voip_crit_sec.h"
#include "dshow/baseclasses.h"

struct IDirect3DSurface9;
class CDShowSinkAllocator;

class CDShowSinkRenderer : public CBaseRenderer {
public:
    class ICallback {
    public:
        virtual HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt, int context) = 0;
        virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* mt, int context) = 0;
        virtual HRESULT OnSample(IMediaSample* sample) = 0;
        virtual BOOL UsesExternalBuffers() = 0;
        virtual BOOL AllocSurfaces(int n) = 0;
        virtual void FreeSurfaces() = 0;
        virtual IDirect3DSurface9* GetSurface(int i) = 0;
        virtual BYTE* LockSurface(IDirect3DSurface9* surface) = 0;
        virtual void UnlockSurface(IDirect3DSurface9* surface) = 0;

    protected:
        ~ICallback() = default;
    };

    // owner NULL refuses every type and drops every sample.
    CDShowSinkRenderer(ICallback* owner, int context, HRESULT* hr);
    ~CDShowSinkRenderer() override;

    CBasePin* GetPin(int n) override;
    int GetPinCount() override { return 1; }
    HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) override;
    HRESULT DoRenderSample(IMediaSample* sample) override;
    HRESULT ShouldDrawSampleNow(IMediaSample* sample, REFERENCE_TIME* start, REFERENCE_TIME* end) override;
    // The current state at once: never an intermediate state, never a wait.
    HRESULT STDMETHODCALLTYPE GetState(DWORD milliseconds, FILTER_STATE* state) override;

    // Sample buffers: the owner's surfaces, or one heap block of size x count.
    HRESULT AllocBuffers(LONG size, LONG count);
    void FreeBuffers();
    ICallback* Owner() const { return m_owner; }
    BYTE* BufferBase() const { return m_bufferBase; }
    LONG BufferSize() const { return m_bufferSize; }

private:
    CVoIPCritSec m_renderLock;
    ICallback* m_owner;
    int m_context;
    AM_MEDIA_TYPE m_mediaType{};
    DWORD m_drawImmediately = 1;
    BYTE* m_bufferBase = nullptr;
    LONG m_bufferSize = 0;
    LONG m_bufferCount = 0;
};

// The sample of the sink allocator: external is the owner's surface when the
// owner lends surfaces, else the sample's part of the heap block.
class CDShowSinkMediaSample : public CMediaSample {
public:
    CDShowSinkMediaSample(CBaseAllocator* allocator, HRESULT* hr, void* external);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    void* External() const { return m_external; }

private:
    void* m_external;
};

// Answered by every CDShowSinkMediaSample with the sample itself.
inline constexpr GUID IID_CDShowSinkMediaSample = {0x3A3E1E35, 0xD744, 0x427A, {0x80, 0x91, 0x5C, 0x6A, 0x7D, 0x85, 0xCA, 0x40}};

class CDShowSinkAllocator : public CBaseAllocator {
public:
    CDShowSinkAllocator(CDShowSinkRenderer* renderer, HRESULT* hr);
    ~CDShowSinkAllocator() override;

    // Always 8 buffers of the requested size, alignment 1, no prefix.
    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                        DWORD flags) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

    static constexpr LONG kBufferCount = 8;

protected:
    HRESULT Alloc() override;
    // Decommitting keeps the buffers; they go when the allocator allocates
    // anew or is destroyed.
    void Free() override {}

private:
    void FreeSamplesAndBuffers();
    CDShowSinkRenderer* m_renderer;
};

class CDShowSinkRendererInputPin : public CRendererInputPin {
public:
    CDShowSinkRendererInputPin(CDShowSinkRenderer* renderer, HRESULT* hr);
    ~CDShowSinkRendererInputPin() override;

    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) override;
    // Only the pin's own allocator is accepted.
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;

private:
    CDShowSinkAllocator* m_ownAllocator = nullptr;
};
