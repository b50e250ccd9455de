// The clock of an audio chain: a timed task that ticks once per block, pulls
// one block from each input port through a CWaveMixer and pushes the result
// to one sink.
#pragma once

#include "VuvCore.h"
#include "audio/wave_mixer.h"
#include "core/timed_task.h"
#include "core/voip_crit_sec.h"
#include "core/voip_list_item.h"

// An input port of one mixer module, reading whole blocks from a source.
class CWaveMixerItem : public CWaveMixer::CPort, public CVoIPListItem {
public:
    CWaveMixerItem(CVoIPListItem** head, UINT blockBytes, IVoIPSource* source);
    int Read(BYTE* out, int frames) override;

private:
    IVoIPSource* m_source;  // not owned
    UINT m_blockBytes;
};

class CActiveWaveMixerModule : public CTimedTask {
public:
    // ok = 0 when the format is unusable or memory is short; the caller then
    // destroys the object.
    CActiveWaveMixerModule(UINT sampleRate, int channels, UINT samplesPerBlock, int* ok);
    ~CActiveWaveMixerModule() override;

    int AddInput(IVoIPSource* source, CWaveMixerItem** out);
    // The sink receives every block (NULL: blocks are made and dropped). Set
    // under the output lock, which each tick holds while it pushes.
    void SetSink(IVoIPSink* sink);
    // Starts ticking once per block: Start(samplesPerBlock, sampleRate).
    int StartTicking() { return Start(m_samplesPerBlock, m_sampleRate); }

    UINT BlockBytes() const { return m_blockBytes; }
    CVoIPCritSec* OutputLock() { return &m_outputLock; }

protected:
    int OnStart() override { return 1; }
    int OnTimedTask() override;
    void OnStop() override {}

private:
    CVoIPCritSec m_outputLock;
    IVoIPSink* m_sink = nullptr;
    UINT m_blockBytes = 0;
    UINT m_samplesPerBlock = 0;
    UINT m_sampleRate = 0;
    CVoIPCritSec m_mixerLock;
    CWaveMixer m_mixer;
    BYTE* m_outputBuffer = nullptr;  // one second (at least one block), 16-byte aligned
    CVoIPCritSec m_portListLock;
    CVoIPListItem* m_ports = nullptr;
};

int CreateActiveWaveMixer(UINT sampleRate, int channels, UINT samplesPerBlock, CActiveWaveMixerModule*& out);
