// Pulls blocks from one source on request and shows each to a list of sinks
// before the reader gets it.
#pragma once

#include "VuvCore.h"
#include "core/sink_connector_module.h"
#include "core/voip_crit_sec.h"

class CSourceConnectorModule : public ISourceConnectorModule, public IVoIPSource {
public:
    CSourceConnectorModule() = default;
    virtual ~CSourceConnectorModule() = default;

    // ISourceConnectorModule
    void Destroy() override;
    void SetSource(IVoIPSource* source) override;
    IVoIPSource* GetSource() override { return this; }
    void AddSink(IVoIPSink* sink) override { m_sinks.AddSink(sink); }
    int RemoveSink(IVoIPSink* sink) override { return m_sinks.RemoveSink(sink); }

    // IVoIPSource: reads from the source under the source lock, then fans the
    // block out to the sinks (a block of 0 bytes too) outside it. Without a
    // source the block is empty.
    void Read(void* buffer, UINT* bytesOut, void* info, UINT* infoBytesOut) override;

private:
    CSinkConnectorModule m_sinks;
    CVoIPCritSec m_sourceLock;
    IVoIPSource* m_source = nullptr;
};
