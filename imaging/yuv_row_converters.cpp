// YUV to YUV: packed 4:2:2 to 4:2:0, "NV12" and "GRAY", 4:2:0 and "NV12" to
// packed, and the "YUY2"/"UYVY" byte swap. No colour arithmetic: luma is
// copied, chroma averaged over two rows going to 4:2:0 and repeated on two
// rows coming back.
#include <mutex>

#include "imaging/row_converters.h"
#include "imaging/simd.h"

// Converts rows between packed and planar YUV and fills the three pointer tables that select a
// converter by id. The templates take byte positions, chroma layout and loop kind as parameters,
// so one body serves several formats, and the portable and 16-pixel variants share their tails.
// The form functions look up an id among the template instances or the named functions and let
// FormAt choose for a level. InitYuvRowConverters runs them through FastestForm and stores the
// results; until then the global pointers are null, so it must run before the first call through
// them.
ToPlanarFn g_yuvToPlanarRow[kYuvToPlanarRows];
FromPlanarFn g_yuvFromPlanarRow[kYuvFromPlanarRows];
RowFn g_yuvRow[kYuvRows];

namespace {

// Halves round up, as in _mm_avg_epu8, so tail pairs agree with vector pairs: 10 and 11 give (10 +
// 11 + 1) >> 1 = 11. The sum is formed in int, so 255 and 255 do not wrap.
inline uint8_t Avg(int a, int b) { return uint8_t((a + b + 1) >> 1); }

// The chroma of pixel pairs 0 .. pairs-1 of two packed rows into a U and a V
// row (Nv12: into one UV row, U first).
template <int U, int V, bool Nv12>
inline void AverageChroma(const uint8_t* r0, const uint8_t* r1, uint8_t* u, uint8_t* v,
                          int32_t pairs) {
    for (int32_t i = 0; i < pairs; ++i) {
        const uint8_t cu = Avg(r0[4 * i + U], r1[4 * i + U]);
        const uint8_t cv = Avg(r0[4 * i + V], r1[4 * i + V]);
        // In the Nv12 form v is not touched and may be null.
        if (Nv12) {
            u[2 * i] = cu;
            u[2 * i + 1] = cv;
        } else {
            u[i] = cu;
            v[i] = cv;
        }
    }
}

// Packed to planar. Without AllRows ("YUY2"): whole row pairs and pixel pairs
// only. With AllRows ("UYVY"): every row gets the luma of all its pixels, and
// after each even row its chroma row is formed with the next row in reading
// order (for an odd count, the row that follows the rows given).
//
// Simd: the same bytes, 16 pixels (8 pairs) at a time where the row has them.
template <int Y0, int U, int V, bool Nv12, bool AllRows, bool Simd = false>
void PackedToPlanarRow(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                       int32_t width, int32_t rows, uint8_t flip) {
    // From here src is the first row to read and step the distance to the next one, so flip needs
    // no further test. The destination rows still run from row 0 onward.
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    const int32_t pairs = width >> 1;
    // With width 7 and 5 rows, the rounded form copies 6 luma bytes from each of 4 rows, the
    // AllRows form 7 from each of 5. Both take 3 chroma samples of each kind per chroma row, since
    // pairs drops the odd pixel.
    const int32_t lumaRows = AllRows ? rows : rows & ~1;
    const int32_t lumaCols = AllRows ? width : width & ~1;
    for (int32_t r = 0; r < lumaRows; ++r) {
        const uint8_t* in = src + r * step;
        uint8_t* y = planes[0].data + ptrdiff_t(r) * planes[0].stride;
        int32_t j = 0;
#if defined(VUV_HAVE_SSE2)
        const __m128i low = _mm_set1_epi16(0x00FF);
        // The bytes at odd (Odd) or even positions of a row, 16 at a time.
        const auto select = [&](__m128i a, bool odd) { return odd ? _mm_srli_epi16(a, 8) : _mm_and_si128(a, low); };
        // A step reads 32 bytes and writes 16, and the bound keeps both inside the row. When Simd
        // is false the loop is skipped and j stays 0 for the plain loop below, which otherwise
        // finishes the tail: width 20 gives pixels 0 to 15 here and 16 to 19 there.
        for (; Simd && j + 16 <= lumaCols; j += 16) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * j));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * j + 16));
            // The selected bytes sit in 16-bit lanes with a zero high half, so the saturating pack
            // cannot change them.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j),
                             _mm_packus_epi16(select(a0, Y0 & 1), select(a1, Y0 & 1)));
        }
#endif
        for (; j < lumaCols; ++j)
            y[j] = in[2 * j + Y0];
        // The even row before this one has already formed the chroma for both.
        if (r & 1)
            continue;
        const ptrdiff_t k = r >> 1;
        const uint8_t* r0 = src + r * step;
        const uint8_t* r1 = src + (r + 1) * step;
        uint8_t* u = planes[1].data + k * planes[1].stride;
        // planes[2] is not read for Nv12, so two planes are enough there.
        uint8_t* v = Nv12 ? nullptr : planes[2].data + k * planes[2].stride;
        int32_t i = 0;
#if defined(VUV_HAVE_SSE2)
        for (; Simd && i + 8 <= pairs; i += 8) {
            // This averages luma along with chroma; the select applied to the result discards the
            // luma bytes.
            const auto avg = [&](int at) {
                return _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 4 * i + at)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 4 * i + at)));
            };
            // U must lie before V in the packed order for the pack to come out U first. An order
            // with V first is served by exchanging the planes, not by other template arguments.
            const __m128i uv = _mm_packus_epi16(select(avg(0), U & 1), select(avg(16), U & 1));  // U0 V0 U1 V1 ...
            if (Nv12) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 2 * i), uv);
            } else {
                const __m128i zero = _mm_setzero_si128();
                // Packing against zero leaves the eight samples in the low half, and the store
                // writes just those 8 bytes, so nothing beyond this step's samples is touched.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(u + i), _mm_packus_epi16(_mm_and_si128(uv, low), zero));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(v + i), _mm_packus_epi16(_mm_srli_epi16(uv, 8), zero));
            }
        }
#endif
        // Takes the pairs the vector loop left, or the whole row when Simd is false. A UV row
        // advances two bytes a pair and a separate plane one: after 8 pairs u moves by 16 for Nv12
        // and by 8 otherwise.
        AverageChroma<U, V, Nv12>(r0 + 4 * i, r1 + 4 * i, Nv12 ? u + 2 * i : u + i, Nv12 ? nullptr : v + i,
                                  pairs - i);
    }
}

// Planar to packed: every row; row r takes chroma row r >> 1 unchanged.
// Flip reverses the destination.
template <int Y0, int U, int Y1, int V, bool Nv12, bool Simd = false>
void PlanarToPackedRow(const PlaneRef* planes, uint8_t* dst, int32_t dstStride, int32_t width,
                       int32_t rows, uint8_t flip) {
    dst = FirstRow(dst, dstStride, rows, flip);
    const ptrdiff_t step = RowStep(dstStride, flip);
    for (int32_t r = 0; r < rows; ++r, dst += step) {
        const uint8_t* y = planes[0].data + ptrdiff_t(r) * planes[0].stride;
        // Rows 0 and 1 share chroma row 0, and an odd last row needs one of its own: 5 rows read
        // chroma rows 0, 1 and 2. An odd width is rounded down, so 7 pixels fill 12 bytes and the
        // last pixel's bytes stay as they were.
        const uint8_t* u = planes[1].data + ptrdiff_t(r >> 1) * planes[1].stride;
        // In a UV row V starts one byte in, so both pointers are then indexed with 2 * i.
        const uint8_t* v = Nv12 ? u + 1 : planes[2].data + ptrdiff_t(r >> 1) * planes[2].stride;
        int32_t i = 0;
#if defined(VUV_HAVE_SSE2)
        for (; Simd && i + 8 <= width / 2; i += 8) {  // 16 pixels
            const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
            const __m128i uv = Nv12 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 2 * i))
                                    : _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i)),
                                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i)));
            // Testing Y0 settles the layout, because unpacking alternates luma with chroma and uv
            // already holds U before V. The result is Y0 U0 Y1 V0 or U0 Y0 V0 Y1; the low halves
            // give pixels 0 to 7, the high halves 8 to 15.
            const bool lumaFirst = Y0 == 0;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i),
                             lumaFirst ? _mm_unpacklo_epi8(yy, uv) : _mm_unpacklo_epi8(uv, yy));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16),
                             lumaFirst ? _mm_unpackhi_epi8(yy, uv) : _mm_unpackhi_epi8(uv, yy));
        }
#endif
        for (; i < width / 2; ++i) {
            uint8_t* out = dst + 4 * i;
            out[Y0] = y[2 * i];
            out[Y1] = y[2 * i + 1];
            out[U] = Nv12 ? u[2 * i] : u[i];
            out[V] = Nv12 ? v[2 * i] : v[i];
        }
    }
}

// The same function with the U and V planes exchanged.
template <ToPlanarFn Fn>
void ExchangedToPlanar(const uint8_t* src, int32_t srcStride, const PlaneRef* planes,
                       int32_t width, int32_t rows, uint8_t flip) {
    // A PlaneRef carries its stride with its pointer, so both change places together. planes[2] is
    // read here, so the caller must supply three planes.
    const PlaneRef exchanged[3] = {planes[0], planes[2], planes[1]};
    Fn(src, srcStride, exchanged, width, rows, flip);
}
template <FromPlanarFn Fn>
void ExchangedFromPlanar(const PlaneRef* planes, uint8_t* dst, int32_t dstStride, int32_t width,
                         int32_t rows, uint8_t flip) {
    // Here the exchange is on the input side: a converter that expects Y, U, V can read planes
    // given as Y, V, U.
    const PlaneRef exchanged[3] = {planes[0], planes[2], planes[1]};
    Fn(exchanged, dst, dstStride, width, rows, flip);
}

// Offset is the luma byte within each two-byte pixel: 0 when luma comes first, 1 when chroma does.
// No pairs are formed, so odd widths and odd row counts are converted in full.
template <int Offset>
void PackedToGrayRow(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t r = 0; r < rows; ++r, src += step, dst += dstStride)
        for (int32_t j = 0; j < width; ++j)
            dst[j] = src[2 * j + Offset];
}

// An entry of kPackedOrder is read as the byte positions of Y0, U, Y1 and V. YUY2 stores Y0 U Y1
// V, hence 0, 1, 2, 3.
constexpr int kY = kPackedOrder[kPackedYuy2][0], kU = kPackedOrder[kPackedYuy2][1],
              kY1 = kPackedOrder[kPackedYuy2][2], kV = kPackedOrder[kPackedYuy2][3];
// UYVY stores U Y0 V Y1, hence 1, 0, 3, 2 in the same reading.
constexpr int kUY = kPackedOrder[kPackedUyvy][0], kUU = kPackedOrder[kPackedUyvy][1],
              kUY1 = kPackedOrder[kPackedUyvy][2], kUV = kPackedOrder[kPackedUyvy][3];

// The pointers without a form of their own in the SSE2 file; Simd picks the
// 16-pixel loops.
template <bool Simd>
struct Forms {
    static constexpr ToPlanarFn kUyvyTo420Row = PackedToPlanarRow<kUY, kUU, kUV, false, true, Simd>;
    static constexpr FromPlanarFn kI420ToYuy2Row = PlanarToPackedRow<kY, kU, kY1, kV, false, Simd>;
    static constexpr FromPlanarFn kI420ToUyvyRow = PlanarToPackedRow<kUY, kUU, kUY1, kUV, false, Simd>;
    // The index is the conversion id, so entries cannot be reordered on their own. Null slots have
    // no template form here; YuvToPlanarRowForm replaces the entry of an id listed in
    // kNamedToPlanar.
    static constexpr ToPlanarFn toPlanar[kYuvToPlanarRows] = {
        nullptr, nullptr, kUyvyTo420Row, ExchangedToPlanar<kUyvyTo420Row>, nullptr,
        PackedToPlanarRow<kUY, kUU, kUV, true, true, Simd>};
    // Also indexed by id: UV input to YUY2 and to UYVY, then three-plane input to YUY2 and to
    // UYVY, each of these two followed by its form with U and V exchanged.
    static constexpr FromPlanarFn fromPlanar[kYuvFromPlanarRows] = {
        PlanarToPackedRow<kY, kU, kY1, kV, true, Simd>, PlanarToPackedRow<kUY, kUU, kUY1, kUV, true, Simd>,
        kI420ToYuy2Row, ExchangedFromPlanar<kI420ToYuy2Row>, kI420ToUyvyRow,
        ExchangedFromPlanar<kI420ToUyvyRow>};
};

}  // namespace

void Yuy2To420Row_C(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                    int32_t rows, uint8_t flip) {
    PackedToPlanarRow<kY, kU, kV, false, false>(src, srcStride, planes, width, rows, flip);
}

void YvyuTo420Row_C(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                    int32_t rows, uint8_t flip) {
    // YVYU differs from YUY2 in the places of U and V, so the YUY2 code reads V as U; the
    // exchanged planes put each sample where it belongs.
    ExchangedToPlanar<Yuy2To420Row_C>(src, srcStride, planes, width, rows, flip);
}

void Yuy2ToNv12Row_C(const uint8_t* src, int32_t srcStride, const PlaneRef* planes, int32_t width,
                     int32_t rows, uint8_t flip) {
    PackedToPlanarRow<kY, kU, kV, true, false>(src, srcStride, planes, width, rows, flip);
}

void Yuy2ToGrayRow_C(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    PackedToGrayRow<0>(src, srcStride, dst, dstStride, width, rows, flip);
}

void UyvyToGrayRow_C(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                     int32_t width, int32_t rows, uint8_t flip) {
    PackedToGrayRow<1>(src, srcStride, dst, dstStride, width, rows, flip);
}

void SwapYuy2UyvyRow_C(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride,
                       int32_t width, int32_t rows, uint8_t flip) {
    src = FirstRow(src, srcStride, rows, flip);
    const ptrdiff_t step = RowStep(srcStride, flip);
    for (int32_t r = 0; r < rows; ++r, src += step, dst += dstStride)
        for (int32_t j = 0; j < width; ++j) {
            // dst[2 * j] is written before src[2 * j] is read, so the rows must not overlap: in
            // place, both bytes would become the old second byte. The exchange is its own inverse,
            // so one function serves both directions.
            dst[2 * j] = src[2 * j + 1];
            dst[2 * j + 1] = src[2 * j];
        }
}

namespace {

// The functions with a name of their own, by pointer: the portable form and
// the SSE2 form.
struct NamedForms {
    // The slot to replace. It is stored because this table is searched by id rather than indexed.
    int id;
    ToPlanarFn portable, sse2;
};
const NamedForms kNamedToPlanar[] = {
    {kYuy2To420, Yuy2To420Row_C, VUV_IF_SSE2(Yuy2To420Row_SSE2)},
    {kYvyuTo420, YvyuTo420Row_C, VUV_IF_SSE2(YvyuTo420Row_SSE2)},
    {kYuy2ToNv12, Yuy2ToNv12Row_C, VUV_IF_SSE2(Yuy2ToNv12Row_SSE2)},
};
// This one has no id: the position in kNamedRows is the id, so the table must keep the order of
// the ids.
struct NamedRowForms {
    RowFn portable, sse2;
};
const NamedRowForms kNamedRows[kYuvRows] = {
    {Yuy2ToGrayRow_C, VUV_IF_SSE2(Yuy2ToGrayRow_SSE2)},
    {Yuy2ToGrayRow_C, VUV_IF_SSE2(Yuy2ToGrayRow_SSE2)},
    {UyvyToGrayRow_C, VUV_IF_SSE2(UyvyToGrayRow_SSE2)},
    {UyvyToGrayRow_C, VUV_IF_SSE2(UyvyToGrayRow_SSE2)},
    {SwapYuy2UyvyRow_C, VUV_IF_SSE2(SwapYuy2UyvyRow_SSE2)},
};

}  // namespace

// id must lie in 0 to kYuvToPlanarRows - 1, since it indexes the tables directly. The template
// entries are taken first, and a named function replaces both before FormAt sees them. The lambda
// lets FormAt read the same id from a SimdRowForms table.
ToPlanarFn YuvToPlanarRowForm(int id, SimdLevel level) {
    ToPlanarFn portable = Forms<false>::toPlanar[id], sse2 = VUV_IF_SSE2(Forms<true>::toPlanar[id]);
    for (const NamedForms& named : kNamedToPlanar)
        if (named.id == id)
            portable = named.portable, sse2 = named.sse2;
    return FormAt(level, portable, sse2, [id](const SimdRowForms& t) { return t.yuvToPlanar[id]; });
}

FromPlanarFn YuvFromPlanarRowForm(int id, SimdLevel level) {
    return FormAt(level, Forms<false>::fromPlanar[id], VUV_IF_SSE2(Forms<true>::fromPlanar[id]),
                  [id](const SimdRowForms& t) { return t.yuvFromPlanar[id]; });
}

RowFn YuvRowForm(int id, SimdLevel level) {
    return FormAt(level, kNamedRows[id].portable, kNamedRows[id].sse2,
                  [id](const SimdRowForms& t) { return t.yuvRow[id]; });
}

void InitYuvRowConverters() {
    static std::once_flag once;
    // call_once lets one thread fill the tables while others that arrive meanwhile wait, so
    // whoever returns from here finds them filled. Later calls leave them alone.
    std::call_once(once, [] {
        for (int id = 0; id < kYuvToPlanarRows; ++id)
            g_yuvToPlanarRow[id] = FastestForm<ToPlanarFn>([id](SimdLevel l) { return YuvToPlanarRowForm(id, l); });
        for (int id = 0; id < kYuvFromPlanarRows; ++id)
            g_yuvFromPlanarRow[id] =
                FastestForm<FromPlanarFn>([id](SimdLevel l) { return YuvFromPlanarRowForm(id, l); });
        for (int id = 0; id < kYuvRows; ++id)
            g_yuvRow[id] = FastestForm<RowFn>([id](SimdLevel l) { return YuvRowForm(id, l); });
    });
}
