// vuv-record --composite: the Direct3D compositor on a virtual window of the
// stand-in's desktop, through the exported QD9_ functions. The first camera
// (YUY2 640x480) fills the window at the back and shows again, small, in
// front; a translucent banner and an opaque badge, both BMP files written
// here, lie between. The upload and render threads run for the time given;
// then the window's picture is saved.
#include "composite_command.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VuvIVIderar2.h"
#include "user/desktop.h"
#include "win/windows.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr UINT kFrame = 333333;  // 30 frames per second

// A 24-bit BMP whose pixel (x, y) is colour(x, y) as 0x00RRGGBB.
template <class Colour>
std::string WriteBmp(const char* name, int w, int h, Colour colour) {
    const std::string path = "/tmp/vuv-record-" + std::to_string(getpid()) + "-" + name + ".bmp";
    const size_t row = (size_t(w) * 3 + 3) & ~size_t(3);
    std::vector<unsigned char> file(54 + row * size_t(h), 0);
    auto put = [&](size_t at, unsigned v) {
        for (int i = 0; i < 4; ++i) file[at + size_t(i)] = (unsigned char)(v >> (8 * i));
    };
    file[0] = 'B', file[1] = 'M';
    put(2, unsigned(file.size())), put(10, 54), put(14, 40), put(18, unsigned(w)), put(22, unsigned(h));
    file[26] = 1, file[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned c = colour(x, y);
            unsigned char* p = &file[54 + row * size_t(h - 1 - y) + size_t(x) * 3];
            p[0] = (unsigned char)c, p[1] = (unsigned char)(c >> 8), p[2] = (unsigned char)(c >> 16);
        }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return {};
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    return path;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void* Place(void* renderer, void* texture, int x, int y, int w, int h, int z, int alpha) {
    void* p = QD9_CreatePosition(renderer, texture);
    QD9_SetPosition(p, x, y, w, h, z, alpha, 1);
    return p;
}

void CountFrame(void* context) { ++*static_cast<std::atomic<long>*>(context); }

}  // namespace

int RunComposite(const char* path, double seconds) {
    if (!path || !*path || seconds <= 0) {
        std::fprintf(stderr, "vuv-record: bad file name or duration\n");
        return 2;
    }
    QVS_Initialize();
    _VIDEO_CAPTURE_INFO camera;
    if (QVS_GetVideoCaptureCount() < 1 || !QVS_GetVideoCaptureInfo(0, &camera)) {
        std::fprintf(stderr, "vuv-record: no camera\n");
        QVS_Uninitialize();
        return 1;
    }
    const std::string banner = WriteBmp("banner", 256, 48, [](int x, int y) {
        return unsigned(x) << 16 | unsigned(255 - x) << 8 | unsigned(y * 5);  // red to green, a blue rise
    });
    const std::string badge = WriteBmp("badge", 64, 64, [](int x, int y) {
        return ((x / 8 + y / 8) & 1) ? 0xF0F0F0u : 0x2040A0u;  // a checkerboard
    });

    HWND window = vuv::user::CreateTestWindow(RECT{0, 0, kWidth, kHeight});
    std::atomic<long> frames{0};
    QD9_Init();
    void* main = QD9_CreateMainRenderer(kWidth, kHeight, 0, kFrame, window, CountFrame, &frames);
    void* capture = main ? QD9_CreateCapture(camera.devicePath, 640, 480, QV_COLOR_FORMAT_YUY2, kFrame) : nullptr;
    void* bannerImage = QD9_CreateImage(Wide(banner).c_str());
    void* badgeImage = QD9_CreateImage(Wide(badge).c_str());
    std::remove(banner.c_str());
    std::remove(badge.c_str());
    bool saved = false;
    if (main && capture && bannerImage && badgeImage) {
        // Back to front: the camera, the banner at 60 % opacity, the badge,
        // the camera again in the lower right corner.
        Place(main, capture, 0, 0, kWidth, kHeight, 200, 255);
        Place(main, bannerImage, 40, 40, 768, 144, 100, 153);
        Place(main, badgeImage, 1088, 40, 152, 152, 50, 255);
        Place(main, capture, 880, 440, 360, 240, 10, 255);
        QD9_Start(kFrame);
        QD9_StartRenderer();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        QD9_StopRenderer();
        QD9_Stop();
        saved = vuv::user::SaveWindowPng(window, path);
    } else {
        std::fprintf(stderr, "vuv-record: the compositor could not be set up\n");
    }
    QD9_Exit();  // destroys the renderer, the textures and the positions
    vuv::user::DestroyTestWindow(window);
    QVS_Uninitialize();
    if (!saved) {
        if (main && capture) std::fprintf(stderr, "vuv-record: cannot write %s\n", path);
        return 1;
    }
    std::printf("Composed %ld frames of %dx%d in %.1f s: the first camera, a banner and a badge\n", frames.load(),
                kWidth, kHeight, seconds);
    std::printf("  picture: %s\n", path);
    return 0;
}
