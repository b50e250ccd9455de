/*
 * Passes each read on to the current source, then shows the block to the listed sinks; a change of
 * source waits for a read in progress.
 */
#include "core/source_connector_module.h"

#include "core/export_guard.h"

#include <new>

int ISourceConnectorModule::Create(ISourceConnectorModule*& out) try {
    out = new (std::nothrow) CSourceConnectorModule();
    return out ? 1 : 0;
} VUV_EXPORT_CATCH(0)

void CSourceConnectorModule::Destroy() { delete this; }

void CSourceConnectorModule::SetSource(IVoIPSource* source) {
    CVoIPAutoLock lock(&m_sourceLock);
    m_source = source;
}

void CSourceConnectorModule::Read(void* buffer, UINT* bytesOut, void* info, UINT* infoBytesOut) {
    UINT bytes = 0;
    UINT infoBytes = 0;
    {
        CVoIPAutoLock lock(&m_sourceLock);
        // The source gets a null size pointer when the reader passed none, and the sinks then see
        // 0 info bytes.
        if (m_source) m_source->Read(buffer, &bytes, info, infoBytesOut ? &infoBytes : nullptr);
    }
    if (bytesOut) *bytesOut = bytes;
    if (infoBytesOut) *infoBytesOut = infoBytes;
    m_sinks.OnData(buffer, bytes, info, infoBytes);
}
