#include "audio/vu_meter_ex_module.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "mmtimer/mmsystem.h"

CVUMeterExModule::CVUMeterExModule(int channels, IMeterCallback* callback, int* ok)
    : m_callback(callback), m_channels(channels) {
    m_lastChangeTick = GetTickCount();
    m_levels = channels >= 1 ? new (std::nothrow) short[size_t(channels)]() : nullptr;
    if (ok) *ok = m_levels != nullptr;
}

CVUMeterExModule::~CVUMeterExModule() {
    StopTimer();  // waits for a callback in flight: none runs into a deleted meter
    delete[] m_levels;
}

void CALLBACK CVUMeterExModule::TimerProc(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    reinterpret_cast<CVUMeterExModule*>(user)->OnMeterTimer();
}

void CVUMeterExModule::StartTimer() {
    CVoIPAutoLock lock(&m_timerLock);
    if (m_timerId == 0)
        m_timerId = timeSetEvent(m_periodMs, 0, TimerProc, reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC);
}

// The id is taken under the lock and the timer killed outside it: the kill
// waits for a callback in flight, which may itself be stopping the timer.
void CVUMeterExModule::StopTimer() {
    UINT id;
    {
        CVoIPAutoLock lock(&m_timerLock);
        id = m_timerId;
        m_timerId = 0;
    }
    if (id) timeKillEvent(id);
}

void CVUMeterExModule::OnData(const void* data, UINT bytes, const void*, UINT) {
    if (!m_levels) return;
    StopTimer();
    bool changed = false;
    {
        CVoIPAutoLock lock(&m_lock);
        const short* pcm = static_cast<const short*>(data);
        const DWORD frames = data ? bytes / (DWORD(m_channels) * 2) : 0;
        for (int c = 0; c < m_channels; ++c) {
            int peak = 0;
            for (DWORD i = 0; i < frames; ++i) {
                int v = pcm[size_t(i) * m_channels + c];
                v = v == -32768 ? 32767 : std::abs(v);
                peak = std::max(peak, v);
            }
            if (peak == 1) peak = 0;
            if (peak > m_levels[c]) {
                m_levels[c] = short(peak);
                m_overall = std::max(m_overall, short(peak));
                changed = true;
            }
        }
        if (changed) m_lastChangeTick = GetTickCount();
    }
    if (changed) {
        if (m_callback) m_callback->OnMeterChanged(m_userValue);
    } else {
        OnMeterTimer();
    }
    StartTimer();
}

void CVUMeterExModule::OnMeterTimer() {
    if (!m_levels) return;
    bool changed = false;
    {
        CVoIPAutoLock lock(&m_lock);
        if (DWORD(GetTickCount() - m_lastChangeTick) < m_periodMs) return;
        auto decay = [this, &changed](short& level) {
            short next = short(std::max(level - int(m_decayStep), 0));
            if (next != level) changed = true;
            level = next;
        };
        decay(m_overall);
        for (int c = 0; c < m_channels; ++c) decay(m_levels[c]);
        if (changed) m_lastChangeTick = GetTickCount();
    }
    if (!changed) {
        StopTimer();  // all levels at 0: nothing more to decay
        return;
    }
    if (m_callback) m_callback->OnMeterChanged(m_userValue);
}

short CVUMeterExModule::GetLeftLevel() {
    CVoIPAutoLock lock(&m_lock);
    return m_levels ? m_levels[0] : 0;
}

short CVUMeterExModule::GetRightLevel() {
    CVoIPAutoLock lock(&m_lock);
    return m_levels ? m_levels[m_channels >= 2 ? 1 : 0] : 0;
}

short CVUMeterExModule::GetOverallLevel() {
    CVoIPAutoLock lock(&m_lock);
    return m_overall;
}

int CreateVUMeter(int channels, CVUMeterExModule::IMeterCallback* callback, CVUMeterExModule*& out) {
    int ok = 0;
    out = new (std::nothrow) CVUMeterExModule(channels, callback, &ok);
    if (out && !ok) {
        delete out;
        out = nullptr;
    }
    return out != nullptr;
}

short MeterReportValue(short linear) {
    float db = 20.0f * std::log10(float(linear) / 32768.0f);
    return short(int(std::max(db, -100.0f)) + 100);
}
