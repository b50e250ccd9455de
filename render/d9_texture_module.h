// A texture of the compositor: a front texture that positions draw and a back
// texture that the producer fills, exchanged when a new picture is complete.
// The texture keeps the positions that show it and draws them for the
// renderers, level by level.
#pragma once

#include <vector>

#include "VuvRender.h"
#include "core/voip_crit_sec.h"
#include "d3d9/dxva2api.h"
#include "encode/pipeline_encode.h"

class CD9PositionModule;

class CD9TextureModule : public IMfxEncoderCallback {
public:
    // No part of the compositor encodes a texture: encoded units go nowhere.
    void OnEncoded(const BYTE*, DWORD, const _ENCODED_FRAME_INFO*, DWORD, DWORD) override {}

    CD9TextureModule(IDirect3DDevice9Ex* device, IDirect3DDeviceManager9* manager);
    ~CD9TextureModule() override;
    CD9TextureModule(const CD9TextureModule&) = delete;
    CD9TextureModule& operator=(const CD9TextureModule&) = delete;

    // Front and back: width x height, one level, dynamic, in the format's
    // Direct3D format (RGB24, RGB32, YUY2 or UYVY). 0 (nothing kept) on failure.
    virtual BOOL CreateTextures(UINT width, UINT height, _QV_COLOR_FORMAT format);
    // Releases both textures.
    virtual void Close();
    // Upload thread: takes the producer's newest picture (capture textures).
    virtual void Upload() {}
    // Copies a picture of the texture's size into the back texture (rows of
    // `stride` bytes, the top one first when topDown) and exchanges the two
    // when it can.
    virtual BOOL UpdateImage(const BYTE*, int, BOOL) { return TRUE; }
    // Shows a completed back picture (capture textures).
    virtual void SwapBuffers() {}
    virtual BOOL Start() { return TRUE; }
    virtual void Stop() {}

    // Draws, with the front texture, this texture's positions of `level` on
    // `renderer` that have a quad. Render thread, inside a scene.
    BOOL DrawLevel(UINT level, const void* renderer);
    BOOL AddPosition(CD9PositionModule* position);
    BOOL RemovePosition(CD9PositionModule* position);
    // Positions change their quads under this lock, which drawing holds.
    CVoIPCritSec& TextureLock() { return m_lock; }
    IDirect3DDevice9Ex* Device() const { return m_device; }
    UINT Width() const { return m_width; }
    UINT Height() const { return m_height; }

protected:
    // Locks the back texture with discard; on failure writes the reason to
    // the debugger output and gives NULL.
    BYTE* LockBack(int* pitch);
    // Copies the texture's rows into the locked back texture, flipping them
    // when !topDown; a row copies at most min(stride, pitch, texture row) bytes.
    void CopyRows(BYTE* bits, int pitch, const BYTE* data, int stride, BOOL topDown) const;

    std::vector<CD9PositionModule*> m_positions;
    IDirect3DDevice9Ex* m_device;
    IDirect3DDeviceManager9* m_manager;
    IDirect3DTexture9* m_front = nullptr;
    IDirect3DTexture9* m_back = nullptr;
    D3DFORMAT m_format = D3DFMT_UNKNOWN;
    UINT m_width = 0;
    UINT m_height = 0;
    UINT m_rowBytes = 0;  // bytes of one texture row's pixels
    CVoIPCritSec m_lock;  // the position list and the front/back exchange
};

// Composes a renderer's textures (one entry per position, possibly repeated)
// into the device's render target: cleared to opaque red, then every level
// from 255 (back) to 0 (front) with each distinct texture in list order, then
// the callback; blending is on inside the scene only.
void ComposeScene(IDirect3DDevice9* device, const std::vector<CD9TextureModule*>& textures, const void* renderer,
                  D9_RENDER_CALLBACK callback, void* context);
// Removes the first entry of the texture from a renderer's list, or with all
// every entry.
void RemoveTextureEntry(std::vector<CD9TextureModule*>& textures, CD9TextureModule* texture, bool all);
