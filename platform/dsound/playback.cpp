// DirectSound playback over the registry's playback devices: a looping
// buffer whose play cursor the device moves in 10 ms chunks on the device
// clock, recording what it plays.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "dsound/buffer_internal.h"

namespace {

using namespace vuv::dsound::internal;

// Allocated once and never deleted, as are the records, so a buffer released while statics are
// being destroyed can still record.
std::mutex& RecordsMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::pair<GUID, vuv::dsound::PlaybackRecord>>& Records() {
    static auto* r = new std::vector<std::pair<GUID, vuv::dsound::PlaybackRecord>>;
    return *r;
}
// Runs change under the records lock, on the device's entry or on a new one at its first use. The
// mutex is not recursive, so change must not call Record, Played or ClearPlayed.
template <class Change>
void Record(const GUID& device, Change change) {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    for (auto& r : Records())
        if (r.first == device) return change(r.second);
    Records().emplace_back(device, vuv::dsound::PlaybackRecord{});
    change(Records().back().second);
}

// Gain of a level in hundredths of a decibel; DSBVOLUME_MIN is silence.
double Gain(LONG level) { return level <= DSBVOLUME_MIN ? 0.0 : std::pow(10.0, level / 2000.0); }

class SoundBuffer final : public BufferBase<IDirectSoundBuffer> {
public:
    SoundBuffer(const vuv::sim::DSoundDevice& device, DWORD flags, const WAVEFORMATEX& format, DWORD bytes)
        : BufferBase(device, format, bytes, (flags & DSBCAPS_CTRLPOSITIONNOTIFY) != 0), flags_(flags) {}
    // Halts while the object is still a SoundBuffer: Move is overridden here and uses volume_ and
    // pan_, which no longer exist once the base destructor runs.
    ~SoundBuffer() override { Halt(); }

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) override {
        if (!playCursor && !writeCursor) return DSERR_INVALIDPARAM;
        if (vuv::sim::Fault("SoundBuffer.GetCurrentPosition")) return DSERR_NODRIVER;
        std::lock_guard<std::mutex> lock(mutex_);
        // Both cursors are read under one lock, so they belong together. With 1920-byte chunks in
        // a 19200-byte ring, a play cursor of 18240 gives a write cursor of 960.
        if (playCursor) *playCursor = position_;
        // The chunk being played is the device's: writing starts behind it.
        if (writeCursor) *writeCursor = (position_ + ChunkBytes()) % ring_.Size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolume(LONG* volume) override { return Get(DSBCAPS_CTRLVOLUME, volume_, volume); }
    HRESULT STDMETHODCALLTYPE GetPan(LONG* pan) override { return Get(DSBCAPS_CTRLPAN, pan_, pan); }
    HRESULT STDMETHODCALLTYPE GetFrequency(DWORD*) override { return DSERR_CONTROLUNAVAIL; }
    // Looping is reported only along with playing: a running looping buffer gives 5, a stopped one
    // 0 whatever looping_ holds.
    HRESULT STDMETHODCALLTYPE GetStatus(DWORD* status) override {
        if (!status) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> lock(mutex_);
        *status = running_ ? DSBSTATUS_PLAYING | (looping_ ? DSBSTATUS_LOOPING : 0) : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IUnknown*, LPCDSBUFFERDESC) override { return DSERR_INVALIDCALL; }
    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2,
                                   DWORD* bytes2, DWORD) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A loss sticks: lost_ stays set after the fault point has fired, so later Lock and
            // Play calls fail until Restore clears it.
            if (vuv::sim::Fault("SoundBuffer.Lost")) lost_ = true;
            if (lost_) {
                if (part1) *part1 = nullptr;
                if (bytes1) *bytes1 = 0;
                return DSERR_BUFFERLOST;
            }
        }
        return ring_.Lock(offset, bytes, part1, bytes1, part2, bytes2);
    }
    HRESULT STDMETHODCALLTYPE Play(DWORD, DWORD, DWORD flags) override {
        if (vuv::sim::Fault("SoundBuffer.Play")) return DSERR_NODRIVER;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lost_) return DSERR_BUFFERLOST;
        }
        return Run((flags & DSBPLAY_LOOPING) != 0);
    }
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD position) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (position >= ring_.Size()) return DSERR_INVALIDPARAM;
        // Rounds down to a whole frame, since Move counts its channels from the start of the
        // chunk. With 4-byte frames, 1003 becomes 1000.
        position_ = position - position % format_.nBlockAlign;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFormat(const WAVEFORMATEX*) override { return DSERR_INVALIDCALL; }
    HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) override {
        return Set(DSBCAPS_CTRLVOLUME, DSBVOLUME_MIN, DSBVOLUME_MAX, volume, volume_);
    }
    HRESULT STDMETHODCALLTYPE SetPan(LONG pan) override { return Set(DSBCAPS_CTRLPAN, DSBPAN_LEFT, DSBPAN_RIGHT, pan, pan_); }
    HRESULT STDMETHODCALLTYPE SetFrequency(DWORD) override { return DSERR_CONTROLUNAVAIL; }
    HRESULT STDMETHODCALLTYPE Stop() override {
        Halt();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Restore() override {
        if (vuv::sim::Fault("SoundBuffer.Restore")) return DSERR_BUFFERLOST;
        std::lock_guard<std::mutex> lock(mutex_);
        lost_ = false;
        return S_OK;
    }

private:
    HRESULT Get(DWORD control, const LONG& field, LONG* out) {
        if (!out) return DSERR_INVALIDPARAM;
        if (!(flags_ & control)) return DSERR_CONTROLUNAVAIL;
        std::lock_guard<std::mutex> lock(mutex_);
        *out = field;
        return S_OK;
    }
    // Both limits are allowed values, and a refused value leaves the field as it was. Without the
    // control's creation flag even a value in range is refused.
    HRESULT Set(DWORD control, LONG min, LONG max, LONG value, LONG& field) {
        if (!(flags_ & control)) return DSERR_CONTROLUNAVAIL;
        if (value < min || value > max) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> lock(mutex_);
        field = value;
        return S_OK;
    }

    // The play cursor passes one chunk, which is recorded as written and as
    // heard after volume and pan.
    void Move(DWORD from, DWORD bytes) override {
        std::vector<uint8_t> written(bytes), heard(bytes);
        // The chunk may run over the ring's end: 1920 bytes from 19000 in a 19200-byte ring are
        // the last 200 and then the first 1720.
        for (DWORD i = 0; i < bytes; ++i) written[i] = ring_.bytes[(from + i) % ring_.Size()];
        const double gain = Gain(volume_);
        // Pan only turns one side down. A pan of 600 multiplies the left by Gain(-600), about 0.5,
        // and leaves the right at the volume; -2000 turns the right down to a tenth.
        const double left = gain * Gain(std::min<LONG>(0, -pan_)), right = gain * Gain(std::min<LONG>(0, pan_));
        for (DWORD i = 0; i + 1 < bytes; i += 2) {
            int16_t v;
            std::memcpy(&v, &written[i], 2);
            // i / 2 is the sample's number, so in stereo the even ones are left and the odd ones
            // right. With another channel count pan has no effect.
            const double g = format_.nChannels != 2 ? gain : (i / 2) % 2 ? right : left;
            // Set keeps the volume at or below 0, so the gain is at most 1 and the rounded product
            // fits int16_t.
            const auto out = int16_t(std::lrint(v * g));
            std::memcpy(&heard[i], &out, 2);
        }
        // Both vectors grow in one Record call, so they keep equal length and a concurrent Played
        // can't see one without the other.
        Record(device_.guid, [&](vuv::dsound::PlaybackRecord& r) {
            r.written.insert(r.written.end(), written.begin(), written.end());
            r.heard.insert(r.heard.end(), heard.begin(), heard.end());
        });
    }

    const DWORD flags_;
    bool lost_ = false;
    LONG volume_ = 0;
    LONG pan_ = 0;
};

class SoundDevice final : public DeviceBase<IDirectSound> {
public:
    using DeviceBase::DeviceBase;
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC d, IDirectSoundBuffer** buffer,
                                                IUnknown* outer) override {
        if (!buffer) return DSERR_INVALIDPARAM;
        *buffer = nullptr;
        if (outer) return DSERR_NOAGGREGATION;
        if (!d || d->dwSize != sizeof(DSBUFFERDESC) || (d->dwFlags & DSBCAPS_PRIMARYBUFFER)) return DSERR_INVALIDPARAM;
        if (vuv::sim::Fault("CreateSoundBuffer")) return DSERR_ALLOCATED;
        const HRESULT hr = CheckFormat(device_, d->lpwfxFormat, d->dwBufferBytes);
        if (FAILED(hr)) return hr;
        // Comes after the checks and the fault point, so a refused request leaves no entry in
        // bufferFlags.
        Record(device_.guid, [&](vuv::dsound::PlaybackRecord& r) { r.bufferFlags.push_back(d->dwFlags); });
        *buffer = new SoundBuffer(device_, d->dwFlags, *d->lpwfxFormat, d->dwBufferBytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(IDirectSoundBuffer*, IDirectSoundBuffer**) override {
        return E_NOTIMPL;
    }
    // The level is noted, not enforced: CreateSoundBuffer doesn't look at it.
    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND, DWORD level) override {
        if (vuv::sim::Fault("SetCooperativeLevel")) return DSERR_INVALIDPARAM;
        Record(device_.guid, [&](vuv::dsound::PlaybackRecord& r) { r.cooperativeLevels.push_back(level); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Compact() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSpeakerConfig(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD) override { return E_NOTIMPL; }
};

}  // namespace

extern "C" HRESULT WINAPI DirectSoundCreate(LPCGUID device, IDirectSound** sound, IUnknown* outer) {
    return CreateDevice<SoundDevice>("DirectSoundCreate", vuv::sim::kDataFlowRender, device, sound, outer);
}

namespace vuv::dsound {
// Returns a copy taken under the lock, so a playing buffer can't change it afterwards. A device
// that has recorded nothing gives an empty record.
PlaybackRecord Played(const GUID& device) {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    for (const auto& r : Records())
        if (r.first == device) return r.second;
    return {};
}
// Drops the entries of all devices; a buffer still playing starts a fresh entry with its next
// chunk.
void ClearPlayed() {
    std::lock_guard<std::mutex> lock(RecordsMutex());
    Records().clear();
}
int LiveObjects() { return internal::g_liveObjects.load(); }
}  // namespace vuv::dsound
