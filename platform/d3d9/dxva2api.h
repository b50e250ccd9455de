// DXVA2: the Direct3D 9 device manager and the video decoder and processor
// services that create video surfaces on its device.
#pragma once

#include "d3d9/d3d9.h"

// Defines the constants, interfaces and identifiers shared by callers and the software
// implementation. DXVA2CreateDirect3DDeviceManager9 yields a manager and a token, ResetDevice
// takes the device with that token, OpenDeviceHandle then issues a handle, and GetVideoService
// turns the handle into a service that creates surfaces. The render target values double as the
// range CreateSurface checks, with the software target as its upper end.
#define DXVA2_VideoDecoderRenderTarget 0
#define DXVA2_VideoProcessorRenderTarget 1
#define DXVA2_VideoSoftwareRenderTarget 2

// The top bit is set in each code, so the cast to HRESULT gives a negative value that FAILED
// recognises.
#define DXVA2_E_NOT_INITIALIZED ((HRESULT)0x80041000L)
#define DXVA2_E_NEW_VIDEO_DEVICE ((HRESULT)0x80041001L)
#define DXVA2_E_VIDEO_DEVICE_LOCKED ((HRESULT)0x80041002L)

struct IDirect3DDeviceManager9 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9* device, UINT resetToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* deviceHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE deviceHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE TestDevice(HANDLE deviceHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockDevice(HANDLE deviceHandle, IDirect3DDevice9** device, BOOL block) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE deviceHandle, BOOL saveState) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE deviceHandle, REFIID riid, void** service) = 0;
};

struct IDirectXVideoAccelerationService : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format,
                                                    D3DPOOL pool, DWORD usage, DWORD dxvaType,
                                                    IDirect3DSurface9** surfaces, HANDLE* sharedHandle) = 0;
};
// Neither adds a method; they are separate types so that GetVideoService can choose decoder or
// processor by identifier.
struct IDirectXVideoDecoderService : IDirectXVideoAccelerationService {};
struct IDirectXVideoProcessorService : IDirectXVideoAccelerationService {};

// The four identifiers differ only in the last digit of the first field. Being inline constexpr,
// they can be included by several sources without duplicate definitions.
inline constexpr GUID IID_IDirect3DDeviceManager9 = {0x6f2a1d01, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirectXVideoAccelerationService = {0x6f2a1d02, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirectXVideoDecoderService = {0x6f2a1d03, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
inline constexpr GUID IID_IDirectXVideoProcessorService = {0x6f2a1d04, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
VUV_DECLARE_IID(IDirect3DDeviceManager9, IID_IDirect3DDeviceManager9);
VUV_DECLARE_IID(IDirectXVideoAccelerationService, IID_IDirectXVideoAccelerationService);
VUV_DECLARE_IID(IDirectXVideoDecoderService, IID_IDirectXVideoDecoderService);
VUV_DECLARE_IID(IDirectXVideoProcessorService, IID_IDirectXVideoProcessorService);

extern "C" HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager);
