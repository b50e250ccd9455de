// Reading H.264 sequence parameter sets and slice headers.
#include "record/mp4/mp4_h264.h"

namespace vuv::mp4 {

namespace {

// Exp-Golomb bit reading over a NAL unit, after its header byte, with its emulation prevention bytes
// (00 00 03) skipped as they come. Reading past the end sets ok() to false and gives zeros.
class BitReader {
public:
    BitReader(const uint8_t* p, size_t n) : m_p(p), m_n(n), m_at(1) {}
    bool ok() const { return m_ok; }
    // Takes n up to 32, as more would shift the first bits out. Bits(0) reads nothing and gives 0,
    // which Ue() relies on for the code "1".
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | Bit();
        return v;
    }
    // Counts the zeros before the first 1 bit, then reads as many bits after it. For 00101, zeros
    // is 2 and the remaining bits are 01, so the result is 3 + 1 = 4. The cap of 31 zeros keeps
    // the largest result, 2^32 - 2, within 32 bits.
    uint32_t Ue() {
        int zeros = 0;
        while (m_ok && Bit() == 0) {
            if (++zeros > 31) {
                m_ok = false;
                return 0;
            }
        }
        if (!m_ok) return 0;
        return uint32_t(((uint64_t(1) << zeros) - 1) + Bits(zeros));
    }
    // Maps unsigned codes to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2.
    int32_t Se() {
        uint32_t v = Ue();
        return (v & 1) ? int32_t((v + 1) / 2) : -int32_t(v / 2);
    }

private:
    uint32_t Bit() {
        if (m_left == 0) {
            // The check is made only when a new byte is loaded. In 00 00 03 01 the 03 is dropped
            // and 01 comes next; resetting the count lets a following 00 00 03 be recognised in
            // turn.
            if (m_zeros >= 2 && m_at < m_n && m_p[m_at] == 3) {
                ++m_at;
                m_zeros = 0;
            }
            // Tested after the skip, since the dropped 03 may have been the last byte.
            if (m_at >= m_n) {
                m_ok = false;
                return 0;
            }
            m_byte = m_p[m_at++];
            m_zeros = m_byte == 0 ? m_zeros + 1 : 0;
            m_left = 8;
        }
        --m_left;
        return (m_byte >> m_left) & 1;
    }

    const uint8_t* m_p;
    size_t m_n, m_at;
    uint8_t m_byte = 0;
    int m_left = 0, m_zeros = 0;
    bool m_ok = true;
};

// Profiles whose SPS carries the chroma, bit depth and scaling fields. A wrong answer here would
// shift every later field, as nothing in the stream marks where each one starts.
bool HasChromaFields(uint32_t profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: return true;
    default: return false;
    }
}

// False for a delta outside -128..127, the range of delta_scale.
bool SkipScalingList(BitReader& r, int count) {
    // The values matter only because they decide how many deltas are present. Once next is 0, no
    // more are read: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and the list ends after
    // that one code.
    int last = 8, next = 8;
    for (int k = 0; k < count && r.ok(); ++k) {
        if (next != 0) {
            const int32_t delta = r.Se();
            if (delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

}  // namespace

// Fields that are not kept must still be read, because their lengths decide where the next one
// begins. On false, info is left untouched.
bool ParseSps(const uint8_t* sps, size_t size, SpsInfo& info) {
    if (!sps || size < 4 || (sps[0] & 0x1F) != 7) return false;
    SpsInfo out;
    BitReader r(sps, size);
    out.profile = uint8_t(r.Bits(8));
    r.Bits(16);  // constraint flags, level
    r.Ue();      // seq_parameter_set_id
    if (HasChromaFields(out.profile)) {
        out.chromaFormat = r.Ue();
        if (out.chromaFormat > 3) return false;
        if (out.chromaFormat == 3) out.separateColourPlanes = r.Bits(1) != 0;
        out.bitDepthLuma = 8 + r.Ue();
        out.bitDepthChroma = 8 + r.Ue();
        if (out.bitDepthLuma > 14 || out.bitDepthChroma > 14) return false;
        r.Bits(1);        // qpprime_y_zero_transform_bypass
        if (r.Bits(1)) {  // scaling matrices
            for (int i = 0; i < (out.chromaFormat == 3 ? 12 : 8) && r.ok(); ++i)
                if (r.Bits(1) && !SkipScalingList(r, i < 6 ? 16 : 64)) return false;
        }
    }
    // The bit widths kept here and below tell ParseSliceHeader how many bits frame_num and the
    // order count take.
    out.log2MaxFrameNum = 4 + r.Ue();
    out.pocType = r.Ue();
    if (out.log2MaxFrameNum > 16 || out.pocType > 2) return false;
    if (out.pocType == 0) {
        out.log2MaxPocLsb = 4 + r.Ue();
        if (out.log2MaxPocLsb > 16) return false;
    } else if (out.pocType == 1) {
        r.Bits(1);
        r.Se();
        r.Se();
        uint32_t cycle = r.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.Se();
    }
    r.Ue();     // max_num_ref_frames
    r.Bits(1);  // gaps
    r.Ue();     // width in macroblocks
    r.Ue();     // height in map units
    out.frameMbsOnly = r.Bits(1) != 0;
    if (!out.frameMbsOnly) r.Bits(1);  // mb_adaptive_frame_field
    r.Bits(1);                          // direct_8x8_inference
    if (r.Bits(1)) {                    // cropping
        r.Ue();
        r.Ue();
        r.Ue();
        r.Ue();
    }
    // A failed read leaves ok() false for good, so one test covers everything above. Storing the
    // result before the VUI means that a damaged VUI costs only the timing.
    if (!r.ok()) return false;
    info = out;
    if (!r.Bits(1) || !r.ok()) return true;  // no VUI
    // The value 255 announces an explicit ratio, two 16-bit numbers.
    if (r.Bits(1) && r.Bits(8) == 255) r.Bits(32);  // aspect ratio
    if (r.Bits(1)) r.Bits(1);                        // overscan
    if (r.Bits(1)) {                                 // video signal type
        r.Bits(4);
        if (r.Bits(1)) r.Bits(24);
    }
    if (r.Bits(1)) {  // chroma location
        r.Ue();
        r.Ue();
    }
    if (!r.Bits(1)) return true;  // no timing
    uint32_t unitsInTick = r.Bits(32);
    uint32_t scale = r.Bits(32);
    bool fixed = r.Bits(1) != 0;
    // Only a fixed frame rate tells the frame duration; keep it between 1 ms and 10 s.
    uint64_t frame = uint64_t(unitsInTick) * 2;
    // A frame lasts two ticks: 1 unit at scale 50 gives 2 / 50 s, or 40 ms, which passes as 2000
    // >= 50 and 2 <= 500. The UINT32_MAX test makes the narrowing below lossless.
    if (r.ok() && fixed && unitsInTick != 0 && scale != 0 && frame <= UINT32_MAX && frame * 1000 >= scale &&
        frame <= uint64_t(scale) * 10) {
        info.timeScale = scale;
        info.frameDuration = uint32_t(frame);
    }
    return true;
}

// The sps must be the one the slice refers to, since it decides which fields are present and how
// wide they are. The slice data after the header is not needed, and slice is written only on
// success.
bool ParseSliceHeader(const uint8_t* nal, size_t size, const SpsInfo& sps, SliceInfo& slice) {
    if (!nal || size < 2) return false;
    const uint8_t type = nal[0] & 0x1F;
    if (type != 1 && type != 5) return false;
    SliceInfo out;
    out.idr = type == 5;
    out.reference = (nal[0] & 0x60) != 0;
    BitReader r(nal, size);
    r.Ue();  // first_mb_in_slice
    r.Ue();  // slice_type
    r.Ue();  // pic_parameter_set_id
    if (sps.separateColourPlanes) r.Bits(2);
    r.Bits(int(sps.log2MaxFrameNum));  // frame_num
    // The field flag is in the stream only when the SPS allows field coding, so the short circuit
    // also keeps the reader in step.
    if (!sps.frameMbsOnly && r.Bits(1)) {
        out.field = true;
        r.Bits(1);  // bottom_field_flag
    }
    if (out.idr) r.Ue();  // idr_pic_id
    // For the other order count types pocLsb stays 0.
    if (sps.pocType == 0) out.pocLsb = r.Bits(int(sps.log2MaxPocLsb));
    if (!r.ok()) return false;
    slice = out;
    return true;
}

}  // namespace vuv::mp4
