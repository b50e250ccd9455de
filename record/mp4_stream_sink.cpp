#include "record/mp4_stream_sink.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VuvEncode.h"

namespace {

// A stream may run this far (100 ns) ahead of or behind the master stream.
constexpr LONGLONG kMaxDrift = 20000000;
// A frame count beyond any recording, whose time still fits the clock's 64 bits.
constexpr double kMaxCount = double(1LL << 52);

}  // namespace

ULONGLONG CStreamSink::NextFrameTime() {
    CVoIPAutoLock lock(&m_lock);
    const ULONGLONG t = ULONGLONG(double(m_count) * m_frameDuration);
    CStreamSink* master = m_owner->GetMasterStream();
    if (!master || master == this) {
        ++m_count;
        return t;
    }
    const ULONGLONG m = master->GetLastFrameTime();
    if (m_count == 0) {
        // Begins at the master's newest frame: its first sample spans the time before it.
        m_count = CountAt(m);
        const ULONGLONG first = ULONGLONG(double(m_count) * m_frameDuration);
        ++m_count;
        return first;
    }
    const LONGLONG d = LONGLONG(t) - LONGLONG(m);
    if (d > kMaxDrift) {
        // Ahead: the clock waits until the master has caught up.
        OutputDebugStringW(u"ERROR! llDiff > 20000000LL\n");
        return t;
    }
    if (d < -kMaxDrift) {
        // Behind: jump to the master's newest frame.
        OutputDebugStringW(u"ERROR! llDiff < -20000000LL\n");
        m_count = CountAt(m);
        return ULONGLONG(double(m_count) * m_frameDuration);
    }
    ++m_count;
    return t;
}

LONGLONG CStreamSink::CountAt(ULONGLONG time) const {
    // Any master time and frame duration give a count a 64-bit clock holds.
    return LONGLONG(std::min(std::floor(double(time) / m_frameDuration), kMaxCount));
}

ULONGLONG CStreamSink::GetLastFrameTime() {
    CVoIPAutoLock lock(&m_lock);
    return m_count < 1 ? 0 : ULONGLONG(double(m_count - 1) * m_frameDuration);
}

ULONGLONG CStreamSink::GetEndTime() {
    CVoIPAutoLock lock(&m_lock);
    return m_count < 1 ? 0 : ULONGLONG(double(m_count) * m_frameDuration);
}

BOOL CMP4VideoStreamSink::Write(const BYTE* data, UINT bytes, const void* info, UINT infoBytes) {
    _ENCODED_FRAME_INFO frame = {};
    if (info) memcpy(&frame, info, infoBytes < sizeof frame ? infoBytes : sizeof frame);
    const BOOL key = frame.keyFrame != 0;
    if (!m_owner->HasStarted()) return 0;
    if (!m_keySeen) {
        if (!key) return 0;
        m_keySeen = 1;
    }
    const ULONGLONG t = NextFrameTime();
    // Access units arrive in decode order; the reordering offset puts them back
    // in presentation order. Any two stamps give a difference without overflow.
    m_renderingOffset =
        infoBytes >= sizeof frame && frame.pts > frame.dts ? ULONGLONG(frame.pts) - ULONGLONG(frame.dts) : 0;
    return m_owner->PutFrame(this, m_trackId, t, key, data, bytes);
}

BOOL CMP4AudioStreamSink::Write(const BYTE* data, UINT bytes, const void* info, UINT infoBytes) {
    (void)info, (void)infoBytes;
    if (!m_owner->HasStarted()) return 0;
    const ULONGLONG t = NextFrameTime();
    const BOOL written = m_owner->PutFrame(this, m_trackId, t, 1, data, bytes);
    ++m_frames;
    return written;
}
