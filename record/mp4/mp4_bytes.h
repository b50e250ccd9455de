// Big-endian byte building and reading for atoms and the recovery journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vuv::mp4 {

constexpr uint32_t FourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// AAC sampling frequencies by their index in the audio specific configuration.
inline constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};

// Seconds from the MP4 epoch (1904) to the Unix epoch.
inline constexpr uint64_t kSecondsFrom1904To1970 = 2082844800ull;

inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) << 32 | GetU32(p + 4); }
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
    PutU32(p, uint32_t(v >> 32));
    PutU32(p + 4, uint32_t(v));
}

// A growing buffer of atoms: Begin opens an atom, End patches its size.
class AtomWriter {
public:
    void U8(uint32_t v) { m_b.push_back(uint8_t(v)); }
    void U16(uint32_t v) {
        uint8_t* p = Grow(2);
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    }
    void U24(uint32_t v) {
        U8(v >> 16);
        U16(v);
    }
    void U32(uint32_t v) { PutU32(Grow(4), v); }
    void U64(uint64_t v) {
        U32(uint32_t(v >> 32));
        U32(uint32_t(v));
    }
    void Bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        m_b.insert(m_b.end(), b, b + n);
    }
    void Zeros(size_t n) { m_b.insert(m_b.end(), n, 0); }
    size_t Begin(uint32_t type) {
        size_t at = m_b.size();
        U32(0);
        U32(type);
        return at;
    }
    size_t BeginFull(uint32_t type, uint8_t version, uint32_t flags) {
        size_t at = Begin(type);
        U8(version);
        U24(flags);
        return at;
    }
    void End(size_t at) { PutU32(&m_b[at], uint32_t(m_b.size() - at)); }
    // An MPEG-4 descriptor: tag, then its length in the four-byte form.
    size_t BeginDescriptor(uint8_t tag) {
        U8(tag);
        size_t at = m_b.size();
        U32(0);
        return at;
    }
    void EndDescriptor(size_t at) {
        uint32_t n = uint32_t(m_b.size() - at - 4);
        m_b[at] = uint8_t(0x80 | ((n >> 21) & 0x7F));
        m_b[at + 1] = uint8_t(0x80 | ((n >> 14) & 0x7F));
        m_b[at + 2] = uint8_t(0x80 | ((n >> 7) & 0x7F));
        m_b[at + 3] = uint8_t(n & 0x7F);
    }
    std::vector<uint8_t>& Data() { return m_b; }

private:
    uint8_t* Grow(size_t n) {
        m_b.resize(m_b.size() + n);
        return m_b.data() + m_b.size() - n;
    }
    std::vector<uint8_t> m_b;
};

}  // namespace vuv::mp4
