/*
 * Turns a level meter's change notifications into two optional callbacks, one for the overall
 * level and one for left and right. OnMeterChanged copies a callback and reads its levels under
 * the lock, then calls it with the lock released. The object lives by its reference count, which
 * starts at one for the creator.
 */
#include "audio/audio_meter_reporter.h"

#include <new>

CAudioMeterReporter* CAudioMeterReporter::Create() { return new (std::nothrow) CAudioMeterReporter; }

void CAudioMeterReporter::AddRef() { m_refs.fetch_add(1); }

void CAudioMeterReporter::Release() {
    // fetch_sub returns the count before the decrement, so just the thread that drops the last
    // reference sees 1 and deletes.
    if (m_refs.fetch_sub(1) == 1) delete this;
}

void CAudioMeterReporter::SetCallback(AUDIO_METER_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_callback = callback;
    m_context = context;
}

void CAudioMeterReporter::SetCallbackEx(AUDIO_METER_CALLBACK_EX callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_callbackEx = callback;
    m_contextEx = context;
}

void CAudioMeterReporter::SetMeter(CVUMeterExModule* meter) {
    CVoIPAutoLock lock(&m_lock);
    // Levels are read only under this lock, so once a call with null returns, the old meter is no
    // longer touched. A callback holding values already read may still be running.
    m_meter = meter;
}

void CAudioMeterReporter::OnMeterChanged(ULONGLONG) {
    AUDIO_METER_CALLBACK callback;
    void* context;
    short overall = 0;
    {
        CVoIPAutoLock lock(&m_lock);
        if (!m_meter) return;
        callback = m_callback;
        context = m_context;
        if (callback) overall = MeterReportValue(m_meter->GetOverallLevel());
    }
    if (callback) callback(overall, context);
    // Read again: the first callback may have changed or closed everything.
    AUDIO_METER_CALLBACK_EX callbackEx;
    short left = 0, right = 0;
    {
        CVoIPAutoLock lock(&m_lock);
        if (!m_meter) return;
        callbackEx = m_callbackEx;
        context = m_contextEx;
        if (callbackEx) {
            left = MeterReportValue(m_meter->GetLeftLevel());
            right = MeterReportValue(m_meter->GetRightLevel());
        }
    }
    if (callbackEx) callbackEx(left, right, context);
}
