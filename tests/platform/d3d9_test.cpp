// The software Direct3D 9Ex: devices and swap chains as the presentation
// parameters ask, clears, textured rectangles by position, depth and opacity,
// StretchRect conversions, presents into windows that are read back, injected
// failures and the live-object counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "d3d9/d3d9_control.h"
#include "d3d9/dxva2api.h"
#include "sim/control.h"
#include "user/desktop.h"

namespace {

namespace d3d = vuv::d3d9;
using vuv::user::ReadWindowPixels;

// The field order is dictated by kFvf: position with rhw (16 bytes), diffuse colour (4), then one
// pair of texture coordinates (8), 28 bytes in all. Reordering or adding a field without changing
// kFvf would make the device read the wrong bytes.
struct Vertex {
    float x, y, z, rhw;
    D3DCOLOR diffuse;
    float u, v;
};
static_assert(sizeof(Vertex) == 28, "vertex layout");
constexpr DWORD kFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// Two triangles covering (x, y, w, h), corners in the library's order.
void MakeQuad(Vertex* v, float x, float y, float w, float h, float z, D3DCOLOR diffuse) {
    // Each triangle starts at the top-left corner and they share the diagonal to the bottom-right.
    // Depth and colour are the same at all six corners, rhw of 1 means no perspective, and u and v
    // run from 0 to 1 so that the whole texture spans the rectangle.
    const Vertex corners[6] = {{x, y, z, 1, diffuse, 0, 0},         {x + w, y, z, 1, diffuse, 1, 0},
                               {x + w, y + h, z, 1, diffuse, 1, 1}, {x, y, z, 1, diffuse, 0, 0},
                               {x + w, y + h, z, 1, diffuse, 1, 1}, {x, y + h, z, 1, diffuse, 0, 1}};
    std::memcpy(v, corners, sizeof corners);
}

// Returns the largest difference in a single colour channel, not a sum. The top byte is left out,
// so alpha does not matter: 0xFF7F0080 against 0x00800080 gives 1.
int Diff(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s = 0; s < 24; s += 8) d = std::max(d, std::abs(int(a >> s & 255) - int(b >> s & 255)));
    return d;
}

// A windowed setup that tests take as a base and then alter field by field, for instance to drop
// the lockable flag or to ask for an impossible depth format.
D3DPRESENT_PARAMETERS Parameters(UINT w, UINT h, HWND window) {
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = w;
    pp.BackBufferHeight = h;
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.hDeviceWindow = window;
    pp.Windowed = TRUE;
    // The automatic depth buffer also makes depth testing the device's default, which the quad
    // tests rely on since SetStates never enables it.
    pp.EnableAutoDepthStencil = TRUE;
    pp.AutoDepthStencilFormat = D3DFMT_D16;
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER | D3DPRESENTFLAG_VIDEO;
    pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    return pp;
}

// Gives each test a clean desktop and one device of 160 by 96 pixels on its own window, and
// afterwards checks that nothing leaked. Smart pointers local to a test body are gone before
// TearDown runs, so only the members are left to release there.
class D3D9StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The resets come first so that the window, the device record and the call counts seen by
        // a test are its own.
        vuv::user::ResetDesktop();
        d3d::ResetDirect3D();
        window = vuv::user::CreateTestWindow(RECT{0, 0, kW, kH});
        ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d9), S_OK);
        D3DPRESENT_PARAMETERS pp = Parameters(kW, kH, window);
        ASSERT_EQ(d3d9->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, 0x46, &pp, nullptr, &device), S_OK);
        SetStates();
    }
    void TearDown() override {
        // Released by hand because the members' destructors would run only after the live-object
        // check below. A surface, texture or chain still held by a test shows up there as a
        // non-zero total.
        vb.Release();
        device.Release();
        d3d9.Release();
        EXPECT_EQ(d3d::Live().Total(), 0);
        d3d::ResetDirect3D();
        // A fault that was armed but never hit must not fire in the next test.
        vuv::sim::ClearFaults();
        vuv::user::ResetDesktop();
    }
    // The states the compositor sets.
    void SetStates() {
        device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
        device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
        // Clamping keeps linear filtering at a quad's border from mixing in texels of the opposite
        // edge.
        device->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
        device->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
        // Colour and alpha are both texture times diffuse. White diffuse (~0u) therefore leaves
        // the texture as it is, while diffuse 0x80FFFFFF on an opaque texture gives an opacity of
        // 128/255.
        device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
        device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        device->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
        device->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        device->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        device->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
        // The result is source * alpha + target * (1 - alpha). These factors take effect only
        // while Draw has alpha blending switched on.
        device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
        device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
        device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        device->SetRenderState(D3DRS_LIGHTING, FALSE);
    }
    // A dynamic texture whose texel (x, y) holds the bytes fill gives.
    CComPtr<IDirect3DTexture9> Texture(D3DFORMAT format, UINT w, UINT h,
                                       const std::function<void(BYTE*, UINT x, UINT y)>& fill) {
        // The caller gets a filled, unlocked texture, or an empty pointer when creation fails.
        // Dynamic usage is what permits locking a texture in the default pool, and the discard
        // flag.
        CComPtr<IDirect3DTexture9> t;
        EXPECT_EQ(device->CreateTexture(w, h, 1, D3DUSAGE_DYNAMIC, format, D3DPOOL_DEFAULT, &t, nullptr), S_OK);
        if (!t) return t;
        D3DLOCKED_RECT lr{};
        EXPECT_EQ(t->LockRect(0, &lr, nullptr, D3DLOCK_DISCARD), S_OK);
        // Bytes per single texel. The two YUV formats store a pair of texels in 4 bytes, so they
        // count as 2 each, and a fill that writes a whole pair must do so at even x only.
        const UINT bpp = format == D3DFMT_R8G8B8 ? 3 : format == D3DFMT_YUY2 || format == D3DFMT_UYVY ? 2 : 4;
        // Rows are stepped by the pitch the lock returned, which may be larger than w * bpp.
        for (UINT y = 0; y < h; ++y)
            for (UINT x = 0; x < w; ++x) fill(static_cast<BYTE*>(lr.pBits) + y * UINT(lr.Pitch) + x * bpp, x, y);
        EXPECT_EQ(t->UnlockRect(0), S_OK);
        return t;
    }
    // Copying the colour as it lies in memory gives the byte order blue, green, red, alpha, which
    // is the layout of A8R8G8B8 on a little-endian machine.
    CComPtr<IDirect3DTexture9> Solid(D3DCOLOR argb, UINT w = 8, UINT h = 8) {
        return Texture(D3DFMT_A8R8G8B8, w, h, [&](BYTE* p, UINT, UINT) { std::memcpy(p, &argb, 4); });
    }
    // Position and size are in target pixels; z is the depth, 0 nearest and 1 farthest.
    struct Rect {
        float x, y, w, h, z;
    };
    // Draws rectangles of one texture and diffuse colour in one scene.
    HRESULT Draw(IDirect3DTexture9* texture, const std::vector<Rect>& rects, D3DCOLOR diffuse = ~0u) {
        // The buffer is made on first use and kept for later draws. A quad takes 6 * 28 = 168
        // bytes, so there is room for 64 rectangles, and callers must not pass more in one call.
        if (!vb && device->CreateVertexBuffer(64 * 168, D3DUSAGE_WRITEONLY, kFvf, D3DPOOL_DEFAULT, &vb, nullptr) != S_OK)
            return E_FAIL;
        void* p = nullptr;
        // Offset and size of 0 lock the whole buffer. It has to be unlocked again before the draw
        // reads it.
        if (vb->Lock(0, 0, &p, 0) != S_OK) return E_FAIL;
        for (size_t i = 0; i < rects.size(); ++i)
            MakeQuad(static_cast<Vertex*>(p) + i * 6, rects[i].x, rects[i].y, rects[i].w, rects[i].h, rects[i].z, diffuse);
        vb->Unlock();
        device->BeginScene();
        device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
        device->SetTexture(0, texture);
        device->SetStreamSource(0, vb, 0, sizeof(Vertex));
        device->SetFVF(kFvf);
        // Two triangles per rectangle. The result is kept and returned only after blending is off
        // and the scene is closed, so a refused draw does not leave a scene open for the next
        // call.
        HRESULT hr = device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, UINT(rects.size() * 2));
        device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        device->EndScene();
        return hr;
    }
    // Each call presents once and so adds one to the window's present count. The pixels come back
    // as 0x00RRGGBB, which is why expected values carry no alpha.
    std::vector<uint32_t> Shown() {
        EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
        return ReadWindowPixels(window);
    }
    // Assumes rows of kW pixels, so it fits only the fixture's window at its original width. Tests
    // with other windows index the vector themselves.
    uint32_t At(const std::vector<uint32_t>& px, int x, int y) const { return px[size_t(y) * kW + size_t(x)]; }

    static constexpr int kW = 160, kH = 96;
    HWND window = nullptr;
    CComPtr<IDirect3D9Ex> d3d9;
    CComPtr<IDirect3DDevice9Ex> device;
    CComPtr<IDirect3DVertexBuffer9> vb;
};

TEST_F(D3D9StandIn, DevicesFollowTheirPresentationParameters) {
    const auto records = d3d::CreatedDevices();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].behaviorFlags, 0x46u);
    EXPECT_EQ(records[0].parameters.BackBufferWidth, UINT(kW));

    CComPtr<IDirect3DSurface9> back;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
    D3DSURFACE_DESC desc{};
    back->GetDesc(&desc);
    EXPECT_EQ(desc.Format, D3DFMT_A8R8G8B8);
    EXPECT_EQ(desc.Width, UINT(kW));
    EXPECT_EQ(desc.Height, UINT(kH));
    D3DLOCKED_RECT lr{};
    ASSERT_EQ(back->LockRect(&lr, nullptr, 0), S_OK);  // lockable, as the flags ask
    // A second lock without an unlock in between is refused.
    EXPECT_EQ(back->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
    back->UnlockRect();

    // A held back buffer keeps the device and refuses a reset.
    D3DPRESENT_PARAMETERS pp = Parameters(64, 32, window);
    EXPECT_EQ(device->ResetEx(&pp, nullptr), D3DERR_INVALIDCALL);
    back.Release();
    ASSERT_EQ(device->ResetEx(&pp, nullptr), S_OK);
    // Refused calls count as well: one failed and one successful reset.
    EXPECT_EQ(d3d::CallCount("ResetEx"), 2);
    ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
    back->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 64u);
    D3DVIEWPORT9 vp{};
    device->GetViewport(&vp);
    // The reset also sets the viewport to the new back buffer, 64 wide instead of 160.
    EXPECT_EQ(vp.Width, 64u);

    // Without the lockable flag the back buffer cannot be locked; without any
    // window the device is made and presents nothing.
    D3DPRESENT_PARAMETERS plain = Parameters(32, 32, nullptr);
    plain.Flags = 0;
    CComPtr<IDirect3DDevice9Ex> windowless;
    ASSERT_EQ(d3d9->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, 0x26, &plain, nullptr, &windowless), S_OK);
    CComPtr<IDirect3DSurface9> other;
    windowless->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &other);
    EXPECT_EQ(other->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(windowless->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
    // A present without a window still succeeds and is counted under the null handle.
    EXPECT_EQ(d3d::PresentCount(nullptr), 1u);

    D3DPRESENT_PARAMETERS bad = Parameters(32, 32, nullptr);
    // A colour format cannot serve as depth buffer, so creation fails and the output pointer stays
    // null.
    bad.AutoDepthStencilFormat = D3DFMT_A8R8G8B8;
    CComPtr<IDirect3DDevice9Ex> refused;
    EXPECT_EQ(d3d9->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, 0x26, &bad, nullptr, &refused), D3DERR_INVALIDCALL);
    EXPECT_EQ(refused.p, nullptr);
}

TEST_F(D3D9StandIn, ClearAndPresentReachTheClientAreaStretched) {
    // The right edge is exclusive: columns 0 to 79 turn blue over the red clear, 80 to 159 stay
    // red.
    const RECT left{0, 0, kW / 2, kH};
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFFFF0000, 1.0f, 0), S_OK);
    ASSERT_EQ(device->Clear(1, &left, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0), S_OK);
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_STENCIL, 0, 1.0f, 0), D3DERR_INVALIDCALL);  // D16 has no stencil
    auto px = Shown();
    EXPECT_EQ(At(px, 10, 10), 0x0000FFu);
    EXPECT_EQ(At(px, kW - 1, kH - 1), 0xFF0000u);
    EXPECT_EQ(d3d::PresentCount(window), 1u);

    // A window of another size shows the whole back buffer, point-stretched.
    vuv::user::MoveTestWindow(window, RECT{0, 0, kW * 2, kH / 2});
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
    int w = 0, h = 0;
    px = ReadWindowPixels(window, &w, &h);
    ASSERT_EQ(w, kW * 2);
    // The window is now 320 wide, so window column x shows back buffer column x / 2: 159 maps to
    // 79, the last blue one, and 160 to 80, the first red one. Point sampling leaves no mixed
    // colour between them.
    EXPECT_EQ(px[size_t(kW - 1)], 0x0000FFu);
    EXPECT_EQ(px[size_t(kW)], 0xFF0000u);

    // A 16-bit desktop gets the picture in its own format.
    vuv::user::SetMonitorDepth(0, 16);
    HWND low = vuv::user::CreateTestWindow(RECT{0, 0, 33, 7});
    // The third argument sends this one present to another window than the device's own. Pure blue
    // survives the reduction to 16 bits, so the comparison below can be exact.
    ASSERT_EQ(device->Present(nullptr, nullptr, low, nullptr), S_OK);
    EXPECT_EQ(ReadWindowPixels(low)[0], 0x0000FFu);
    // A handle that belongs to no window is refused.
    EXPECT_EQ(device->Present(nullptr, nullptr, reinterpret_cast<HWND>(0x7777), nullptr), D3DERR_INVALIDCALL);

    // The client area saves as a PNG that ffprobe reads (named per process:
    // two runs at once must not share it).
    const std::string png = testing::TempDir() + "d3d9_window_" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(vuv::user::SaveWindowPng(low, png));
    // Standard error is merged into the output, so a complaint from ffprobe would appear in the
    // failed comparison. A good file prints just width and height.
    const std::string cmd = "ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + png + "' 2>&1";
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char line[64] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        pclose(f);
        if (read) {
            EXPECT_EQ(std::string(line), "33,7\n");
        }
    }
    std::remove(png.c_str());
}

TEST_F(D3D9StandIn, QuadsArePlacedBlendedAndDepthTested) {
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFFFF0000, 1.0f, 0);
    auto green = Solid(0xFF00FF00);
    auto blue = Solid(0xFF0000FF);
    auto halfWhite = Solid(0x80FFFFFF);
    // Front first: the later, farther quad is hidden where they overlap.
    ASSERT_EQ(Draw(green, {{10, 10, 40, 40, 0.0f}}), S_OK);
    // The quads cover 10 to 49 and 30 to 69 in both directions, so they overlap from 30 to 49.
    // Without the depth test the later blue one would win there.
    ASSERT_EQ(Draw(blue, {{30, 30, 40, 40, 0.5f}}), S_OK);
    // Opacity: diffuse alpha 128 of an opaque texture over red.
    ASSERT_EQ(Draw(blue, {{100, 10, 20, 20, 0.0f}}, 0x80FFFFFF), S_OK);
    // Texel alpha: a half-transparent white texel over red.
    ASSERT_EQ(Draw(halfWhite, {{100, 50, 20, 20, 0.0f}}), S_OK);
    // Clipped at the edge, and out of the depth range not drawn at all.
    ASSERT_EQ(Draw(green, {{-20, 70, 30, 20, 0.0f}, {130, 70, 20, 20, 256.0f / 255.0f}}), S_OK);
    auto px = Shown();
    EXPECT_EQ(At(px, 20, 20), 0x00FF00u);
    EXPECT_EQ(At(px, 40, 40), 0x00FF00u);  // both cover it: the nearer one stays
    EXPECT_EQ(At(px, 60, 60), 0x0000FFu);
    EXPECT_EQ(At(px, 9, 9), 0xFF0000u);
    // Red keeps 255 * 127/255 = 127 (0x7F) and blue gets 128 (0x80). For the white texel below,
    // red is 127 + 128 = 255 while green and blue reach 128. The tolerance of 2 allows for
    // rounding.
    EXPECT_LE(Diff(At(px, 110, 20), 0x7F0080), 2);
    EXPECT_LE(Diff(At(px, 110, 60), 0xFF8080), 2);
    EXPECT_EQ(At(px, 0, 80), 0x00FF00u);
    EXPECT_EQ(At(px, 10, 80), 0xFF0000u);  // pixel 10 lies right of the quad's edge at 10
    EXPECT_EQ(At(px, 140, 80), 0xFF0000u);
    EXPECT_EQ(At(px, 10, 10), 0x00FF00u);  // the top-left edge belongs to the quad
    EXPECT_EQ(At(px, 49, 20), 0x00FF00u);
    // Left and top edges are inclusive, right and bottom ones exclusive: a quad at 10 with width
    // 40 fills pixels 10 to 49.
    EXPECT_EQ(At(px, 50, 20), 0xFF0000u);
}

// D3D9 samples pixel i at u = i / width without a half-pixel offset: across
// a two-texel ramp drawn 4 pixels wide, linear filtering gives 0, 0, 1/2, 1.
TEST_F(D3D9StandIn, SamplingKeepsTheDirect3D9Positions) {
    auto ramp = Texture(D3DFMT_A8R8G8B8, 2, 1, [](BYTE* p, UINT x, UINT) {
        const D3DCOLOR c = x ? 0xFFFFFFFF : 0xFF000000;
        std::memcpy(p, &c, 4);
    });
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFFFF0000, 1.0f, 0);
    ASSERT_EQ(Draw(ramp, {{0, 0, 4, 1, 0.0f}}), S_OK);
    device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    // Drawn one row lower, so that both filters can be compared in a single present.
    ASSERT_EQ(Draw(ramp, {{0, 1, 4, 1, 0.0f}}), S_OK);
    auto px = Shown();
    // Pixel x has u = x / 4. Linear filtering looks at texel position 2u - 0.5, which is -0.5
    // (clamped to 0), 0, 0.5 and 1, giving 0, 0, 128, 255. Point sampling takes the whole part of
    // 2u: 0, 0, 1, 1.
    const int linear[4] = {0, 0, 128, 255}, point[4] = {0, 0, 255, 255};
    for (int x = 0; x < 4; ++x) {
        EXPECT_LE(std::abs(int(At(px, x, 0) & 255) - linear[x]), 2) << x;
        EXPECT_EQ(int(At(px, x, 1) & 255), point[x]) << x;
    }
}

// Textures of the video formats are drawn converted (BT.601, studio range).
TEST_F(D3D9StandIn, VideoFormatTexturesAndStretchRectConvert) {
    struct Case {
        D3DFORMAT format;
        std::vector<BYTE> bytes;  // of one texel (pair)
        uint32_t rgb;
    };
    // R8G8B8 is stored blue first, so 20 40 80 reads as 0x804020. YUY2 holds Y U Y V and UYVY
    // holds U Y V Y. Luma 235 is white and 16 black, with 128 as neutral chroma. For red, 1.164 *
    // (81 - 16) + 1.596 * (240 - 128) is about 254, while green and blue come out near 0.
    const Case cases[] = {
        {D3DFMT_R8G8B8, {0x20, 0x40, 0x80}, 0x804020},
        {D3DFMT_YUY2, {235, 128, 235, 128}, 0xFFFFFF},
        {D3DFMT_UYVY, {128, 16, 128, 16}, 0x000000},
        {D3DFMT_YUY2, {81, 90, 81, 240}, 0xFF0000},  // red
    };
    CComPtr<IDirect3DSurface9> back;
    device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back);
    for (const Case& c : cases) {
        const UINT step = UINT(c.bytes.size());
        auto t = Texture(c.format, 8, 8, [&](BYTE* p, UINT x, UINT) {
            // An RGB case writes its 3 bytes at every texel. A YUV case writes 4 bytes covering
            // two texels, so odd x is skipped; writing there would shift the pair and run past the
            // end of the row.
            if (step == 3 || x % 2 == 0) std::memcpy(p, c.bytes.data(), step);
        });
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF123456, 1.0f, 0);
        ASSERT_EQ(Draw(t, {{0, 0, 16, 16, 0.0f}}), S_OK);

        // The same picture as an off-screen surface, stretched into the back buffer.
        CComPtr<IDirect3DSurface9> s;
        ASSERT_EQ(device->CreateOffscreenPlainSurface(8, 8, c.format, D3DPOOL_DEFAULT, &s, nullptr), S_OK);
        D3DLOCKED_RECT lr{};
        ASSERT_EQ(s->LockRect(&lr, nullptr, D3DLOCK_DISCARD), S_OK);
        for (UINT y = 0; y < 8; ++y)
            for (UINT x = 0; x < 8; x += (step == 3 ? 1 : 2))
                std::memcpy(static_cast<BYTE*>(lr.pBits) + y * UINT(lr.Pitch) + x * (step == 3 ? 3 : 2),
                            c.bytes.data(), step);
        s->UnlockRect();
        // Starting at column 1 cuts through a YUV pair, which must not disturb the colour. The 6
        // by 8 source is enlarged to 60 by 40, and (70, 20) is its centre.
        const RECT src{1, 0, 7, 8}, dst{40, 0, 100, 40};
        ASSERT_EQ(device->StretchRect(s, &src, back, &dst, D3DTEXF_NONE), S_OK);
        // One rectangle reaches column 9 of a surface only 8 wide, the other has no width; both
        // must be refused rather than clipped or ignored.
        const RECT outside{0, 0, 9, 8}, empty{2, 2, 2, 6};
        EXPECT_EQ(device->StretchRect(s, &outside, back, nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL);
        EXPECT_EQ(device->StretchRect(s, &empty, back, nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL);
        auto px = Shown();
        EXPECT_LE(Diff(At(px, 8, 8), c.rgb), 3) << c.format;
        EXPECT_LE(Diff(At(px, 70, 20), c.rgb), 3) << c.format;
        // This pixel lies outside both the quad and the stretched area, so it must still show the
        // clear colour.
        EXPECT_EQ(At(px, 120, 60), 0x123456u);
    }
    CComPtr<IDirect3DTexture9> none;
    EXPECT_EQ(device->CreateTexture(8, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_UNKNOWN, D3DPOOL_DEFAULT, &none, nullptr),
              D3DERR_INVALIDCALL);
    // Textures of this format were created above, so the refusal comes from the switch alone.
    d3d::SetFormatSupported(D3DFMT_UYVY, false);
    EXPECT_EQ(device->CreateTexture(8, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_UYVY, D3DPOOL_DEFAULT, &none, nullptr),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(device->CreateTexture(8193, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_YUY2, D3DPOOL_DEFAULT, &none, nullptr),
              D3DERR_INVALIDCALL);
    CComPtr<IDirect3DSurface9> unknown;
    EXPECT_EQ(device->CreateOffscreenPlainSurface(8, 8, D3DFMT_UNKNOWN, D3DPOOL_DEFAULT, &unknown, nullptr),
              D3DERR_INVALIDCALL);
}

// Additional swap chains present in their own windows; SetRenderTarget makes
// the viewport the new target's.
TEST_F(D3D9StandIn, AdditionalSwapChainsRenderIntoTheirWindows) {
    HWND child = vuv::user::CreateTestWindow(RECT{200, 0, 240, 30});
    D3DPRESENT_PARAMETERS pp = Parameters(40, 30, child);
    CComPtr<IDirect3DSwapChain9> chain;
    ASSERT_EQ(device->CreateAdditionalSwapChain(&pp, &chain), S_OK);
    CComPtr<IDirect3DSurface9> childBack, mainBack;
    ASSERT_EQ(chain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &childBack), S_OK);
    device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &mainBack);
    ASSERT_EQ(device->SetRenderTarget(0, childBack), S_OK);
    D3DVIEWPORT9 vp{};
    device->GetViewport(&vp);
    EXPECT_EQ(vp.Width, 40u);
    // The device's own depth buffer stays in use. That works because, at 160 by 96, it is at least
    // as large as the 40 by 30 target.
    device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFFFF0000, 1.0f, 0);
    auto green = Solid(0xFF00FF00);
    ASSERT_EQ(Draw(green, {{0, 0, 20, 30, 0.0f}}), S_OK);
    ASSERT_EQ(chain->Present(nullptr, nullptr, nullptr, nullptr, 0), S_OK);
    // Takes childBack out of use as render target before the lifetime checks below, which expect
    // the local pointers alone to keep the chain alive.
    device->SetRenderTarget(0, mainBack);
    auto px = ReadWindowPixels(child);
    // Row 0 of a window 40 wide: column 5 lies in the green half (0 to 19), column 30 in the red
    // remainder.
    EXPECT_EQ(px[5], 0x00FF00u);
    EXPECT_EQ(px[30], 0xFF0000u);
    EXPECT_EQ(d3d::PresentCount(child), 1u);
    EXPECT_EQ(d3d::Live().swapChains, 1);
    // The chain lives while its back buffer is held.
    chain.Release();
    EXPECT_EQ(d3d::Live().swapChains, 1);
    childBack.Release();
    EXPECT_EQ(d3d::Live().swapChains, 0);
}

TEST_F(D3D9StandIn, InjectedFailuresAndALostDevice) {
    auto t = Solid(0xFF00FF00);
    D3DLOCKED_RECT lr{};
    for (HRESULT hr : {D3DERR_INVALIDCALL, D3DERR_WASSTILLDRAWING, E_FAIL}) {
        // Without a count the failure hits one call. The texture stays unlocked after it, as the
        // successful lock after the loop shows.
        d3d::ArmFailure("Texture.LockRect", hr);
        EXPECT_EQ(t->LockRect(0, &lr, nullptr, D3DLOCK_DISCARD), hr);
    }
    ASSERT_EQ(t->LockRect(0, &lr, nullptr, D3DLOCK_DISCARD), S_OK);
    EXPECT_EQ(t->LockRect(0, &lr, nullptr, D3DLOCK_DISCARD), D3DERR_INVALIDCALL);  // locked already
    EXPECT_EQ(Draw(t, {{0, 0, 8, 8, 0.0f}}), D3DERR_INVALIDCALL);                 // drawn while locked
    t->UnlockRect(0);
    // Failed calls count too: one in Solid, three injected failures, one success and one refusal
    // while locked.
    EXPECT_EQ(d3d::CallCount("Texture.LockRect"), 5 + 1);  // with the fill in Solid

    // The count of 2 makes two calls fail; the third goes through.
    d3d::ArmFailure("GetBackBuffer", D3DERR_INVALIDCALL, 2);
    CComPtr<IDirect3DSurface9> back;
    EXPECT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
    // Draw has already created the fixture's vertex buffer above, so this fault is left for the
    // explicit call below.
    vuv::sim::ArmFault("d3d9.CreateVertexBuffer");
    CComPtr<IDirect3DVertexBuffer9> buffer;
    EXPECT_EQ(device->CreateVertexBuffer(168, D3DUSAGE_WRITEONLY, kFvf, D3DPOOL_DEFAULT, &buffer, nullptr),
              D3DERR_OUTOFVIDEOMEMORY);

    device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF0000FF, 1.0f, 0);
    Shown();
    d3d::SetDeviceState(D3DERR_DEVICELOST);
    EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST);
    // The clear still reaches the back buffer while the device is lost. Only the present fails:
    // the window keeps its blue and the present count stays at 1. Once the state is restored, the
    // next present shows this white.
    device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFFFFFFFF, 1.0f, 0);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
    EXPECT_EQ(ReadWindowPixels(window)[0], 0x0000FFu);
    EXPECT_EQ(d3d::PresentCount(window), 1u);
    d3d::SetDeviceState(S_OK);
    EXPECT_EQ(Shown()[0], 0xFFFFFFu);
}

// Rectangles only: other geometry or states are refused, never drawn wrong.
TEST_F(D3D9StandIn, GeometryItCannotDrawIsRefused) {
    auto t = Solid(0xFF00FF00);
    // Stored in the fixture's member so that TearDown releases it; 168 bytes hold exactly one
    // quad.
    ASSERT_EQ(device->CreateVertexBuffer(168, D3DUSAGE_WRITEONLY, kFvf, D3DPOOL_DEFAULT, &vb, nullptr), S_OK);
    Vertex* v = nullptr;
    vb->Lock(0, 0, reinterpret_cast<void**>(&v), 0);
    MakeQuad(v, 0, 0, 10, 10, 0, ~0u);
    // Moves the bottom-right corner of the first triangle only. The second triangle keeps its copy
    // at 10, so the shared diagonal no longer matches.
    v[2].x = 12;  // not a rectangle any more
    vb->Unlock();
    device->BeginScene();
    device->SetTexture(0, t);
    device->SetStreamSource(0, vb, 0, sizeof(Vertex));
    device->SetFVF(kFvf);
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2), D3DERR_INVALIDCALL);
    // Two triangles from vertex 1 need vertices 1 to 6, but the buffer ends at 5.
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 1, 2), D3DERR_INVALIDCALL);  // past the end
    // Without the diffuse colour the format describes 24 bytes per vertex, while the stream still
    // has a stride of 28.
    device->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2), D3DERR_INVALIDCALL);
    device->EndScene();
    EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2), D3DERR_INVALIDCALL);  // outside a scene
}

// The render, upload and caller threads share one device: every call is
// serialised (run under TSan).
TEST_F(D3D9StandIn, ThreadsShareOneDevice) {
    auto t = Solid(0xFF00FF00, 64, 64);
    CComPtr<IDirect3DSurface9> frame;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(64, 64, D3DFMT_YUY2, D3DPOOL_DEFAULT, &frame, nullptr), S_OK);
    // Locks and fills the frame and creates short-lived textures while the main thread draws,
    // stretches and presents on the same device.
    std::thread upload([&] {
        for (int i = 0; i < 200; ++i) {
            D3DLOCKED_RECT lr{};
            // The memory may be written only if the lock succeeded; a refused attempt just skips
            // this round's fill.
            if (frame->LockRect(&lr, nullptr, D3DLOCK_DISCARD) == S_OK) {
                std::memset(lr.pBits, i & 255, size_t(lr.Pitch) * 64);
                frame->UnlockRect();
            }
            CComPtr<IDirect3DTexture9> extra;
            device->CreateTexture(16, 16, 1, D3DUSAGE_DYNAMIC, D3DFMT_R8G8B8, D3DPOOL_DEFAULT, &extra, nullptr);
        }
    });
    CComPtr<IDirect3DSurface9> back;
    device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back);
    for (int i = 0; i < 100; ++i) {
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFFFF0000, 1.0f, 0);
        // A failed EXPECT lets the loop go on. An ASSERT would return with the upload thread still
        // running, and destroying a joinable std::thread ends the program.
        EXPECT_EQ(Draw(t, {{float(i % 50), 0, 64, 64, 0.0f}}), S_OK);
        // The result is left open, because the upload thread may have the frame locked at this
        // moment.
        device->StretchRect(frame, nullptr, back, nullptr, D3DTEXF_NONE);
        device->Present(nullptr, nullptr, nullptr, nullptr);
    }
    // The thread uses frame and device by reference, so it must finish before the test body
    // returns and TearDown releases the device.
    upload.join();
    EXPECT_EQ(d3d::PresentCount(window), 100u);
}

TEST(DXVA2StandIn, ManagerServesSurfacesOfItsDevice) {
    CComPtr<IDirect3D9Ex> d3d9;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d9), S_OK);
    D3DPRESENT_PARAMETERS pp = Parameters(64, 64, nullptr);
    CComPtr<IDirect3DDevice9Ex> device;
    ASSERT_EQ(d3d9->CreateDeviceEx(0, D3DDEVTYPE_HAL, nullptr, 0x46, &pp, nullptr, &device), S_OK);
    UINT token = 0;
    CComPtr<IDirect3DDeviceManager9> manager;
    d3d::ArmFailure("DXVA2CreateDirect3DDeviceManager9", E_OUTOFMEMORY);
    EXPECT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), E_OUTOFMEMORY);
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
    // The manager accepts a device only together with the token handed out when it was created;
    // any other value is refused.
    EXPECT_EQ(manager->ResetDevice(device, token + 1), E_INVALIDARG);
    ASSERT_EQ(manager->ResetDevice(device, token), S_OK);
    HANDLE handle = nullptr;
    ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
    CComPtr<IDirectXVideoProcessorService> service;
    ASSERT_EQ(manager->GetVideoService(handle, IID_IDirectXVideoProcessorService, reinterpret_cast<void**>(&service)),
              S_OK);
    IDirect3DSurface9* surfaces[2] = {};
    // The third argument counts back buffers in addition to the first surface, so 1 yields two
    // surfaces and the array needs two entries.
    ASSERT_EQ(service->CreateSurface(64, 64, 1, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, 0, DXVA2_VideoProcessorRenderTarget,
                                     surfaces, nullptr),
              S_OK);
    CComPtr<IDirect3DSurface9> back;
    device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back);
    // Copying from the device's back buffer works only if the service made its surfaces on that
    // same device.
    EXPECT_EQ(device->StretchRect(back, nullptr, surfaces[0], nullptr, D3DTEXF_NONE), S_OK);
    // These are plain pointers, so each surface has to be released by hand or the live count below
    // would not reach 0.
    for (auto* s : surfaces) s->Release();
    manager->CloseDeviceHandle(handle);
    // There is no fixture here to clean up. Everything is released explicitly, since the smart
    // pointers would otherwise hold their objects until after the leak check.
    service.Release();
    manager.Release();
    back.Release();
    device.Release();
    d3d9.Release();
    EXPECT_EQ(d3d::Live().Total(), 0);
    d3d::ResetDirect3D();
}

}  // namespace
