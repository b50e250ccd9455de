/*
 * Open checks the format, builds the header in m_header and writes it; Write appends behind it and
 * counts in m_dataBytes. Close patches only the two size fields of that kept header and rewrites
 * it at offset 0. An open m_file marks the state: Open refuses while it is set, Write while it is
 * not.
 */
#include "audio/wave_file.h"

#include <cstring>
#include <vector>

#include "win/windows.h"

namespace {

void Put16(BYTE* p, UINT v) {
    // Storing byte by byte gives little-endian order on any host: 44100 (0xAC44) becomes 44 AC.
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}

void Put32(BYTE* p, UINT v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

// The platform's wide-path fopen: the path goes to the file system as UTF-8.
FILE* OpenWide(LPCWSTR path, const char* mode) {
    if (!path) return nullptr;
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so 1 means an empty path and 0 a failed conversion, such
    // as an unpaired surrogate.
    if (n <= 1) return nullptr;
    std::vector<char> utf8(size_t(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, utf8.data(), n, nullptr, nullptr) != n)
        return nullptr;
    return fopen(utf8.data(), mode);
}

}  // namespace

int CWaveFile::Open(LPCWSTR path, UINT sampleRate, int channels, WORD bitsPerSample) {
    if (m_file || sampleRate == 0 || channels < 1 || channels > 0xFFFF || bitsPerSample == 0) return 0;
    const UINT blockAlign = UINT(bitsPerSample) * UINT(channels) / 8;
    // Multiplied in 64 bits so that the 32-bit byte rate stored below cannot wrap. 16-bit stereo
    // at 48000 gives 4 and 192000.
    if (blockAlign == 0 || blockAlign > 0xFFFF || uint64_t(blockAlign) * sampleRate > 0xFFFFFFFFu) return 0;
    memcpy(m_header, "RIFF", 4);
    Put32(m_header + 4, 36);
    memcpy(m_header + 8, "WAVE", 4);
    memcpy(m_header + 12, "fmt ", 4);
    Put32(m_header + 16, 16);
    Put16(m_header + 20, WAVE_FORMAT_PCM);
    Put16(m_header + 22, UINT(channels));
    Put32(m_header + 24, sampleRate);
    Put32(m_header + 28, blockAlign * sampleRate);
    Put16(m_header + 32, blockAlign);
    Put16(m_header + 34, bitsPerSample);
    memcpy(m_header + 36, "data", 4);
    Put32(m_header + 40, 0);
    m_dataBytes = 0;

    m_file = OpenWide(path, "wb");
    if (!m_file) return 0;
    if (fwrite(m_header, 1, kHeaderBytes, m_file) != kHeaderBytes) {
        fclose(m_file);
        m_file = nullptr;
        return 0;
    }
    return 1;
}

int CWaveFile::Write(const BYTE* data, UINT bytes) {
    if (!m_file || (bytes && !data)) return 0;
    // m_dataBytes never exceeds the limit, so this subtraction cannot wrap, while adding bytes to
    // it could.
    if (bytes > kMaxDataBytes - m_dataBytes) return 0;
    const size_t written = fwrite(data, 1, bytes, m_file);
    m_dataBytes += UINT(written);
    return written == bytes;
}

void CWaveFile::Close() {
    if (!m_file) return;
    Put32(m_header + 4, m_dataBytes + 36);
    Put32(m_header + 40, m_dataBytes);
    if (fseek(m_file, 0, SEEK_SET) == 0) fwrite(m_header, 1, kHeaderBytes, m_file);
    fclose(m_file);
    m_file = nullptr;
}
