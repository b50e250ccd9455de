// Peak level meter of 16-bit PCM blocks: levels rise at once to a new peak and
// fall by a fifth of full scale every 50 ms; every change is signalled.
#pragma once

#include "VuvCore.h"
#include "core/voip_crit_sec.h"

class CVUMeterExModule : public IVoIPSink {
public:
    class IMeterCallback {
    public:
        virtual void OnMeterChanged(ULONGLONG userValue) = 0;

    protected:
        ~IMeterCallback() = default;
    };

    // ok = 0 when the meter cannot measure (no channel, no memory).
    CVUMeterExModule(int channels, IMeterCallback* callback, int* ok);
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    virtual ~CVUMeterExModule();
    // One decay step; run by the timer and by OnData.
    virtual void OnMeterTimer();

    short GetLeftLevel();
    short GetRightLevel();
    short GetOverallLevel();

private:
    static void CALLBACK TimerProc(UINT id, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
    void StartTimer();
    void StopTimer();

    IMeterCallback* m_callback = nullptr;
    ULONGLONG m_userValue = 0;
    UINT m_timerId = 0;          // guarded by m_timerLock
    CVoIPCritSec m_timerLock;
    WORD m_decayStep = 6553;
    UINT m_linear = 1;
    int m_channels = 0;
    CVoIPCritSec m_lock;         // guards the levels and lastChangeTick
    short m_overall = 0;
    short* m_levels = nullptr;
    UINT m_periodMs = 50;
    DWORD m_lastChangeTick = 0;
};

int CreateVUMeter(int channels, CVUMeterExModule::IMeterCallback* callback, CVUMeterExModule*& out);

// The 0..100 value the capture objects report for a linear level 0..32767:
// trunc(max(20 log10(L / 32768), -100)) + 100 in single precision.
short MeterReportValue(short linear);
