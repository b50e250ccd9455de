// One composed frame of the compositor: four 640x480 positions (a running
// RGB32 capture, uploaded every frame, and three images) at different depths
// and opacities, scaled onto a 1920x1080 back buffer; beside it pixman doing
// the same scaled, filtered, blended composite straight from prepared
// pictures. The compositor's counter "ratio" divides its time by pixman's.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "VuvIVIderar2.h"
#include "d3d9/d3d9_control.h"
#include "dshow/capture_control.h"
#include "render/d9_main_renderer_module.h"
#include "render/d9_texture_module.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace {

namespace sim = vuv::sim;

// Measures the cost of one composed frame in two ways over the same layout. BM_PixmanDirect times
// Direct::Compose by itself, while BM_CompositorFrame sets up a simulated camera, three image
// files and a renderer, times upload plus composition, and then runs Direct for the same number of
// frames to form the ratio. kPlacements, kColours and Picture feed both sides, so a change there
// alters both workloads together. Set-up and teardown lie outside the timed loops.
constexpr int kW = 640, kH = 480, kCanvasW = 1920, kCanvasH = 1080;

struct Placement {
    // Position and size are in canvas pixels. Direct ignores z and paints in array order, so the
    // array has to stay sorted from the largest z to the smallest. An alpha of 255 is opaque.
    int x, y, w, h, z, alpha;
};
// Back to front: the capture, then the three images.
const Placement kPlacements[4] = {{0, 0, 1280, 720, 200, 255},
                                  {640, 360, 1280, 720, 100, 200},
                                  {200, 500, 960, 540, 50, 128},
                                  {1000, 100, 640, 480, 10, 255}};
// Indexed like kPlacements. The alpha byte is 0xFF throughout, so the pixels are already valid as
// premultiplied ones.
const uint32_t kColours[4] = {0xFF2040C0, 0xFFC04020, 0xFF20C040, 0xFFE0E0E0};

// Fills a picture with a checkerboard of 16-pixel squares by flipping bits of the colour in every
// other square: 0xFF2040C0 alternates with 0xFF1070F0. The mask leaves the alpha byte alone.
std::vector<uint32_t> Picture(uint32_t colour) {
    std::vector<uint32_t> px(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) px[size_t(y) * kW + size_t(x)] = colour ^ uint32_t((x / 16 + y / 16) & 1) * 0x303030;
    return px;
}

// Writes picture n to a file and returns its path, which the caller removes. The process id in the
// name keeps concurrent runs apart.
std::string WriteImage(int n) {
    // A 32-bit bottom-up BMP.
    const std::string path = "/tmp/bench_compositor_" + std::to_string(getpid()) + "_" + std::to_string(n) + ".bmp";
    const std::vector<uint32_t> px = Picture(kColours[n]);
    // 54 is the 14-byte file header plus the 40-byte info header; fields not set below stay 0,
    // which for the compression field means plain pixels.
    std::vector<uint8_t> file(54 + px.size() * 4, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
    file[0] = 'B', file[1] = 'M';
    put(2, uint32_t(file.size())), put(10, 54), put(14, 40), put(18, kW), put(22, kH);
    file[26] = 1, file[28] = 32;
    // A positive height means the bottom row comes first, so row 0 lands in file row 479. Rows of
    // 2560 bytes are a multiple of 4 and need no padding.
    for (int y = 0; y < kH; ++y) std::memcpy(&file[54 + size_t(kH - 1 - y) * kW * 4], &px[size_t(y) * kW], kW * 4);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    return path;
}

// pixman alone: the same clear and composites from premultiplied pictures,
// sampled where the Direct3D 9 device samples.
struct Direct {
    std::vector<uint32_t> canvas = std::vector<uint32_t>(size_t(kCanvasW) * kCanvasH);
    // pixman reads these buffers in place, so they must outlive the images created in Compose.
    std::vector<std::vector<uint32_t>> pictures;
    Direct() {
        for (uint32_t c : kColours) pictures.push_back(Picture(c));
    }
    void Compose() {
        pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kCanvasW, kCanvasH, canvas.data(), kCanvasW * 4);
        // The stride here counts 32-bit words, unlike the byte strides given when the images are
        // created.
        pixman_fill(canvas.data(), kCanvasW, 32, 0, 0, kCanvasW, kCanvasH, 0xFFFF0000);
        for (int i = 0; i < 4; ++i) {
            const Placement& p = kPlacements[i];
            pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, kW, kH, pictures[size_t(i)].data(), kW * 4);
            const double sx = double(kW) / p.w, sy = double(kH) / p.h;
            // The transform leads from canvas to picture. pixman starts at the pixel centre, and
            // the offset cancels both the position and that half pixel: for x = 640 and sx = 0.5,
            // canvas pixel 642 gives 642.5 * 0.5 - 320.25 = 1.0.
            pixman_transform_t t = {{{pixman_double_to_fixed(sx), 0, pixman_double_to_fixed(-sx * (p.x + 0.5))},
                                     {0, pixman_double_to_fixed(sy), pixman_double_to_fixed(-sy * (p.y + 0.5))},
                                     {0, 0, pixman_fixed_1}}};
            pixman_image_set_transform(src, &t);
            pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
            // Bilinear filtering reads past the border; padding repeats the edge pixel there
            // instead of mixing in transparent black.
            pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
            // Widens 8 bits to 16 exactly: 255 becomes 65535 and 128 becomes 32896. Opaque
            // positions pass no mask at all.
            pixman_color_t m{0, 0, 0, uint16_t(p.alpha * 257)};
            pixman_image_t* mask = p.alpha == 255 ? nullptr : pixman_image_create_solid_fill(&m);
            const int x1 = std::min(p.x + p.w, kCanvasW), y1 = std::min(p.y + p.h, kCanvasH);
            // The source origin equals the canvas position because the transform expects canvas
            // coordinates.
            pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dst, p.x, p.y, 0, 0, p.x, p.y, x1 - p.x, y1 - p.y);
            if (mask) pixman_image_unref(mask);
            pixman_image_unref(src);
        }
        pixman_image_unref(dst);
    }
};

void BM_PixmanDirect(benchmark::State& state) {
    Direct direct;
    for (auto _ : state) {
        direct.Compose();
        // Makes the compiler treat the canvas as read, so the writes cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetLabel("per composed frame");
}
BENCHMARK(BM_PixmanDirect)->Unit(benchmark::kMillisecond);

void BM_CompositorFrame(benchmark::State& state) {
    sim::ClearCameras();
    sim::Camera camera = sim::DefaultCamera();
    camera.pins[0].capabilities = {sim::MakeVideoCapability(32, kW, kH, 333333)};
    const int id = sim::DeclareCamera(camera);
    sim::SetCameraStepMode(id, true);
    QVS_Initialize();  // GDI+ for the images
    QD9_Init();
    // Without a window the present shows nothing: the composite alone is measured.
    void* main = QD9_CreateMainRenderer(kCanvasW, kCanvasH, 0, 333333, nullptr, nullptr, nullptr);
    void* textures[4] = {QD9_CreateCapture(sim::GetCamera(id)->displayName->c_str(), kW, kH, QV_COLOR_FORMAT_RGB32,
                                           333333)};
    std::vector<std::string> files;
    // Starts at 1 because texture 0 is the capture. Widening the path character by character is
    // enough for its ASCII text.
    for (int i = 1; i < 4; ++i) {
        files.push_back(WriteImage(i));
        const std::u16string wide(files.back().begin(), files.back().end());
        textures[i] = QD9_CreateImage(wide.c_str());
    }
    for (int i = 0; i < 4; ++i) {
        if (!textures[i]) {
            state.SkipWithError("the compositor could not be set up");
            // The same teardown order as at the end: the renderer first, then what was initialised
            // before it.
            QD9_Exit();
            QVS_Uninitialize();
            return;
        }
        const Placement& p = kPlacements[i];
        QD9_SetPosition(QD9_CreatePosition(main, textures[i]), p.x, p.y, p.w, p.h, p.z, p.alpha, 1);
    }
    // Frames are delivered before the clock starts, so their delivery is not part of the measured
    // time.
    sim::DeliverFrames(id, 2);
    // The handles are the module objects themselves, which lets the loop drive upload and
    // composition directly on this thread.
    auto* renderer = static_cast<CD9MainRendererModule*>(main);
    auto* capture = static_cast<CD9TextureModule*>(textures[0]);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    for (auto _ : state) {
        capture->Upload();  // a new picture in the capture texture every frame
        renderer->OnTimedTask();
    }
    // Keeps the divisions below defined if the loop ran no iteration.
    const int64_t frames = std::max<int64_t>(1, state.iterations());
    const double composed = std::chrono::duration<double>(Clock::now() - started).count() / double(frames);
    Direct direct;
    const auto start = Clock::now();
    for (int64_t i = 0; i < frames; ++i) direct.Compose();
    const double pixman = std::chrono::duration<double>(Clock::now() - start).count() / double(frames);
    QD9_Exit();
    QVS_Uninitialize();
    for (const std::string& f : files) std::remove(f.c_str());
    state.counters["pixman_ms"] = pixman * 1e3;
    // Below 1 the compositor is faster. Its time includes the upload, for which the pixman side
    // has no counterpart.
    state.counters["ratio"] = composed / pixman;
    state.SetLabel("per composed frame");
}
BENCHMARK(BM_CompositorFrame)->Unit(benchmark::kMillisecond);

}  // namespace
