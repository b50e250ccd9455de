// An independent per-pixel model of the colour-space conversions: given the
// source picture and a copy of the destination before the conversion, it
// writes into the copy what the conversion of the rectangle must produce.
// It works sample by sample from the stated formulas and the row mapping,
// and shares no code with the library's kernels.
#ifndef VUV_TESTS_IMAGING_CONVERSION_MODEL_H
#define VUV_TESTS_IMAGING_CONVERSION_MODEL_H

#include <algorithm>
#include <cstdint>

#include "picture.h"

namespace model {

// Rounds towards minus infinity without shifting a negative number: -1 by 8 gives -((1 + 255) >>
// 8) = -1, where plain division would give 0. The U and V formulas rely on this for negative sums.
inline int FloorShift(int v, int k) { return v >= 0 ? v >> k : -((-v + (1 << k) - 1) >> k); }
inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

struct Rgb {
    int b, g, r;
};

inline unsigned Word(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
inline void PutWord(uint8_t* p, unsigned v) {
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t((v >> 8) & 0xFF);
}

// Widens 5-bit fields by 8 and 6-bit green by 4 without filling the low bits, so 0xFFFF in RG16
// gives 248, 252, 248. Bit 15 of RG15 is ignored. Other codes are read as blue, green and red
// bytes, so callers check IsRgb first.
inline Rgb LoadRgb(uint32_t f, const uint8_t* p) {
    if (f == FOURCC_RG16) {
        const unsigned v = Word(p);
        return {int(v & 31) * 8, int((v >> 5) & 63) * 4, int(v >> 11) * 8};
    }
    if (f == FOURCC_RG15) {
        const unsigned v = Word(p);
        return {int(v & 31) * 8, int((v >> 5) & 31) * 8, int((v >> 10) & 31) * 8};
    }
    return {p[0], p[1], p[2]};
}

// Truncates to the field width rather than rounding: 255, 255, 255 becomes 31, 63, 31, which is
// 0xFFFF in RG16. The components must already lie in 0 to 255, or they spill into the neighbouring
// field. The fourth byte is set to 0 for RG32 but left as it was for ARGB.
inline void StoreRgb(uint32_t f, uint8_t* p, Rgb c) {
    if (f == FOURCC_RG16) {
        PutWord(p, unsigned(c.r / 8) * 2048 + unsigned(c.g / 4) * 32 + unsigned(c.b / 8));
    } else if (f == FOURCC_RG15) {
        PutWord(p, unsigned(c.r / 8) * 1024 + unsigned(c.g / 8) * 32 + unsigned(c.b / 8));
    } else {
        p[0] = uint8_t(c.b);
        p[1] = uint8_t(c.g);
        p[2] = uint8_t(c.r);
        if (f == FOURCC_RG32)
            p[3] = 0;
    }
}

// White gives 220 x 255 = 56100, shifted to 219, plus 16 = 235; black gives 16, so the result fits
// a byte.
inline int LumaOf(Rgb c) { return FloorShift(66 * c.r + 129 * c.g + 25 * c.b, 8) + 16; }
// Takes sums over several pixels, and k grows with their number (9 for two, 10 for four), so one
// shift both scales and averages and rounding happens once. Four pixels of pure blue give 112 x
// 1020 = 114240, shifted by 10 to 111, plus 128 = 239. The weights add up to 0, so a grey gives
// 128.
inline int UOf(int sb, int sg, int sr, int k) { return FloorShift(112 * sb - 74 * sg - 38 * sr, k) + 128; }
inline int VOf(int sb, int sg, int sr, int k) { return FloorShift(112 * sr - 94 * sg - 18 * sb, k) + 128; }

// Luma 235 with neutral chroma gives 74 x 219 = 16206, shifted by 6 to 253, so white does not come
// back as 255. The clamp is needed because input can leave the byte range: luma 255 gives 276
// before it.
inline Rgb FromYuv(int Y, int U, int V) {
    const int y = 74 * (Y - 16);
    return {Clamp255(FloorShift(y + 129 * (U - 128), 6)),
            Clamp255(FloorShift(y - 25 * (U - 128) - 52 * (V - 128), 6)),
            Clamp255(FloorShift(y + 102 * (V - 128), 6))};
}

inline int Avg(int a, int b) { return (a + b + 1) / 2; }

// Byte positions of Y0, U, Y1, V inside one 4-byte pair of a packed code.
struct PackedOrder {
    int y0, u, y1, v;
};
// Codes not named here get the YUY2 order, which YUYV shares; callers test IsPacked422 first.
inline PackedOrder OrderOf(uint32_t f) {
    if (f == FOURCC_YVYU)
        return {0, 3, 2, 1};
    if (f == FOURCC_UYVY)
        return {1, 0, 3, 2};
    if (f == FOURCC_VYUY)
        return {1, 2, 3, 0};
    return {0, 1, 2, 3};
}

// YUYV and IYUV are second names for YUY2 and I420, so a pair that differs only in that name
// counts as one layout.
inline bool SameLayout(uint32_t a, uint32_t b) {
    auto canon = [](uint32_t f) {
        return f == FOURCC_YUYV ? FOURCC_YUY2 : f == FOURCC_IYUV ? FOURCC_I420 : f;
    };
    return canon(a) == canon(b);
}

// One side of the conversion.
struct Side {
    Picture* p;
    int64_t y0;  // memory row of the rectangle's first memory row
    int32_t x;
    uint8_t* Row(int64_t memRow) { return p->data() + memRow * p->stride; }
    uint8_t* Pixel(int64_t memRow, int32_t col, int bytes) {
        return Row(memRow) + int64_t(x + col) * bytes;
    }
    // Chroma sample of chroma row cr (counted from the chroma origin), col i.
    uint8_t* U(int64_t cr, int32_t i) {
        // The luma origin is halved for the chroma planes: y0 = 3 and x = 4 start at chroma row 1,
        // column 2.
        return p->UPlane() + ((y0 >> 1) + cr) * p->ChromaStride() + (x >> 1) + i;
    }
    uint8_t* V(int64_t cr, int32_t i) {
        return p->VPlane() + ((y0 >> 1) + cr) * p->ChromaStride() + (x >> 1) + i;
    }
    // "NV12": byte 2i (U) or 2i+1 (V) of UV row cr, from the UV origin.
    uint8_t* UV(int64_t cr, int32_t byte) {
        // A UV pair is two bytes for two pixels, so x serves as the byte offset without halving;
        // it has to be even for byte 0 to be a U.
        return p->UVPlane() + ((y0 >> 1) + cr) * p->stride + x + byte;
    }
    uint8_t* ChromaU(int64_t cr, int32_t i) {
        return p->fourcc == FOURCC_NV12 ? UV(cr, 2 * i) : U(cr, i);
    }
    uint8_t* ChromaV(int64_t cr, int32_t i) {
        return p->fourcc == FOURCC_NV12 ? UV(cr, 2 * i + 1) : V(cr, i);
    }
};

// Applies the conversion of the w x h rectangle at (sx, sy) of `src` to
// (dx, dy) of `out`. Returns false for a pair the model does not know.
inline bool Convert(const Picture& srcPic, int32_t sx, int32_t sy, Picture& out, int32_t dx,
                    int32_t dy, int32_t w, int32_t h) {
    Picture& src = const_cast<Picture&>(srcPic);
    const uint32_t sf = src.fourcc, df = out.fourcc;
    // In a bottom-up picture the rectangle's last line comes first in memory: height 10, sy 2 and
    // h 3 start at memory row 5.
    Side s{&src, src.bottomUp ? int64_t(src.height) - sy - h : sy, sx};
    Side d{&out, out.bottomUp ? int64_t(out.height) - dy - h : dy, dx};
    const bool flip = src.bottomUp != out.bottomUp;
    // Logical row j in memory, on the side that flip reverses and the other.
    auto rev = [&](const Side& side, int64_t j) { return flip ? side.y0 + h - 1 - j : side.y0 + j; };
    // The loops over pixel rows use rev on one side and fwd on the other, so a difference in line
    // order is applied exactly once. Which side is reversed matters at odd heights, where it
    // decides which row is left out.
    auto fwd = [&](const Side& side, int64_t j) { return side.y0 + j; };

    const bool sPlanar = IsPlanar420(sf), dPlanar = IsPlanar420(df);
    const bool sPacked = IsPacked422(sf), dPacked = IsPacked422(df);
    // A raw copy keeps bits that unpacking would lose, such as the fourth byte of RG32 and bit 15
    // of RG15. This test has to come before the RGB branch, which would match such pairs too.
    if (SameLayout(sf, df) && !sPlanar && sf != FOURCC_NV12) {
        const int b = PixelBytes(sf);
        for (int j = 0; j < h; ++j)
            std::memcpy(d.Pixel(fwd(d, j), 0, b), s.Pixel(rev(s, j), 0, b), size_t(w) * b);
        return true;
    }
    if ((sPlanar && dPlanar) || (sf == FOURCC_NV12 && df == FOURCC_NV12)) {
        for (int j = 0; j < h; ++j)
            std::memcpy(d.Pixel(fwd(d, j), 0, 1), s.Pixel(rev(s, j), 0, 1), size_t(w));
        const int ch = h / 2;
        for (int j = 0; j < ch; ++j) {
            // Chroma rows are mirrored within their own count: at h = 6, ch is 3 and row 0 reads
            // row 2.
            const int js = flip ? ch - 1 - j : j;
            if (sf == FOURCC_NV12) {
                for (int i = 0; i < w; ++i)
                    *d.UV(j, i) = *s.UV(js, i);
            } else {
                // U and V find their plane by the format code, so I420 to YV12 swaps the planes
                // without a case of its own.
                for (int i = 0; i < w / 2; ++i) {
                    *d.U(j, i) = *s.U(js, i);
                    *d.V(j, i) = *s.V(js, i);
                }
            }
        }
        return true;
    }
    if (sPlanar && df == FOURCC_GRAY) {
        for (int j = 0; j < h; ++j)
            std::memcpy(d.Pixel(fwd(d, j), 0, 1), s.Pixel(rev(s, j), 0, 1), size_t(w));
        return true;
    }
    if (IsRgb(sf)) {
        const int sb = PixelBytes(sf);
        auto px = [&](int j, int i) { return LoadRgb(sf, s.Pixel(rev(s, j), i, sb)); };
        if (IsRgb(df)) {
            const int db = PixelBytes(df);
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i) {
                    uint8_t* o = d.Pixel(fwd(d, j), i, db);
                    const uint8_t* in = s.Pixel(rev(s, j), i, sb);
                    // Adding the upper fields to the word doubles them, which moves red and green
                    // up one bit and leaves blue alone: 0x7FFF gives 0x7FE0 + 0x7FFF = 0xFFDF. The
                    // final mask drops the carry that a set bit 15 causes. The way back shifts
                    // down and loses green's lowest bit, so 0xFFFF gives 0x7FFF.
                    if (sf == FOURCC_RG15 && df == FOURCC_RG16)
                        PutWord(o, ((Word(in) & 0xFFE0) + Word(in)) & 0xFFFF);
                    else if (sf == FOURCC_RG16 && df == FOURCC_RG15)
                        PutWord(o, ((Word(in) >> 1) & 0x7FE0) + (Word(in) & 0x1F));
                    else
                        StoreRgb(df, o, px(j, i));
                }
            return true;
        }
        if (df == FOURCC_GRAY) {
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i)
                    *d.Pixel(fwd(d, j), i, 1) = uint8_t(LumaOf(px(j, i)));
            return true;
        }
        if (dPlanar) {
            // Works in whole 2 x 2 blocks, so at odd sizes the last row and column get neither
            // luma nor chroma: 7 x 5 writes 6 x 4 pixels.
            for (int k = 0; k < h / 2; ++k)
                for (int i = 0; i < w / 2; ++i) {
                    int sumB = 0, sumG = 0, sumR = 0;
                    for (int dj = 0; dj < 2; ++dj)
                        for (int di = 0; di < 2; ++di) {
                            const Rgb c = px(2 * k + dj, 2 * i + di);
                            *d.Pixel(fwd(d, 2 * k + dj), 2 * i + di, 1) = uint8_t(LumaOf(c));
                            sumB += c.b, sumG += c.g, sumR += c.r;
                        }
                    *d.U(k, i) = uint8_t(UOf(sumB, sumG, sumR, 10));
                    *d.V(k, i) = uint8_t(VOf(sumB, sumG, sumR, 10));
                }
            return true;
        }
        if (dPacked) {
            const PackedOrder o = OrderOf(df);
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w / 2; ++i) {
                    const Rgb a = px(j, 2 * i), b = px(j, 2 * i + 1);
                    uint8_t* q = d.Pixel(fwd(d, j), 2 * i, 2);
                    q[o.y0] = uint8_t(LumaOf(a));
                    q[o.y1] = uint8_t(LumaOf(b));
                    q[o.u] = uint8_t(UOf(a.b + b.b, a.g + b.g, a.r + b.r, 9));
                    q[o.v] = uint8_t(VOf(a.b + b.b, a.g + b.g, a.r + b.r, 9));
                }
            return true;
        }
        return false;
    }
    if (sPlanar || sf == FOURCC_NV12) {
        // Source read forwards; flip reverses the destination. Chroma row
        // j >> 1, clamped to the picture's last one, neutral when it has none.
        const int64_t rows = src.height / 2;
        auto yuv = [&](int j, int i, int& Y, int& U, int& V) {
            Y = *s.Pixel(fwd(s, j), i, 1);
            int64_t cr = j >> 1;
            if ((s.y0 >> 1) + cr >= rows)
                cr = rows - 1 - (s.y0 >> 1);
            // With no chroma rows the clamp has set cr to a negative row, so this test has to come
            // before the reads.
            if (rows == 0) {
                U = V = 128;
            } else {
                U = *s.ChromaU(cr, i >> 1);
                V = *s.ChromaV(cr, i >> 1);
            }
        };
        if (IsRgb(df)) {
            const int db = PixelBytes(df);
            // Rows and columns are cut to even counts here, unlike the packed case below, which
            // writes every row. A 9 x 7 rectangle gets 8 x 6 pixels, and when flipped it is its
            // first memory row in the destination that stays unwritten.
            for (int j = 0; j < (h & ~1); ++j)
                for (int i = 0; i < (w & ~1); ++i) {
                    int Y, U, V;
                    yuv(j, i, Y, U, V);
                    StoreRgb(df, d.Pixel(rev(d, j), i, db), FromYuv(Y, U, V));
                }
            return true;
        }
        if (dPacked) {
            const PackedOrder o = OrderOf(df);
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w / 2; ++i) {
                    int Y0, Y1, U, V;
                    yuv(j, 2 * i, Y0, U, V);
                    yuv(j, 2 * i + 1, Y1, U, V);
                    uint8_t* q = d.Pixel(rev(d, j), 2 * i, 2);
                    q[o.y0] = uint8_t(Y0), q[o.y1] = uint8_t(Y1), q[o.u] = uint8_t(U), q[o.v] = uint8_t(V);
                }
            return true;
        }
        return false;
    }
    if (sPacked) {
        const PackedOrder o = OrderOf(sf);
        // Points at 4-byte pair i of a memory row; x must be even, or the pair would start in its
        // middle.
        auto in = [&](int64_t memRow, int i) { return s.Row(memRow) + int64_t(s.x) * 2 + 4 * i; };
        if (df == FOURCC_GRAY) {
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i)
                    *d.Pixel(fwd(d, j), i, 1) = in(rev(s, j), i / 2)[i % 2 ? o.y1 : o.y0];
            return true;
        }
        if (dPacked) {  // the byte swap
            for (int j = 0; j < h; ++j) {
                const uint8_t* a = s.Pixel(rev(s, j), 0, 2);
                uint8_t* q = d.Pixel(fwd(d, j), 0, 2);
                for (int i = 0; i < w; ++i)
                    q[2 * i] = a[2 * i + 1], q[2 * i + 1] = a[2 * i];
            }
            return true;
        }
        if (IsRgb(df)) {
            const int db = PixelBytes(df);
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w / 2; ++i) {
                    const uint8_t* a = in(fwd(s, j), i);
                    StoreRgb(df, d.Pixel(rev(d, j), 2 * i, db), FromYuv(a[o.y0], a[o.u], a[o.v]));
                    StoreRgb(df, d.Pixel(rev(d, j), 2 * i + 1, db), FromYuv(a[o.y1], a[o.u], a[o.v]));
                }
            return true;
        }
        // To 4:2:0 or "NV12". "YUY2"/"YVYU" convert whole row pairs only;
        // "UYVY"/"VYUY" give every row its luma, and an odd last row takes
        // its chroma with the row that follows in reading order when that
        // lies inside the source, else with itself.
        const bool allRows = sf == FOURCC_UYVY || sf == FOURCC_VYUY;
        const int lumaRows = allRows ? h : h & ~1;
        const int lumaCols = allRows ? w : w & ~1;
        for (int j = 0; j < lumaRows; ++j)
            for (int i = 0; i < lumaCols; ++i)
                *d.Pixel(fwd(d, j), i, 1) = in(rev(s, j), i / 2)[i % 2 ? o.y1 : o.y0];
        const int chromaRows = allRows ? (h + 1) / 2 : h / 2;
        for (int k = 0; k < chromaRows; ++k) {
            // A destination of height 5 holds chroma rows 0 and 1 only; writing row 2 would run
            // past the plane.
            if ((d.y0 >> 1) + k >= out.height / 2)
                continue;
            const int64_t r0 = rev(s, 2 * k);
            // For an odd last row r1 lies outside the rectangle. At h = 5, k = 2 and y0 = 0 it is
            // row 5, which is used when the source has 6 rows; flipped, it is -1 and falls back to
            // r0.
            int64_t r1 = rev(s, 2 * k + 1);
            if (r1 < 0 || r1 >= src.height)
                r1 = r0;
            for (int i = 0; i < w / 2; ++i) {
                *d.ChromaU(k, i) = uint8_t(Avg(in(r0, i)[o.u], in(r1, i)[o.u]));
                *d.ChromaV(k, i) = uint8_t(Avg(in(r0, i)[o.v], in(r1, i)[o.v]));
            }
        }
        return true;
    }
    return false;
}

// Eight vertical 75% colour bars (white, yellow, cyan, green, magenta, red,
// blue, black) in the picture's own layout; padding keeps what it held.
inline void FillBars(Picture& p) {
    static const Rgb kBars[8] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                 {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {0, 0, 0}};
    // The index stays below 8 for x < width. Pictures narrower than 8 pixels skip some bars: 4
    // wide shows bars 0, 2, 4 and 6.
    auto bar = [&](int x) { return kBars[x * 8 / p.width]; };
    auto y = [&](int x) { return uint8_t(LumaOf(bar(x))); };
    auto u = [&](int x) { const Rgb c = bar(x); return uint8_t(UOf(4 * c.b, 4 * c.g, 4 * c.r, 10)); };
    auto v = [&](int x) { const Rgb c = bar(x); return uint8_t(VOf(4 * c.b, 4 * c.g, 4 * c.r, 10)); };
    const uint32_t f = p.fourcc;
    for (int r = 0; r < p.height; ++r) {
        uint8_t* row = p.data() + int64_t(r) * p.stride;
        for (int x = 0; x < p.width; ++x) {
            if (IsRgb(f)) {
                StoreRgb(f, row + x * PixelBytes(f), bar(x));
                // StoreRgb leaves this byte alone for ARGB, so opaque alpha is written here.
                if (f == FOURCC_ARGB)
                    row[4 * x + 3] = 255;
            } else if (IsPacked422(f)) {
                const PackedOrder o = OrderOf(f);
                uint8_t* pair = row + 4 * (x / 2);
                pair[x % 2 ? o.y1 : o.y0] = y(x);
                pair[o.u] = u(x & ~1);
                pair[o.v] = v(x & ~1);
            } else {
                row[x] = y(x);
            }
        }
    }
    // The format test sits in the loop condition, so one-plane layouts make no pass at all. An odd
    // last column gets no chroma sample.
    for (int r = 0; r < p.ChromaRows() && (IsPlanar420(f) || f == FOURCC_NV12); ++r)
        for (int i = 0; i < p.width / 2; ++i) {
            if (f == FOURCC_NV12) {
                p.UVPlane()[r * p.stride + 2 * i] = u(2 * i);
                p.UVPlane()[r * p.stride + 2 * i + 1] = v(2 * i);
            } else {
                p.UPlane()[r * p.ChromaStride() + i] = u(2 * i);
                p.VPlane()[r * p.ChromaStride() + i] = v(2 * i);
            }
        }
}

}  // namespace model

#endif
