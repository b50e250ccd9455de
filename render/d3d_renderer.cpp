/*
 * Copies a raw frame from memory, row by row, into the off-screen surface that the base class
 * made, then leaves stretching and presenting to the base's Show. SetPos and Draw share the two
 * rectangles under m_lock; Draw works on copies of them, so the lock is not held while a frame is
 * presented.
 */
#include "render/d3d_renderer.h"

#include <algorithm>
#include <cstring>

#include "render/d3d9_device.h"

namespace {
bool Positive(const RECT& r) { return r.right - r.left > 0 && r.bottom - r.top > 0; }
}  // namespace

BOOL CD3DRenderer::SetPos(const RECT* source, const RECT* destination) {
    CVoIPAutoLock lock(&m_lock);
    if (source) m_source = *source;
    if (destination) m_destination = *destination;
    return TRUE;
}

BOOL CD3DRenderer::Draw(const BYTE* data, int stride, BOOL topDown) {
    if (!m_device || !m_surface || !data || stride <= 0) return FALSE;
    if (LostOrCleared()) return TRUE;
    D3DLOCKED_RECT locked{};
    if (HRESULT hr = m_surface->LockRect(&locked, nullptr, D3DLOCK_DISCARD); FAILED(hr)) {
        OutputLockFailure(hr);
        return FALSE;
    }
    // A row copies what both the caller's rows and the surface's hold.
    auto* bits = static_cast<BYTE*>(locked.pBits);
    const size_t pitch = size_t(std::max(locked.Pitch, 0));
    const size_t row = std::min(size_t(stride), pitch);
    for (UINT i = 0; i < m_height; ++i) {
        // A bottom-up frame is turned over here: with a height of 4 and a stride of 100, surface
        // row 0 reads from byte 300, row 3 from byte 0.
        const size_t from = size_t(topDown ? i : m_height - 1 - i) * size_t(stride);
        std::memcpy(bits + size_t(i) * pitch, data + from, row);
    }
    m_surface->UnlockRect();
    RECT source, destination;
    {
        CVoIPAutoLock lock(&m_lock);
        source = m_source;
        destination = m_destination;
    }
    return Show(m_surface, Positive(source) ? &source : nullptr, Positive(destination) ? &destination : nullptr);
}
