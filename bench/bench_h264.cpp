// H.264 encoding speed: NV12 pictures through the encoding pipeline, and the
// same pictures through x264 alone with the settings the runtime uses, in
// one run. Reported: frames per second of each, the ratio of their best wall
// times and the ratio of the processor time they took.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "encode/pipeline_encode.h"

namespace {

// Encodes one synthetic clip twice per iteration, through the encoding pipeline and through x264
// directly, and compares the two. MakePictures prepares the clip before any timing; each encode
// function then covers opening, encoding, draining and closing, and returns wall seconds or -1 if
// it could not open. BM_H264Encode swaps the order of the two on every iteration, keeps the best
// wall time of each and sums their processor time. The frame rate and bit rate are written out in
// both functions and have to be changed together.
constexpr int kFrames = 300;

// Builds the whole clip in memory, so that making pictures costs nothing during a run; at
// 1920x1080 its 300 pictures take about 933 MB.
std::vector<std::vector<uint8_t>> MakePictures(int w, int h, int count) {
    std::vector<std::vector<uint8_t>> pictures;
    for (int t = 0; t < count; ++t) {
        std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
        // Each picture shifts the pattern by 3 columns and 1 row, which gives the encoder motion
        // to follow. For x = 5, y = 2, t = 1 the value is 8 ^ 3 = 11.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = uint8_t((x + 3 * t) ^ (y + t));
        // The interleaved chroma is half the size of the luma; 128 is neutral, so the clip is
        // grey.
        std::memset(p.data() + size_t(w) * h, 128, size_t(w) * h / 2);
        pictures.push_back(std::move(p));
    }
    return pictures;
}

// Discards the stream and counts its bytes, which gives the caller a result to keep alive.
struct NullSink : IMfxEncoderCallback {
    void OnEncoded(const BYTE*, DWORD bytes, const _ENCODED_FRAME_INFO*, DWORD, DWORD) override { total += bytes; }
    uint64_t total = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the whole process (all encoder threads), which a busy
// machine disturbs less than the wall clock.
double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double EncodeWithPipeline(int w, int h, const std::vector<std::vector<uint8_t>>& pictures) {
    // Declared before the pipeline and therefore destroyed after it, so the callback pointer stays
    // valid throughout.
    NullSink sink;
    CEncodingPipeline pipeline;
    _ENCODING_PIPELINE_PARAM par {};
    par.targetUsage = 4;
    par.codec = MFX_CODEC_AVC;
    par.inputFourcc = MFX_FOURCC_NV12;
    par.picStruct = MFX_PICSTRUCT_PROGRESSIVE;
    // Equal source and destination sizes leave no scaling in the measurement.
    par.srcWidth = par.dstWidth = mfxU16(w);
    par.srcHeight = par.dstHeight = mfxU16(h);
    par.frameRate = 30;
    par.bitRate = 8000;
    par.viewCount = 1;
    par.hardware = 1;
    auto start = std::chrono::steady_clock::now();
    if (pipeline.Init(&par, &sink) != MFX_ERR_NONE) return -1;
    for (const auto& p : pictures) pipeline.EncodeFrame(p.data());
    // Flushing comes before closing so that pictures still held in the pipeline are encoded within
    // the measured time.
    pipeline.Flush();
    pipeline.Close();
    benchmark::DoNotOptimize(sink.total);
    return SecondsSince(start);
}

// x264 alone, set up as the runtime sets it up for the pipeline above.
double EncodeWithX264(int w, int h, const std::vector<std::vector<uint8_t>>& pictures) {
    auto start = std::chrono::steady_clock::now();
    x264_param_t p;
    // The preset overwrites the whole parameter struct, so every setting below must follow it.
    x264_param_default_preset(&p, "veryfast", nullptr);
    p.i_threads = 4;
    // Four threads share the slices of one picture instead of working on successive pictures,
    // which avoids a delay of several frames.
    p.b_sliced_threads = 1;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    p.i_log_level = X264_LOG_WARNING;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    // With a time base of 1/30 second, a timestamp is simply the picture's index.
    p.i_timebase_num = 1;
    p.i_timebase_den = 30;
    p.b_vfr_input = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 0;
    p.i_keyint_max = 250;
    p.i_bframe = 0;
    p.rc.i_rc_method = X264_RC_ABR;
    // In kbit/s and kbit: the peak rate equals the average, and the buffer holds one second of
    // stream.
    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = 8000;
    x264_t* enc = x264_encoder_open(&p);
    if (!enc) return -1;
    uint64_t total = 0;
    x264_nal_t* nals;
    int count;
    x264_picture_t out;
    int64_t pts = 0;
    for (const auto& picture : pictures) {
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        // x264 takes a non-const pointer but only reads the picture. The planes belong to the
        // caller, so x264_picture_clean must not be called on this struct.
        in.img.plane[0] = const_cast<uint8_t*>(picture.data());
        in.img.plane[1] = in.img.plane[0] + size_t(w) * h;
        in.img.i_stride[0] = in.img.i_stride[1] = w;
        in.i_pts = pts++;
        int bytes = x264_encoder_encode(enc, &nals, &count, &in, &out);
        // Zero means that no output is ready yet and a negative value is an error; neither is
        // added.
        if (bytes > 0) total += uint64_t(bytes);
    }
    // A null picture asks for delayed output. The break ends the loop on an error or an empty
    // result, which could otherwise repeat forever.
    while (x264_encoder_delayed_frames(enc) > 0)
        if (x264_encoder_encode(enc, &nals, &count, nullptr, &out) <= 0) break;
    x264_encoder_close(enc);
    benchmark::DoNotOptimize(total);
    return SecondsSince(start);
}

void BM_H264Encode(benchmark::State& state) {
    int w = int(state.range(0)), h = int(state.range(1));
    auto pictures = MakePictures(w, h, kFrames);
    // The best run of each, taken in alternating order, so that the load of
    // a shared machine weighs on both alike.
    double pipelineBest = 1e9, x264Best = 1e9, pipelineCpu = 0, x264Cpu = 0;
    bool pipelineFirst = true;
    auto runPipeline = [&] {
        double cpu = ProcessCpuSeconds();
        double wall = EncodeWithPipeline(w, h, pictures);
        pipelineCpu += ProcessCpuSeconds() - cpu;
        return wall;
    };
    auto runX264 = [&] {
        double cpu = ProcessCpuSeconds();
        double wall = EncodeWithX264(w, h, pictures);
        x264Cpu += ProcessCpuSeconds() - cpu;
        return wall;
    };
    for (auto _ : state) {
        double a, b;
        if (pipelineFirst) {
            a = runPipeline();
            b = runX264();
        } else {
            b = runX264();
            a = runPipeline();
        }
        pipelineFirst = !pipelineFirst;
        // Leaving here reports no counters, since a -1 would otherwise become the best time.
        if (a < 0 || b < 0) {
            state.SkipWithError("encoder did not open");
            return;
        }
        pipelineBest = std::min(pipelineBest, a);
        x264Best = std::min(x264Best, b);
        // Only the pipeline's time becomes the benchmark's own figure; x264 shows up in the
        // counters alone.
        state.SetIterationTime(a);
    }
    state.counters["cpu_ratio"] = pipelineCpu / x264Cpu;
    state.counters["pipeline_fps"] = kFrames / pipelineBest;
    state.counters["x264_fps"] = kFrames / x264Best;
    // Above 1 the pipeline is slower than x264 alone.
    state.counters["time_ratio"] = pipelineBest / x264Best;
}

// An even number of iterations lets each encoder go first equally often, here twice.
BENCHMARK(BM_H264Encode)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
