// Colour conversions, ours through the converter against libyuv (with its
// own arithmetic) for every pair it also converts, at 1920x1080 and 640x480.
// Each pair runs in rounds that alternate ours and libyuv on the same
// buffers; the table gives the median processor time per frame of each, the
// median over the rounds of their ratio, and the worst ratio. The goal is
// every ratio at or below 1.0.
//
// --forms adds, for every pair, the time of the installed row converter's
// form at each SIMD level this processor runs (portable, SSE2, SSSE3, AVX2),
// at 1920x1080. --rounds N sets the rounds (default 15); --only TEXT keeps the
// pairs whose name ("RG32->I420") contains TEXT.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <libyuv.h>

#include "bench_timing.h"
#include "imaging/color_space_converter.h"
#include "imaging/row_converters.h"

namespace {

// Times picture format conversions and prints the results as tables on standard output. Pairs() is
// the shared list of work: CompareWithLibyuv runs the selected entries at both sizes against their
// libyuv calls, and CompareForms, run afterwards on request, repeats the entries that have a row
// kernel once per SIMD form. Both build a source and a destination Frame, set the converter's
// formats before calling Convert, and hand closures to the timing helpers. CompareForms swaps
// entries of global row-converter tables, so it puts each one back before it goes on to the next
// pair.
struct Size {
    int w, h;
};
// CompareForms takes the first entry alone, so the large size has to stay in front.
const Size kSizes[] = {{1920, 1080}, {640, 480}};

// One picture of a code, laid out as the converter expects.
struct Frame {
    uint32_t fourcc;
    int w, h;
    int32_t stride;
    // The allocation itself, owned by the frame; data points into it and must not be freed on its
    // own.
    uint8_t* block;
    uint8_t* data;
    Frame(uint32_t f, Size s) : fourcc(f), w(s.w), h(s.h), stride(int32_t(FourccStride(f, uint32_t(s.w)))) {
        // Successive frames start at different offsets within a page, so that
        // a source and its destination do not alias in the caches.
        static int count = 0;
        // A planar 4:2:0 picture needs stride * h * 3 / 2 bytes, so twice stride * h holds the
        // chroma planes of every code in the table as well.
        const size_t bytes = size_t(stride) * size_t(h) * 2;
        // The extra 4096 bytes cover the largest start offset, 7 * 512 + 64 = 3648.
        // std::aligned_alloc wants a size that is a multiple of 64: with 1080 rows a stride
        // divisible by 4 is enough, since 4 * 1080 * 2 = 8640 = 135 * 64. Check this again when
        // adding a size.
        block = static_cast<uint8_t*>(std::aligned_alloc(64, bytes + 4096));
        // The offsets run 64, 576, 1088 and so on up to 3648, then start over, so a source and the
        // destination built right after it differ by 512 bytes or more within a page. Each offset
        // is a multiple of 64, which keeps the data as aligned as the block.
        data = block + (count++ % 8) * 512 + 64;
        // The fixed seed gives every frame the same byte sequence, so runs are comparable. The top
        // byte is taken because the low bits of such a generator repeat after short periods.
        // Destinations are filled too, which touches their pages before the timing starts.
        uint32_t x = 7;  // noise from a linear congruential generator
        for (size_t i = 0; i < bytes; ++i) {
            x = x * 1664525u + 1013904223u;
            data[i] = uint8_t(x >> 24);
        }
    }
    // A copy would share block, and the two destructors would free it twice.
    Frame(const Frame&) = delete;
    ~Frame() { std::free(block); }
    uint8_t* Y() const { return data; }
    // The chroma planes of "I420" and the UV plane of "NV12".
    uint8_t* U() const { return data + int64_t(stride) * h; }
    // The V plane follows the luma and a U plane of a quarter of its size. With stride 1920 and
    // 1080 rows, U begins at byte 2073600 and V at 2592000.
    uint8_t* V() const { return data + int64_t(stride) * h * 5 / 4; }
    // Bytes per chroma row: NV12 interleaves U and V and so needs the full luma stride, while I420
    // has half of it in each plane, 960 for a stride of 1920.
    int32_t CS() const { return fourcc == FOURCC_NV12 ? stride : stride / 2; }
};

using Peer = std::function<void(const Frame& s, Frame& d)>;

struct Pair {
    uint32_t src, dst;
    Peer peer;  // empty when libyuv has no such conversion
};

// Spells a code from its lowest byte upwards, so 0x30323449 gives "I420". The result has four
// characters whatever the code is.
std::string Name(uint32_t f) { return std::string{char(f), char(f >> 8), char(f >> 16), char(f >> 24)}; }

// The table is built on the first call and shared by both comparisons; its order is the order of
// the printed rows. A peer works on the whole picture and drops libyuv's return value. For an NV12
// picture, U() and CS() describe the interleaved plane.
const std::vector<Pair>& Pairs() {
    using namespace libyuv;
    // The leading :: picks the converter's own codes. The using directive also brings in libyuv's
    // enumerators, such as its FOURCC_I420, and an unqualified name would be ambiguous.
    static const std::vector<Pair> pairs = {
        {::FOURCC_RG32, ::FOURCC_RG32, [](const Frame& s, Frame& d) { ARGBCopy(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG32, ::FOURCC_RG24, [](const Frame& s, Frame& d) { ARGBToRGB24(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG32, ::FOURCC_RG16, [](const Frame& s, Frame& d) { ARGBToRGB565(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG32, ::FOURCC_RG15, [](const Frame& s, Frame& d) { ARGBToARGB1555(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG24, ::FOURCC_RG32, [](const Frame& s, Frame& d) { RGB24ToARGB(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG24, ::FOURCC_RG16, {}},
        {::FOURCC_RG24, ::FOURCC_RG15, {}},
        {::FOURCC_RG16, ::FOURCC_RG32, [](const Frame& s, Frame& d) { RGB565ToARGB(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG16, ::FOURCC_RG24, {}},
        {::FOURCC_RG16, ::FOURCC_RG15, {}},
        {::FOURCC_RG15, ::FOURCC_RG32, [](const Frame& s, Frame& d) { ARGB1555ToARGB(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG15, ::FOURCC_RG24, {}},
        {::FOURCC_RG15, ::FOURCC_RG16, {}},
        {::FOURCC_RG32, ::FOURCC_YUY2, [](const Frame& s, Frame& d) { ARGBToYUY2(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG32, ::FOURCC_UYVY, [](const Frame& s, Frame& d) { ARGBToUYVY(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG24, ::FOURCC_YUY2, {}},
        {::FOURCC_RG32, ::FOURCC_I420, [](const Frame& s, Frame& d) { ARGBToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), s.w, s.h); }},
        {::FOURCC_RG24, ::FOURCC_I420, [](const Frame& s, Frame& d) { RGB24ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), s.w, s.h); }},
        {::FOURCC_RG16, ::FOURCC_I420, [](const Frame& s, Frame& d) { RGB565ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), s.w, s.h); }},
        {::FOURCC_RG15, ::FOURCC_I420, [](const Frame& s, Frame& d) { ARGB1555ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), s.w, s.h); }},
        {::FOURCC_RG32, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { ARGBToI400(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG24, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { RGB24ToJ400(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_RG16, ::FOURCC_GRAY, {}},
        {::FOURCC_YUY2, ::FOURCC_UYVY, {}},
        {::FOURCC_YUY2, ::FOURCC_I420, [](const Frame& s, Frame& d) { YUY2ToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), s.w, s.h); }},
        {::FOURCC_YUY2, ::FOURCC_NV12, [](const Frame& s, Frame& d) { YUY2ToNV12(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), s.w, s.h); }},
        {::FOURCC_YUY2, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { YUY2ToY(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_UYVY, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { UYVYToY(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_UYVY, ::FOURCC_I420, [](const Frame& s, Frame& d) { UYVYToI420(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), s.w, s.h); }},
        {::FOURCC_UYVY, ::FOURCC_NV12, [](const Frame& s, Frame& d) { UYVYToNV12(s.Y(), s.stride, d.Y(), d.stride, d.U(), d.CS(), s.w, s.h); }},
        {::FOURCC_YUY2, ::FOURCC_RG32, [](const Frame& s, Frame& d) { YUY2ToARGB(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_UYVY, ::FOURCC_RG32, [](const Frame& s, Frame& d) { UYVYToARGB(s.Y(), s.stride, d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_YUY2, ::FOURCC_RG24, {}},
        {::FOURCC_I420, ::FOURCC_I420, [](const Frame& s, Frame& d) { I420Copy(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, d.U(), d.CS(), d.V(), d.CS(), s.w, s.h); }},
        {::FOURCC_I420, ::FOURCC_GRAY, [](const Frame& s, Frame& d) { I420ToI400(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_I420, ::FOURCC_YUY2, [](const Frame& s, Frame& d) { I420ToYUY2(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_I420, ::FOURCC_UYVY, [](const Frame& s, Frame& d) { I420ToUYVY(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_I420, ::FOURCC_RG32, [](const Frame& s, Frame& d) { I420ToARGB(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_I420, ::FOURCC_RG24, [](const Frame& s, Frame& d) { I420ToRGB24(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_I420, ::FOURCC_RG16, [](const Frame& s, Frame& d) { I420ToRGB565(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_I420, ::FOURCC_RG15, [](const Frame& s, Frame& d) { I420ToARGB1555(s.Y(), s.stride, s.U(), s.CS(), s.V(), s.CS(), d.Y(), d.stride, s.w, s.h); }},
        {::FOURCC_NV12, ::FOURCC_NV12, [](const Frame& s, Frame& d) { NV12Copy(s.Y(), s.stride, s.U(), s.CS(), d.Y(), d.stride, d.U(), d.CS(), s.w, s.h); }},
        {::FOURCC_NV12, ::FOURCC_YUY2, {}},
        {::FOURCC_NV12, ::FOURCC_UYVY, {}},
    };
    return pairs;
}

// Converts the full picture in one call: the offsets are zero and the extent is the source's. The
// converter must already have accepted the formats of s and d through SetFormats.
void Convert(CColorSpaceConverter& c, const Frame& s, Frame& d) {
    c.Convert(s.data, s.stride, uint32_t(s.w), uint32_t(s.h), 0, 0, d.data, d.stride, uint32_t(d.w), uint32_t(d.h),
              0, 0, uint32_t(s.w), uint32_t(s.h), 0);
}

// Stays empty without --only, and a search for an empty string succeeds at position 0, so no pair
// is filtered out.
std::string g_only;
// A case-sensitive substring test on the joined name: "->I420" keeps the pairs that write I420,
// "I420->" those that read it, and "I420" both.
bool Selected(const Pair& p) { return (Name(p.src) + "->" + Name(p.dst)).find(g_only) != std::string::npos; }

// Prints one row per selected pair and a summary per size. Pairs without a peer show our time
// alone and stay out of the summary's counts.
void CompareWithLibyuv(int rounds) {
    std::printf("%-12s %10s %10s %10s %7s\n", "pair", "size", "ours us", "libyuv us", "ratio");
    for (const Size& size : kSizes) {
        double worst = 0;
        std::string worstPair;
        int over = 0, compared = 0;
        for (const Pair& p : Pairs()) {
            if (!Selected(p))
                continue;
            // The closures below hold references to these buffers and to the converter, so all
            // three have to live until the rounds are over.
            Frame s(p.src, size), d(p.dst, size);
            CColorSpaceConverter c;
            // A refused pair gets a line of its own and is neither timed nor counted.
            if (!c.SetFormats(p.src, p.dst)) {
                std::printf("%s->%s refused\n", Name(p.src).c_str(), Name(p.dst).c_str());
                continue;
            }
            // Position decides the meaning of the results: t[0] is ours, and t[1] is libyuv,
            // present only when the pair has a peer.
            std::vector<std::function<void()>> fns = {[&] { Convert(c, s, d); }};
            if (p.peer)
                fns.push_back([&] { p.peer(s, d); });
            const std::vector<std::vector<double>> t = AlternateRounds(fns, rounds);
            const std::string pair = Name(p.src) + "->" + Name(p.dst);
            const std::string dims = std::to_string(size.w) + "x" + std::to_string(size.h);
            if (!p.peer) {
                std::printf("%-12s %10s %10.1f %10s %7s\n", pair.c_str(), dims.c_str(), Median(t[0]), "-", "-");
                continue;
            }
            // Ours over libyuv, taken round by round, so it can differ slightly from the quotient
            // of the two medians printed beside it.
            const double ratio = MedianRatio(t[0], t[1]);
            ++compared;
            // Tested before rounding: a ratio of 1.004 prints as 1.00 but still counts and is
            // marked as above 1.0.
            over += ratio > 1.0;
            if (ratio > worst)
                worst = ratio, worstPair = pair;
            std::printf("%-12s %10s %10.1f %10.1f %7.2f%s\n", pair.c_str(), dims.c_str(), Median(t[0]), Median(t[1]), ratio,
                        ratio > 1.0 ? "  above 1.0" : "");
        }
        // When no selected pair has a peer, worst is still 0 and the line reads 0.00 with no name
        // and 0 of 0 pairs.
        std::printf("%dx%d: worst ratio %.2f (%s); %d of %d pairs above 1.0\n\n", size.w, size.h, worst,
                    worstPair.c_str(), over, compared);
    }
}

// The row-converter pointer a pair's kernel reads, for running each form
// through the converter.
struct Slot {
    // Address of the live table entry, viewed as a plain pointer so that entries of different
    // function types fit one struct.
    void** pointer;
    // Gives the form for a level, or null when there is none; CompareForms skips the null ones.
    std::function<void*(SimdLevel)> formAt;
};

// Erases the function type of a table entry and of its form lookup. Callers name Fn explicitly
// because it cannot be deduced from a lambda passed as std::function. Code and data pointers must
// have the same size for the casts to work, as they do on POSIX systems.
template <class Fn>
Slot SlotOf(Fn& pointer, std::function<Fn(SimdLevel)> formAt) {
    return {reinterpret_cast<void**>(&pointer), [formAt](SimdLevel l) { return reinterpret_cast<void*>(formAt(l)); }};
}

// Index of an RGB code in the row-converter tables, or -1 for any other code; SlotOfPair uses the
// sign as its test for the family.
int RgbIndex(uint32_t f) {
    return f == FOURCC_RG32 ? kRgb32 : f == FOURCC_RG24 ? kRgb24 : f == FOURCC_RG16 ? kRgb16 : f == FOURCC_RG15 ? kRgb15 : -1;
}
int PackedIndex(uint32_t f) { return f == FOURCC_YUY2 ? kPackedYuy2 : f == FOURCC_UYVY ? kPackedUyvy : -1; }

// Finds the table entry that serves a pair by sorting both codes into RGB, packed and planar
// families. On false the slot is left as it was and must not be used.
bool SlotOfPair(const Pair& p, Slot& slot) {
    const int rs = RgbIndex(p.src), rd = RgbIndex(p.dst), ps = PackedIndex(p.src), pd = PackedIndex(p.dst);
    // Equal RGB codes match neither this branch nor a later one, so RG32->RG32 ends in the final
    // else like the other copies.
    if (rs >= 0 && rd >= 0 && rs != rd)
        slot = SlotOf<RowFn>(g_rgbToRgbRow[rs][rd], [=](SimdLevel l) { return RgbToRgbRowForm(rs, rd, l); });
    else if (rs >= 0 && p.dst == FOURCC_I420)
        slot = SlotOf<ToPlanarFn>(g_rgbTo420Row[rs], [=](SimdLevel l) { return RgbTo420RowForm(rs, l); });
    else if (rs >= 0 && p.dst == FOURCC_GRAY)
        slot = SlotOf<RowFn>(g_rgbToGrayRow[rs], [=](SimdLevel l) { return RgbToGrayRowForm(rs, l); });
    else if (rs >= 0 && pd >= 0)
        slot = SlotOf<RowFn>(g_rgbToPackedRow[rs][pd], [=](SimdLevel l) { return RgbToPackedRowForm(rs, pd, l); });
    else if (p.src == FOURCC_I420 && rd >= 0)
        slot = SlotOf<FromPlanarFn>(g_420ToRgbRow[rd], [=](SimdLevel l) { return Yuv420ToRgbRowForm(rd, l); });
    else if (ps >= 0 && rd >= 0)
        slot = SlotOf<RowFn>(g_packedToRgbRow[ps][rd], [=](SimdLevel l) { return PackedToRgbRowForm(ps, rd, l); });
    else if (ps >= 0 && (p.dst == FOURCC_I420 || p.dst == FOURCC_NV12)) {
        // ps serves as a truth value here and in the branches below, as does pd, which works only
        // while kPackedYuy2 is 0 and kPackedUyvy is not.
        const int id = p.dst == FOURCC_NV12 ? (ps ? kUyvyToNv12 : kYuy2ToNv12) : (ps ? kUyvyTo420 : kYuy2To420);
        slot = SlotOf<ToPlanarFn>(g_yuvToPlanarRow[id], [=](SimdLevel l) { return YuvToPlanarRowForm(id, l); });
    } else if ((p.src == FOURCC_I420 || p.src == FOURCC_NV12) && pd >= 0) {
        const int id = p.src == FOURCC_NV12 ? (pd ? kNv12ToUyvy : kNv12ToYuy2) : (pd ? k420ToUyvy : k420ToYuy2);
        slot = SlotOf<FromPlanarFn>(g_yuvFromPlanarRow[id], [=](SimdLevel l) { return YuvFromPlanarRowForm(id, l); });
    } else if (ps >= 0 && (p.dst == FOURCC_GRAY || pd >= 0)) {
        // A packed destination is tested first; the swap has one id for both directions, since
        // exchanging the bytes of each pair undoes itself.
        const int id = pd >= 0 ? kYuy2UyvySwap : ps ? kUyvyToGray : kYuy2ToGray;
        slot = SlotOf<RowFn>(g_yuvRow[id], [=](SimdLevel l) { return YuvRowForm(id, l); });
    } else {
        return false;  // a copy
    }
    return true;
}

// Times each available form of a pair's row converter by writing it into the live table entry and
// running the ordinary conversion, so the converter's own overhead is part of every figure.
void CompareForms(int rounds) {
    const Size size = kSizes[0];
    std::printf("forms at %dx%d (us per frame; speed-up of the fastest over the portable form)\n", size.w, size.h);
    std::printf("%-12s", "pair");
    for (int l = 0; l <= ProcessorSimdLevel(); ++l)
        std::printf(" %9s", SimdLevelName(SimdLevel(l)));
    std::printf(" %8s\n", "speed-up");
    for (const Pair& p : Pairs()) {
        Slot slot;
        if (!Selected(p) || !SlotOfPair(p, slot))
            continue;
        Frame s(p.src, size), d(p.dst, size);
        CColorSpaceConverter c;
        c.SetFormats(p.src, p.dst);
        // Kept so that the entry can be restored after the rounds; the tables are global and later
        // conversions read them too.
        void* const installed = *slot.pointer;
        std::vector<std::function<void()>> runs;
        std::vector<int> levels;
        for (int l = 0; l <= ProcessorSimdLevel(); ++l)
            if (void* form = slot.formAt(SimdLevel(l))) {
                // levels[k] names the level of runs[k], which lets the printing below leave gaps.
                levels.push_back(l);
                // form is captured by value because it ends with this loop step, while the rest
                // outlives the rounds. The entry is set on each run since another form has run in
                // between.
                runs.push_back([&, form] {
                    *slot.pointer = form;
                    Convert(c, s, d);
                });
            }
        const std::vector<double> m = AlternateMedians(runs, rounds);
        *slot.pointer = installed;
        std::printf("%-12s", (Name(p.src) + "->" + Name(p.dst)).c_str());
        // k moves on only when a column's level was timed: with levels {0, 2, 3} the row shows a
        // time, a dash and two more times.
        size_t k = 0;
        for (int l = 0; l <= ProcessorSimdLevel(); ++l)
            if (k < levels.size() && levels[k] == l)
                std::printf(" %9.1f", m[k++]);
            else
                std::printf(" %9s", "-");
        // The first median belongs to the portable form when level 0 has one. Medians of 900, 450
        // and 300 us give 3.00; 1.00 means that no form beat the first.
        std::printf(" %8.2f\n", m.front() / *std::min_element(m.begin(), m.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    bool forms = false;
    // Unknown arguments, and an option whose value is missing, are passed over silently. The value
    // of --rounds goes through atoi, so text that is not a number gives 0 and is raised to 1.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--forms"))
            forms = true;
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            g_only = argv[++i];
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    }
    std::printf("colour conversion: ours (%s forms) against libyuv, median of %d alternating rounds\n\n",
                SimdLevelName(ProcessorSimdLevel()), rounds);
    // Runs first, so it measures the converters as installed, before CompareForms starts to swap
    // them.
    CompareWithLibyuv(rounds);
    if (forms)
        CompareForms(rounds);
    // The exit status is 0 even when ratios exceed the goal; a script has to read the table.
    return 0;
}
