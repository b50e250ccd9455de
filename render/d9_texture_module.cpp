/*
 * Holds a front and a back texture with the positions that show them, and composes a renderer's
 * scene out of such textures. ComposeScene clears the target, then walks the depth levels from far
 * to near and asks each distinct texture, through DrawLevel, for its quads on that renderer.
 * LockBack and CopyRows are the steps with which a derived class fills the back texture. The
 * position list is changed and drawn under m_lock.
 */
#include "render/d9_texture_module.h"

#include <algorithm>
#include <cstring>

#include "render/d3d9_device.h"
#include "render/d9_position_module.h"

CD9TextureModule::CD9TextureModule(IDirect3DDevice9Ex* device, IDirect3DDeviceManager9* manager)
    : m_device(device), m_manager(manager) {}

// The qualified call spells out which Close runs: a virtual call in a destructor would not reach a
// derived class either.
CD9TextureModule::~CD9TextureModule() { CD9TextureModule::Close(); }

BOOL CD9TextureModule::CreateTextures(UINT width, UINT height, _QV_COLOR_FORMAT format) {
    m_width = width;
    m_height = height;
    m_format = ColorFormatToD3DFormat(format);
    // Bytes per pixel are 4, 3, or 2 for the packed YUV formats; 640 pixels of YUY2 make a row of
    // 1280 bytes.
    m_rowBytes = width * (m_format == D3DFMT_A8R8G8B8 ? 4 : m_format == D3DFMT_R8G8B8 ? 3 : 2);
    if (!m_device || m_format == D3DFMT_UNKNOWN ||
        FAILED(m_device->CreateTexture(width, height, 1, D3DUSAGE_DYNAMIC, m_format, D3DPOOL_DEFAULT, &m_front,
                                       nullptr)) ||
        FAILED(m_device->CreateTexture(width, height, 1, D3DUSAGE_DYNAMIC, m_format, D3DPOOL_DEFAULT, &m_back,
                                       nullptr))) {
        CD9TextureModule::Close();
        return FALSE;
    }
    return TRUE;
}

void CD9TextureModule::Close() {
    if (m_front) m_front->Release();
    if (m_back) m_back->Release();
    m_front = m_back = nullptr;
}

BOOL CD9TextureModule::DrawLevel(UINT level, const void* renderer) {
    CVoIPAutoLock lock(&m_lock);
    bool bound = false;
    for (CD9PositionModule* p : m_positions) {
        // Levels are whole numbers kept as floats, so the comparison is exact. A level outside 0
        // to 255 matches no pass of ComposeScene.
        if (p->Level() != float(level) || p->Renderer() != renderer || !p->VertexBuffer()) continue;
        if (!bound) bound = SUCCEEDED(m_device->SetTexture(0, m_front));  // only for a level that shows something
        m_device->SetStreamSource(0, p->VertexBuffer(), 0, CD9PositionModule::kVertexBytes);
        m_device->SetFVF(CD9PositionModule::kFvf);
        m_device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2);
    }
    return TRUE;
}

BOOL CD9TextureModule::AddPosition(CD9PositionModule* position) {
    CVoIPAutoLock lock(&m_lock);
    m_positions.push_back(position);
    return TRUE;
}

BOOL CD9TextureModule::RemovePosition(CD9PositionModule* position) {
    CVoIPAutoLock lock(&m_lock);
    auto it = std::find(m_positions.begin(), m_positions.end(), position);
    if (it == m_positions.end()) return FALSE;
    m_positions.erase(it);
    return TRUE;
}

BYTE* CD9TextureModule::LockBack(int* pitch) {
    D3DLOCKED_RECT locked{};
    // Discarding gives up the old contents, so the caller has to write the whole picture, not just
    // what changed.
    const HRESULT hr = m_back ? m_back->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD) : D3DERR_INVALIDCALL;
    if (FAILED(hr)) {
        OutputLockFailure(hr);
        return nullptr;
    }
    *pitch = locked.Pitch;
    return static_cast<BYTE*>(locked.pBits);
}

void CD9TextureModule::CopyRows(BYTE* bits, int pitch, const BYTE* data, int stride, BOOL topDown) const {
    if (stride <= 0 || pitch <= 0) return;
    // Neither the source row nor the texture row is ever overrun.
    const size_t bytes = std::min({size_t(stride), size_t(pitch), size_t(m_rowBytes)});
    for (UINT i = 0; i < m_height; ++i) {
        // For bottom-up data of 480 rows, texture row 0 takes source row 479.
        const UINT row = topDown ? i : m_height - 1 - i;
        std::memcpy(bits + size_t(i) * size_t(pitch), data + size_t(row) * size_t(stride), bytes);
    }
}

void ComposeScene(IDirect3DDevice9* device, const std::vector<CD9TextureModule*>& textures, const void* renderer,
                  D9_RENDER_CALLBACK callback, void* context) {
    constexpr DWORD kOpaqueRed = 0xFFFF0000;  // the red of the fixed colour table
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kOpaqueRed, 1.0f, 0);
    if (FAILED(device->BeginScene())) return;
    device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    // DrawLevel draws all matching positions of a texture in one call. Without this list, a
    // texture placed twice would have its quads blended over themselves.
    std::vector<CD9TextureModule*> distinct;
    for (CD9TextureModule* t : textures)
        if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
    // The order is back to front because blending mixes each quad with what the target already
    // holds.
    for (int level = 255; level >= 0; --level)
        for (CD9TextureModule* t : distinct) t->DrawLevel(UINT(level), renderer);
    if (callback) callback(context);
    device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device->EndScene();
}

void RemoveTextureEntry(std::vector<CD9TextureModule*>& textures, CD9TextureModule* texture, bool all) {
    if (all) {
        textures.erase(std::remove(textures.begin(), textures.end(), texture), textures.end());
        return;
    }
    auto it = std::find(textures.begin(), textures.end(), texture);
    if (it != textures.end()) textures.erase(it);
}
