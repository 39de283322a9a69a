// Reads a rendered WAV file and checks that it is 16-bit stereo at 44100 Hz of the expected
// length, not silent (peak at least MIN) and not clipped (peak at most MAX, on the 16-bit scale).
// Prints the peak and the RMS level.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: wav_check FILE FRAMES MIN MAX\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
    if (!f) {
        std::printf("%s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const long frames = std::atol(argv[2]);
    const int min_peak = std::atoi(argv[3]), max_peak = std::atoi(argv[4]);
    int failures = 0;
    if (info.samplerate != 44100 || info.channels != 2 ||
        info.format != (SF_FORMAT_WAV | SF_FORMAT_PCM_16)) {
        std::printf("format: %d Hz, %d channels, 0x%x\n", info.samplerate, info.channels, info.format);
        ++failures;
    }
    if (info.frames != frames) {
        std::printf("frames: %lld, expected %ld\n", static_cast<long long>(info.frames), frames);
        ++failures;
    }
    std::vector<short> s(std::size_t(info.frames) * 2);
    if (sf_readf_short(f, s.data(), info.frames) != info.frames) {
        std::printf("short read\n");
        ++failures;
    }
    sf_close(f);
    int peak = 0;
    double energy = 0.0;
    for (short v : s) {
        peak = std::max(peak, std::abs(int(v)));
        energy += double(v) * double(v);
    }
    const double rms = s.empty() ? 0.0 : std::sqrt(energy / double(s.size()));
    std::printf("peak %d, rms %.1f\n", peak, rms);
    if (peak < min_peak || peak > max_peak) {
        std::printf("peak outside %d .. %d\n", min_peak, max_peak);
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
