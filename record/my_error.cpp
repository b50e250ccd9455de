/*
 * Builds error messages and answers two questions of text and storage: how a string converts
 * between UTF-16 and the ANSI code page, and whether a path lies on a FAT volume. An error object
 * owns one malloc'd string, so copying duplicates it, TransferFrom hands it over and the
 * destructor frees it. The pointer may be null after a failed allocation or formatting, so whoever
 * reads it must allow for that. The conversions return an empty string on failure, and the volume
 * test returns false.
 */
#include "record/my_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kFirstMessageBytes = 1024;
constexpr size_t kMostMessageBytes = 32768;

char* Duplicate(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// The system's text for code without its final line break; empty when there is none.
std::string SystemText(uint32_t code) {
    char text[1024];
    // IGNORE_INSERTS is needed because system texts may hold inserts such as %1, for which no
    // arguments are passed. On failure n is 0, so the string built from the buffer is empty.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             LANG_NEUTRAL_DEFAULT, text, sizeof text, nullptr);
    std::string s(text, n);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0)
        s.resize(s.size() - 2);
    else if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace

MyError::MyError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

MyError::MyError(const MyError& other) : message(Duplicate(other.message)) {}

MyError& MyError::operator=(const MyError& other) {
    // Without this test, self-assignment would free the text before duplicating it.
    if (this != &other) {
        std::free(message);
        message = Duplicate(other.message);
    }
    return *this;
}

MyError::~MyError() { std::free(message); }

void MyError::TransferFrom(MyError* other) {
    if (other == this) return;
    std::free(message);
    message = other->message;
    other->message = nullptr;
}

// Tries buffers of 1024 bytes, doubling up to 32768. The message stays null if allocation or
// formatting fails, or if the text exceeds 32767 characters.
void MyError::FormatV(const char* format, va_list args) {
    std::free(message);
    message = nullptr;
    for (size_t size = kFirstMessageBytes; size <= kMostMessageBytes; size *= 2) {
        char* buffer = static_cast<char*>(std::malloc(size));
        if (!buffer) return;
        va_list copy;
        // vsnprintf uses up its argument list, so each retry needs a fresh copy.
        va_copy(copy, args);
        int n = std::vsnprintf(buffer, size, format, copy);
        va_end(copy);
        // n leaves out the terminator: 1023 characters fit in 1024 bytes, while 1024 characters go
        // round again with 2048.
        if (n >= 0 && size_t(n) < size) {
            message = buffer;
            return;
        }
        std::free(buffer);
        if (n < 0) return;
    }
}

void MyError::SetMessage(const std::string& text) {
    std::free(message);
    message = Duplicate(text.c_str());
}

MyMemoryError::MyMemoryError() { SetMessage("Out of memory"); }

MyWin32Error::MyWin32Error(const char* format, uint32_t errorCode, ...) {
    char formatted[1024];
    va_list args;
    va_start(args, errorCode);
    int n = std::vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    if (n < 0) formatted[0] = 0;
    // The system text goes in place of the last "%s" by plain replacement:
    // what the arguments put into the text (a file name with '%' in it) is
    // never read as a format.
    std::string text(formatted);
    // A format of "Cannot open %s: %%s" leaves "Cannot open a.avi: %s" here, and the remaining
    // "%s" takes the system text.
    size_t at = text.rfind("%s");
    if (at != std::string::npos) text.replace(at, 2, SystemText(errorCode));
    SetMessage(text);
}

MyString WideToAnsi(const WCHAR* text) {
    if (!text || !text[0]) return MyString();
    // With length -1 the count includes the terminator: "abc" gives 4, and the final resize cuts
    // it to 3.
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return MyString();
    MyString out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

MyWString AnsiToWide(const char* text) {
    if (!text || !text[0]) return MyWString();
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return MyWString();
    MyWString out(size_t(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(size_t(n - 1));
    return out;
}

namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// The root part of a full path: \\server\share\ for a UNC path, X:\ or X:
// for a drive path, the first separator for a rooted path, nothing for a bare name.
MyWString RootOf(const MyWString& full) {
    size_t n = full.size();
    if (n >= 2 && IsSeparator(full[0]) && IsSeparator(full[1])) {
        // Counts the separators after the leading two: \\srv\data\x stops behind the second,
        // giving \\srv\data\.
        size_t i = 2, parts = 0;
        while (i < n && parts < 2) {
            if (IsSeparator(full[i])) ++parts;
            ++i;
        }
        return full.substr(0, i);
    }
    if (n >= 2 && full[1] == u':') return full.substr(0, n >= 3 && IsSeparator(full[2]) ? 3 : 2);
    if (n >= 1 && IsSeparator(full[0])) return full.substr(0, 1);
    return MyWString();
}

}  // namespace

bool IsFATVolume(const WCHAR* path) {
    if (!path || !path[0]) return false;
    try {
        MyWString full(MAX_PATH, u'\0');
        DWORD n = GetFullPathNameW(path, MAX_PATH, full.data(), nullptr);
        // A result this large is the required size including the terminator, not a length. The
        // second call must therefore return less than n; otherwise the path is used as given.
        if (n >= MAX_PATH) {
            full.assign(n, u'\0');
            DWORD m = GetFullPathNameW(path, n, full.data(), nullptr);
            n = m < n ? m : 0;
        }
        if (n == 0) full = path;
        else full.resize(n);

        size_t rootChars = full.size() + 1 > MAX_PATH ? full.size() + 1 : MAX_PATH;
        MyWString root(rootChars, u'\0');
        if (GetVolumePathNameW(full.c_str(), root.data(), DWORD(rootChars))) {
            root.resize(std::char_traits<WCHAR>::length(root.c_str()));
        } else {
            root = RootOf(full);
            if (root.empty() || (root.back() != u'\\' && root.back() != u'/' && root.back() != u':'))
                root += u'\\';
        }
        WCHAR fileSystem[MAX_PATH];
        if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, MAX_PATH))
            return false;
        auto upper = [](WCHAR c) { return c >= u'a' && c <= u'z' ? WCHAR(c - 32) : c; };
        // Matches the prefix, so FAT and FAT32 pass but exFAT does not. An empty name stops at the
        // first comparison.
        return upper(fileSystem[0]) == u'F' && upper(fileSystem[1]) == u'A' && upper(fileSystem[2]) == u'T';
    } catch (const MyError&) {
        return false;
    }
}
