// Monikers, bind contexts, property bags and the system device enumerator:
// how the library finds video input devices and binds one by its display name.
#pragma once

#include <functional>

#include "com/com.h"

struct IErrorLog;

struct IBindCtx : IUnknown {
    // The stand-in's bind contexts carry no options.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() = 0;
};

struct IPropertyBag : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* value) = 0;
};

struct IMoniker : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* ctx, IMoniker* left, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* ctx, IMoniker* left, REFIID riid, void** object) = 0;
    // The display name is allocated with CoTaskMemAlloc; the caller frees it.
    virtual HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx* ctx, IMoniker* left, LPOLESTR* name) = 0;
};

struct IEnumMoniker : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumMoniker** copy) = 0;
};

struct ICreateDevEnum : IUnknown {
    // S_OK with an enumerator, or S_FALSE with NULL when the category is empty.
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) = 0;
};

inline constexpr GUID IID_IBindCtx = {0x0000000E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IMoniker = {0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IEnumMoniker = {0x00000102, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr GUID IID_ICreateDevEnum = {0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr GUID CLSID_SystemDeviceEnum = {0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr GUID CLSID_VideoInputDeviceCategory = {0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
VUV_DECLARE_IID(IBindCtx, IID_IBindCtx);
VUV_DECLARE_IID(IMoniker, IID_IMoniker);
VUV_DECLARE_IID(IEnumMoniker, IID_IEnumMoniker);
VUV_DECLARE_IID(IPropertyBag, IID_IPropertyBag);
VUV_DECLARE_IID(ICreateDevEnum, IID_ICreateDevEnum);

#define MK_E_UNAVAILABLE ((HRESULT)0x800401E3)
#define MK_E_SYNTAX ((HRESULT)0x800401E4)
#define MK_E_NOOBJECT ((HRESULT)0x800401E5)

extern "C" {
HRESULT WINAPI CreateBindCtx(DWORD reserved, IBindCtx** out);
// Parses a device display name ("@device:..."); binding resolves it against the
// device registry at bind time.
HRESULT WINAPI MkParseDisplayName(IBindCtx* ctx, LPCOLESTR name, ULONG* eaten, IMoniker** out);
}

namespace vuv::com {
// Makes the object a camera moniker binds to (its capture filter). Without a
// binder, BindToObject fails with REGDB_E_CLASSNOTREG. Returns the binder
// set before.
using CameraBinder = std::function<HRESULT(int cameraId, REFIID riid, void** object)>;
CameraBinder SetCameraBinder(CameraBinder binder);
}  // namespace vuv::com

// Fault points of these objects: "SystemDeviceEnum.Create" (CoCreateInstance of
// CLSID_SystemDeviceEnum), "CreateClassEnumerator", "CreateBindCtx",
// "MkParseDisplayName". Per-device failures are declared on the camera.
