// Known signals and their measurement for the audio and AAC tests: tones,
// frequency and level of a decoded channel, and ffmpeg/ffprobe run as child
// processes on files the library wrote.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace audiotest {

// Interleaved 16-bit tone; channel c gets frequency freq[c % size].
inline std::vector<int16_t> Tone(int rate, int channels, int frames, std::vector<double> freq, double amplitude,
                                 int64_t firstFrame = 0) {
    std::vector<int16_t> pcm(size_t(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            double t = double(firstFrame + i) / rate;
            pcm[size_t(i) * channels + c] =
                int16_t(std::lrint(amplitude * std::sin(2 * M_PI * freq[c % freq.size()] * t)));
        }
    return pcm;
}

// One channel of an interleaved buffer, from `skip` frames on.
inline std::vector<double> Channel(const std::vector<int16_t>& pcm, int channels, int c, size_t skip = 0) {
    std::vector<double> out;
    for (size_t i = skip * channels + c; i < pcm.size(); i += channels) out.push_back(pcm[i]);
    return out;
}

// Frequency from the rising zero crossings, interpolated between samples.
inline double Frequency(const std::vector<double>& x, int rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            double at = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (first < 0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    return crossings > 0 ? crossings * double(rate) / (last - first) : 0;
}

// Peak amplitude of a sine from its RMS.
inline double Amplitude(const std::vector<double>& x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (double v : x) sum += v * v;
    return std::sqrt(sum / x.size()) * std::sqrt(2.0);
}

// Frequency from the median period between rising zero crossings: one
// discontinuity (a block the jitter buffer drops or conceals) moves only the
// one or two periods around it.
inline double MedianFrequency(const std::vector<double>& x, int rate) {
    std::vector<double> periods;
    double last = -1;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (last >= 0) periods.push_back(at - last);
            last = at;
        }
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return rate / periods[periods.size() / 2];
}

// The tone's peak as the median of the peaks of `window`-sample stretches:
// stretches a dropped, concealed or faded block touches (and the codec's
// ringing there) are a minority and do not move it.
inline double MedianPeak(const std::vector<double>& x, size_t window) {
    std::vector<double> peaks;
    for (size_t at = 0; at + window <= x.size(); at += window) {
        double peak = 0;
        for (size_t i = at; i < at + window; ++i) peak = std::max(peak, std::abs(x[i]));
        peaks.push_back(peak);
    }
    if (peaks.empty()) return 0;
    std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
    return peaks[peaks.size() / 2];
}

inline bool HaveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a fixed command line of the test and returns what it printed on stdout.
inline bool Run(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Decodes a file with ffmpeg into interleaved 16-bit PCM at its own rate.
inline bool Decode(const std::string& path, int channels, std::vector<int16_t>* pcm) {
    std::string raw;
    if (!Run("ffmpeg -v error -i '" + path + "' -f s16le -ac " + std::to_string(channels) + " -", &raw)) return false;
    pcm->resize(raw.size() / 2);
    for (size_t i = 0; i < pcm->size(); ++i)
        (*pcm)[i] = int16_t(uint8_t(raw[2 * i]) | (uint8_t(raw[2 * i + 1]) << 8));
    return true;
}

// ffprobe's description of the first audio stream: codec_name, profile,
// sample_rate, channels, duration, ... (empty when ffprobe failed).
inline std::map<std::string, std::string> ProbeStream(const std::string& path) {
    std::map<std::string, std::string> entries;
    std::string out;
    if (!Run("ffprobe -v error -select_streams a:0 -show_entries "
             "stream=codec_name,profile,sample_rate,channels,duration -of default=noprint_wrappers=1 '" +
                 path + "'",
             &out))
        return entries;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return entries;
}

// Where the devices' counter signal (every channel of frame n holds n modulo
// 65536) breaks in an interleaved buffer that should start at `first`: the
// frame index of the first frame that is not one more than the frame before
// (a block dropped, repeated, reordered or concealed), or -1 when there is none.
inline long CounterBreak(const std::vector<int16_t>& pcm, int channels, int16_t first) {
    uint16_t want = uint16_t(first);
    for (size_t i = 0; i + size_t(channels) <= pcm.size(); i += size_t(channels), ++want)
        for (int c = 0; c < channels; ++c)
            if (uint16_t(pcm[i + size_t(c)]) != want) return long(i / size_t(channels));
    return -1;
}

// The same for what a stopped run gave its codec: the counter for the
// `frames` frames captured, then only silence (the last block and codec frame
// completed). -1, or the frame index where it is not so.
inline long CounterThenSilenceBreak(const std::vector<int16_t>& pcm, int channels, int16_t first, size_t frames) {
    const size_t n = std::min(pcm.size(), frames * size_t(channels));
    const long at = CounterBreak(std::vector<int16_t>(pcm.begin(), pcm.begin() + std::ptrdiff_t(n)), channels, first);
    if (at >= 0) return at;
    for (size_t i = n; i < pcm.size(); ++i)
        if (pcm[i]) return long(i / size_t(channels));
    return -1;
}

// A directory for one test's files, removed with its content.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vuv-audio-XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace audiotest
