// Peak level meter of 16-bit PCM blocks: levels rise at once to a new peak and
// fall by a fifth of full scale every 50 ms; every change is signalled.
//
// No thread ever waits here for a notification in flight: the producer's
// thread (which may hold its owner's lock) leaves a timer that is notifying
// running instead of restarting it, and destroying the meter while the
// timer thread is notifying leaves that notification to finish on its own.
// The timer's side of the meter outlives the meter for that notification,
// and the listener is referenced across it.
#pragma once

#include "VuvCore.h"
#include "core/voip_crit_sec.h"

class CVUMeterExModule : public IVoIPSink {
public:
    class IMeterCallback {
    public:
        virtual void OnMeterChanged(ULONGLONG userValue) = 0;
        // The timer thread holds a reference across each notification, so
        // a listener released meanwhile goes only once that call returned.
        virtual void AddRef() = 0;
        virtual void Release() = 0;

    protected:
        ~IMeterCallback() = default;
    };

    // ok = 0 when the meter cannot measure (no channel, no memory).
    CVUMeterExModule(int channels, IMeterCallback* callback, int* ok);
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    // Never waits for a notification that the timer thread is making.
    virtual ~CVUMeterExModule();

    short GetLeftLevel();
    short GetRightLevel();
    short GetOverallLevel();

private:
    struct TimerLink;
    // What a decay step did.
    enum class Decay { kNothing, kChanged, kAllZero };

    static void CALLBACK TimerProc(UINT id, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
    // A new period from now, so that the timer never fires while blocks
    // keep coming.
    void RestartTimer();
    // Decays the levels when a period has passed since the last change.
    Decay DecayStep();

    IMeterCallback* m_callback = nullptr;
    ULONGLONG m_userValue = 0;
    TimerLink* m_link = nullptr;  // the running timer, shared with the timer thread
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
