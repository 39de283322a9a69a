// An example piece on the installed Kestrunix: three plucked strings, struck in turn four times a
// second, each through a low-pass filter, into a shared echo. Writes `seconds` (default 8) of
// 16-bit stereo at 44100 Hz to a WAV file through the library's own writer.
#include <kestrunix/kestrunix.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace kestrunix;

struct Strings {
    static constexpr int strings = 3;      // on tape slots 0 .. 2, the echo on slot 3

    void setup(Engine& e) {
        for (int length : {200, 150, 100}) {  // samples: about 220, 294 and 440 Hz
            pluck_new(e, {.gain = 0.498f, .length = length});
            svf_new(e, {.q = 1.0f, .f_band = 0.3f, .f_low = 0.3f, .mode = SvfMode::low_pass});
        }
        const Tap taps[] = {{.delay = 16538, .gain = -0.45}, {.delay = 22050, .gain = 0.3}};
        multitap_new(e, {.length = 22050, .taps = taps});
    }
    void control_step(Engine& e) {         // every 86 blocks, a quarter of a second
        if (e.blocks_done % 86 == 0) pluck_trigger(e, std::uint16_t(e.blocks_done / 86 % strings));
    }
    void sample_step(Engine& e) {
        double sum = 0.0;
        for (int s = 0; s < strings; ++s) {  // a string and its filter share a slot
            kind<Pluck>(e).cursor = pluck_step(kind<Pluck>(e).cursor);
            kind<Svf>(e).cursor = svf_step(kind<Svf>(e).cursor);
            sum += *e.tape_cursor++;
        }
        *e.tape_cursor = store(sum * 0.15);
        kind<Multitap>(e).cursor = multitap_step(kind<Multitap>(e).cursor);
    }
    void mix(Engine& e) {                  // the echo, with a little of the first and last string
        put_frame(e, store(e.tape[3] + 0.1 * e.tape[0]), store(e.tape[3] + 0.1 * e.tape[2]));
    }
};

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kestrunix_example OUT.wav [seconds]\n");
        return 2;
    }
    const double seconds = argc == 3 ? std::atof(argv[2]) : 8.0;
    auto engine = std::make_unique<Engine>(1);  // seed 1: the same bytes on every run; ~900 KB
    Strings piece;
    std::string error;
    const RunLength length{.blocks = std::int64_t(seconds * blocks_per_second)};
    if (!render_to_wav(*engine, piece_of(piece), length, argv[1], WavFormat::pcm16, &error)) {
        std::fprintf(stderr, "kestrunix_example: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
