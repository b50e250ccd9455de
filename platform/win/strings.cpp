// UTF-16 <-> multibyte conversion. The ANSI code page here is UTF-8.
#include <cwctype>
#include <string>

#include "win/windows.h"

namespace {

// Converts text between UTF-8 and UTF-16, and measures, copies and compares UTF-16 strings. The
// code page is only checked against a short list; those accepted share the same UTF-8 path. Both
// conversions build the whole result in a temporary string, then report its length, refuse a
// target that is too small, or copy it, so a failed call leaves the target text untouched.
// Malformed input becomes U+FFFD unless the caller's flag asks for an error.
bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_UTF8 || cp == 1 /* CP_OEMCP */ || cp == 3; }

// Decodes one UTF-8 sequence; returns the code point or -1, advancing i.
long DecodeUtf8(const unsigned char* s, int n, int& i) {
    unsigned c = s[i++];
    if (c < 0x80) return c;
    int extra;
    unsigned long cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return -1;
    }
    // A sequence cut off by the end of input uses up the remaining bytes as a single error.
    if (i + extra > n) {
        i = n;
        return -1;
    }
    for (int k = 0; k < extra; ++k) {
        unsigned cc = s[i];
        // The offending byte is not consumed, so decoding resumes with it: E2 82 41 gives one
        // error and then the letter A.
        if ((cc & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (cc & 0x3F);
        ++i;
    }
    // Smallest code point for each number of extra bytes. It rejects overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    static const unsigned long minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return long(cp);
}

}  // namespace

extern "C" {

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes, LPWSTR target,
                               int targetChars) {
    if (!KnownCodePage(codePage) || !source || sourceBytes == 0 || targetChars < 0 || (targetChars > 0 && !target)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    // A negative length means a terminated string; the terminator is converted and counted too.
    int n = sourceBytes < 0 ? int(std::char_traits<char>::length(source)) + 1 : sourceBytes;
    std::u16string out;
    for (int i = 0; i < n;) {
        long cp = DecodeUtf8(s, n, i);
        if (cp < 0) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = 0xFFFD;
        }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give D83D and
            // lower ten bits DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    // A target size of 0 asks only for the number of units needed.
    if (targetChars == 0) return int(out.size());
    if (int(out.size()) > targetChars) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    out.copy(target, out.size());
    return int(out.size());
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceChars, LPSTR target,
                               int targetBytes, LPCSTR, LPBOOL usedDefaultChar) {
    if (!KnownCodePage(codePage) || !source || sourceChars == 0 || targetBytes < 0 || (targetBytes > 0 && !target)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    int n = sourceChars < 0 ? lstrlenW(source) + 1 : sourceChars;
    std::string out;
    for (int i = 0; i < n; ++i) {
        unsigned long cp = source[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF) {
            // Joins the pair and steps over its second half: D83D DE00 becomes 0x10000 + 0xF400 +
            // 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (source[++i] - 0xDC00u);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (flags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Three-byte form: U+20AC becomes E2 82 AC.
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    if (targetBytes == 0) return int(out.size());
    if (int(out.size()) > targetBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    out.copy(target, out.size());
    return int(out.size());
}

int WINAPI lstrlenW(LPCWSTR s) { return s ? int(std::char_traits<char16_t>::length(s)) : 0; }

LPWSTR WINAPI lstrcpynW(LPWSTR target, LPCWSTR source, int maxChars) {
    if (!target || maxChars <= 0) return target;
    int i = 0;
    // Leaves room for the terminator: a limit of 4 copies at most 3 units. A NULL source gives an
    // empty string.
    for (; source && i < maxChars - 1 && source[i]; ++i) target[i] = source[i];
    target[i] = 0;
    return target;
}

int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
    // NULL equals NULL and sorts before any string.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
    }
}

int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (;; ++a, ++b) {
        // Folds one UTF-16 unit at a time with towlower, so the result follows the current C
        // locale.
        wint_t x = std::towlower(wint_t(*a)), y = std::towlower(wint_t(*b));
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

}  // extern "C"
