// Shared fixture of the compositor tests: the virtual desktop, camera and
// Direct3D device reset around each test, GDI+ started, the compositor made;
// picture files written by the tests themselves; ticks driven by hand.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "VuvIVIderar2.h"
#include "d3d9/d3d9_control.h"
#include "dshow/capture_control.h"
#include "gdiplus/gdiplus.h"
#include "render/d9_main_renderer_module.h"
#include "render/d9_texture_module.h"
#include "sim/control.h"
#include "sim/devices.h"
#include "user/desktop.h"

namespace d9_test {

namespace sim = vuv::sim;
namespace d3d = vuv::d3d9;

// 0x00RRGGBB colours.
inline int Diff(uint32_t a, uint32_t b) {
    // Gives the largest difference of a single channel, not the sum, so a tolerance holds per
    // channel: 0x00FF00 against 0x0AF500 gives 10. The loop stops at bit 24, so a top byte is
    // ignored.
    int d = 0;
    for (int s = 0; s < 24; s += 8) d = std::max(d, std::abs(int(a >> s & 255) - int(b >> s & 255)));
    return d;
}
// front over back with alpha / 255.
inline uint32_t Blend(uint32_t front, uint32_t back, int alpha) {
    // The weights add up to 255, so with alpha from 0 to 255 no channel overflows into its
    // neighbour; 127 rounds to nearest. White over 0x00FF00 at 128 gives (255 * 128 + 127) / 255 =
    // 128 for red and blue and 255 for green: 0x80FF80.
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8)
        out |= uint32_t(((front >> s & 255) * alpha + (back >> s & 255) * (255 - alpha) + 127) / 255) << s;
    return out;
}
constexpr uint32_t kRed = 0xFF0000;  // where nothing is composed

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    // x and y must lie inside the picture, as nothing is checked here. An empty picture has no
    // valid position, so test its width first where reading may fail.
    uint32_t At(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};
inline Picture Read(HWND window) {
    Picture p;
    p.px = vuv::user::ReadWindowPixels(window, &p.width, &p.height);
    return p;
}

inline std::string TempPath(const std::string& name) {
    // The process id keeps test processes running side by side from overwriting each other's
    // files.
    return testing::TempDir() + "d9_" + std::to_string(getpid()) + "_" + name;
}
// Each byte becomes one UTF-16 unit without decoding, so this holds for ASCII paths only.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Pictures as functions of (x, y) giving 0xAARRGGBB.
using Pixels = std::function<uint32_t(int x, int y)>;
inline Pixels Flat(uint32_t argb) {
    return [argb](int, int) { return argb; };
}

// The picture f gives, as BGRA bytes row by row.
inline std::vector<uint8_t> Bgra(int w, int h, const Pixels& f) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = f(x, y);
            // On a little-endian machine the bytes of 0xAARRGGBB lie in memory as B, G, R, A,
            // which is the order wanted.
            std::memcpy(&px[(size_t(y) * size_t(w) + size_t(x)) * 4], &c, 4);
        }
    return px;
}

inline std::string WritePng(const std::string& name, int w, int h, const Pixels& f, bool alpha) {
    const std::string path = TempPath(name);
    const std::vector<uint8_t> px = Bgra(w, h, f);
    png_image image;
    // libpng's simplified API needs the whole struct zeroed, its opaque pointer included, before
    // the fields are set.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    std::vector<uint8_t> rows;
    if (!alpha) {
        // PNG_FORMAT_BGR takes three bytes per pixel without gaps, so every fourth byte, the
        // alpha, is left out.
        for (size_t i = 0; i < px.size(); i += 4) rows.insert(rows.end(), px.begin() + long(i), px.begin() + long(i + 3));
    }
    EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, alpha ? px.data() : rows.data(), 0, nullptr));
    return path;
}

inline std::string WriteJpeg(const std::string& name, int w, int h, const Pixels& f) {
    const std::string path = TempPath(name);
    const std::vector<uint8_t> px = Bgra(w, h, f);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long bytes = 0;
    // With jpeg null, TurboJPEG allocates the buffer itself, hence tjFree below. A pitch of 0
    // means rows without padding, and 4:4:4 keeps the chroma at full resolution, so colour edges
    // stay sharp.
    EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, TJPF_BGRA, &jpeg, &bytes, TJSAMP_444, 95, 0), 0);
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(jpeg, 1, bytes, out);
    std::fclose(out);
    tjFree(jpeg);
    tjDestroy(tj);
    return path;
}

// A BMP of 8 (grey palette), 24 or 32 bits per pixel, bottom-up unless topDown.
inline std::string WriteBmp(const std::string& name, int w, int h, int bits, const Pixels& f, bool topDown = false) {
    const std::string path = TempPath(name);
    // BMP rows are padded to multiples of 4 bytes: 3 pixels of 24 bits are 9 bytes, and (72 + 31)
    // / 32 * 4 gives 12. The palette has 256 entries of 4 bytes.
    const size_t row = (size_t(w) * size_t(bits) + 31) / 32 * 4, palette = bits == 8 ? 1024 : 0;
    // 14 bytes of file header and 40 of info header come before the palette.
    const size_t offset = 54 + palette;
    std::vector<uint8_t> file(offset + row * size_t(h), 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) file[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    file[0] = 'B', file[1] = 'M';
    put(2, uint32_t(file.size()), 4);
    put(10, uint32_t(offset), 4);
    put(14, 40, 4);
    put(18, uint32_t(w), 4);
    // A negative height marks the rows as stored top-down.
    put(22, uint32_t(topDown ? -h : h), 4);
    put(26, 1, 2);
    put(28, uint32_t(bits), 2);
    for (int i = 0; bits == 8 && i < 256; ++i) put(54 + size_t(i) * 4, uint32_t(i) * 0x010101u, 4);
    for (int y = 0; y < h; ++y) {
        // Bottom-up files store the last row first: with h = 16, y = 0 goes to stored row 15.
        uint8_t* r = file.data() + offset + row * size_t(topDown ? y : h - 1 - y);
        for (int x = 0; x < w; ++x) {
            const uint32_t c = f(x, y);
            // At 8 bits the low byte of the colour, its blue channel, is the palette index.
            // Otherwise the low bytes are copied, so 24 bits drop the alpha.
            if (bits == 8) r[x] = uint8_t(c);
            else std::memcpy(r + size_t(x) * size_t(bits / 8), &c, size_t(bits / 8));
        }
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    return path;
}

// Base of the compositor tests. The simulated devices are process-wide state, so they are reset on
// both sides of each test, and TearDown also checks that nothing of the compositor is left alive.
class Compositor : public ::testing::Test {
protected:
    // Multiples of 16, so the main renderer's rounding up changes nothing and picture coordinates
    // equal window pixels.
    static constexpr UINT kW = 320, kH = 240;
    // In units of 100 ns: about 30 frames a second.
    static constexpr UINT kFrame = 333333;

    void SetUp() override {
        sim::ResetKernel();
        sim::ResetDevices();
        sim::ResetCameraControls();
        vuv::user::ResetDesktop();
        d3d::ResetDirect3D();
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&gdiplus_, &input, nullptr), Gdiplus::Ok);
        window = vuv::user::CreateTestWindow(RECT{0, 0, LONG(kW), LONG(kH)});
        ASSERT_EQ(QD9_Init(), 1);
    }
    void TearDown() override {
        // The compositor goes before GDI+ shuts down, and the leak counts are read before the
        // resets below.
        QD9_Exit();
        Gdiplus::GdiplusShutdown(gdiplus_);
        EXPECT_EQ(d3d::Live().Total(), 0) << "Direct3D objects left";
        for (int id : sim::CameraIds()) EXPECT_EQ(sim::GetCameraStats(id).filtersAlive, 0);
        // The result is ignored, since a kept path may name a file that was never written.
        for (const std::string& f : files_) std::remove(f.c_str());
        sim::ResetCameraControls();
        sim::ResetDevices();
        sim::ResetKernel();
        d3d::ResetDirect3D();
        vuv::user::ResetDesktop();
    }

    void* MainRenderer(D9_RENDER_CALLBACK callback = nullptr, void* context = nullptr) {
        // Gives NULL while another main renderer exists or when creation fails, so callers check
        // the handle.
        return QD9_CreateMainRenderer(kW, kH, 0, kFrame, window, callback, context);
    }
    // One render tick on the test's thread.
    static int Tick(void* main) { return static_cast<CD9MainRendererModule*>(main)->OnTimedTask(); }
    // One upload of a capture texture on the test's thread.
    static void Upload(void* texture) { static_cast<CD9TextureModule*>(texture)->Upload(); }
    // Returns the path so that the call can wrap an expression. The file need not exist yet.
    std::string Keep(const std::string& path) {
        files_.push_back(path);
        return path;
    }
    void* Image(const std::string& path) { return QD9_CreateImage(Wide(Keep(path)).c_str()); }
    // A solid opaque image texture.
    void* Solid(uint32_t rgb, int w = 16, int h = 16) {
        static int n = 0;
        // The counter gives each texture a file of its own. 24 bits store no alpha, so a colour
        // such as 0x00FF00, whose top byte is 0, is still opaque.
        return Image(WriteBmp("solid" + std::to_string(n++) + ".bmp", w, h, 24, Flat(rgb)));
    }
    // A visible position.
    static void* Place(void* renderer, void* texture, int x, int y, int w, int h, int z, int alpha = 255) {
        void* p = QD9_CreatePosition(renderer, texture);
        EXPECT_NE(p, nullptr);
        // A smaller z lies in front: in the recording test white at z 1 covers the halves at z 2.
        EXPECT_EQ(QD9_SetPosition(p, x, y, w, h, z, alpha, 1), 1);
        return p;
    }
    // The only camera: one capability, frames made on demand (step mode).
    int Camera(DWORD fourccOrBits, LONG w = LONG(kW), LONG h = LONG(kH), uint32_t solid = 0xFF0000FF) {
        sim::Camera c = sim::DefaultCamera();
        c.pins[0].capabilities = {sim::MakeVideoCapability(fourccOrBits, w, h, kFrame)};
        c.pattern = sim::FramePattern::Solid;
        c.solidColor = solid;
        // A second call replaces the camera of the first. In step mode a test asks for frames with
        // sim::DeliverFrames.
        sim::ClearCameras();
        const int id = sim::DeclareCamera(c);
        sim::SetCameraStepMode(id, true);
        return id;
    }
    static std::u16string PathOf(int id) { return sim::GetCamera(id)->displayName.value(); }

    HWND window = nullptr;

private:
    ULONG_PTR gdiplus_ = 0;
    std::vector<std::string> files_;
};

}  // namespace d9_test
