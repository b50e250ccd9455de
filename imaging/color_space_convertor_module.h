// The module form of the colour-space converter: a sink that converts every
// frame pushed into it into a buffer of its own and pushes the result on to
// the next sink, on the producer's thread and within the same call.
#ifndef VUV_IMAGING_COLOR_SPACE_CONVERTOR_MODULE_H
#define VUV_IMAGING_COLOR_SPACE_CONVERTOR_MODULE_H

#include <cstdint>

#include "VuvImaging.h"
#include "core/voip_crit_sec.h"
#include "imaging/color_space_converter.h"

class CColorSpaceConvertorModule : public IColorSpaceConvertorModule, public IVoIPSink {
public:
    CColorSpaceConvertorModule() = default;
    ~CColorSpaceConvertorModule() override;

    // Sets the pair and the size and allocates the output buffer: 1, or 0
    // when the pair is not supported, the size is not positive or too large,
    // or memory runs out.
    BOOL Init(int width, int height, _QV_COLOR_FORMAT source, _QV_COLOR_FORMAT destination, int outputTopDown);

    void Destroy() override;
    IVoIPSink* GetSink() override;
    void SetSink(IVoIPSink* output) override;

    // info is the producer's _VIDEO_FRAME_INFO; its stride and topDown are
    // read. A frame without them, or shorter than the source format needs at
    // that stride, is dropped.
    void OnData(const void* frame, UINT bytes, const void* info, UINT infoBytes) override;

    const _VIDEO_FRAME_INFO& OutputInfo() const { return m_outputInfo; }
    uint32_t BufferBytes() const { return m_bufferBytes; }

private:
    CVoIPCritSec m_lock;
    CColorSpaceConverter m_converter;
    IVoIPSink* m_output = nullptr;
    _VIDEO_FRAME_INFO m_outputInfo = {};
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferBytes = 0;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

#endif
