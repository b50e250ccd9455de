// The meter callbacks of an audio capture object: the listener of its level
// meter, which turns the meter's levels into the 0..100 values of the
// exported meter callbacks. It is reference counted, so that a notification
// the meter's timer thread is making keeps it alive while the capture is
// closed: the capture never waits for a meter callback in flight.
#pragma once

#include <atomic>

#include "VuvAudio.h"
#include "audio/vu_meter_ex_module.h"
#include "core/voip_crit_sec.h"

class CAudioMeterReporter final : public CVUMeterExModule::IMeterCallback {
public:
    // A reporter with one reference, or NULL when memory runs out.
    static CAudioMeterReporter* Create();

    void SetCallback(AUDIO_METER_CALLBACK callback, void* context);
    void SetCallbackEx(AUDIO_METER_CALLBACK_EX callback, void* context);
    // The meter whose levels are reported; NULL before that meter goes.
    void SetMeter(CVUMeterExModule* meter);

    // Calls the callbacks outside every lock, so they may call the library.
    void OnMeterChanged(ULONGLONG userValue) override;
    void AddRef() override;
    void Release() override;

private:
    CAudioMeterReporter() = default;
    ~CAudioMeterReporter() = default;

    std::atomic<int> m_refs{1};
    CVoIPCritSec m_lock;  // guards the fields below
    CVUMeterExModule* m_meter = nullptr;
    AUDIO_METER_CALLBACK m_callback = nullptr;
    void* m_context = nullptr;
    AUDIO_METER_CALLBACK_EX m_callbackEx = nullptr;
    void* m_contextEx = nullptr;
};
