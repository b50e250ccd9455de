#include "gdiplus/path.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <mutex>
#include <strings.h>

namespace Gdiplus {
namespace {

std::string Utf8(const WCHAR* text, INT length) {
    if (!text) return std::string();
    if (length < 0) length = lstrlenW(text);
    if (length == 0) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], bytes, nullptr, nullptr);
    return out;
}

std::mutex g_fontLock;  // fontconfig and the FreeType library are shared

FT_Library Library() {
    static FT_Library library = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    return library;
}

// The installed face fontconfig matches to a family pattern, when the match
// is the family asked for: a family of that name, or a metric-compatible one
// that fontconfig's configuration binds in its place (Liberation Sans, Serif
// and Mono for "Arial", "Times New Roman" and "Courier New"). A generic name
// ("Sans", "Serif", "Monospace"), before which fontconfig puts the families
// it prefers, takes fontconfig's choice. Any other name is not found, whatever
// fontconfig would fall back to.
bool MatchFamily(const std::string& family, int style, std::string* file, int* index) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, (style & FontStyleBold) ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, (style & FontStyleItalic) ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    // A generic name has fontconfig's preferred families put in front of it.
    // The name and the families bound to it are strong; fallbacks are weak.
    bool generic = false;
    std::vector<std::string> bound;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
        if (value.type != FcTypeString) continue;
        const char* name = reinterpret_cast<const char*>(value.u.s);
        if (i == 0) generic = strcasecmp(name, family.c_str()) != 0;
        if (binding != FcValueBindingWeak) bound.emplace_back(name);
    }
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    bool ok = false;
    if (match) {
        FcChar8* matched = nullptr;
        FcChar8* path = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch &&
            FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
            ok = generic;
            for (const std::string& name : bound)
                ok = ok || strcasecmp(reinterpret_cast<const char*>(matched), name.c_str()) == 0;
        }
        if (ok) {
            *file = reinterpret_cast<const char*>(path);
            *index = 0;
            FcPatternGetInteger(match, FC_INDEX, 0, index);
        }
        FcPatternDestroy(match);
    }
    return ok;
}

// Windows families that no Debian font matches in metrics stand in as the
// generic class fontconfig's configuration gives them.
constexpr struct {
    const char* family;
    const char* generic;
} kGenericStandIns[] = {{"Segoe UI", "system-ui"}};

// The file and face for a family name and style; false when the name is not
// found (MatchFamily).
bool MatchFont(const std::string& family, int style, std::string* file, int* index) {
    if (MatchFamily(family, style, file, index)) return true;
    for (const auto& standIn : kGenericStandIns)
        if (strcasecmp(family.c_str(), standIn.family) == 0) return MatchFamily(standIn.generic, style, file, index);
    return false;
}

// A context for building and measuring paths. Its surface is unbounded: cairo
// leaves out the glyphs of a text path that fall far outside a bounded
// surface, and a path added with an empty layout rectangle is one line of any
// length, never clipped.
cairo_t* ScratchContext(cairo_surface_t** surface) {
    *surface = cairo_recording_surface_create(CAIRO_CONTENT_ALPHA, nullptr);
    return cairo_create(*surface);
}

}  // namespace

FontFamily::FontFamily(const WCHAR* name) : name_(Utf8(name, -1)) {
    if (!vuv::gdiplus::IsStarted()) {
        status_ = GdiplusNotInitialized;
        return;
    }
    std::lock_guard<std::mutex> lock(g_fontLock);
    std::string file;
    int index = 0;
    if (name_.empty() || !MatchFont(name_, FontStyleRegular, &file, &index)) status_ = FontFamilyNotFound;
}

const StringFormat* StringFormat::GenericTypographic() {
    static const StringFormat format;
    return &format;
}

Status GraphicsPath::AddString(const WCHAR* text, INT length, const FontFamily* family, INT style,
                               REAL emSize, const RectF& layout, const StringFormat*) {
    if (!vuv::gdiplus::IsStarted()) return GdiplusNotInitialized;
    if (!text || !family || !(emSize > 0)) return InvalidParameter;
    if (family->GetLastStatus() != Ok) return family->GetLastStatus();
    const std::string utf8 = Utf8(text, length);
    if (utf8.empty()) return Ok;

    std::lock_guard<std::mutex> lock(g_fontLock);
    std::string file;
    int index = 0;
    if (!MatchFont(family->Name(), style, &file, &index)) return FontFamilyNotFound;
    FT_Face face = nullptr;
    if (FT_New_Face(Library(), file.c_str(), index, &face) != 0) return FontFamilyNotFound;

    cairo_surface_t* surface;
    cairo_t* cr = ScratchContext(&surface);
    cairo_font_face_t* fontFace = cairo_ft_font_face_create_for_ft_face(face, 0);
    static cairo_user_data_key_t key;
    cairo_font_face_set_user_data(fontFace, &key, face, [](void* f) { FT_Done_Face(FT_Face(f)); });
    cairo_set_font_face(cr, fontFace);
    cairo_set_font_size(cr, emSize);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    cairo_font_extents_t extents;
    cairo_font_extents(cr, &extents);

    const double scale = face->units_per_EM ? emSize / face->units_per_EM : 0;
    size_t start = 0;
    for (int line = 0; start <= utf8.size(); ++line) {
        size_t end = utf8.find('\n', start);
        if (end == std::string::npos) end = utf8.size();
        const std::string text_line = utf8.substr(start, end - start);
        const double baseline = layout.Y + extents.ascent + line * extents.height;
        cairo_move_to(cr, layout.X, baseline);
        cairo_text_path(cr, text_line.c_str());
        if ((style & FontStyleUnderline) && !text_line.empty()) {
            cairo_text_extents_t te;
            cairo_text_extents(cr, text_line.c_str(), &te);
            const double thickness = std::max(1.0, face->underline_thickness * scale);
            const double top = baseline - face->underline_position * scale - thickness / 2;
            cairo_rectangle(cr, layout.X, top, te.x_advance, thickness);
        }
        start = end + 1;
    }

    cairo_path_t* path = cairo_copy_path(cr);
    for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
        const cairo_path_data_t* d = &path->data[i];
        switch (d->header.type) {
        case CAIRO_PATH_MOVE_TO:
        case CAIRO_PATH_LINE_TO:
            ops_.push_back(d->header.type == CAIRO_PATH_MOVE_TO ? 0 : 1);
            points_.insert(points_.end(), {d[1].point.x, d[1].point.y});
            break;
        case CAIRO_PATH_CURVE_TO:
            ops_.push_back(2);
            for (int k = 1; k <= 3; ++k) points_.insert(points_.end(), {d[k].point.x, d[k].point.y});
            break;
        case CAIRO_PATH_CLOSE_PATH:
            ops_.push_back(3);
            break;
        }
    }
    cairo_path_destroy(path);
    cairo_destroy(cr);
    cairo_font_face_destroy(fontFace);
    cairo_surface_destroy(surface);
    return Ok;
}

void GraphicsPath::Append(cairo_t* cr) const {
    size_t p = 0;
    for (int op : ops_) {
        switch (op) {
        case 0:
            cairo_move_to(cr, points_[p], points_[p + 1]);
            p += 2;
            break;
        case 1:
            cairo_line_to(cr, points_[p], points_[p + 1]);
            p += 2;
            break;
        case 2:
            cairo_curve_to(cr, points_[p], points_[p + 1], points_[p + 2], points_[p + 3],
                           points_[p + 4], points_[p + 5]);
            p += 6;
            break;
        default:
            cairo_close_path(cr);
        }
    }
    cairo_set_fill_rule(cr, fillMode_ == FillModeAlternate ? CAIRO_FILL_RULE_EVEN_ODD
                                                            : CAIRO_FILL_RULE_WINDING);
    cairo_set_line_width(cr, widenWidth_);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
}

Status GraphicsPath::Widen(const Pen* pen, const Matrix*, REAL) {
    if (!pen || !(pen->GetWidth() >= 0)) return InvalidParameter;
    // The outline is kept as the path plus the pen: filling it strokes.
    widenWidth_ = pen->GetWidth() > 0 ? pen->GetWidth() : 1.0f;
    return Ok;
}

Status GraphicsPath::GetBounds(Rect* bounds, const Matrix*, const Pen*) const {
    if (!bounds) return InvalidParameter;
    *bounds = Rect();
    if (ops_.empty()) return Ok;
    cairo_surface_t* surface;
    cairo_t* cr = ScratchContext(&surface);
    Append(cr);
    double x1, y1, x2, y2;
    if (widenWidth_ > 0)
        cairo_stroke_extents(cr, &x1, &y1, &x2, &y2);
    else
        cairo_fill_extents(cr, &x1, &y1, &x2, &y2);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (x2 > x1 && y2 > y1) {
        const double left = std::floor(x1), top = std::floor(y1);
        *bounds = Rect(INT(left), INT(top), INT(std::ceil(x2) - left), INT(std::ceil(y2) - top));
    }
    return Ok;
}

Status GraphicsPath::Transform(const Matrix* matrix) {
    if (!matrix) return Ok;
    for (size_t i = 0; i + 1 < points_.size(); i += 2) {
        points_[i] += matrix->Dx();
        points_[i + 1] += matrix->Dy();
    }
    return Ok;
}

Status Graphics::FillPath(const SolidBrush* brush, const GraphicsPath* path) {
    if (status_ != Ok) return status_;
    if (!brush || !path) return InvalidParameter;
    std::vector<uint8_t> store;
    cairo_surface_t* surface = vuv::gdiplus::PremultipliedSurface(*target_, &store);
    cairo_t* cr = cairo_create(surface);
    path->Append(cr);
    const ARGB c = brush->Value();
    cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0,
                          (c >> 24) / 255.0);
    cairo_set_antialias(cr, smoothing_ == SmoothingModeHighSpeed ? CAIRO_ANTIALIAS_NONE
                                                                 : CAIRO_ANTIALIAS_DEFAULT);
    if (path->widenWidth_ > 0)
        cairo_stroke(cr);
    else
        cairo_fill(cr);
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    vuv::gdiplus::StoreSurface(surface, target_);
    cairo_surface_destroy(surface);
    return ok ? Ok : GenericError;
}

}  // namespace Gdiplus
