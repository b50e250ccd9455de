// The stream over a global memory block: a position over the block's bytes;
// writing past the end grows the block.
#include "com/stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// A private id by which GetHGlobalFromStream recognises streams of this class; other IStream
// implementations should refuse it.
constexpr GUID IID_GlobalStream = {0x6f2a1e01, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};

class GlobalStream final : public ComObject<IStream> {
public:
    GlobalStream(HGLOBAL memory, BOOL deleteOnRelease) : memory_(memory), delete_(deleteOnRelease) {}
    ~GlobalStream() override {
        // With delete_ set, a handle obtained from GetHGlobalFromStream dies with the stream.
        if (delete_) GlobalFree(memory_);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        // Yields a GlobalStream pointer, not an IStream one, to match the cast in
        // GetHGlobalFromStream. The receiver must not release it.
        if (riid == IID_GlobalStream) {
            *object = this;  // not counted: internal use only
            return S_OK;
        }
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            AddRef();
            *object = static_cast<IStream*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Read(void* data, ULONG bytes, ULONG* read) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!data && bytes) return STG_E_INVALIDPOINTER;
        const SIZE_T size = GlobalSize(memory_);
        // Seek can leave the position past the end, and this test keeps the unsigned subtraction
        // from wrapping. With a size of 10, a read of 5 at position 8 gets 2 bytes, and one at
        // position 12 gets 0, still with S_OK.
        const SIZE_T n = position_ < size ? std::min<SIZE_T>(bytes, size - position_) : 0;
        if (n) {
            auto* p = static_cast<const char*>(GlobalLock(memory_));
            std::memcpy(data, p + position_, n);
            GlobalUnlock(memory_);
            position_ += n;
        }
        if (read) *read = ULONG(n);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG bytes, ULONG* written) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (written) *written = 0;
        if (!data && bytes) return STG_E_INVALIDPOINTER;
        const SIZE_T end = position_ + bytes;
        // The block grows just when the write ends beyond it. Zero filling covers a gap left by
        // Seek: with size 4 and position 6, writing 2 bytes grows the block to 8 and bytes 4 and 5
        // read as 0.
        if (end > GlobalSize(memory_) && !GlobalReAlloc(memory_, end, GMEM_ZEROINIT)) return STG_E_INSUFFICIENTMEMORY;
        if (bytes) {
            auto* p = static_cast<char*>(GlobalLock(memory_));
            std::memcpy(p + position_, data, bytes);
            GlobalUnlock(memory_);
        }
        // The position moves once the data is stored, so a failed write leaves it unchanged and
        // reports 0 bytes.
        position_ = end;
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        std::lock_guard<std::mutex> lock(mutex_);
        LONGLONG base;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = LONGLONG(position_); break;
        case STREAM_SEEK_END: base = LONGLONG(GlobalSize(memory_)); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        // Refuses a target before the start: from position 3, a move of -4 fails because -4 < -3.
        // A target past the end is accepted and does not grow the block.
        if (move.QuadPart < -base) return STG_E_INVALIDFUNCTION;
        position_ = SIZE_T(base + move.QuadPart);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The position stays put, so after shrinking it may lie past the end, where Read returns 0
        // bytes.
        return GlobalReAlloc(memory_, SIZE_T(size.QuadPart), GMEM_ZEROINIT) ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }

    HGLOBAL Memory() const { return memory_; }

private:
    // Serialises operations on this stream; code that uses the HGLOBAL directly is not covered.
    std::mutex mutex_;
    HGLOBAL memory_;
    BOOL delete_;
    SIZE_T position_ = 0;
};

}  // namespace

extern "C" {

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream) {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    if (!memory) {
        // Starts empty and grows through Write or SetSize. Without deleteOnRelease the caller has
        // to fetch the handle with GetHGlobalFromStream and free it.
        memory = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!memory) return E_OUTOFMEMORY;
    } else if (!GlobalLock(memory)) {
        return E_INVALIDARG;  // not a live block
    } else {
        // The lock was taken just to test the handle, so it is undone to keep the lock count
        // balanced.
        GlobalUnlock(memory);
    }
    *stream = new GlobalStream(memory, deleteOnRelease);
    return S_OK;
}

HRESULT WINAPI GetHGlobalFromStream(IStream* stream, HGLOBAL* memory) {
    void* p = nullptr;
    // A stream of another class fails the private query and is reported as E_INVALIDARG.
    if (!stream || !memory || FAILED(stream->QueryInterface(IID_GlobalStream, &p))) return E_INVALIDARG;
    *memory = static_cast<GlobalStream*>(p)->Memory();
    return S_OK;
}

}  // extern "C"
