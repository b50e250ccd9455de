// DirectSound capture and playback: device objects, looping buffers with
// position notifications, volume and pan.
#pragma once

#include <cstdint>
#include <vector>

#include "com/com.h"

typedef struct _DSCEFFECTDESC DSCEFFECTDESC;

struct DSCBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    WAVEFORMATEX* lpwfxFormat;
    DWORD dwFXCount;
    DSCEFFECTDESC* lpDSCFXDesc;
};
typedef const DSCBUFFERDESC* LPCDSCBUFFERDESC;
static_assert(sizeof(DSCBUFFERDESC) == 40, "capture buffer description");

struct DSBUFFERDESC {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwBufferBytes;
    DWORD dwReserved;
    WAVEFORMATEX* lpwfxFormat;
    GUID guid3DAlgorithm;
};
typedef const DSBUFFERDESC* LPCDSBUFFERDESC;
static_assert(sizeof(DSBUFFERDESC) == 40, "buffer description");

struct DSBPOSITIONNOTIFY {
    DWORD dwOffset;
    HANDLE hEventNotify;
};
typedef const DSBPOSITIONNOTIFY* LPCDSBPOSITIONNOTIFY;
static_assert(sizeof(DSBPOSITIONNOTIFY) == 16, "position notification");

#define DSCBSTART_LOOPING 0x00000001u
#define DSBPLAY_LOOPING 0x00000001u
#define DSSCL_NORMAL 0x00000001u
#define DSSCL_PRIORITY 0x00000002u
#define DSBCAPS_PRIMARYBUFFER 0x00000001u
#define DSBCAPS_CTRLFREQUENCY 0x00000020u
#define DSBCAPS_CTRLPAN 0x00000040u
#define DSBCAPS_CTRLVOLUME 0x00000080u
#define DSBCAPS_CTRLPOSITIONNOTIFY 0x00000100u
#define DSBCAPS_GETCURRENTPOSITION2 0x00010000u
#define DSBCAPS_GLOBALFOCUS 0x00008000u
#define DSBVOLUME_MIN (-10000)
#define DSBVOLUME_MAX 0
#define DSBPAN_LEFT (-10000)
#define DSBPAN_RIGHT 10000
#define DSBSTATUS_PLAYING 0x00000001u
#define DSBSTATUS_LOOPING 0x00000004u
#define DSCBSTATUS_CAPTURING 0x00000001u
#define DSCBSTATUS_LOOPING 0x00000002u
#define DSERR_INVALIDCALL ((HRESULT)0x88780032)
#define DSERR_PRIOLEVELNEEDED ((HRESULT)0x88780046)
#define DSERR_NOAGGREGATION CLASS_E_NOAGGREGATION

struct IDirectSoundCaptureBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCaps(void* caps) = 0;
    // Capture position (the device's) and read position (up to which data may
    // be read); either pointer may be NULL.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPosition(DWORD* capturePosition, DWORD* readPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormat(WAVEFORMATEX* format, DWORD bytes, DWORD* written) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(DWORD* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(IUnknown* capture, LPCDSCBUFFERDESC description) = 0;
    // Pointers into the ring: the part up to its end, then (on a wrap) the
    // part from its start.
    virtual HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2,
                                           DWORD* bytes2, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start(DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;
};

struct IDirectSoundCapture : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureBuffer(LPCDSCBUFFERDESC description,
                                                          IDirectSoundCaptureBuffer** buffer, IUnknown* outer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCaps(void* caps) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(LPCGUID device) = 0;
};

struct IDirectSoundNotify : IUnknown {
    // Only while the buffer is stopped; each event is set when the buffer's
    // position passes its offset.
    virtual HRESULT STDMETHODCALLTYPE SetNotificationPositions(DWORD count, LPCDSBPOSITIONNOTIFY positions) = 0;
};

struct IDirectSoundBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCaps(void* caps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormat(WAVEFORMATEX* format, DWORD bytes, DWORD* written) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolume(LONG* volume) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPan(LONG* pan) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFrequency(DWORD* frequency) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(DWORD* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(IUnknown* sound, LPCDSBUFFERDESC description) = 0;
    virtual HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2,
                                           DWORD* bytes2, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentPosition(DWORD position) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFormat(const WAVEFORMATEX* format) = 0;
    // Hundredths of a decibel, DSBVOLUME_MIN (silence) to 0; needs DSBCAPS_CTRLVOLUME.
    virtual HRESULT STDMETHODCALLTYPE SetVolume(LONG volume) = 0;
    // DSBPAN_LEFT to DSBPAN_RIGHT; needs DSBCAPS_CTRLPAN.
    virtual HRESULT STDMETHODCALLTYPE SetPan(LONG pan) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFrequency(DWORD frequency) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;
    // Gives a lost buffer its memory back.
    virtual HRESULT STDMETHODCALLTYPE Restore() = 0;
};

struct IDirectSound : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC description, IDirectSoundBuffer** buffer,
                                                        IUnknown* outer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCaps(void* caps) = 0;
    virtual HRESULT STDMETHODCALLTYPE DuplicateSoundBuffer(IDirectSoundBuffer* original,
                                                           IDirectSoundBuffer** duplicate) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) = 0;
    virtual HRESULT STDMETHODCALLTYPE Compact() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSpeakerConfig(DWORD* config) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpeakerConfig(DWORD config) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(LPCGUID device) = 0;
};

inline constexpr GUID IID_IDirectSoundCapture = {0xB0210781, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
inline constexpr GUID IID_IDirectSoundCaptureBuffer = {0xB0210782, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
inline constexpr GUID IID_IDirectSoundNotify = {0xB0210783, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
inline constexpr GUID IID_IDirectSound = {0x279AFA83, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
inline constexpr GUID IID_IDirectSoundBuffer = {0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
VUV_DECLARE_IID(IDirectSoundCapture, IID_IDirectSoundCapture);
VUV_DECLARE_IID(IDirectSoundCaptureBuffer, IID_IDirectSoundCaptureBuffer);
VUV_DECLARE_IID(IDirectSoundNotify, IID_IDirectSoundNotify);
VUV_DECLARE_IID(IDirectSound, IID_IDirectSound);
VUV_DECLARE_IID(IDirectSoundBuffer, IID_IDirectSoundBuffer);

extern "C" {
// NULL or the all-zero GUID: the first device of the flow; an unknown GUID
// gives DSERR_NODRIVER.
HRESULT WINAPI DirectSoundCaptureCreate(LPCGUID device, IDirectSoundCapture** capture, IUnknown* outer);
HRESULT WINAPI DirectSoundCreate(LPCGUID device, IDirectSound** sound, IUnknown* outer);
}

namespace vuv::dsound {
// Peak amplitude of a capture device's tone: every channel carries
// round(16384 x sin(2 pi f n / rate)) at frame n since the buffer started.
inline constexpr double kCaptureToneAmplitude = 16384.0;
// A device moves its buffers in chunks of 10 ms.
inline constexpr uint32_t kChunkMs = 10;

// What playback buffers of a device played: every byte the play cursor
// passed while playing, as written and as heard after the volume.
struct PlaybackRecord {
    std::vector<uint8_t> written;
    std::vector<uint8_t> heard;
    std::vector<DWORD> cooperativeLevels;  // every SetCooperativeLevel
    std::vector<DWORD> bufferFlags;        // every created buffer's flags
};
PlaybackRecord Played(const GUID& device);
void ClearPlayed();
// The offsets of the last SetNotificationPositions of any buffer.
std::vector<DWORD> LastNotificationOffsets();
// Live DirectSound objects (devices, buffers), for leak checks.
int LiveObjects();
}  // namespace vuv::dsound

// Fault points: "DirectSoundCaptureCreate", "CreateCaptureBuffer",
// "CaptureBuffer.Start", "CaptureBuffer.GetCurrentPosition", "CaptureBuffer.Lock",
// "SetNotificationPositions", "DirectSoundCreate", "SetCooperativeLevel",
// "CreateSoundBuffer", "SoundBuffer.Play", "SoundBuffer.GetCurrentPosition";
// "SoundBuffer.Lost" loses the buffer at its next Lock, so that Lock gives
// DSERR_BUFFERLOST until Restore, which "SoundBuffer.Restore" makes fail.
