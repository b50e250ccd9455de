// Helpers of the AVI tests: temporary folders, UTF-16 paths, whole-file
// reads, child processes (ffmpeg, ffprobe) and a RIFF chunk walker.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace avitest {

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vuv-avi-XXXXXX";
        const char* p = mkdtemp(pattern);
        path_ = p ? p : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Runs a shell command; returns its exit status and its output (stdout and stderr).
inline int Run(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveFFmpeg() { return Run("ffmpeg -version && ffprobe -version", nullptr) == 0; }

// What `ffmpeg -v error -i file -f null -` reports; empty for a clean file.
inline std::string FFmpegErrors(const std::string& file, const std::string& options = "") {
    std::string out;
    int rc = Run("ffmpeg -nostdin -v error -i '" + file + "' " + options + " -f null -", &out);
    if (rc != 0 && out.empty()) out = "ffmpeg exit " + std::to_string(rc);
    return out;
}

// The decoded bytes of one stream: "v" as raw frames in pixFmt, "a" as s16le.
inline std::vector<uint8_t> Decode(const std::string& file, const std::string& kind, const std::string& pixFmt = "") {
    // Beside the test's folders, not beside the file: its volume may be full.
    static int serial = 0;
    std::string out = "/tmp/vuv-avi-decoded-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".raw";
    std::string cmd = "ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:" + kind + ":0 ";
    cmd += kind == "v" ? "-f rawvideo -pix_fmt " + pixFmt : std::string("-f s16le -c:a pcm_s16le");
    cmd += " '" + out + "'";
    std::string log;
    if (Run(cmd, &log) != 0) return {};
    auto bytes = ReadAll(out);
    unlink(out.c_str());
    return bytes;
}

// Packets ffprobe counts in stream `kind` ("v" or "a").
inline int PacketCount(const std::string& file, const std::string& kind) {
    std::string out;
    Run("ffprobe -v error -select_streams " + kind +
            ":0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + file + "'",
        &out);
    return std::atoi(out.c_str());
}

inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

inline std::string FourCC(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

struct Chunk {
    std::string id;    // chunk id, or "LIST:xxxx" / "RIFF:xxxx"
    uint64_t offset;   // of the chunk header
    uint32_t size;     // data size as stored
    int depth;
};

// Walks the chunks of a RIFF file, lists included; stops at the first size that leaves the file.
inline std::vector<Chunk> Walk(const std::vector<uint8_t>& b, uint64_t from, uint64_t to, int depth = 0) {
    std::vector<Chunk> out;
    uint64_t at = from;
    while (at + 8 <= to) {
        std::string id = FourCC(Get32(b, size_t(at)));
        uint32_t size = Get32(b, size_t(at) + 4);
        if (at + 8 + size > to) {
            out.push_back({id + "!", at, size, depth});
            break;
        }
        if (id == "RIFF" || id == "LIST") {
            out.push_back({id + ":" + FourCC(Get32(b, size_t(at) + 8)), at, size, depth});
            auto inner = Walk(b, at + 12, at + 8 + size, depth + 1);
            out.insert(out.end(), inner.begin(), inner.end());
        } else {
            out.push_back({id, at, size, depth});
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

}  // namespace avitest
