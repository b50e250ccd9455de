/*
 * Keeps the quad of one placed texture: Set stores the changed placement fields and UpdateQuad
 * rebuilds six screen-space vertices from them in a vertex buffer. DrawLevel skips a position
 * without a buffer, so hiding one means releasing it. Set works under the texture's lock, which
 * drawing holds too.
 */
#include "render/d9_position_module.h"

#include <cstring>

#include "render/d9_texture_module.h"

namespace {

struct Vertex {
    float x, y, z, rhw;
    DWORD diffuse;
    float u, v;
};
// The layout has to match kFvf field by field: 16 bytes of position, 4 of colour and 8 of texture
// coordinates make 28.
static_assert(sizeof(Vertex) == CD9PositionModule::kVertexBytes, "vertex layout");

}  // namespace

CD9PositionModule::CD9PositionModule(IDirect3DDevice9Ex* device, CD9TextureModule* texture, const void* renderer)
    : m_device(device), m_texture(texture), m_renderer(renderer) {}

CD9PositionModule::~CD9PositionModule() {
    if (m_vertexBuffer) m_vertexBuffer->Release();
}

BOOL CD9PositionModule::Set(int x, int y, int width, int height, int z, int alpha, int visible) {
    // After ForgetTexture there is no texture whose lock could be taken.
    if (!m_texture) return FALSE;
    CVoIPAutoLock lock(&m_texture->TextureLock());
    if (x != -1) m_x = float(x);
    if (y != -1) m_y = float(y);
    if (width != -1) m_width = float(width);
    if (height != -1) m_height = float(height);
    if (z != -1) m_z = float(z);
    if (alpha != -1) m_alpha = BYTE(alpha & 0xFF);
    if (visible != -1) m_visible = UINT(visible);
    return UpdateQuad();
}

void CD9PositionModule::ForgetTexture() {
    if (m_vertexBuffer) m_vertexBuffer->Release();
    m_vertexBuffer = nullptr;
    m_texture = nullptr;
}

BOOL CD9PositionModule::UpdateQuad() {
    if (!m_visible) {
        if (m_vertexBuffer) m_vertexBuffer->Release();
        m_vertexBuffer = nullptr;
        return TRUE;
    }
    if (!m_vertexBuffer && FAILED(m_device->CreateVertexBuffer(6 * kVertexBytes, D3DUSAGE_WRITEONLY, kFvf,
                                                                D3DPOOL_DEFAULT, &m_vertexBuffer, nullptr)))
        return FALSE;
    void* bits = nullptr;
    if (FAILED(m_vertexBuffer->Lock(0, 0, &bits, 0))) return FALSE;
    // White with the position's alpha; the level as depth; no half-pixel offset.
    const DWORD diffuse = DWORD(m_alpha) << 24 | 0xFFFFFF;
    // Level 255 becomes depth 1.0, the value to which ComposeScene clears the depth buffer.
    const float z = m_z / 255.0f, l = m_x, t = m_y, r = m_x + m_width, b = m_y + m_height;
    // Two triangles that share the diagonal from top left to bottom right.
    const Vertex quad[6] = {{l, t, z, 1.0f, diffuse, 0, 0}, {r, t, z, 1.0f, diffuse, 1, 0},
                            {r, b, z, 1.0f, diffuse, 1, 1}, {l, t, z, 1.0f, diffuse, 0, 0},
                            {r, b, z, 1.0f, diffuse, 1, 1}, {l, b, z, 1.0f, diffuse, 0, 1}};
    std::memcpy(bits, quad, sizeof quad);
    return SUCCEEDED(m_vertexBuffer->Unlock());
}
