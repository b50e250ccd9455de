// Colour conversions of one 1920x1080 frame: ours through the converter,
// libyuv's (with its own arithmetic) for every pair it also converts, and the
// portable against the SSE2 form of each row converter that has one. Prints
// a table of time per frame and the ratio ours / libyuv at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <libyuv.h>

#include "imaging/color_space_converter.h"
#include "imaging/row_converters.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// One picture of a code, laid out as the converter expects.
struct Frame {
    uint32_t fourcc;
    int32_t stride;
    uint8_t* block;
    uint8_t* data;
    Frame(uint32_t f) : fourcc(f), stride(int32_t(FourccStride(f, kW))) {
        // Successive frames start at different offsets within a page, so that
        // a source and its destination do not alias in the caches.
        static int count = 0;
        block = static_cast<uint8_t*>(std::aligned_alloc(64, size_t(stride) * kH * 2 + 4096));
        data = block + (count++ % 8) * 512 + 64;
        uint32_t x = 7;  // noise from a linear congruential generator
        for (size_t i = 0; i < size_t(stride) * kH * 2; ++i) {
            x = x * 1664525u + 1013904223u;
            data[i] = uint8_t(x >> 24);
        }
    }
    ~Frame() { std::free(block); }
    uint8_t* Y() const { return data; }
    // The chroma planes of "I420" and the UV plane of "NV12".
    uint8_t* U() const { return data + int64_t(stride) * kH; }
    uint8_t* V() const { return data + int64_t(stride) * kH * 5 / 4; }
    int32_t CS() const { return fourcc == FOURCC_NV12 ? stride : stride / 2; }
};

using Peer = std::function<void(const Frame& s, Frame& d)>;

struct Pair {
    uint32_t src, dst;
    Peer peer;  // empty when libyuv has no such conversion
};

std::string Name(uint32_t f) { return std::string{char(f), char(f >> 8), char(f >> 16), char(f >> 24)}; }

const std::vector<Pair>& Pairs() {
    using namespace libyuv;
    static const std::vector<Pair> pairs = {
        {::FOURCC_RG32, ::FOURCC_RG32, [](const Frame& s, Frame& d) { ARGBCopy(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG32, ::FOURCC_RG24, [](const Frame& s, Frame& d) { ARGBToRGB24(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG32, ::FOURCC_RG16, [](const Frame& s, Frame& d) { ARGBToRGB565(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG32, ::FOURCC_RG15, [](const Frame& s, Frame& d) { ARGBToARGB1555(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG24, ::FOURCC_RG32, [](const Frame& s, Frame& d) { RGB24ToARGB(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG16, ::FOURCC_RG32, [](const Frame& s, Frame& d) { RGB565ToARGB(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG15, ::FOURCC_RG32, [](const Frame& s, Frame& d) { ARGB1555ToARGB(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG32, ::FOURCC_YUY2, [](const Frame& s, Frame& d) { ARGBToYUY2(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG32, ::FOURCC_UYVY, [](const Frame& s, Frame& d) { ARGBToUYVY(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_RG32, ::FOURCC_I420, [](const Frame& s, Frame& d) { ARGBToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), kW, kH); }},
        {::FOURCC_RG24, ::FOURCC_I420, [](const Frame& s, Frame& d) { RGB24ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), kW, kH); }},
        {::FOURCC_RG16, ::FOURCC_I420, [](const Frame& s, Frame& d) { RGB565ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), kW, kH); }},
        {::FOURCC_RG15, ::FOURCC_I420, [](const Frame& s, Frame& d) { ARGB1555ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), kW, kH); }},
        {::FOURCC_RG32, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { ARGBToI400(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_YUY2, ::FOURCC_UYVY, {}},
        {::FOURCC_YUY2, ::FOURCC_I420, [](const Frame& s, Frame& d) { YUY2ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), kW, kH); }},
        {::FOURCC_YUY2, ::FOURCC_NV12, [](const Frame& s, Frame& d) { YUY2ToNV12(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), kW, kH); }},
        {::FOURCC_YUY2, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { YUY2ToY(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_UYVY, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { UYVYToY(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_UYVY, ::FOURCC_I420, [](const Frame& s, Frame& d) { UYVYToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), kW, kH); }},
        {::FOURCC_UYVY, ::FOURCC_NV12, [](const Frame& s, Frame& d) { UYVYToNV12(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), kW, kH); }},
        {::FOURCC_YUY2, ::FOURCC_RG32, [](const Frame& s, Frame& d) { YUY2ToARGB(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_UYVY, ::FOURCC_RG32, [](const Frame& s, Frame& d) { UYVYToARGB(s.Y(), s.stride, d.Y(), d.stride, kW, kH); }},
        {::FOURCC_I420, ::FOURCC_I420, [](const Frame& s, Frame& d) { I420Copy(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), kW, kH); }},
        {::FOURCC_I420, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { I420ToI400(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, kW, kH); }},
        {::FOURCC_I420, ::FOURCC_YUY2, [](const Frame& s, Frame& d) { I420ToYUY2(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, kW, kH); }},
        {::FOURCC_I420, ::FOURCC_UYVY, [](const Frame& s, Frame& d) { I420ToUYVY(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, kW, kH); }},
        {::FOURCC_I420, ::FOURCC_RG32, [](const Frame& s, Frame& d) { I420ToARGB(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, kW, kH); }},
        {::FOURCC_I420, ::FOURCC_RG24, [](const Frame& s, Frame& d) { I420ToRGB24(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, kW, kH); }},
        {::FOURCC_I420, ::FOURCC_RG16, [](const Frame& s, Frame& d) { I420ToRGB565(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, kW, kH); }},
        {::FOURCC_I420, ::FOURCC_RG15, [](const Frame& s, Frame& d) { I420ToARGB1555(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, kW, kH); }},
        {::FOURCC_NV12, ::FOURCC_NV12, [](const Frame& s, Frame& d) { NV12Copy(s.Y(), s.stride, s.U(), s.CS(), d.Y(), d.stride, d.U(), d.CS(), kW, kH); }},
        {::FOURCC_NV12, ::FOURCC_YUY2, {}},
        {::FOURCC_NV12, ::FOURCC_UYVY, {}},
    };
    return pairs;
}

void Ours(benchmark::State& state, uint32_t sf, uint32_t df) {
    Frame s(sf), d(df);
    CColorSpaceConverter c;
    if (!c.SetFormats(sf, df)) {
        state.SkipWithError("pair refused");
        return;
    }
    for (auto _ : state) {
        c.Convert(s.data, s.stride, kW, kH, 0, 0, d.data, d.stride, kW, kH, 0, 0, kW, kH, 0);
        benchmark::ClobberMemory();
    }
}

void Libyuv(benchmark::State& state, const Pair& p) {
    Frame s(p.src), d(p.dst);
    for (auto _ : state) {
        p.peer(s, d);
        benchmark::ClobberMemory();
    }
}

#if defined(VUV_HAVE_SSE2)
void ToPlanarRow(benchmark::State& state, ToPlanarFn fn, uint32_t df) {
    Frame s(FOURCC_YUY2), d(df);
    const PlaneRef planes[3] = {{d.Y(), d.stride}, {d.U(), d.CS()}, {d.V(), d.CS()}};
    for (auto _ : state) {
        fn(s.data, s.stride, planes, kW, kH, 0);
        benchmark::ClobberMemory();
    }
}
void Row(benchmark::State& state, RowFn fn, uint32_t df) {
    Frame s(FOURCC_YUY2), d(df);
    for (auto _ : state) {
        fn(s.data, s.stride, d.data, d.stride, kW, kH, 0);
        benchmark::ClobberMemory();
    }
}
#endif

// Collects the time per frame of every run, for the closing table.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> micros;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred)
                micros[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const Pair& p : Pairs()) {
        const std::string pair = Name(p.src) + "->" + Name(p.dst);
        benchmark::RegisterBenchmark(("ours/" + pair).c_str(), Ours, p.src, p.dst)->Unit(benchmark::kMicrosecond);
        if (p.peer)
            benchmark::RegisterBenchmark(("libyuv/" + pair).c_str(), Libyuv, p)->Unit(benchmark::kMicrosecond);
    }
#if defined(VUV_HAVE_SSE2)
    struct RowPair {
        const char* name;
        ToPlanarFn planarC, planarSse2;
        RowFn rowC, rowSse2;
        uint32_t dst;
    } rows[] = {
        {"YUY2->I420", Yuy2To420Row_C, Yuy2To420Row_SSE2, nullptr, nullptr, FOURCC_I420},
        {"YUY2->NV12", Yuy2ToNv12Row_C, Yuy2ToNv12Row_SSE2, nullptr, nullptr, FOURCC_NV12},
        {"YUY2->GRAY", nullptr, nullptr, Yuy2ToGrayRow_C, Yuy2ToGrayRow_SSE2, FOURCC_GRAY},
        {"UYVY->GRAY", nullptr, nullptr, UyvyToGrayRow_C, UyvyToGrayRow_SSE2, FOURCC_GRAY},
        {"YUY2->UYVY", nullptr, nullptr, SwapYuy2UyvyRow_C, SwapYuy2UyvyRow_SSE2, FOURCC_UYVY},
    };
    for (const RowPair& r : rows) {
        const std::string n = r.name;
        if (r.planarC) {
            benchmark::RegisterBenchmark(("portable/" + n).c_str(), ToPlanarRow, r.planarC, r.dst)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("sse2/" + n).c_str(), ToPlanarRow, r.planarSse2, r.dst)->Unit(benchmark::kMicrosecond);
        } else {
            benchmark::RegisterBenchmark(("portable/" + n).c_str(), Row, r.rowC, r.dst)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("sse2/" + n).c_str(), Row, r.rowSse2, r.dst)->Unit(benchmark::kMicrosecond);
        }
    }
#endif
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\n%-12s %12s %12s %8s\n", "pair", "ours us", "libyuv us", "ratio");
    for (const Pair& p : Pairs()) {
        const std::string pair = Name(p.src) + "->" + Name(p.dst);
        auto ours = collector.micros.find("ours/" + pair);
        auto peer = collector.micros.find("libyuv/" + pair);
        if (ours == collector.micros.end())
            continue;
        if (peer == collector.micros.end())
            std::printf("%-12s %12.1f %12s %8s\n", pair.c_str(), ours->second, "-", "-");
        else
            std::printf("%-12s %12.1f %12.1f %8.2f\n", pair.c_str(), ours->second, peer->second,
                        ours->second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
