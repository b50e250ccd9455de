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
    const size_t at = size_t(it - m_sinks.begin());
    m_sinks.erase(it);
    for (Walk* w = m_walk; w; w = w->outer) {
        if (at < w->next) --w->next;
        if (at < w->end) --w->end;
    }
    return 1;
}

void CSinkConnectorModule::OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) {
    CVoIPAutoLock lock(&m_lock);
    // The lock is re-entrant, so a sink may add or remove sinks of this very
    // connector while it is called: sinks added now wait for the next block,
    // and every sink listed when the block came and still listed gets it once.
    Walk walk{0, m_sinks.size(), m_walk};
    m_walk = &walk;
    struct Unlist {
        Walk*& head;
        Walk* outer;
        ~Unlist() { head = outer; }
    } unlist{m_walk, walk.outer};
    while (walk.next < walk.end) m_sinks[walk.next++]->OnData(data, bytes, info, infoBytes);
}
