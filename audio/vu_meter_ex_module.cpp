#include "audio/vu_meter_ex_module.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "mmtimer/mmsystem.h"

// The timer's side of the meter. The timer callback reaches the meter only
// through it and under its lock, and a callback of a timer that is no longer
// the link's does nothing; so killing a timer that is not notifying waits at
// most for a callback that returns at once. A meter destroyed while the timer
// thread is notifying leaves the link (and the timer) to that notification,
// which frees both when it returns.
struct CVUMeterExModule::TimerLink {
    CVoIPCritSec lock;
    CVUMeterExModule* meter = nullptr;  // NULL once the meter has gone
    UINT id = 0;                        // the meter's timer, 0 = none
    bool notifying = false;             // the timer thread is in the listener
};

CVUMeterExModule::CVUMeterExModule(int channels, IMeterCallback* callback, int* ok)
    : m_callback(callback), m_channels(channels) {
    m_lastChangeTick = GetTickCount();
    m_levels = channels >= 1 ? new (std::nothrow) short[size_t(channels)]() : nullptr;
    m_link = new (std::nothrow) TimerLink;
    if (m_link) m_link->meter = this;
    if (ok) *ok = m_levels && m_link;
}

CVUMeterExModule::~CVUMeterExModule() {
    if (m_link) {
        UINT id = 0;
        bool notifying;
        {
            CVoIPAutoLock lock(&m_link->lock);
            m_link->meter = nullptr;
            notifying = m_link->notifying;
            if (!notifying) {
                id = m_link->id;
                m_link->id = 0;
            }
        }
        // A callback that has not reached the listener finds no meter and
        // returns at once; the kill waits only for that.
        if (!notifying) {
            if (id) timeKillEvent(id);
            delete m_link;
        }
    }
    delete[] m_levels;
}

void CALLBACK CVUMeterExModule::TimerProc(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* link = reinterpret_cast<TimerLink*>(user);
    IMeterCallback* listener = nullptr;
    ULONGLONG userValue = 0;
    {
        CVoIPAutoLock lock(&link->lock);
        CVUMeterExModule* meter = link->meter;
        // A timer being killed (the meter gone, or a block restarting it).
        if (!meter || id != link->id) return;
        const Decay step = meter->DecayStep();
        if (step == Decay::kAllZero) {
            // Nothing left to decay: the timer stops itself (on its own
            // thread the kill does not wait).
            timeKillEvent(id);
            link->id = 0;
            return;
        }
        if (step == Decay::kNothing || !meter->m_callback) return;
        listener = meter->m_callback;
        userValue = meter->m_userValue;
        listener->AddRef();
        link->notifying = true;
    }
    listener->OnMeterChanged(userValue);
    bool orphaned;
    {
        CVoIPAutoLock lock(&link->lock);
        link->notifying = false;
        orphaned = link->meter == nullptr;  // the meter went meanwhile: its timer is this one
    }
    if (orphaned) {
        timeKillEvent(id);
        delete link;
    }
    listener->Release();
}

void CVUMeterExModule::RestartTimer() {
    UINT previous;
    {
        CVoIPAutoLock lock(&m_link->lock);
        if (m_link->notifying) return;  // it runs on: a kill would wait for the listener
        previous = m_link->id;
        m_link->id = 0;
    }
    if (previous) timeKillEvent(previous);
    CVoIPAutoLock lock(&m_link->lock);
    if (m_link->id == 0)
        m_link->id = timeSetEvent(m_periodMs, 0, TimerProc, reinterpret_cast<DWORD_PTR>(m_link), TIME_PERIODIC);
}

CVUMeterExModule::Decay CVUMeterExModule::DecayStep() {
    CVoIPAutoLock lock(&m_lock);
    const DWORD now = GetTickCount();
    if (DWORD(now - m_lastChangeTick) < m_periodMs) return Decay::kNothing;
    bool changed = false;
    auto decay = [this, &changed](short& level) {
        short next = short(std::max(level - int(m_decayStep), 0));
        if (next != level) changed = true;
        level = next;
    };
    decay(m_overall);
    for (int c = 0; c < m_channels; ++c) decay(m_levels[c]);
    if (!changed) return Decay::kAllZero;
    m_lastChangeTick = now;
    return Decay::kChanged;
}

void CVUMeterExModule::OnData(const void* data, UINT bytes, const void*, UINT) {
    if (!m_levels || !m_link) return;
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
    // A quieter block decays the levels once a period has passed.
    if (!changed) changed = DecayStep() == Decay::kChanged;
    if (changed && m_callback) m_callback->OnMeterChanged(m_userValue);
    RestartTimer();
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
