// The exported H.264 encoder module: one encoding pipeline between an input
// sink of raw pictures and an output sink of stamped access units, with paced
// input and byte and frame statistics.
#pragma once

#include "VuvEncode.h"
#include "core/voip_crit_sec.h"
#include "encode/pipeline_encode.h"

class CH264EncoderModule : public IMfxEncoderCallback, public IVoIPSink, public IH264EncoderModule {
public:
    CH264EncoderModule() = default;
    virtual ~CH264EncoderModule();
    CH264EncoderModule(const CH264EncoderModule&) = delete;
    CH264EncoderModule& operator=(const CH264EncoderModule&) = delete;

    // 1 when the format is YUY2, I420 or NV12, the frame duration positive
    // and the pipeline initialised; 0 otherwise, with nothing left open.
    BOOL Open(_QV_COLOR_FORMAT format, const _H264_ENCODER_PARAM* param);

    // IH264EncoderModule
    void Destroy() override;
    int Reserved1() override { return 0; }
    DWORD GetExtraData(BYTE** out) override;
    int Reserved2() override { return 0; }
    void ForceKeyFrame() override;
    IVoIPSink* GetSink() override { return this; }
    void SetSink(IVoIPSink* sink) override;
    int GetStatistics(DWORD* accessUnits, DWORD* bytes, DWORD* bytesPerSecond, double* framesPerSecond) override;

    // IVoIPSink: one packed picture; it is encoded as often as the time since
    // the previous one allows at the nominal frame rate.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;

    // IMfxEncoderCallback: a unit of the pipeline, stamped and passed on.
    void OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                   DWORD context) override;

private:
    void CloseEncoder();

    CMfxEncoder* m_encoder = nullptr;
    IVoIPSink* m_sink = nullptr;
    CVoIPCritSec m_lock;
    ULONGLONG m_pictureBytes = 0;  // size of one packed input picture

    // Stamping.
    DWORD m_delivered = 0;
    LONG m_frameDuration = 0;

    // Pacing, in 100 ns units.
    LONGLONG m_averageInterval = 0;
    LONGLONG m_paceDuration = 0;
    LONGLONG m_credit = 0;
    DWORD m_lastTick = 0;

    // Statistics.
    DWORD m_units = 0;
    DWORD m_bytes = 0;
    DWORD m_bytesPerSecond = 0;
    double m_framesPerSecond = 0;
    DWORD m_windowStart = 0;
    DWORD m_windowUnits = 0;
    DWORD m_windowBytes = 0;
};
