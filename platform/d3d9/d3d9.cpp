// Direct3D 9Ex in software: the runtime object, devices with their implicit
// and additional swap chains, plain surfaces, dynamic textures and vertex
// buffers in memory, the fixed-function states, and the control interface.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "d3d9/d3d9_internal.h"
#include "sim/control.h"
#include "user/winuser.h"

namespace vuv::d3d9 {
namespace {

// Let the stand-in recognise its own objects behind an interface pointer.
constexpr GUID IID_SoftwareSurface = {0x6f2a1cff, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
// AsDevice queries with this private id to get from an interface pointer to the Device behind it.
// The answer adds no reference, so its user must not release it.
constexpr GUID IID_SoftwareDevice = {0x6f2a1cfe, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
constexpr GUID IID_SoftwareTexture = {0x6f2a1cfd, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};

// State shared by the devices, the runtime object and the control functions at the end. Everything
// below the mutex is read and written only while holding it; code that holds it must not call
// Injected, DeviceState or another function that takes it, as it is not recursive.
struct Config {
    std::mutex mutex;
    // Signalled by CountPresent after it raises a count in presents; WaitForPresents sleeps on it
    // with the same mutex, so no present can slip in between its test and its sleep.
    std::condition_variable presented;
    // What TestCooperativeLevel answers. PresentBuffer also returns it, showing nothing, whenever
    // it differs from S_OK, even when it is another success code.
    HRESULT deviceState = S_OK;
    struct Armed {
        HRESULT result;
        // Calls still to fail. A positive number counts down and the entry is erased at zero; a
        // negative one is never changed, so the failure stays until it is disarmed or cleared.
        int times;
    };
    std::map<std::string, Armed> failures;
    std::map<std::string, int> calls;
    // Formats refused by FormatSupported. It lists exceptions, so an empty set means that no
    // format is switched off.
    std::set<DWORD> disabled;
    // Divisor in Pixels::Allocate, so it must never be zero. SetPitchAlignment stores powers of
    // two from 1 to 4096.
    UINT pitchAlignment = 64;
    bool hardwareTnL = true;
    std::vector<DeviceRecord> devices;
    // Presents counted for each window since the last ResetDirect3D. The null window is a key like
    // the others and collects the presents that had no window.
    std::map<HWND, uint64_t> presents;
};

// Made on first use and deliberately not deleted, so objects that are destroyed late, during
// program exit, can still reach the mutex and counters.
Config& G() {
    static Config* config = new Config;
    return *config;
}

// Live objects, indexed by the value of Counted, whose seven kinds are read back in Live. The
// counters are atomic and lie outside Config, so ResetDirect3D leaves them alone: objects alive
// across a reset still subtract themselves later.
std::array<std::atomic<int>, 7> g_live{};

// The answer of QueryInterface: the object itself, counted, when it offers
// the interface.
template <class T>
HRESULT Offer(T* self, void** object, bool match) {
    // On a mismatch the output is cleared, so a caller that ignores the result holds null and not
    // a stale pointer.
    if (!match) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The caller passes self already cast to one interface, and that exact pointer is stored. The
    // reference added here belongs to whoever asked and must be released by them.
    self->AddRef();
    *object = self;
    return S_OK;
}

// Right and bottom are exclusive, so they may equal the size: {0, 0, 640, 480} fits a 640 x 480
// picture. Empty and inverted rectangles fail, as {640, 0, 640, 480} does because left is not
// below right.
bool Inside(const RECT& r, UINT width, UINT height) {
    return r.left >= 0 && r.top >= 0 && r.right <= LONG(width) && r.bottom <= LONG(height) && r.left < r.right &&
           r.top < r.bottom;
}

// In these formats two neighbouring pixels share one chroma pair in four bytes, which is why the
// create methods refuse them with an odd width.
bool PackedYuv(D3DFORMAT f) { return f == D3DFMT_YUY2 || f == D3DFMT_UYVY; }

// Narrower than SurfaceFormat: the planar formats NV12 and YV12, P8 and A2R10G10B10 can be plain
// surfaces but not textures.
bool TextureFormat(D3DFORMAT f) {
    return f == D3DFMT_A8R8G8B8 || f == D3DFMT_X8R8G8B8 || f == D3DFMT_R8G8B8 || PackedYuv(f);
}

// The client size of a window, or 1 x 1 without one.
void WindowSize(HWND window, UINT* width, UINT* height) {
    // Each side is filled in on its own and only when it is zero: a request of 640 x 0 for a
    // window with an 800 x 600 client area becomes 640 x 600. A window with an empty client area,
    // such as a minimised one, counts as none.
    RECT r{0, 0, 1, 1};
    if (window && GetClientRect(window, &r) && r.right > 0 && r.bottom > 0) {
        *width = *width ? *width : UINT(r.right);
        *height = *height ? *height : UINT(r.bottom);
    }
    *width = *width ? *width : 1;
    *height = *height ? *height : 1;
}

// Presentation parameters the stand-in offers, with the defaults filled in.
HRESULT CheckParameters(D3DPRESENT_PARAMETERS& p, HWND window) {
    // Changes p as it goes, even when a later check fails. Setup and CreateAdditionalSwapChain
    // therefore pass a copy and write it back only on success.
    if (!p.Windowed || p.BackBufferCount > 1 || p.MultiSampleType != 0) return D3DERR_INVALIDCALL;
    if (p.BackBufferFormat == D3DFMT_UNKNOWN) p.BackBufferFormat = D3DFMT_A8R8G8B8;
    if (p.BackBufferFormat != D3DFMT_A8R8G8B8 && p.BackBufferFormat != D3DFMT_X8R8G8B8) return D3DERR_INVALIDCALL;
    if (p.EnableAutoDepthStencil && p.AutoDepthStencilFormat != D3DFMT_D16) return D3DERR_INVALIDCALL;
    if (window && !IsWindow(window)) return D3DERR_INVALIDCALL;
    // A count of 0 and a count of 1 both mean one back buffer, and the caller gets to see 1.
    p.BackBufferCount = 1;
    WindowSize(window, &p.BackBufferWidth, &p.BackBufferHeight);
    // Tested after the defaults are in, because a size taken from the window can also exceed the
    // limit.
    if (p.BackBufferWidth > kMaxSize || p.BackBufferHeight > kMaxSize) return D3DERR_INVALIDCALL;
    return S_OK;
}

}  // namespace

// --- Configuration and counters ---------------------------------------------------

HRESULT Injected(const char* entryPoint, HRESULT fallback, const char* faultPrefix) {
    // Called near the start of an entry point. It counts the call, then looks for an armed
    // failure, and only without one asks the simulation for a fault. Callers test the result with
    // FAILED, so an armed success code lets the call go on while still taking precedence over a
    // fault.
    Config& c = G();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        ++c.calls[entryPoint];
        auto it = c.failures.find(entryPoint);
        if (it != c.failures.end()) {
            HRESULT hr = it->second.result;
            // The result was copied first because erasing ends the iterator. With times = 2 the
            // first call leaves 1, the second erases the entry and still fails, and the third
            // finds nothing armed.
            if (it->second.times > 0 && --it->second.times == 0) c.failures.erase(it);
            return hr;
        }
    }
    // The mutex is already released here, so the simulation is not called with the configuration
    // locked.
    return vuv::sim::Fault(std::string(faultPrefix) + entryPoint) ? fallback : S_OK;
}

HRESULT DeviceState() {
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().deviceState;
}

bool FormatSupported(D3DFORMAT format) {
    std::lock_guard<std::mutex> lock(G().mutex);
    return !G().disabled.count(format);
}

UINT PitchAlignment() {
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().pitchAlignment;
}

bool HardwareTransformAndLight() {
    std::lock_guard<std::mutex> lock(G().mutex);
    return G().hardwareTnL;
}

// The list only grows until ResetDirect3D, so it also names devices that have been destroyed
// since.
void RecordDevice(const DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(G().mutex);
    G().devices.push_back(record);
}

void CountPresent(HWND window) {
    {
        std::lock_guard<std::mutex> lock(G().mutex);
        ++G().presents[window];
    }
    // Notified after the lock is gone, so a woken waiter can take the mutex at once. All are woken
    // because they may be waiting for different windows or counts.
    G().presented.notify_all();
}

void CountLive(Counted kind, int delta) { g_live[size_t(kind)] += delta; }

// Gives the step between pixels for both the pitch in Allocate and the rectangle offset in Lock.
// An unknown format also yields 1, so formats must be checked before they get here.
UINT BytesPerPixel(D3DFORMAT f) {
    switch (f) {
    case D3DFMT_R8G8B8: return 3;
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A2R10G10B10: return 4;
    case D3DFMT_YUY2:
    case D3DFMT_UYVY:
    case D3DFMT_D16: return 2;
    default: return 1;  // the luma plane of NV12 and YV12, and P8
    }
}

// Formats for plain surfaces. D16 is absent on purpose of the check's only caller here: a depth
// surface comes from Setup, not from CreateOffscreenPlainSurface.
bool SurfaceFormat(D3DFORMAT f) {
    switch (f) {
    case D3DFMT_R8G8B8:
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A2R10G10B10:
    case D3DFMT_P8:
    case D3DFMT_NV12:
    case D3DFMT_YV12:
    case D3DFMT_YUY2:
    case D3DFMT_UYVY: return true;
    default: return false;
    }
}

void Pixels::Allocate(D3DFORMAT f, UINT w, UINT h) {
    format = f;
    width = w;
    height = h;
    const UINT align = PitchAlignment();
    // Rounds the row up to the alignment: 100 pixels of R8G8B8 take 300 bytes, and with an
    // alignment of 64 this gives (300 + 63) / 64 * 64 = 320.
    pitch = (w * BytesPerPixel(f) + align - 1) / align * align;
    size_t rows = h;
    // The chroma rows follow the luma rows in the same block, rounded up for an odd height: 5 rows
    // of luma get 3 more. The pitch must be even because YV12 steps its chroma by pitch / 2; it
    // can only be odd when the alignment is 1.
    if (f == D3DFMT_NV12 || f == D3DFMT_YV12) {
        pitch += pitch & 1;  // two chroma rows of half the pitch
        rows += (h + 1) / 2;
    }
    // The trailing parentheses zero the memory, so a new picture has defined contents before
    // anyone writes to it.
    bytes.reset(new uint8_t[size_t(pitch) * rows]());
}

// One lock at a time covers the whole picture, whatever the rectangle. The flag is set only after
// the rectangle passes, so a refused lock needs no Unlock.
HRESULT Pixels::Lock(const RECT* rect, D3DLOCKED_RECT* out) {
    if (locked) return D3DERR_INVALIDCALL;
    size_t offset = 0;
    if (rect) {
        if (!Inside(*rect, width, height)) return D3DERR_INVALIDCALL;
        // For A8R8G8B8 with a pitch of 2560, a rectangle starting at left 3, top 2 begins at 2 *
        // 2560 + 3 * 4 = 5132. For planar formats this finds a place in the luma plane only.
        offset = size_t(rect->top) * pitch + size_t(rect->left) * BytesPerPixel(format);
    }
    locked = true;
    out->Pitch = INT(pitch);
    out->pBits = bytes.get() + offset;
    return S_OK;
}

HRESULT Pixels::Unlock() {
    if (!locked) return D3DERR_INVALIDCALL;
    locked = false;
    return S_OK;
}

// Plane 0 is luma. With a pitch of 64 and a height of 4, plane 1 starts at 256 and plane 2 at 256
// + 32 * 2 = 320, inside the 64 * 6 = 384 bytes that Allocate reserved. This layout and Allocate
// must change together.
uint8_t* Pixels::Plane(int n) {
    uint8_t* p = bytes.get();
    if (n >= 1) p += size_t(pitch) * height;                  // NV12 UV, YV12 V
    if (n >= 2) p += size_t(pitch / 2) * ((height + 1) / 2);  // YV12 U
    return p;
}

DeviceLink::DeviceLink(Device* device, const void* owner, Counted kind, bool standalone)
    : device_(device), owner_(owner), kind_(kind), standalone_(standalone) {
    // Only standalone objects hold a reference to the device and are counted. An object inside a
    // container, such as the implicit swap chain or a back buffer, does neither: the device owns
    // the implicit ones, and a reference back would keep it alive for ever.
    if (standalone_) {
        device_->AddRef();
        CountLive(kind_, 1);
    }
}

DeviceLink::~DeviceLink() {
    {
        // The mutex is recursive because objects can die while a device method holds it, as the
        // old swap chain does in Setup under ResetEx. The inner scope ends the lock before Release
        // below, which may destroy the device together with this mutex.
        std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
        device_->Forget(owner_);
    }
    if (standalone_) {
        CountLive(kind_, -1);
        device_->Release();
    }
}

// Adds a reference for the caller, as COM getters do.
HRESULT DeviceLink::Give(IDirect3DDevice9** out) const {
    if (!out) return D3DERR_INVALIDCALL;
    device_->AddRef();
    *out = device_;
    return S_OK;
}

// --- Surfaces -------------------------------------------------------------------------

Surface::Surface(Device* device, IUnknown* container, D3DFORMAT format, UINT width, UINT height, D3DPOOL pool,
                 DWORD usage, bool lockable)
    : Object(container),
      device_(device, this, Counted::Surface, !container),
      pool_(pool),
      usage_(usage),
      lockable_(lockable) {
    // Nothing is refused here: CheckParameters and the create method have already bounded the size
    // and checked the format.
    pixels_.Allocate(format, width, height);
}

Surface::~Surface() = default;

HRESULT Surface::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    // The pointer stored is a Surface pointer and not an interface pointer, because AsSurface
    // casts the void pointer straight back to Surface.
    if (riid == IID_SoftwareSurface) {
        *object = this;  // not counted: internal use only
        return S_OK;
    }
    return Offer(static_cast<IDirect3DSurface9*>(this), object,
                 riid == IID_IUnknown || riid == IID_IDirect3DResource9 || riid == IID_IDirect3DSurface9);
}

HRESULT Surface::GetDevice(IDirect3DDevice9** device) {
    if (!device) return D3DERR_INVALIDCALL;
    *device = nullptr;
    // The output is cleared before this, so an injected failure leaves the caller with null.
    if (HRESULT hr = Injected("GetDevice", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    return device_.Give(device);
}

HRESULT Surface::GetDesc(D3DSURFACE_DESC* desc) {
    if (!desc) return D3DERR_INVALIDCALL;
    *desc = D3DSURFACE_DESC{pixels_.format, D3DRTYPE_SURFACE, usage_, pool_, 0, 0, pixels_.width, pixels_.height};
    return S_OK;
}

HRESULT Surface::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    if (!locked) return D3DERR_INVALIDCALL;
    // Comes before the lockable test, so attempts on a surface that cannot be locked are counted
    // too.
    if (HRESULT hr = Injected("LockRect", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    // Plain surfaces can be locked, the automatic depth surface cannot, and a back buffer can only
    // when its swap chain was made with the lockable flag.
    if (!lockable_) return D3DERR_INVALIDCALL;
    return pixels_.Lock(rect, locked);
}

HRESULT Surface::UnlockRect() {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    return pixels_.Unlock();
}

// Returns a borrowed pointer, or null for a null argument and for an object that does not know the
// private id. Callers test for null once and so cover both cases.
Surface* AsSurface(IDirect3DSurface9* s) {
    void* p = nullptr;
    if (!s || FAILED(s->QueryInterface(IID_SoftwareSurface, &p))) return nullptr;
    return static_cast<Surface*>(p);
}

// --- Textures ---------------------------------------------------------------------------

Texture::Texture(Device* device, D3DFORMAT format, UINT width, UINT height, DWORD usage)
    : Object(nullptr), device_(device, this, Counted::Texture, true), usage_(usage) {
    pixels_.Allocate(format, width, height);
}

Texture::~Texture() = default;

HRESULT Texture::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    // Asked by SetTexture, which casts the answer back to Texture; like the other private ids it
    // adds no reference.
    if (riid == IID_SoftwareTexture) {
        *object = this;
        return S_OK;
    }
    return Offer(static_cast<IDirect3DTexture9*>(this), object,
                 riid == IID_IUnknown || riid == IID_IDirect3DResource9 || riid == IID_IDirect3DBaseTexture9 ||
                     riid == IID_IDirect3DTexture9);
}

HRESULT Texture::GetDevice(IDirect3DDevice9** device) { return device_.Give(device); }

HRESULT Texture::GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) {
    if (level != 0 || !desc) return D3DERR_INVALIDCALL;
    *desc = D3DSURFACE_DESC{pixels_.format, D3DRTYPE_SURFACE, usage_, D3DPOOL_DEFAULT, 0, 0, pixels_.width,
                            pixels_.height};
    return S_OK;
}

HRESULT Texture::LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD) {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    if (level != 0 || !locked) return D3DERR_INVALIDCALL;
    if (HRESULT hr = Injected("Texture.LockRect", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    // Only textures created with dynamic usage can be written by the caller. Since this comes
    // after the injection point, a refused attempt still counts as a call.
    if (!(usage_ & D3DUSAGE_DYNAMIC)) return D3DERR_INVALIDCALL;
    return pixels_.Lock(rect, locked);
}

HRESULT Texture::UnlockRect(UINT level) {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    if (level != 0 || pixels_.Unlock() != S_OK) return D3DERR_INVALIDCALL;
    // Rises once for each completed lock, whether or not anything was written, and stays put when
    // the unlock is refused. A changed number thus means the texels may have changed.
    ++version_;
    return S_OK;
}

// --- Vertex buffers ---------------------------------------------------------------

VertexBuffer::VertexBuffer(Device* device, UINT bytes, DWORD, DWORD)
    : Object(nullptr), device_(device, this, Counted::VertexBuffer, true), bytes_(bytes) {}

VertexBuffer::~VertexBuffer() = default;

HRESULT VertexBuffer::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    return Offer(static_cast<IDirect3DVertexBuffer9*>(this), object,
                 riid == IID_IUnknown || riid == IID_IDirect3DResource9 || riid == IID_IDirect3DVertexBuffer9);
}

HRESULT VertexBuffer::GetDevice(IDirect3DDevice9** device) { return device_.Give(device); }

HRESULT VertexBuffer::Lock(UINT offset, UINT bytes, void** data, DWORD) {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    if (!data) return D3DERR_INVALIDCALL;
    *data = nullptr;
    if (HRESULT hr = Injected("VertexBuffer.Lock", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    // The offset is tested first so that the subtraction cannot go below zero, and no sum is
    // formed that could wrap. In a buffer of 168 bytes, offset 28 allows up to 140 bytes. A size
    // of 0 passes and gives the pointer at the offset.
    if (locked_ || offset > bytes_.size() || bytes > bytes_.size() - offset) return D3DERR_INVALIDCALL;
    locked_ = true;
    *data = bytes_.data() + offset;
    return S_OK;
}

HRESULT VertexBuffer::Unlock() {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    if (!locked_) return D3DERR_INVALIDCALL;
    locked_ = false;
    return S_OK;
}

// --- Swap chains --------------------------------------------------------------------

SwapChain::SwapChain(Device* device, bool implicit, const D3DPRESENT_PARAMETERS& parameters, HWND window)
    : Object(implicit ? static_cast<IUnknown*>(static_cast<IDirect3DDevice9Ex*>(device)) : nullptr),
      device_(device, this, Counted::SwapChain, !implicit),
      parameters_(parameters),
      window_(window) {
    // The chain is the container of its back buffer, so whoever holds the back buffer also holds
    // the chain. The chain itself keeps a plain pointer and deletes it in its destructor.
    backBuffer_ = new Surface(device, this, parameters.BackBufferFormat, parameters.BackBufferWidth,
                              parameters.BackBufferHeight, D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET,
                              (parameters.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0);
}

SwapChain::~SwapChain() {
    delete backBuffer_;  // nobody holds it: it would hold this swap chain
}

HRESULT SwapChain::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    return Offer(static_cast<IDirect3DSwapChain9*>(this), object,
                 riid == IID_IUnknown || riid == IID_IDirect3DSwapChain9);
}

HRESULT SwapChain::Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow, const RGNDATA*,
                           DWORD) {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    // The override window serves this one call and window_ stays as it was. Device::Present ends
    // in the same method, so both ways share their checks, fault point and counting.
    return device_->PresentBuffer(backBuffer_, overrideWindow ? overrideWindow : window_, sourceRect, destRect);
}

HRESULT SwapChain::GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface) {
    std::lock_guard<std::recursive_mutex> lock(device_->Mutex());
    if (!surface) return D3DERR_INVALIDCALL;
    *surface = nullptr;
    if (HRESULT hr = Injected("GetBackBuffer", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    if (index != 0 || type != D3DBACKBUFFER_TYPE_MONO) return D3DERR_INVALIDCALL;
    // The chain's own pointer is not counted; this reference is the caller's, and ResetEx refuses
    // to run while one is outstanding on the implicit chain.
    backBuffer_->AddRef();
    *surface = backBuffer_;
    return S_OK;
}

HRESULT SwapChain::GetDevice(IDirect3DDevice9** device) { return device_.Give(device); }

// These are the completed parameters, with the size, format and back buffer count that
// CheckParameters filled in.
HRESULT SwapChain::GetPresentParameters(D3DPRESENT_PARAMETERS* presentation) {
    if (!presentation) return D3DERR_INVALIDCALL;
    *presentation = parameters_;
    return S_OK;
}

// --- Devices ----------------------------------------------------------------------------

Device::Device(HWND window, DWORD behaviorFlags) : Object(nullptr), window_(window), behaviorFlags_(behaviorFlags) {
    // The device has no buffers yet. Setup must succeed before other methods are used, as they
    // reach through swapChain_ without testing it.
    CountLive(Counted::Device, 1);
}

Device::~Device() {
    // The pointer is cleared before the delete runs, because the dying back buffer calls Forget,
    // which looks at swapChain_. Doing this in the destructor's body means the mutex and the
    // bindings that Forget touches still exist.
    delete std::exchange(swapChain_, nullptr);
    // It was built on the memory of depth_, so it has to go before that surface.
    depthBuffer_.reset();
    delete std::exchange(depth_, nullptr);
    CountLive(Counted::Device, -1);
}

HRESULT Device::Setup(D3DPRESENT_PARAMETERS* parameters) {
    // All checks run on this copy. If they fail, the caller's structure and the device's present
    // buffers are both unchanged.
    D3DPRESENT_PARAMETERS p = *parameters;
    // The window given in the parameters wins over the focus window. Both may be null, which
    // leaves a device without a window and a back buffer of 1 x 1 unless sizes are given.
    HWND window = p.hDeviceWindow ? p.hDeviceWindow : window_;
    if (HRESULT hr = CheckParameters(p, window); FAILED(hr)) return hr;
    *parameters = p;  // as the runtime does: the sizes and format it chose
    // The old buffers go first; while they go nothing is bound to them.
    delete std::exchange(swapChain_, nullptr);
    depthBuffer_.reset();
    delete std::exchange(depth_, nullptr);
    swapChain_ = new SwapChain(this, true, p, window);
    if (p.EnableAutoDepthStencil) {
        depth_ = new Surface(this, this, D3DFMT_D16, p.BackBufferWidth, p.BackBufferHeight, D3DPOOL_DEFAULT,
                             D3DUSAGE_DEPTHSTENCIL, false);
        depthBuffer_ = std::make_unique<DepthBuffer>(depth_->Memory());
    }
    // Has to come last: it reads depth_ for the default depth test and takes the viewport from the
    // new back buffer.
    ResetStates();
    return S_OK;
}

void Device::ResetStates() {
    // States not named below start at zero, so alpha blending, for one, is off until it is set.
    renderStates_.fill(0);
    renderStates_[D3DRS_ZENABLE] = depth_ ? TRUE : FALSE;
    renderStates_[D3DRS_ZWRITEENABLE] = TRUE;
    renderStates_[D3DRS_ZFUNC] = D3DCMP_LESSEQUAL;
    renderStates_[D3DRS_SRCBLEND] = D3DBLEND_ONE;
    renderStates_[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
    renderStates_[D3DRS_CULLMODE] = D3DCULL_CCW;
    renderStates_[D3DRS_LIGHTING] = TRUE;
    samplerStates_.fill(0);
    samplerStates_[D3DSAMP_ADDRESSU] = samplerStates_[D3DSAMP_ADDRESSV] = D3DTADDRESS_WRAP;
    samplerStates_[D3DSAMP_MAGFILTER] = samplerStates_[D3DSAMP_MINFILTER] = D3DTEXF_POINT;
    stageStates_.fill(0);
    stageStates_[D3DTSS_COLOROP] = D3DTOP_MODULATE;
    stageStates_[D3DTSS_COLORARG1] = D3DTA_TEXTURE;
    stageStates_[D3DTSS_COLORARG2] = D3DTA_CURRENT;
    stageStates_[D3DTSS_ALPHAOP] = D3DTOP_SELECTARG1;
    stageStates_[D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
    stageStates_[D3DTSS_ALPHAARG2] = D3DTA_CURRENT;
    // A null target stands for the implicit back buffer. The texture and the stream are unbound as
    // well, so after a successful ResetEx the caller must bind them again even though the objects
    // themselves survive.
    renderTarget_ = nullptr;
    texture_ = nullptr;
    stream_ = nullptr;
    fvf_ = 0;
    inScene_ = false;
    // Read only after the target was cleared above, so this is the back buffer and the viewport
    // covers all of it.
    Surface* target = RenderTarget();
    viewport_ = D3DVIEWPORT9{0, 0, target->Memory().width, target->Memory().height, 0.0f, 1.0f};
}

// Bindings are plain pointers without a reference, so this call from the destructor of DeviceLink
// is what keeps them from dangling. Only addresses are compared, and an object that is not bound
// changes nothing.
void Device::Forget(const void* object) {
    if (renderTarget_ == object) {
        renderTarget_ = nullptr;  // back to the device's own back buffer (none while it is replaced)
        // Null while Setup or the destructor replaces or drops the chain. Setup then leaves the
        // viewport to ResetStates.
        if (swapChain_) {
            const Pixels& p = swapChain_->BackBuffer()->Memory();
            viewport_ = D3DVIEWPORT9{0, 0, p.width, p.height, 0.0f, 1.0f};
        }
    }
    if (texture_ == object) texture_ = nullptr;
    if (stream_ == object) stream_ = nullptr;
}

Device* AsDevice(IDirect3DDevice9* device) {
    void* p = nullptr;
    if (!device || FAILED(device->QueryInterface(IID_SoftwareDevice, &p))) return nullptr;
    return static_cast<Device*>(p);
}

HRESULT Device::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_SoftwareDevice) {
        *object = this;
        return S_OK;
    }
    return Offer(static_cast<IDirect3DDevice9Ex*>(this), object,
                 riid == IID_IUnknown || riid == IID_IDirect3DDevice9 || riid == IID_IDirect3DDevice9Ex);
}

HRESULT Device::TestCooperativeLevel() { return DeviceState(); }

HRESULT Device::ResetEx(D3DPRESENT_PARAMETERS* presentation, D3DDISPLAYMODEEX*) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (HRESULT hr = Injected("ResetEx", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    // A reset inside a scene is refused; EndScene must come first.
    if (!presentation || inScene_) return D3DERR_INVALIDCALL;
    // The old back buffer and depth buffer go: nobody may hold them.
    if (swapChain_->Referenced() || (depth_ && depth_->Referenced())) return D3DERR_INVALIDCALL;
    // Setup checks the parameters before it deletes anything, so a refused reset leaves the device
    // working with its old buffers and states.
    return Setup(presentation);
}

HRESULT Device::CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* presentation, IDirect3DSwapChain9** swapChain) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!presentation || !swapChain) return D3DERR_INVALIDCALL;
    *swapChain = nullptr;
    if (HRESULT hr = Injected("CreateAdditionalSwapChain", D3DERR_OUTOFVIDEOMEMORY); FAILED(hr)) return hr;
    D3DPRESENT_PARAMETERS p = *presentation;
    // Without a window of its own the chain presents into the device's focus window.
    HWND window = p.hDeviceWindow ? p.hDeviceWindow : window_;
    if (HRESULT hr = CheckParameters(p, window); FAILED(hr)) return hr;
    *presentation = p;
    // An additional swap chain has no depth buffer of its own: the device's stays bound.
    *swapChain = new SwapChain(this, false, p, window);
    return S_OK;
}

HRESULT Device::Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow, const RGNDATA*) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return PresentBuffer(swapChain_->BackBuffer(), overrideWindow ? overrideWindow : swapChain_->Window(),
                         sourceRect, destRect);
}

HRESULT Device::PresentBuffer(Surface* backBuffer, HWND window, const RECT* sourceRect, const RECT* destRect) {
    // Both Present methods arrive here with the device's mutex held and the override window
    // already resolved.
    if (HRESULT hr = Injected("Present", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    if (HRESULT state = DeviceState(); state != S_OK) return state;
    if (window && !IsWindow(window)) return D3DERR_INVALIDCALL;
    Pixels& picture = backBuffer->Memory();
    RECT sr = sourceRect ? *sourceRect : RECT{0, 0, LONG(picture.width), LONG(picture.height)};
    // The source must lie inside the back buffer. The destination only has to be non-empty, since
    // it is not compared with the size of the window.
    if (!Inside(sr, picture.width, picture.height)) return D3DERR_INVALIDCALL;
    if (destRect && (destRect->left >= destRect->right || destRect->top >= destRect->bottom))
        return D3DERR_INVALIDCALL;
    // A locked buffer may be half written, so it is not shown until it is unlocked.
    if (backBuffer->Locked()) return D3DERR_INVALIDCALL;
    if (window) ShowInWindow(picture, sr, window, destRect);
    // Counted after the picture is shown, so a caller woken from WaitForPresents finds it already
    // there. Presents that were refused above are not counted, and those without a window go to
    // the null key.
    CountPresent(window);
    return S_OK;
}

HRESULT Device::GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!surface) return D3DERR_INVALIDCALL;
    *surface = nullptr;
    if (swapChain != 0) return D3DERR_INVALIDCALL;
    // The swap chain locks the same mutex again, which works because it is recursive.
    return swapChain_->GetBackBuffer(index, type, surface);
}

HRESULT Device::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DTexture9** texture, HANDLE* shared) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!texture) return D3DERR_INVALIDCALL;
    *texture = nullptr;
    if (HRESULT hr = Injected("CreateTexture", D3DERR_OUTOFVIDEOMEMORY); FAILED(hr)) return hr;
    // Exactly one level must be asked for; 0, which in Direct3D requests a full mipmap chain, is
    // refused. The size limit also keeps the arithmetic in Allocate within range.
    if (shared || levels != 1 || !width || !height || width > kMaxSize || height > kMaxSize) return D3DERR_INVALIDCALL;
    if (!TextureFormat(format) || !FormatSupported(format) || (PackedYuv(format) && (width & 1)))
        return D3DERR_INVALIDCALL;
    if (pool != D3DPOOL_DEFAULT && pool != D3DPOOL_MANAGED && pool != D3DPOOL_SYSTEMMEM) return D3DERR_INVALIDCALL;
    *texture = new Texture(this, format, width, height, usage);
    return S_OK;
}

HRESULT Device::CreateVertexBuffer(UINT bytes, DWORD usage, DWORD fvf, D3DPOOL, IDirect3DVertexBuffer9** buffer,
                                   HANDLE* shared) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!buffer) return D3DERR_INVALIDCALL;
    *buffer = nullptr;
    if (HRESULT hr = Injected("CreateVertexBuffer", D3DERR_OUTOFVIDEOMEMORY); FAILED(hr)) return hr;
    // The pool is ignored and the vertex format given here is not kept: DrawPrimitive goes by the
    // format set with SetFVF.
    if (shared || bytes == 0) return D3DERR_INVALIDCALL;
    *buffer = new VertexBuffer(this, bytes, usage, fvf);
    return S_OK;
}

HRESULT Device::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                            IDirect3DSurface9** surface, HANDLE* shared) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!surface) return D3DERR_INVALIDCALL;
    *surface = nullptr;
    if (shared || !width || !height || width > kMaxSize || height > kMaxSize || !SurfaceFormat(format))
        return D3DERR_INVALIDCALL;
    // Comes after the argument checks, unlike in CreateTexture, so a call with a bad size or
    // format is neither counted nor uses up an armed failure.
    if (HRESULT hr = Injected("CreateOffscreenPlainSurface", D3DERR_OUTOFVIDEOMEMORY); FAILED(hr)) return hr;
    if (!FormatSupported(format) || (PackedYuv(format) && (width & 1))) return D3DERR_INVALIDCALL;
    *surface = new Surface(this, nullptr, format, width, height, pool, 0, true);
    return S_OK;
}

HRESULT Device::StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                            const RECT* destRect, D3DTEXTUREFILTERTYPE filter) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Surface* src = AsSurface(source);
    Surface* dst = AsSurface(dest);
    // Both surfaces must belong to this device, whose mutex then guards the pixels of both.
    // Copying within one surface is refused.
    if (!src || !dst || src == dst || src->Owner() != this || dst->Owner() != this) return D3DERR_INVALIDCALL;
    if (HRESULT hr = Injected("StretchRect", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    if (src->Locked() || dst->Locked()) return D3DERR_INVALIDCALL;
    Pixels& s = src->Memory();
    Pixels& d = dst->Memory();
    if (s.format == D3DFMT_D16 || d.format == D3DFMT_D16) return D3DERR_INVALIDCALL;
    RECT sr = sourceRect ? *sourceRect : RECT{0, 0, LONG(s.width), LONG(s.height)};
    RECT dr = destRect ? *destRect : RECT{0, 0, LONG(d.width), LONG(d.height)};
    // Both rectangles are known to be non-empty and inside their pictures when Stretch gets them,
    // so it never has to scale from or to nothing.
    if (!Inside(sr, s.width, s.height) || !Inside(dr, d.width, d.height)) return D3DERR_INVALIDCALL;
    return Stretch(s, sr, d, dr, filter);
}

HRESULT Device::SetRenderTarget(DWORD index, IDirect3DSurface9* surface) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (HRESULT hr = Injected("SetRenderTarget", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    Surface* s = AsSurface(surface);
    // A null surface is refused too, so there is no way to leave the device without a target.
    if (index != 0 || !s || s->Owner() != this || !s->IsRenderTarget()) return D3DERR_INVALIDCALL;
    // Takes no reference. If the caller releases the surface for good, Forget puts the implicit
    // back buffer in its place.
    renderTarget_ = s;
    // As the runtime does: the viewport becomes the whole new target.
    viewport_ = D3DVIEWPORT9{0, 0, s->Memory().width, s->Memory().height, 0.0f, 1.0f};
    return S_OK;
}

HRESULT Device::GetRenderTarget(DWORD index, IDirect3DSurface9** surface) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (index != 0 || !surface) return D3DERR_INVALIDCALL;
    // Gives the surface that was set, or the implicit back buffer if none was, with a reference
    // for the caller.
    Surface* target = RenderTarget();
    target->AddRef();
    *surface = target;
    return S_OK;
}

HRESULT Device::BeginScene() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Scenes do not nest. The flag matters to DrawPrimitive, which needs a scene, and to ResetEx,
    // which refuses one.
    if (inScene_) return D3DERR_INVALIDCALL;
    inScene_ = true;
    return S_OK;
}

HRESULT Device::EndScene() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!inScene_) return D3DERR_INVALIDCALL;
    inScene_ = false;
    return S_OK;
}

HRESULT Device::Clear(DWORD count, const RECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (HRESULT hr = Injected("Clear", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    // The count and the list must be given together or left out together, and at least one buffer
    // has to be named.
    if ((count == 0) != (rects == nullptr) || !(flags & (D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)))
        return D3DERR_INVALIDCALL;
    // The automatic depth buffer is D16: it has no stencil.
    if ((flags & D3DCLEAR_STENCIL) || ((flags & D3DCLEAR_ZBUFFER) && !depth_)) return D3DERR_INVALIDCALL;
    Surface* target = RenderTarget();
    if (target->Locked()) return D3DERR_INVALIDCALL;
    const RECT view{LONG(viewport_.X), LONG(viewport_.Y), LONG(viewport_.X + viewport_.Width),
                    LONG(viewport_.Y + viewport_.Height)};
    const RECT whole[1] = {view};
    const RECT* list = rects ? rects : whole;
    // Maps 0.0 to 0 and 1.0 to 65535, the full range of D16, with values outside clamped first;
    // 0.5 gives 32767.5, which rounds to 32768.
    const uint16_t depthValue = uint16_t(std::lround(std::clamp(z, 0.0f, 1.0f) * 65535.0f));
    for (DWORD i = 0; i < (rects ? count : 1); ++i) {
        RECT r;
        // Rectangles are cut to the viewport, and one that lies wholly outside is skipped without
        // an error.
        if (!IntersectRect(&r, &list[i], &view)) continue;
        // The colour comes first because the depth step narrows r to the depth buffer, which may
        // be smaller than the target.
        if (flags & D3DCLEAR_TARGET) FillRect(target->Memory(), r, color);
        if (flags & D3DCLEAR_ZBUFFER) {
            // A target larger than the depth buffer is cleared only where they overlap.
            const RECT extent = depthBuffer_->Extent();
            if (IntersectRect(&r, &r, &extent)) depthBuffer_->Clear(r, depthValue);
        }
    }
    return S_OK;
}

HRESULT Device::SetViewport(const D3DVIEWPORT9* viewport) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!viewport) return D3DERR_INVALIDCALL;
    const Pixels& t = RenderTarget()->Memory();
    // The sums are made in 64 bits: X = 0xFFFFFFFF with Width = 1 would wrap to 0 in 32 bits and
    // pass as a viewport inside the target.
    if (viewport->Width == 0 || viewport->Height == 0 || uint64_t(viewport->X) + viewport->Width > t.width ||
        uint64_t(viewport->Y) + viewport->Height > t.height)
        return D3DERR_INVALIDCALL;
    viewport_ = *viewport;
    return S_OK;
}

HRESULT Device::GetViewport(D3DVIEWPORT9* viewport) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!viewport) return D3DERR_INVALIDCALL;
    *viewport = viewport_;
    return S_OK;
}

HRESULT Device::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The state is used as an index, so this guards the array. Values are not judged here;
    // DrawPrimitive refuses the combinations it cannot draw.
    if (state >= renderStates_.size()) return D3DERR_INVALIDCALL;
    renderStates_[state] = value;
    return S_OK;
}

HRESULT Device::GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (state >= renderStates_.size() || !value) return D3DERR_INVALIDCALL;
    *value = renderStates_[state];
    return S_OK;
}

HRESULT Device::SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    void* p = nullptr;
    // A null texture skips the query and leaves p null, which unbinds the stage further down.
    if (texture && FAILED(texture->QueryInterface(IID_SoftwareTexture, &p))) return D3DERR_INVALIDCALL;
    auto* t = static_cast<Texture*>(p);
    if (t && t->Owner() != this) return D3DERR_INVALIDCALL;
    // One texture stage is drawn; other stages may only be emptied.
    if (stage != 0) return t ? D3DERR_INVALIDCALL : S_OK;
    texture_ = t;
    return S_OK;
}

HRESULT Device::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stage >= 8) return D3DERR_INVALIDCALL;
    // Only stage 0 is drawn, so only its states are kept. Settings for stages 1 to 7 and for types
    // beyond the array are accepted and dropped, and the caller sees success.
    if (stage == 0 && type < stageStates_.size()) stageStates_[type] = value;
    return S_OK;
}

HRESULT Device::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (sampler >= 16) return D3DERR_INVALIDCALL;
    // As with the texture stages, only sampler 0 is stored; the other fifteen are accepted without
    // effect.
    if (sampler == 0 && type < samplerStates_.size()) samplerStates_[type] = value;
    return S_OK;
}

HRESULT Device::SetFVF(DWORD fvf) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Any format is accepted here, and DrawPrimitive refuses all but kQuadFvf.
    fvf_ = fvf;
    return S_OK;
}

HRESULT Device::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stream != 0) return buffer ? D3DERR_INVALIDCALL : S_OK;
    auto* vb = static_cast<VertexBuffer*>(buffer);  // the stand-in makes every vertex buffer
    if (vb && vb->Owner() != this) return D3DERR_INVALIDCALL;
    // Held without a reference and cleared by Forget when the buffer dies. The offset and stride
    // are stored as given and measured against the buffer only when something is drawn.
    stream_ = vb;
    streamOffset_ = offset;
    streamStride_ = stride;
    return S_OK;
}

namespace {

// Mirrors the byte layout of kQuadFvf, since DrawPrimitive copies vertices straight into it. The
// order and size of the fields must not change.
struct Vertex {
    float x, y, z, rhw;
    D3DCOLOR diffuse;
    float u, v;
};
constexpr DWORD kQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
// Four floats of position, one colour and two texture coordinates: 16 + 4 + 8. The stride may be
// larger, and the bytes in between are skipped.
constexpr UINT kVertexBytes = 28;

// Which inputs a texture-stage operation reads: bit 0 the texture, bit 1 the
// diffuse colour; -1 for one the stand-in does not compute.
int Inputs(DWORD op, DWORD arg1, DWORD arg2) {
    auto input = [](DWORD arg) {
        if (arg == D3DTA_TEXTURE) return 1;
        if (arg == D3DTA_DIFFUSE || arg == D3DTA_CURRENT) return 2;  // stage 0: current is diffuse
        return -1;
    };
    // Both arguments are classified, but a select operation returns only its own, so an
    // unsupported value in the unused argument does no harm.
    int a = input(arg1), b = input(arg2);
    switch (op) {
    case D3DTOP_SELECTARG1: return a;
    case D3DTOP_SELECTARG2: return b;
    // Modulation is accepted only between the texture and the diffuse colour, in either order,
    // which gives both bits: 1 + 2 = 3.
    case D3DTOP_MODULATE: return a < 0 || b < 0 || a == b ? -1 : 3;
    default: return -1;
    }
}

// Positive for a clockwise triangle, because y grows downwards on the screen: (0,0), (10,0),
// (10,10) gives 10 * 10 - 0 * 10 = 100.
float Cross(const Vertex& a, const Vertex& b, const Vertex& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Two triangles covering one screen-aligned rectangle with texture
// coordinates linear along its sides, one depth and one colour.
bool AsQuad(const Vertex* v, Quad* q) {
    float xs[2] = {v[0].x, v[0].x}, ys[2] = {v[0].y, v[0].y};
    for (int i = 0; i < 6; ++i) {
        // Compared exactly, because a Quad has room for a single depth and a single colour.
        if (v[i].z != v[0].z || v[i].diffuse != v[0].diffuse) return false;
        xs[0] = std::min(xs[0], v[i].x), xs[1] = std::max(xs[1], v[i].x);
        ys[0] = std::min(ys[0], v[i].y), ys[1] = std::max(ys[1], v[i].y);
    }
    // Written as negated comparisons so that NaN bounds fail as well as a width or height of zero.
    if (!(xs[0] < xs[1]) || !(ys[0] < ys[1])) return false;
    // Corner index 0..3 as (x == max) | (y == max) << 1, with its coordinates.
    bool seen[4] = {};
    float us[4] = {}, vs[4] = {};
    for (int t = 0; t < 2; ++t) {
        int corners = 0;
        for (int i = 0; i < 3; ++i) {
            const Vertex& p = v[t * 3 + i];
            if ((p.x != xs[0] && p.x != xs[1]) || (p.y != ys[0] && p.y != ys[1])) return false;
            // The shift binds tighter than the bitwise or, so the corners number 0 top left, 1 top
            // right, 2 bottom left and 3 bottom right.
            int c = (p.x == xs[1]) | (p.y == ys[1]) << 1;
            if (corners & (1 << c)) return false;  // degenerate
            corners |= 1 << c;
            // The triangles share corners, and a shared corner must carry the same texture
            // coordinates in both.
            if (seen[c] && (us[c] != p.u || vs[c] != p.v)) return false;
            seen[c] = true, us[c] = p.u, vs[c] = p.v;
        }
    }
    if (!(seen[0] && seen[1] && seen[2] && seen[3])) return false;
    // u follows x alone and v follows y alone.
    if (us[0] != us[2] || us[1] != us[3] || vs[0] != vs[1] || vs[2] != vs[3]) return false;
    *q = Quad{xs[0], ys[0], xs[1], ys[1], us[0], vs[0], us[3], vs[3], v[0].z, v[0].diffuse};
    return true;
}

}  // namespace

HRESULT Device::DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (HRESULT hr = Injected("DrawPrimitive", D3DERR_INVALIDCALL); FAILED(hr)) return hr;
    // Only triangle lists of the one vertex format are drawn, inside a scene. The number of
    // triangles must be even because each pair is turned into one quad.
    if (type != D3DPT_TRIANGLELIST || !inScene_ || fvf_ != kQuadFvf || !stream_ || stream_->Locked() ||
        streamStride_ < kVertexBytes || primitiveCount % 2 != 0)
        return D3DERR_INVALIDCALL;
    const auto& bytes = stream_->Bytes();
    const uint64_t first = uint64_t(streamOffset_) + uint64_t(startVertex) * streamStride_;
    const uint64_t vertices = uint64_t(primitiveCount) * 3;
    // The last vertex needs its 28 bytes but not a full stride: six vertices with a stride of 32
    // take 5 * 32 + 28 = 188 bytes. Drawing nothing skips the test.
    if (vertices && first + (vertices - 1) * streamStride_ + kVertexBytes > bytes.size()) return D3DERR_INVALIDCALL;
    if (texture_ && texture_->Locked()) return D3DERR_INVALIDCALL;
    Surface* target = RenderTarget();
    if (target->Locked()) return D3DERR_INVALIDCALL;

    const int colour = Inputs(stageStates_[D3DTSS_COLOROP], stageStates_[D3DTSS_COLORARG1],
                              stageStates_[D3DTSS_COLORARG2]);
    const int alpha = Inputs(stageStates_[D3DTSS_ALPHAOP], stageStates_[D3DTSS_ALPHAARG1],
                             stageStates_[D3DTSS_ALPHAARG2]);
    // Every state that cannot be drawn faithfully is refused, so a caller gets an error and not a
    // wrong picture.
    if (colour < 0 || alpha < 0) return D3DERR_INVALIDCALL;
    // When the colour asks for a texture but none is bound, the draw goes on untextured.
    const bool textured = (colour & 1) && texture_;
    if (!(colour & 1) && (alpha & 1) && texture_) return D3DERR_INVALIDCALL;  // texel alpha over diffuse colour
    const bool blend = renderStates_[D3DRS_ALPHABLENDENABLE] != 0;
    // The only blend offered is source alpha over inverse source alpha. The factors are not looked
    // at while blending is off.
    if (blend && (renderStates_[D3DRS_SRCBLEND] != D3DBLEND_SRCALPHA ||
                  renderStates_[D3DRS_DESTBLEND] != D3DBLEND_INVSRCALPHA))
        return D3DERR_INVALIDCALL;
    // One addressing mode for both directions.
    if (samplerStates_[D3DSAMP_ADDRESSU] != samplerStates_[D3DSAMP_ADDRESSV]) return D3DERR_INVALIDCALL;
    // The magnification filter alone decides between linear and point sampling, also when the
    // picture is made smaller.
    const DWORD filter = samplerStates_[D3DSAMP_MAGFILTER];
    // Filled by position, so the order here must follow the fields of DrawState. The depth test
    // needs both a depth buffer and its render state, and the last member clips drawing to the
    // viewport.
    DrawState state{textured ? texture_ : nullptr,
                    textured && (alpha & 1),
                    (alpha & 2) != 0,
                    filter == D3DTEXF_LINEAR,
                    samplerStates_[D3DSAMP_ADDRESSU],
                    samplerStates_[D3DSAMP_ADDRESSV],
                    blend,
                    depth_ && renderStates_[D3DRS_ZENABLE] != 0,
                    renderStates_[D3DRS_ZWRITEENABLE] != 0,
                    renderStates_[D3DRS_ZFUNC],
                    RECT{LONG(viewport_.X), LONG(viewport_.Y), LONG(viewport_.X + viewport_.Width),
                         LONG(viewport_.Y + viewport_.Height)}};

    // Quads are gathered first and drawn after the loop, so one that is refused late in the list
    // leaves the target untouched.
    std::vector<Quad> quads;
    for (uint64_t q = 0; q < vertices / 6; ++q) {
        Vertex v[6];
        for (int i = 0; i < 6; ++i)
            std::memcpy(&v[i], bytes.data() + first + (q * 6 + uint64_t(i)) * streamStride_, kVertexBytes);
        Quad quad;
        if (!AsQuad(v, &quad)) return D3DERR_INVALIDCALL;
        // The texture is drawn without tinting, so a diffuse colour that would take part has to be
        // white. Its alpha is masked off: 0x80FFFFFF passes, 0xFF808080 does not.
        if (textured && (quad.diffuse & 0xFFFFFF) != 0xFFFFFF && (colour & 2)) return D3DERR_INVALIDCALL;
        const DWORD cull = renderStates_[D3DRS_CULLMODE];
        const bool clockwise[2] = {Cross(v[0], v[1], v[2]) > 0, Cross(v[3], v[4], v[5]) > 0};
        // The pair is culled or drawn as one quad, so both triangles must turn the same way.
        if (clockwise[0] != clockwise[1]) return D3DERR_INVALIDCALL;
        // The default mode, D3DCULL_CCW, keeps clockwise quads. Culled ones are skipped only after
        // the checks above, so an invalid quad fails the call even if it would not be seen.
        if ((cull == D3DCULL_CCW && !clockwise[0]) || (cull == D3DCULL_CW && clockwise[0])) continue;
        quads.push_back(quad);
    }
    // Drawn in list order, so later quads cover or blend over earlier ones. The depth buffer may
    // be null here, in which case the state above has the depth test off.
    for (const Quad& quad : quads) DrawQuad(target->Memory(), depthBuffer_.get(), quad, state);
    return S_OK;
}

// --- The runtime object -------------------------------------------------------------

namespace {

// Offers a single adapter of the hardware type. Devices are given no pointer to this object, so it
// can be released while they live on.
class Direct3D final : public Object<IDirect3D9Ex> {
public:
    Direct3D() : Object(nullptr) { CountLive(Counted::Direct3D, 1); }
    ~Direct3D() override { CountLive(Counted::Direct3D, -1); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        return Offer(static_cast<IDirect3D9Ex*>(this), object,
                     riid == IID_IUnknown || riid == IID_IDirect3D9 || riid == IID_IDirect3D9Ex);
    }
    UINT STDMETHODCALLTYPE GetAdapterCount() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) override {
        if (!caps || adapter != D3DADAPTER_DEFAULT || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
        if (HRESULT hr = Injected("GetDeviceCaps", D3DERR_NOTAVAILABLE); FAILED(hr)) return hr;
        std::memset(caps, 0, sizeof *caps);
        caps->DeviceType = D3DDEVTYPE_HAL;
        // Follows SetHardwareTransformAndLight at the time of the call, so a caller can be shown
        // either kind of adapter.
        caps->DevCaps = HardwareTransformAndLight() ? D3DDEVCAPS_HWTRANSFORMANDLIGHT : 0;
        caps->MaxTextureWidth = caps->MaxTextureHeight = kMaxSize;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CheckDeviceFormatConversion(UINT adapter, D3DDEVTYPE type, D3DFORMAT source,
                                                          D3DFORMAT target) override {
        if (adapter != D3DADAPTER_DEFAULT || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
        const bool from = source == D3DFMT_A8R8G8B8 || source == D3DFMT_X8R8G8B8 || source == D3DFMT_R8G8B8 ||
                          PackedYuv(source);
        // Conversion goes only towards the two 32-bit formats that CheckParameters accepts for
        // back buffers.
        const bool to = target == D3DFMT_A8R8G8B8 || target == D3DFMT_X8R8G8B8;
        return from && to ? S_OK : D3DERR_NOTAVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviorFlags,
                                             D3DPRESENT_PARAMETERS* presentation, D3DDISPLAYMODEEX*,
                                             IDirect3DDevice9Ex** device) override {
        if (!device || !presentation || adapter != D3DADAPTER_DEFAULT || type != D3DDEVTYPE_HAL)
            return D3DERR_INVALIDCALL;
        *device = nullptr;
        if (HRESULT hr = Injected("CreateDeviceEx", D3DERR_NOTAVAILABLE); FAILED(hr)) return hr;
        // Unlike the real runtime, a device without any window is accepted:
        // its presents show nothing.
        auto* d = new Device(focusWindow, behaviorFlags);
        if (HRESULT hr = d->Setup(presentation); FAILED(hr)) {
            // Drops the only reference, which destroys the device. Its destructor copes with the
            // buffers that were never made, as deleting null does nothing.
            d->Release();
            return hr;
        }
        // Recorded after Setup has written back the parameters, so the record shows the size and
        // format in use and not the request. Devices that failed are not listed.
        RecordDevice(DeviceRecord{focusWindow, behaviorFlags, *presentation});
        *device = d;
        return S_OK;
    }
};

}  // namespace

// --- Control interface ------------------------------------------------------------

void ResetDirect3D() {
    // Puts the fields back to the values they start with in Config, so a default changed there
    // must be changed here too. Live objects, their counts and the pitch of existing pictures are
    // not affected.
    Config& c = G();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.deviceState = S_OK;
    c.failures.clear();
    c.calls.clear();
    c.disabled.clear();
    c.pitchAlignment = 64;
    c.hardwareTnL = true;
    c.devices.clear();
    c.presents.clear();
}

void SetDeviceState(HRESULT result) {
    std::lock_guard<std::mutex> lock(G().mutex);
    G().deviceState = result;
}

void ArmFailure(const std::string& entryPoint, HRESULT result, int times) {
    std::lock_guard<std::mutex> lock(G().mutex);
    // Zero disarms the entry point, a positive number fails that many calls, and a negative one
    // fails them until it is cleared. Arming again replaces the earlier result and count.
    if (times == 0)
        G().failures.erase(entryPoint);
    else
        G().failures[entryPoint] = Config::Armed{result, times};
}

void ClearFailures() {
    std::lock_guard<std::mutex> lock(G().mutex);
    G().failures.clear();
}

// Works on later creations only; textures and surfaces that already exist stay usable.
void SetFormatSupported(D3DFORMAT format, bool supported) {
    std::lock_guard<std::mutex> lock(G().mutex);
    if (supported)
        G().disabled.erase(format);
    else
        G().disabled.insert(format);
}

void SetPitchAlignment(UINT bytes) {
    std::lock_guard<std::mutex> lock(G().mutex);
    // Rounds up to a power of two and stops at 4096: 48 becomes 64, 0 becomes 1 and 5000 becomes
    // 4096. Only pictures allocated afterwards use it.
    UINT a = 1;
    while (a < bytes && a < 4096) a <<= 1;
    G().pitchAlignment = a;
}

void SetHardwareTransformAndLight(bool present) {
    std::lock_guard<std::mutex> lock(G().mutex);
    G().hardwareTnL = present;
}

// Counts the calls that reached Injected, including those that it made fail. The name is the one
// without the fault prefix, and Present covers both the device and its swap chains.
int CallCount(const std::string& entryPoint) {
    std::lock_guard<std::mutex> lock(G().mutex);
    auto it = G().calls.find(entryPoint);
    return it == G().calls.end() ? 0 : it->second;
}

LiveCounts Live() {
    LiveCounts c;
    c.direct3d = g_live[size_t(Counted::Direct3D)];
    c.devices = g_live[size_t(Counted::Device)];
    // Additional chains only, and the surfaces below are likewise only standalone ones: the
    // implicit chain, back buffers and the depth surface never enter the counts. Each number is
    // read on its own, so the set is exact only while no other thread creates or releases objects.
    c.swapChains = g_live[size_t(Counted::SwapChain)];
    c.surfaces = g_live[size_t(Counted::Surface)];
    c.textures = g_live[size_t(Counted::Texture)];
    c.vertexBuffers = g_live[size_t(Counted::VertexBuffer)];
    c.managers = g_live[size_t(Counted::Manager)];
    return c;
}

uint64_t PresentCount(HWND window) {
    std::lock_guard<std::mutex> lock(G().mutex);
    auto it = G().presents.find(window);
    return it == G().presents.end() ? 0 : it->second;
}

bool WaitForPresents(HWND window, uint64_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(G().mutex);
    // The count is the total since the last reset and not a number of further presents. It is
    // tested before sleeping, so presents that already happened satisfy it at once; false means
    // the time ran out.
    return G().presented.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = G().presents.find(window);
        return it != G().presents.end() && it->second >= count;
    });
}

std::vector<DeviceRecord> CreatedDevices() {
    std::lock_guard<std::mutex> lock(G().mutex);
    // Returns a copy made under the lock, which later devices do not change.
    return G().devices;
}

}  // namespace vuv::d3d9

extern "C" HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d) {
    if (!d3d) return E_POINTER;
    *d3d = nullptr;
    // Comes before the version check, so a call with the wrong version is counted as well.
    if (HRESULT hr = vuv::d3d9::Injected("Direct3DCreate9Ex", D3DERR_NOTAVAILABLE); FAILED(hr)) return hr;
    if (sdkVersion != D3D_SDK_VERSION) return D3DERR_NOTAVAILABLE;
    *d3d = new vuv::d3d9::Direct3D;
    return S_OK;
}
