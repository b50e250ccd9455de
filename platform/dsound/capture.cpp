// DirectSound capture over the registry's capture devices: a looping buffer
// that the device fills with its tone in 10 ms chunks on the device clock.
#include <cmath>
#include <cstring>

#include "dsound/buffer_internal.h"

namespace {

using namespace vuv::dsound::internal;

class CaptureBuffer final : public BufferBase<IDirectSoundCaptureBuffer> {
public:
    CaptureBuffer(const vuv::sim::DSoundDevice& device, const WAVEFORMATEX& format, DWORD bytes)
        : BufferBase(device, format, bytes, true) {}
    ~CaptureBuffer() override { Halt(); }

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(DWORD* capturePosition, DWORD* readPosition) override {
        if (!capturePosition && !readPosition) return DSERR_INVALIDPARAM;
        if (vuv::sim::Fault("CaptureBuffer.GetCurrentPosition")) return DSERR_NODRIVER;
        std::lock_guard<std::mutex> lock(mutex_);
        // The device moves whole chunks, so whatever it captured can be read.
        if (capturePosition) *capturePosition = position_;
        if (readPosition) *readPosition = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStatus(DWORD* status) override {
        if (!status) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> lock(mutex_);
        *status = running_ ? DSCBSTATUS_CAPTURING | (looping_ ? DSCBSTATUS_LOOPING : 0) : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IUnknown*, LPCDSCBUFFERDESC) override { return DSERR_INVALIDCALL; }
    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2,
                                   DWORD* bytes2, DWORD) override {
        if (vuv::sim::Fault("CaptureBuffer.Lock")) return DSERR_INVALIDCALL;
        // The reader gets the bytes as they were captured when it locked them,
        // copied under the lock at the same offsets: the device goes on filling
        // the ring, and a reader that falls a whole ring behind must not read
        // the chunk the device is writing.
        std::lock_guard<std::mutex> lock(mutex_);
        const HRESULT hr = ring_.Lock(offset, bytes, part1, bytes1, part2, bytes2);
        if (FAILED(hr)) return hr;
        shadow_.resize(ring_.Size());
        *part1 = Copy(*part1, *bytes1);
        if (part2 && *part2) *part2 = Copy(*part2, *bytes2);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start(DWORD flags) override {
        if (vuv::sim::Fault("CaptureBuffer.Start")) return DSERR_NODRIVER;
        return Run((flags & DSCBSTART_LOOPING) != 0);
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        Halt();
        return S_OK;
    }

private:
    // One chunk of the device's signal into the ring.
    void Move(DWORD from, DWORD bytes) override {
        for (DWORD done = 0; done < bytes; done += format_.nBlockAlign, ++frame_) {
            const double t = double(frame_) / format_.nSamplesPerSec;
            const auto v = device_.signal == vuv::sim::AudioSignal::Counter
                               ? int16_t(uint16_t(frame_))
                               : int16_t(std::lrint(vuv::dsound::kCaptureToneAmplitude *
                                                    std::sin(2 * M_PI * device_.toneHz * t)));
            BYTE* at = ring_.bytes.data() + (from + done) % ring_.Size();
            for (int c = 0; c < format_.nChannels; ++c) std::memcpy(at + 2 * c, &v, 2);
        }
    }

    // The copy of a locked part of the ring; under the lock.
    void* Copy(void* part, DWORD bytes) {
        const size_t at = static_cast<BYTE*>(part) - ring_.bytes.data();
        std::memcpy(shadow_.data() + at, part, bytes);
        return shadow_.data() + at;
    }

    uint64_t frame_ = 0;            // frames captured since the first start
    std::vector<BYTE> shadow_;      // what the reader has locked, copied from the ring
};

class CaptureDevice final : public DeviceBase<IDirectSoundCapture> {
public:
    using DeviceBase::DeviceBase;
    HRESULT STDMETHODCALLTYPE CreateCaptureBuffer(LPCDSCBUFFERDESC d, IDirectSoundCaptureBuffer** buffer,
                                                  IUnknown* outer) override {
        if (!buffer) return DSERR_INVALIDPARAM;
        *buffer = nullptr;
        if (outer) return DSERR_NOAGGREGATION;
        if (!d || d->dwSize != sizeof(DSCBUFFERDESC) || d->dwFXCount != 0) return DSERR_INVALIDPARAM;
        if (vuv::sim::Fault("CreateCaptureBuffer")) return DSERR_ALLOCATED;
        const HRESULT hr = CheckFormat(device_, d->lpwfxFormat, d->dwBufferBytes);
        if (FAILED(hr)) return hr;
        *buffer = new CaptureBuffer(device_, *d->lpwfxFormat, d->dwBufferBytes);
        return S_OK;
    }
};

}  // namespace

extern "C" HRESULT WINAPI DirectSoundCaptureCreate(LPCGUID device, IDirectSoundCapture** capture, IUnknown* outer) {
    return CreateDevice<CaptureDevice>("DirectSoundCaptureCreate", vuv::sim::kDataFlowCapture, device, capture, outer);
}
