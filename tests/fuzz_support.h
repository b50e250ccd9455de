// What the fuzz targets share: a scratch folder for the files a target makes,
// and a reader that takes numbers and byte runs off the front of an input.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// A folder of this process's own, in memory when /dev/shm exists (or below
// $VUV_FUZZ_SCRATCH); removed with what it holds when the process exits.
inline const std::string& ScratchDir() {
    // Never destroyed: the exit handler still reads it.
    static const std::string* dir = [] {
        const char* base = getenv("VUV_FUZZ_SCRATCH");  // a folder of the caller's choice
        if (!base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        auto* made = new std::string(std::string(base) + "/vuv_fuzz_XXXXXX");
        if (!mkdtemp(&(*made)[0])) std::abort();
        std::atexit([] {
            nftw(ScratchDir().c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
                 8, FTW_DEPTH | FTW_PHYS);
        });
        return made;
    }();
    return *dir;
}

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Takes little-endian numbers and byte runs from the input; past its end
// every number is 0 and every run is empty.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool Empty() const { return n_ == 0; }
    size_t Left() const { return n_; }
    uint32_t U8() { return uint32_t(Take(1)); }
    uint32_t U16() { return uint32_t(Take(2)); }
    uint32_t U32() { return uint32_t(Take(4)); }
    // Up to n bytes; *got tells how many there were.
    const uint8_t* Bytes(size_t n, size_t* got) {
        *got = n < n_ ? n : n_;
        const uint8_t* at = p_;
        p_ += *got;
        n_ -= *got;
        return at;
    }

private:
    uint64_t Take(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes && n_; ++i, ++p_, --n_) v |= uint64_t(*p_) << (8 * i);
        return v;
    }
    const uint8_t* p_;
    size_t n_;
};

}  // namespace fuzz
