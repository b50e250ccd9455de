// Exclusive, event-driven capture of 16-bit PCM from one WASAPI capture
// endpoint. A capture thread stamps every packet in 100-ns units since the
// library time origin and hands it to OnCapturedData, which derived capture
// objects override.
#pragma once

#include <atomic>
#include <vector>

#include "coreaudio/audioclient.h"

class CAudioCapture : public IAudioSessionEvents, public IMMNotificationClient {
public:
    CAudioCapture();
    CAudioCapture(const CAudioCapture&) = delete;
    CAudioCapture& operator=(const CAudioCapture&) = delete;

    // IUnknown (the object is deleted through its destructor by its owner;
    // Release deletes it too when the count reaches 0).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IAudioSessionEvents: never registered; every notification returns S_OK.
    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason) override { return S_OK; }

    virtual ~CAudioCapture();

    // Every captured packet: frames x block align bytes of the set format and
    // its time in 100-ns units since the library time origin.
    virtual void OnCapturedData(const BYTE* data, UINT32 bytes, LONGLONG time100ns);

    // IMMNotificationClient (the second table): never registered.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

    // Opens the endpoint of the capture endpoint list whose path equals `path`
    // (ASCII letters compared without case). 1 or 0; 0 also when one is open.
    int Open(const WCHAR* path);
    // Asks for 16-bit PCM at the given rate and channel count in exclusive
    // mode; 1 when the endpoint accepts exactly that format, else 0.
    int SetFormat(UINT32 sampleRate, UINT32 bitsPerSample, UINT32 channels);
    // Initialises the client for event-driven exclusive capture with a 10 ms
    // buffer and period. A client is initialised once per Open.
    int InitializeClient();
    // The capture thread's entry; returns 0.
    static DWORD WINAPI CaptureThreadProc(LPVOID self);
    // A start: InitializeClient, the capture thread, then the client's Start;
    // 0 at the first failure, with no thread left running.
    int StartCapture();
    // A stop: the stop event, the client's Stop, then the thread is joined
    // and closed. Nothing when no thread runs.
    void StopCapture();
    // Stops a running capture and releases everything Open obtained.
    void Close();
    // 1 on the capture thread (inside OnCapturedData).
    bool OnCaptureThread() const;

    // The held format; NULL before SetFormat.
    const WAVEFORMATEX* Format() const { return m_format; }

protected:
    DWORD CaptureLoop();

    volatile LONG m_refCount;
    IMMDevice* m_device;  // borrowed from the endpoint list entry
    IAudioClient* m_client;
    IAudioCaptureClient* m_captureClient;
    HANDLE m_thread;
    HANDLE m_stopEvent;
    HANDLE m_dataEvent;
    WAVEFORMATEX* m_format;  // CoTaskMem
    UINT32 m_bufferFrames;
    UINT32 m_periodMs;
    LONGLONG m_firstStamp;
    LONGLONG m_firstQpcPosition;
    std::vector<BYTE> m_silence;  // zeros handed on for packets the device marks silent
    std::atomic<DWORD> m_threadId{0};  // of the capture thread, 0 = none
};
