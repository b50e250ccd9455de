// Fans one pushed stream out to a list of sinks, in the order of addition.
#pragma once

#include <vector>

#include "VuvCore.h"
#include "core/voip_crit_sec.h"

class CSinkConnectorModule : public ISinkConnectorModule, public IVoIPSink {
public:
    CSinkConnectorModule() = default;
    virtual ~CSinkConnectorModule() = default;

    // ISinkConnectorModule
    void Destroy() override;
    IVoIPSink* GetSink() override { return this; }
    void AddSink(IVoIPSink* sink) override;
    int RemoveSink(IVoIPSink* sink) override;

    // IVoIPSink: every listed sink gets the block, one after another, under
    // the connector's lock.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;

private:
    CVoIPCritSec m_lock;
    std::vector<IVoIPSink*> m_sinks;
};
