// GDI+ paths as the mixer's captions use them: text added as glyph outlines
// (fonts found through fontconfig), paths widened by a pen, their bounds,
// translation, and solid fills into a bitmap.
#pragma once

#include <string>
#include <vector>

#include "gdiplus/bitmap.h"

struct _cairo;

namespace Gdiplus {

typedef float REAL;
typedef DWORD ARGB;

enum FillMode { FillModeAlternate = 0, FillModeWinding = 1 };
enum FontStyle {
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleUnderline = 4,
};

struct RectF {
    REAL X = 0, Y = 0, Width = 0, Height = 0;
    RectF() = default;
    RectF(REAL x, REAL y, REAL w, REAL h) : X(x), Y(y), Width(w), Height(h) {}
};

class Color {
public:
    Color() = default;
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : argb_(ARGB(a) << 24 | ARGB(r) << 16 | ARGB(g) << 8 | b) {}
    ARGB GetValue() const { return argb_; }

private:
    ARGB argb_ = 0xFF000000;
};

// A font family installed on the system, found through fontconfig without
// regard to case: a family of that name; a metric-compatible family that
// fontconfig's configuration binds to it ("Arial", "Times New Roman" and
// "Courier New" are Liberation Sans, Serif and Mono); fontconfig's choice
// for a generic name ("Sans", "Serif", "Monospace") and for "Segoe UI",
// which no installed font matches in metrics (its system-ui class).
// FontFamilyNotFound for any other name.
class FontFamily {
public:
    explicit FontFamily(const WCHAR* name);
    Status GetLastStatus() const { return status_; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    Status status_ = Ok;
};

// Only the generic typographic format: no padding, no wrapping.
class StringFormat {
public:
    static const StringFormat* GenericTypographic();
};

class Pen {
public:
    Pen(const Color& color, REAL width) : color_(color), width_(width) {}
    REAL GetWidth() const { return width_; }

private:
    Color color_;
    REAL width_;
};

class SolidBrush {
public:
    explicit SolidBrush(const Color& color) : color_(color) {}
    ARGB Value() const { return color_.GetValue(); }

private:
    Color color_;
};

// Translation only.
class Matrix {
public:
    Status Translate(REAL dx, REAL dy) {
        dx_ += dx;
        dy_ += dy;
        return Ok;
    }
    REAL Dx() const { return dx_; }
    REAL Dy() const { return dy_; }

private:
    REAL dx_ = 0, dy_ = 0;
};

class GraphicsPath {
public:
    explicit GraphicsPath(FillMode mode = FillModeAlternate) : fillMode_(mode) {}

    // Adds the text (length -1: up to its terminator) as glyph outlines of
    // emSize pixels, lines broken at '\n', the first baseline one ascent
    // below the layout origin.
    Status AddString(const WCHAR* text, INT length, const FontFamily* family, INT style,
                     REAL emSize, const RectF& layout, const StringFormat* format);
    GraphicsPath* Clone() const { return new GraphicsPath(*this); }
    // Replaces the path by the outline of the area the pen covers when drawn
    // along it (miter joins, flat caps).
    Status Widen(const Pen* pen, const Matrix* matrix = nullptr, REAL flatness = 0.25f);
    // The smallest integer rectangle that holds the path's area.
    Status GetBounds(Rect* bounds, const Matrix* matrix = nullptr, const Pen* pen = nullptr) const;
    Status Transform(const Matrix* matrix);

private:
    friend class Graphics;
    // Adds the path to a cairo context (as a stroke width when widened).
    void Append(::_cairo* cr) const;

    FillMode fillMode_;
    std::vector<double> points_;  // x, y pairs
    std::vector<int> ops_;        // 0 move, 1 line, 2 curve (three points), 3 close
    REAL widenWidth_ = 0;
};

}  // namespace Gdiplus
