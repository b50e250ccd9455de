// An external source between two sinks: PCM pushed into its input comes out
// of its output sink converted and re-blocked.
#pragma once

#include "VuvCore.h"
#include "audio/external_source.h"

class CExternalSourceModule : public CExternalSource, public IVoIPSink {
public:
    virtual void SetSink(IVoIPSink* sink) { m_sink = sink; }
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;

protected:
    void OnBlock(const short* data, int frames) override;

private:
    IVoIPSink* m_sink = nullptr;  // not owned
};
