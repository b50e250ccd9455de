/*
 * Configures one codec and keeps what its users need. Open creates the handle, sets the
 * configuration and fetches the decoder-specific info, and stores the sizes and settings last, for
 * the accessors and Drain. A failure after the old codec is closed leaves no handle, but the
 * earlier sizes and settings stay.
 */
#include "encode/aac_encoder.h"

#include <cstdlib>
#include <cstring>

using namespace vuv::faac;

CAACEncoder::~CAACEncoder() {
    Close();
    // Close leaves this block in place, so the info outlives the codec.
    free(m_config);
}

void CAACEncoder::Close() {
    if (m_handle) faacEncClose(m_handle);
    m_handle = nullptr;
}

int CAACEncoder::Open(UINT sampleRate, int channels, int totalBitRate, int objectType, int quality,
                      int outputFormat) {
    // The per-channel rate and the frame times divide by these.
    if (sampleRate == 0 || channels < 1 || totalBitRate < 0 || quality < 0) return 0;
    Close();  // a second open replaces the codec instead of leaking it

    UINT inputSamples = 0, maxOutputBytes = 0;
    m_handle = faacEncOpen(sampleRate, UINT(channels), UINT(outputFormat), &inputSamples, &maxOutputBytes);
    if (!m_handle) return 0;

    faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(m_handle);
    if (!config) {
        Close();
        return 0;
    }
    config->mpegVersion = MPEG4;
    config->aacObjectType = UINT(objectType);
    config->jointmode = JOINT_MS;
    config->useLfe = 0;
    config->useTns = 1;
    // FAAC takes the rate per channel: 128000 for 2 channels gives 64000.
    config->bitRate = unsigned(totalBitRate / channels);
    config->bandWidth = 0;
    config->quantqual = unsigned(quality);
    config->outputFormat = UINT(outputFormat);
    config->inputFormat = FAAC_INPUT_16BIT;
    if (!faacEncSetConfiguration(m_handle, config)) {
        Close();
        return 0;
    }

    unsigned char* info = nullptr;
    unsigned long infoBytes = 0;
    if (faacEncGetDecoderSpecificInfo(m_handle, &info, &infoBytes) != 0 || !info || infoBytes > 0xFFFF) {
        free(info);
        Close();
        return 0;
    }
    // Reuses an earlier Open's block; at least 1 byte, as realloc to 0 may free it and return
    // NULL.
    BYTE* copy = static_cast<BYTE*>(realloc(m_config, infoBytes ? infoBytes : 1));
    if (!copy) {
        free(info);
        Close();
        return 0;
    }
    memcpy(copy, info, infoBytes);
    free(info);
    m_config = copy;
    m_configBytes = UINT(infoBytes);

    m_maxOutputBytes = maxOutputBytes;
    m_sampleRate = sampleRate;
    m_channels = UINT(channels);
    // inputSamples covers all channels: 2048 for stereo gives 1024.
    m_samplesPerChannel = inputSamples / UINT(channels);
    m_openSettings = {sampleRate, channels, totalBitRate, objectType, quality, outputFormat};
    return 1;
}
