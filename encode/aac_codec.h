// The AAC codec as the encoders call it: FAAC with two changes to its
// interface. The open call takes the output format (0 raw frames, 1 ADTS
// frames); the encode call reports the 90 kHz time of each call. The changed
// calls live in this namespace so that the library's own FAAC stays untouched;
// a handle of ours is never handed to FAAC directly.
#pragma once

#include <faac.h>

#include "win/wintypes.h"

namespace vuv::faac {

// Decoded, FAAC's frames start with this many samples of start-up silence before the first sample it
// was given (the AAC decoder's overlap of one frame). The encoder opened here does not name itself in
// its first frame, so no decoder skips the silence unless a container says so.
constexpr UINT kEncoderDelay = 1024;

struct Encoder;
typedef Encoder* Handle;

// Opens FAAC for `sampleRate` and `channels` and sets its output format.
// inputSamples receives channels x 1024, maxOutputBytes the room FAAC asks for
// one encode call (at least channels x 768; Debian's FAAC asks for 8192).
// Rate 0, no channel or an output format other than 0 or 1 give NULL.
Handle faacEncOpen(UINT sampleRate, UINT channels, UINT outputFormat, UINT* inputSamples, UINT* maxOutputBytes);

// Encodes `sampleCount` interleaved 16-bit samples (FAAC_INPUT_16BIT). Before
// anything else the call counter grows by one and *time receives
// counter x 1024 x 90000 / rate: the 90 kHz time of the end of that input
// frame. Every call counts, also those that give 0 bytes or fail.
int faacEncEncode(Handle h, const void* samples, UINT sampleCount, BYTE* output, UINT outputSize, int64_t* time);

faacEncConfigurationPtr faacEncGetCurrentConfiguration(Handle h);
int faacEncSetConfiguration(Handle h, faacEncConfigurationPtr config);
int faacEncGetDecoderSpecificInfo(Handle h, unsigned char** buffer, unsigned long* bytes);
int faacEncClose(Handle h);

}  // namespace vuv::faac
