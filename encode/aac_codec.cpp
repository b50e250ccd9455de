// The two interface changes of the AAC codec, around Debian's FAAC.
#include "encode/aac_codec.h"

#include <new>

namespace vuv::faac {

struct Encoder {
    ::faacEncHandle inner;
    uint64_t calls;  // encode calls since the open
    uint32_t rate;
};

Handle faacEncOpen(UINT sampleRate, UINT channels, UINT outputFormat, UINT* inputSamples, UINT* maxOutputBytes) {
    if (sampleRate == 0 || channels == 0 || outputFormat > ADTS_STREAM) return nullptr;
    // FAAC writes unsigned long (8 bytes here) through these pointers.
    unsigned long samples = 0, maxBytes = 0;
    ::faacEncHandle inner = ::faacEncOpen(sampleRate, channels, &samples, &maxBytes);
    if (!inner) return nullptr;
    faacEncConfigurationPtr config = ::faacEncGetCurrentConfiguration(inner);
    Encoder* h = new (std::nothrow) Encoder{inner, 0, sampleRate};
    if (!config || !h || samples > 0xFFFFFFFFu || maxBytes > 0xFFFFFFFFu) {
        delete h;
        ::faacEncClose(inner);
        return nullptr;
    }
    config->outputFormat = outputFormat;
    // FAAC names itself in its first frame, and decoders that know the name skip its start-up silence
    // on their own; the MP4 track's edit list says where the sound starts instead, so that every
    // player skips it once.
    static char noName[] = "";
    config->name = noName;
    if (!::faacEncSetConfiguration(inner, config)) {
        delete h;
        ::faacEncClose(inner);
        return nullptr;
    }
    if (inputSamples) *inputSamples = UINT(samples);
    if (maxOutputBytes) *maxOutputBytes = UINT(maxBytes);
    return h;
}

int faacEncEncode(Handle h, const void* samples, UINT sampleCount, BYTE* output, UINT outputSize, int64_t* time) {
    if (!h) return -1;
    ++h->calls;
    if (time) *time = int64_t(h->calls * 1024u * 90000u / h->rate);
    // With FAAC_INPUT_16BIT the codec reads the buffer as int16 and never writes it.
    return ::faacEncEncode(h->inner, static_cast<int32_t*>(const_cast<void*>(samples)), sampleCount, output,
                           outputSize);
}

faacEncConfigurationPtr faacEncGetCurrentConfiguration(Handle h) {
    return h ? ::faacEncGetCurrentConfiguration(h->inner) : nullptr;
}

int faacEncSetConfiguration(Handle h, faacEncConfigurationPtr config) {
    return h && config ? ::faacEncSetConfiguration(h->inner, config) : 0;
}

int faacEncGetDecoderSpecificInfo(Handle h, unsigned char** buffer, unsigned long* bytes) {
    return h ? ::faacEncGetDecoderSpecificInfo(h->inner, buffer, bytes) : -1;
}

int faacEncClose(Handle h) {
    if (!h) return -1;
    int result = ::faacEncClose(h->inner);
    delete h;
    return result;
}

}  // namespace vuv::faac
