// An example piece on the installed Kestrunix: three plucked strings, struck in turn four times a
// second, each through a low-pass filter, into a shared echo. Writes `seconds` (default 8) of
// 16-bit stereo at 44100 Hz to a WAV file through the library's own writer.
#include <kestrunix/kestrunix.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kestrunix;

struct Strings {
    Pluck* strings[3] = {};                // on tape slots 0 .. 2, each with its filter; the echo on 3
    Svf* filters[3] = {};
    Multitap* echo = nullptr;

    void setup(Engine& e) {
        for (int s = 0; s < 3; ++s) {
            strings[s] = &pluck_new(e, {.gain = pluck_gain(1.5, 220.0), .length = pluck_length(220.0 * (s + 2) / 2)});
            filters[s] = &svf_new(e, {.q = 1.0f, .f_band = hz_to_corner(2000), .f_low = hz_to_corner(2000)});
        }
        const Tap taps[] = {{.delay = 16538, .gain = -0.45}, {.delay = 22050, .gain = 0.3}};  // 3/8 s, 1/2 s
        echo = &multitap_new(e, {.length = 22050, .taps = taps});
    }
    void control_step(Engine& e) {         // a string every quarter of a second
        const std::int64_t quarter = seconds_to_blocks(0.25);
        if (e.blocks_done % quarter == 0) pluck_trigger(*strings[e.blocks_done / quarter % 3]);
    }
    void sample_step(Engine& e) {
        double sum = 0.0;
        for (int s = 0; s < 3; ++s, ++e.tape_cursor) {
            pluck_step(strings[s]);
            svf_step(filters[s]);
            sum += *e.tape_cursor;
        }
        *e.tape_cursor = store(sum * 0.15);
        multitap_step(echo);
    }
    void mix(Engine& e) {                  // the echo, with a little of the first and last string
        put_frame(e, store(e.tape[3] + 0.1 * e.tape[0]), store(e.tape[3] + 0.1 * e.tape[2]));
    }
};

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return std::fprintf(stderr, "usage: kestrunix_example OUT.wav [seconds]\n"), 2;
    const double seconds = argc == 3 ? std::atof(argv[2]) : 8.0;
    Engine engine{1};                      // seed 1: the same bytes on every run
    Strings piece;
    std::string error;
    const RunLength length{.blocks = seconds_to_blocks(seconds)};
    if (render_to_wav(engine, piece_of(piece), length, argv[1], WavFormat::pcm16, &error)) return 0;
    std::fprintf(stderr, "kestrunix_example: %s\n", error.c_str());
    return 1;
}
