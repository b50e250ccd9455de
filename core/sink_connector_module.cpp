#include "core/sink_connector_module.h"

#include "core/export_guard.h"

#include <algorithm>
#include <new>

int ISinkConnectorModule::Create(ISinkConnectorModule*& out) try {
    out = new (std::nothrow) CSinkConnectorModule();
    return out ? 1 : 0;
} VUV_EXPORT_CATCH(0)

void CSinkConnectorModule::Destroy() { delete this; }

void CSinkConnectorModule::AddSink(IVoIPSink* sink) {
    CVoIPAutoLock lock(&m_lock);
    try {
        m_sinks.push_back(sink);
    } catch (const std::bad_alloc&) {
        // Out of memory: the sink is not listed; nothing may leave the boundary.
    }
}

int CSinkConnectorModule::RemoveSink(IVoIPSink* sink) {
    CVoIPAutoLock lock(&m_lock);
    auto it = std::find(m_sinks.begin(), m_sinks.end(), sink);
    if (it == m_sinks.end()) return 0;
    m_sinks.erase(it);
    return 1;
}

void CSinkConnectorModule::OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) {
    CVoIPAutoLock lock(&m_lock);
    // The lock is re-entrant, so a sink may add or remove sinks of this very
    // connector while it is called: sinks added now wait for the next block,
    // and every step is bounded by the list as it is at that moment.
    const size_t n = m_sinks.size();
    for (size_t i = 0; i < n && i < m_sinks.size(); ++i) m_sinks[i]->OnData(data, bytes, info, infoBytes);
}
