// DirectSound: device enumeration, and the private property set of
// "dsound.dll" that describes devices (wave ids, interface paths).
#pragma once

#include "com/com.h"

typedef BOOL(CALLBACK* LPDSENUMCALLBACKW)(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context);

#define DSERR_ALLOCATED ((HRESULT)0x8878000A)
#define DSERR_CONTROLUNAVAIL ((HRESULT)0x8878001E)
#define DSERR_INVALIDPARAM E_INVALIDARG
#define DSERR_BADFORMAT ((HRESULT)0x88780064)
#define DSERR_NODRIVER ((HRESULT)0x88780078)
#define DSERR_BUFFERLOST ((HRESULT)0x88780096)

extern "C" {
// Capture devices, then playback devices: the callback runs once per device in
// the system's order (a device enumerated without GUID is the primary one)
// until it returns FALSE.
HRESULT WINAPI DirectSoundCaptureEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context);
HRESULT WINAPI DirectSoundEnumerateW(LPDSENUMCALLBACKW callback, LPVOID context);
}

// Kernel-streaming property set interface.
struct IKsPropertySet : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Set(REFGUID set, ULONG id, LPVOID instance, ULONG instanceBytes, LPVOID data,
                                          ULONG dataBytes) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(REFGUID set, ULONG id, LPVOID instance, ULONG instanceBytes, LPVOID data,
                                          ULONG dataBytes, ULONG* returned) = 0;
    virtual HRESULT STDMETHODCALLTYPE QuerySupport(REFGUID set, ULONG id, ULONG* support) = 0;
};
inline constexpr GUID IID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
VUV_DECLARE_IID(IKsPropertySet, IID_IKsPropertySet);

// The private property set: its class object comes from "dsound.dll"'s
// DllGetClassObject.
inline constexpr GUID CLSID_DirectSoundPrivate = {0x11AB3EC0, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
inline constexpr GUID DSPROPSETID_DirectSoundDevice = {0x84624F82, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
typedef HRESULT(WINAPI* LPFNGETCLASSOBJECT)(REFCLSID clsid, REFIID riid, LPVOID* object);

enum DIRECTSOUNDDEVICE_TYPE { DIRECTSOUNDDEVICE_TYPE_EMULATED = 0, DIRECTSOUNDDEVICE_TYPE_VXD = 1, DIRECTSOUNDDEVICE_TYPE_WDM = 2 };
enum DIRECTSOUNDDEVICE_DATAFLOW { DIRECTSOUNDDEVICE_DATAFLOW_RENDER = 0, DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE = 1 };

// Property 6: the description of the device whose DeviceId is given. A buffer
// of only this record learns the size needed (returned); a buffer of that size
// receives the strings after the record, the pointers pointing into it.
#define DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W 6
// Property 8: calls Callback once per capture and playback device.
#define DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W 8

struct DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA {
    DWORD Type;      // DIRECTSOUNDDEVICE_TYPE
    DWORD DataFlow;  // DIRECTSOUNDDEVICE_DATAFLOW
    GUID DeviceId;
    LPWSTR Description;
    LPWSTR Module;
    LPWSTR Interface;
    ULONG WaveDeviceId;
};
static_assert(sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA) == 56, "description record");
typedef DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA* PDSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA;

typedef BOOL(CALLBACK* LPFNDIRECTSOUNDDEVICEENUMERATECALLBACKW)(PDSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_W_DATA data,
                                                                 LPVOID context);
struct DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W_DATA {
    LPFNDIRECTSOUNDDEVICEENUMERATECALLBACKW Callback;
    LPVOID Context;
};
static_assert(sizeof(DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_W_DATA) == 16, "enumeration record");

namespace vuv::dsound {
// (Re-)enters "dsound.dll" with its DllGetClassObject in the module table; done
// when the platform loads. Tests that replace the module restore it this way.
void RegisterDSoundModule();
// Live property-set objects, for leak checks.
int LivePropertySets();
}  // namespace vuv::dsound

// Fault points: "DirectSoundCaptureEnumerate", "DirectSoundEnumerate",
// "DllGetClassObject", "KsPropertySet.Get"; and "LoadLibrary" of the kernel.

#include "dsound/dsound_buffers.h"
