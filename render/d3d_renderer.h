// A window renderer on a Direct3D 9Ex device of its own, for raw frames that
// the caller hands over in memory: each is copied into an off-screen plain
// surface of the frame's format and size, then converted and stretched onto
// the back buffer, from a source rectangle to a destination rectangle, and
// presented on the caller's thread.
#pragma once

#include "render/d3d_renderer_ex.h"

class CD3DRenderer : public CD3DRendererEx {
public:
    // Copies each given rectangle (source in frame pixels, destination in
    // back-buffer pixels); NULL leaves that one as it was. A rectangle
    // without a positive width and height means the whole surface.
    BOOL SetPos(const RECT* source, const RECT* destination);
    // One frame of the renderer's size and format: height rows of `stride`
    // bytes, the top one first when topDown, else the bottom one. 1 when
    // shown, and while the device is lost; 0 for no data or a stride of 0 or
    // less, and when a step fails (a failed lock is told to the debugger output).
    BOOL Draw(const BYTE* data, int stride, BOOL topDown);

private:
    RECT m_source{};  // empty: the whole surface
    RECT m_destination{};
};
