/*
 * Finds devices, checks wave formats and does the ring arithmetic for the DirectSound buffers. A
 * device object comes from FindDevice, and CheckFormat must accept a format before a buffer is
 * built on it. While the clock runs, each tick asks the ring which notification events its chunk
 * passed. Setting notifications also publishes their offsets process-wide, under a separate mutex.
 */
#include "dsound/buffer_internal.h"

#include <algorithm>
#include <mutex>

namespace vuv::dsound::internal {

std::atomic<int> g_liveObjects{0};
std::mutex g_offsetsMutex;
std::vector<DWORD> g_lastOffsets;

std::optional<vuv::sim::DSoundDevice> FindDevice(LPCGUID guid, uint32_t flow) {
    const bool any = !guid || *guid == GUID{};
    for (const auto& d : vuv::sim::DSoundDevices())
        if (d.dataFlow == flow && (any || (!d.primary && d.guid == *guid))) return d;
    return std::nullopt;
}

HRESULT CheckFormat(const vuv::sim::DSoundDevice& device, const WAVEFORMATEX* f, DWORD bufferBytes) {
    // The derived fields must agree exactly: 48000 Hz stereo needs a block align of 4 and 192000
    // bytes per second.
    if (!f || f->wFormatTag != WAVE_FORMAT_PCM || f->wBitsPerSample != 16 || f->nChannels == 0 ||
        f->nChannels > 8 || f->nSamplesPerSec < 100 || f->nBlockAlign != f->nChannels * 2 ||
        f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign)
        return DSERR_BADFORMAT;
    if (bufferBytes == 0 || bufferBytes % f->nBlockAlign != 0 || bufferBytes > 0x0FFFFFFF) return DSERR_INVALIDPARAM;
    // A device that lists no formats accepts whatever passed the checks above.
    if (device.formats.empty()) return S_OK;
    for (const auto& a : device.formats)
        if (a.sampleRate == f->nSamplesPerSec && a.channels == f->nChannels && a.bitsPerSample == 16 && !a.isFloat)
            return S_OK;
    return DSERR_BADFORMAT;
}

HRESULT Ring::Lock(DWORD offset, DWORD count, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2) {
    if (!part1 || !bytes1) return DSERR_INVALIDPARAM;
    *part1 = nullptr;
    *bytes1 = 0;
    if (part2) *part2 = nullptr;
    if (bytes2) *bytes2 = 0;
    if (offset >= Size() || count == 0 || count > Size()) return DSERR_INVALIDPARAM;
    // In a 1000-byte ring, locking 300 bytes at offset 900 gives 100 bytes in part1 and 200 from
    // the ring's start in part2.
    const DWORD first = std::min(count, Size() - offset);
    if (first < count && (!part2 || !bytes2)) return DSERR_INVALIDPARAM;
    *part1 = bytes.data() + offset;
    *bytes1 = first;
    if (first < count) {
        *part2 = bytes.data();
        *bytes2 = count - first;
    }
    return S_OK;
}

HRESULT Ring::SetNotifications(DWORD count, LPCDSBPOSITIONNOTIFY positions) {
    if (count > 0 && !positions) return DSERR_INVALIDPARAM;
    // All entries are checked before any is stored, so a refused call keeps the previous list.
    for (DWORD i = 0; i < count; ++i)
        if (positions[i].dwOffset >= Size() || !positions[i].hEventNotify) return DSERR_INVALIDPARAM;
    notifications.assign(positions, positions + count);
    std::lock_guard<std::mutex> lock(g_offsetsMutex);
    g_lastOffsets.clear();
    for (DWORD i = 0; i < count; ++i) g_lastOffsets.push_back(positions[i].dwOffset);
    return S_OK;
}

std::vector<HANDLE> Ring::Passed(DWORD from, DWORD count) const {
    std::vector<HANDLE> events;
    for (const auto& n : notifications) {
        // Distance going forward around the ring; adding Size() first avoids unsigned underflow.
        // With size 1000, from 900 and count 200, offset 50 is 150 ahead and passes, while offset
        // 100 is 200 ahead and doesn't.
        const DWORD ahead = (n.dwOffset + Size() - from) % Size();
        if (ahead < count) events.push_back(n.hEventNotify);
    }
    return events;
}

}  // namespace vuv::dsound::internal

namespace vuv::dsound {
std::vector<DWORD> LastNotificationOffsets() {
    std::lock_guard<std::mutex> lock(internal::g_offsetsMutex);
    return internal::g_lastOffsets;
}
}  // namespace vuv::dsound
