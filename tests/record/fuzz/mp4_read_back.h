// Reads an MP4 file back through the library's readers: every track and up
// to `most` samples of each, for the fuzz targets.
#pragma once

#include <cstdint>
#include <string>

#include "VuvMP4.h"

namespace fuzz {

inline void ReadBackMp4(const std::u16string& path, MP4SampleId most) {
    MP4FileHandle h = MP4Read(path.c_str());
    for (uint32_t t = 0; h && t < MP4GetNumberOfTracks(h, nullptr, 0); ++t) {
        const MP4TrackId id = MP4FindTrackId(h, uint16_t(t), nullptr, 0);
        for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(h, id) && s <= most; ++s) {
            uint8_t* bytes = nullptr;
            uint32_t n = 0;
            MP4ReadSample(h, id, s, &bytes, &n, nullptr, nullptr, nullptr, nullptr);
            MP4Free(bytes);
        }
    }
    MP4Close(h, 0);
}

}  // namespace fuzz
