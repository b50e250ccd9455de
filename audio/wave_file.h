// A RIFF/WAVE file of PCM: the 44-byte header is written at open and again
// with the final sizes at close; sample data is appended in between.
#pragma once

#include <cstdio>

#include "win/wintypes.h"

class CWaveFile {
public:
    enum { kHeaderBytes = 44 };
    // The sizes in the header are 32-bit: RIFF size = 36 + data size.
    static const UINT kMaxDataBytes = 0xFFFFFFFFu - 36;

    CWaveFile() = default;
    virtual ~CWaveFile() { Close(); }
    CWaveFile(const CWaveFile&) = delete;
    CWaveFile& operator=(const CWaveFile&) = delete;

    // Creates (or truncates) the file and writes the header with zero sizes.
    int Open(LPCWSTR path, UINT sampleRate, int channels, WORD bitsPerSample);
    // Appends one block. 0 when no file is open, when the block would take the
    // data past what the header can hold (nothing is written then), or when
    // the write fell short; only bytes actually written are counted.
    int Write(const BYTE* data, UINT bytes);
    // Writes the final sizes and closes; nothing when closed.
    void Close();

    bool IsOpen() const { return m_file != nullptr; }
    UINT DataBytes() const { return m_dataBytes; }

private:
    FILE* m_file = nullptr;
    BYTE m_header[kHeaderBytes] = {};
    UINT m_dataBytes = 0;
};
