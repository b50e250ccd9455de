#include "imaging/color_space_convertor_module.h"

#include <cstring>
#include <new>

#include "core/color_format.h"
#include "core/export_guard.h"
#include "imaging/picture_bytes.h"

BOOL IColorSpaceConvertorModule::Create(int width, int height, _QV_COLOR_FORMAT source,
                                        _QV_COLOR_FORMAT destination, int outputTopDown,
                                        IColorSpaceConvertorModule*& out) try {
    CColorSpaceConvertorModule* module = new (std::nothrow) CColorSpaceConvertorModule;
    if (!module) return 0;
    if (!module->Init(width, height, source, destination, outputTopDown)) {
        module->Destroy();
        return 0;
    }
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)

CColorSpaceConvertorModule::~CColorSpaceConvertorModule() {
    if (m_buffer) _aligned_free(m_buffer);
}

BOOL CColorSpaceConvertorModule::Init(int width, int height, _QV_COLOR_FORMAT source,
                                      _QV_COLOR_FORMAT destination, int outputTopDown) {
    // A format without a FOURCC maps to "UNKN". A fresh converter accepts the
    // pair "UNKN", "UNKN" as its current one (with no kernel), so refuse it here.
    const uint32_t srcFourcc = ColorFormatToFourcc(source), dstFourcc = ColorFormatToFourcc(destination);
    if (srcFourcc == FOURCC_UNKN || dstFourcc == FOURCC_UNKN) return 0;
    if (!m_converter.SetFormats(srcFourcc, dstFourcc)) return 0;
    if (width < 1 || height < 1) return 0;

    const uint32_t w = uint32_t(width), h = uint32_t(height);
    // 64-bit arithmetic: a size whose buffer would not fit is refused rather
    // than wrapped round into a short buffer.
    if (uint64_t(w) * 4 + 3 > kMaxPictureBytes) return 0;  // keeps the 32-bit stride from wrapping
    const uint64_t stride = FourccStride(dstFourcc, w);
    uint64_t bytes = stride * h;
    if (dstFourcc == FOURCC_I420 || dstFourcc == FOURCC_NV12) bytes = bytes * 3 / 2;
    if (bytes > kMaxPictureBytes) return 0;

    m_outputInfo.stride = DWORD(stride);
    m_outputInfo.topDown = outputTopDown ? 1 : 0;
    m_outputInfo.picture = {0, 0, LONG(w), LONG(h)};
    m_buffer = static_cast<uint8_t*>(_aligned_malloc(size_t(bytes), 16));
    if (!m_buffer) return 0;
    // What the conversion leaves unwritten at odd sizes goes out as zeros.
    std::memset(m_buffer, 0, size_t(bytes));
    m_bufferBytes = uint32_t(bytes);
    m_width = w;
    m_height = h;
    return 1;
}

void CColorSpaceConvertorModule::Destroy() { delete this; }

IVoIPSink* CColorSpaceConvertorModule::GetSink() { return this; }

void CColorSpaceConvertorModule::SetSink(IVoIPSink* output) {
    CVoIPAutoLock lock(&m_lock);
    m_output = output;
}

void CColorSpaceConvertorModule::OnData(const void* frame, UINT bytes, const void* info, UINT infoBytes) {
    CVoIPAutoLock lock(&m_lock);
    if (!m_output) return;
    if (!frame || !info || infoBytes < 2 * sizeof(DWORD)) return;
    DWORD fields[2];  // stride, topDown
    std::memcpy(fields, info, sizeof fields);
    const uint64_t needed = PictureBytes(m_converter.SourceFourcc(), m_width, m_height, fields[0]);
    if (needed == 0 || bytes < needed) return;

    uint32_t flags = 0;
    if (fields[1] == 0) flags |= kConvertSourceBottomUp;
    if (m_outputInfo.topDown == 0) flags |= kConvertDestinationBottomUp;
    m_converter.Convert(static_cast<const uint8_t*>(frame), int32_t(fields[0]), m_width, m_height, 0, 0, m_buffer,
                        int32_t(m_outputInfo.stride), m_width, m_height, 0, 0, m_width, m_height, flags);
    m_output->OnData(m_buffer, m_bufferBytes, &m_outputInfo, sizeof m_outputInfo);
}
