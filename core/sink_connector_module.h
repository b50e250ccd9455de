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
    // A fan-out in progress (nested when a sink pushes into this connector
    // again): the index of the next sink to call and the end of the list as
    // it was when the block came. A removal moves both, so a sink that takes
    // itself or an earlier one off the list costs the sinks after it nothing.
    struct Walk {
        size_t next;
        size_t end;
        Walk* outer;
    };

    CVoIPCritSec m_lock;
    std::vector<IVoIPSink*> m_sinks;
    Walk* m_walk = nullptr;  // the innermost fan-out, under the lock
};
