/*
 * Turns byte counts from the sink interface into frames for the converter, and converted frames
 * back into bytes.
 */
#include "audio/external_source_module.h"

void CExternalSourceModule::OnData(const void* data, UINT bytes, const void*, UINT) {
    if (InChannels() == 0) return;  // not configured
    // Whole frames only: 10 stereo bytes make 2.
    Push(static_cast<const short*>(data), int(bytes / (2 * InChannels())));
}

void CExternalSourceModule::OnBlock(const short* data, int frames) {
    if (m_sink) m_sink->OnData(data, DWORD(frames) * OutChannels() * 2, nullptr, 0);
}
