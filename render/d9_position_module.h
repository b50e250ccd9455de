// A position: one texture shown on one renderer (main or child) as a
// screen-aligned rectangle with a depth level (0 front, 255 back), an opacity
// and a visibility. It owns the vertex buffer of its quad while it is visible.
#pragma once

#include "VuvCore.h"
#include "d3d9/d3d9.h"

class CD9TextureModule;

class CD9PositionModule {
public:
    // Everything zero: not visible, no quad, an empty rectangle, level 0, alpha 0.
    CD9PositionModule(IDirect3DDevice9Ex* device, CD9TextureModule* texture, const void* renderer);
    // Releases the vertex buffer.
    virtual ~CD9PositionModule();
    CD9PositionModule(const CD9PositionModule&) = delete;
    CD9PositionModule& operator=(const CD9PositionModule&) = delete;

    // Each argument other than -1 replaces its field (alpha by its low 8
    // bits), then UpdateQuad; under the texture lock, so a renderer never
    // draws a half-changed position.
    BOOL Set(int x, int y, int width, int height, int z, int alpha, int visible);

    // Read while drawing, under the texture lock.
    IDirect3DVertexBuffer9* VertexBuffer() const { return m_vertexBuffer; }
    float Level() const { return m_z; }
    const void* Renderer() const { return m_renderer; }
    CD9TextureModule* Texture() const { return m_texture; }

    // The texture or the renderer went before the position: it shows nothing
    // any more (under the texture lock for the renderer).
    void ForgetTexture();
    void ForgetRenderer() { m_renderer = nullptr; }

    static constexpr UINT kVertexBytes = 28;
    static constexpr DWORD kFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

private:
    // Invisible: no vertex buffer. Visible: the six vertices of the quad.
    BOOL UpdateQuad();

    IDirect3DDevice9Ex* m_device;
    IDirect3DVertexBuffer9* m_vertexBuffer = nullptr;
    CD9TextureModule* m_texture;
    const void* m_renderer;
    UINT m_visible = 0;
    float m_x = 0, m_y = 0, m_width = 0, m_height = 0;
    float m_z = 0;
    BYTE m_alpha = 0;
};
