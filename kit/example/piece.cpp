// An example piece on the installed Kestrunix headers: a 110 Hz sine note every two seconds that
// fades in, and three plucked strings through low-pass filters, struck in turn four times a second
// into a shared echo. Writes `seconds` (default 8) of 16-bit stereo at 44100 Hz to a WAV file.
#include <kestrunix/kestrunix.hpp>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>

using namespace kestrunix;

namespace {

constexpr int strings = 3;                 // tape slots 1 .. 3; the sine is slot 0, the echo slot 4
std::uint32_t blocks_done = 0;

void setup() {
    osc_new(1, 110.0f, engine.sine, 0, 0, nullptr);
    voice_new({.envelope = {.divider = 16, .attack = 0.01f, .decay = 0.0015f}, .pan = 0.5f}, nullptr);
    append_row({.period = 688});           // fires in block 0, then every 689 blocks (2 s)
    engine.threshold_tables[0][0] = 100;   // above any draw of noise_percent: always fires
    engine.level_tables[0][0] = 0.1f;      // the voice's gain at each firing
    ramp_slot_init(0, 0, 0.0f, 1.0f, 1378);  // the sine fades in over 4 s
    for (int s = 1; s < max_voices; ++s) ramp_slot_init(std::uint16_t(s), 0, 1.0f, 1.0f, 1);

    const std::uint16_t lengths[strings] = {200, 150, 100};  // about 220, 294 and 440 Hz
    Pluck* p = nullptr;
    Svf* f = nullptr;
    for (std::uint16_t n : lengths) {
        p = pluck_new(2.0f, 2.0f, 2.0f, 0.498f, n, p);  // every draw averages: a plain string
        f = svf_new(1.0f, 0.3f, 0.3f, 2, 1.0f, f);
    }
    const Tap taps[] = {{.delay = 16538, .gain = -0.45}, {.delay = 22050, .gain = 0.3}};
    multitap_new(22050, 2, 1.0f, 0, nullptr, taps);
}

void control_step() {
    if (blocks_done % 86 == 0) pluck_trigger(std::uint16_t(blocks_done / 86 % strings));
    ++blocks_done;
}

void sample_step() {
    Engine& e = engine;
    kind<Osc>().cursor = osc_step(kind<Osc>().cursor);
    ++e.tape_cursor;
    double sum = 0.0;
    for (int s = 0; s < strings; ++s) {
        kind<Pluck>().cursor = pluck_step(kind<Pluck>().cursor);
        kind<Svf>().cursor = svf_step(kind<Svf>().cursor);
        sum += *e.tape_cursor++;
    }
    *e.tape_cursor = store(sum * 0.15);
    kind<Multitap>().cursor = multitap_step(kind<Multitap>().cursor);
    e.tape_cursor = e.tape.data();
    e.run_list[0].step(e.run_list[0].unit);  // the voice: tape slot 0 onto bus slot 0
}

void mix() {
    const Engine& e = engine;
    const double g = e.voice_gain[0], echo = e.tape[4];
    put_frame(store(e.left_bus[0] * g + echo + 0.1 * e.tape[1]),
              store(e.right_bus[0] * g + echo + 0.1 * e.tape[3]));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kestrunix_example OUT.wav [seconds]\n");
        return 2;
    }
    const int seconds = argc == 3 ? std::atoi(argv[2]) : 8;
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(argv[1], SFM_WRITE, &info);
    if (!out) {
        std::fprintf(stderr, "could not open %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    EntryPoints piece = no_entry_points();
    piece.setup = setup;
    piece.control_step = control_step;
    piece.sample_step = sample_step;
    piece.mix = mix;

    engine_init(1);                        // the seed of the noise ring: same seed, same bytes
    piece.setup();
    for (long b = 0; b < long(seconds * blocks_per_second); ++b) {
        run_block(piece);
        sf_writef_short(out, engine.out_block.data(), block_frames);
    }
    free_all_units();
    return sf_close(out) == 0 ? 0 : 1;
}
