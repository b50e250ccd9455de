// Pieces the virtual capture and playback buffers share: the ring with its
// locks and position notifications, the device clock that moves the
// position, device lookup and object counting.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "dsound/dsound.h"
#include "sim/control.h"
#include "sim/device_clock.h"
#include "sim/devices.h"

namespace vuv::dsound::internal {

extern std::atomic<int> g_liveObjects;

// The device of the flow that `guid` names (NULL or zero: the first one).
std::optional<vuv::sim::DSoundDevice> FindDevice(LPCGUID guid, uint32_t flow);

// 16-bit PCM as a device takes it, or a reason to refuse it.
HRESULT CheckFormat(const vuv::sim::DSoundDevice& device, const WAVEFORMATEX* format, DWORD bufferBytes);

struct Ring {
    std::vector<BYTE> bytes;
    std::vector<DSBPOSITIONNOTIFY> notifications;

    DWORD Size() const { return DWORD(bytes.size()); }
    HRESULT Lock(DWORD offset, DWORD count, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2);
    HRESULT SetNotifications(DWORD count, LPCDSBPOSITIONNOTIFY positions);
    // Events of the offsets in [from, from + count) around the ring; the
    // caller sets them after it has moved its position.
    std::vector<HANDLE> Passed(DWORD from, DWORD count) const;
};

// A looping (or one-shot) buffer whose position the device moves by one
// chunk per tick of its clock while it runs.
template <class Interface>
class BufferBase : public ComObject<Interface, IDirectSoundNotify> {
public:
    BufferBase(const vuv::sim::DSoundDevice& device, const WAVEFORMATEX& format, DWORD bytes, bool notify)
        : device_(device), format_(format), notify_(notify) {
        ring_.bytes.assign(bytes, 0);
        ++g_liveObjects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == InterfaceId<Interface>::Get())
            *out = static_cast<Interface*>(this);
        else if (riid == IID_IDirectSoundNotify && notify_)
            *out = static_cast<IDirectSoundNotify*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        this->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCaps(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormat(WAVEFORMATEX* format, DWORD bytes, DWORD* written) override {
        if (written) *written = sizeof(WAVEFORMATEX);
        if (!format) return written ? S_OK : DSERR_INVALIDPARAM;
        if (bytes < sizeof(WAVEFORMATEX)) return DSERR_INVALIDPARAM;
        *format = format_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock(void* part1, DWORD, void*, DWORD) override {
        return part1 ? S_OK : DSERR_INVALIDPARAM;
    }
    HRESULT STDMETHODCALLTYPE SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) override;

protected:
    ~BufferBase() override { --g_liveObjects; }

    DWORD ChunkBytes() const {
        const DWORD frames = std::max<DWORD>(1, format_.nSamplesPerSec * kChunkMs / 1000);
        return std::min<DWORD>(frames * format_.nBlockAlign, ring_.Size());
    }
    // Starts the device's clock unless it runs; each tick calls
    // Move(from, bytes) under the lock for the chunk at the position, then
    // moves the position and sets the events of the offsets it passed.
    HRESULT Run(bool looping);
    // Stops the clock; no tick runs after it returns. The derived buffer
    // stops it in its destructor.
    void Halt() {
        clock_.Stop();
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    virtual void Move(DWORD from, DWORD bytes) = 0;

    const vuv::sim::DSoundDevice device_;
    const WAVEFORMATEX format_;
    const bool notify_;
    Ring ring_;
    std::mutex mutex_;
    bool running_ = false;
    bool looping_ = false;
    DWORD position_ = 0;

private:
    void Tick();
    vuv::sim::DeviceClock clock_;
};

template <class Interface>
HRESULT BufferBase<Interface>::SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) {
    if (vuv::sim::Fault("SetNotificationPositions")) return DSERR_INVALIDCALL;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return DSERR_INVALIDCALL;
    return ring_.SetNotifications(count, positions);
}

template <class Interface>
HRESULT BufferBase<Interface>::Run(bool looping) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        looping_ = looping;
        if (running_) return S_OK;
    }
    clock_.Stop();  // the clock of a one-shot buffer that reached its end
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t frames = std::max<uint32_t>(1, format_.nSamplesPerSec * kChunkMs / 1000);
    if (!clock_.Start(frames, format_.nSamplesPerSec, [this](uint64_t, uint64_t) { Tick(); })) return E_OUTOFMEMORY;
    running_ = true;
    return S_OK;
}

template <class Interface>
void BufferBase<Interface>::Tick() {
    std::vector<HANDLE> passed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        const DWORD from = position_;
        DWORD bytes = ChunkBytes();
        if (!looping_) bytes = std::min(bytes, ring_.Size() - from);
        Move(from, bytes);
        position_ = (from + bytes) % ring_.Size();
        if (!looping_ && position_ == 0) running_ = false;  // a one-shot buffer ends at its end
        passed = ring_.Passed(from, bytes);
    }
    for (HANDLE e : passed) SetEvent(e);
}

// A DirectSound...Create over the registry's devices of one flow.
template <class Device, class Interface>
HRESULT CreateDevice(const char* faultPoint, uint32_t flow, LPCGUID guid, Interface** object, IUnknown* outer) {
    if (!object) return DSERR_INVALIDPARAM;
    *object = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    if (vuv::sim::Fault(faultPoint)) return DSERR_ALLOCATED;
    const auto d = FindDevice(guid, flow);
    if (!d) return DSERR_NODRIVER;
    *object = new Device(*d);
    return S_OK;
}

// The device object's own IUnknown part.
template <class Interface>
class DeviceBase : public ComObject<Interface> {
public:
    explicit DeviceBase(const vuv::sim::DSoundDevice& d) : device_(d) { ++g_liveObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == InterfaceId<Interface>::Get()) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetCaps(void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Initialize(LPCGUID) override { return DSERR_INVALIDCALL; }

protected:
    ~DeviceBase() override { --g_liveObjects; }
    const vuv::sim::DSoundDevice device_;
};

}  // namespace vuv::dsound::internal
