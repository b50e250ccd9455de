// Takes 16-bit PCM pushed in any block size at one rate and channel count,
// converts it to another, and hands it on in blocks of a fixed number of
// frames: to OnBlock and to an IExternalSourceCallback.
#pragma once

#include "audio/resampler.h"

class IExternalSourceCallback {
public:
    virtual void OnSourceData(const short* data, int frames) = 0;

protected:
    ~IExternalSourceCallback() = default;
};

class CExternalSource {
public:
    CExternalSource() = default;
    virtual ~CExternalSource();
    CExternalSource(const CExternalSource&) = delete;
    CExternalSource& operator=(const CExternalSource&) = delete;

    // Owner set-up, in this order: SetOutputFormat (stores the output format
    // and allocates the block buffer), SetCallback, SetInputFormat.
    int SetOutputFormat(UINT outRate, UINT outChannels, UINT blockFrames);
    void SetCallback(IExternalSourceCallback* callback) { m_callback = callback; }
    // Discards everything buffered and prepares the conversion; 0 when the
    // formats cannot be converted.
    int SetInputFormat(UINT inRate, UINT inChannels);
    void Push(const short* data, int frames);
    // At the end of a stream: the frames short of a block are completed with
    // silence and delivered (nothing when no block was begun); then nothing
    // of the stream is kept.
    void CompleteBlock();
    // Frees the conversion and the block buffer (the destructor does too).
    void Free();

    UINT InRate() const { return m_inRate; }
    UINT InChannels() const { return m_inChannels; }
    UINT OutRate() const { return m_outRate; }
    UINT OutChannels() const { return m_outChannels; }
    UINT BlockFrames() const { return m_blockFrames; }

protected:
    virtual void OnBlock(const short* data, int frames);

private:
    CResampler m_resampler;
    UINT m_inRate = 0;
    UINT m_inChannels = 0;
    UINT m_outRate = 0;
    UINT m_outChannels = 0;
    UINT m_blockFrames = 0;
    BYTE* m_blockBuffer = nullptr;  // blockFrames x outChannels x 2 bytes, 16-byte aligned
    IExternalSourceCallback* m_callback = nullptr;
};
