// The strings piece's setup: chooses the scale, the root and the section plan from the seed, builds
// every unit of the network, and prints the network report. Pitches in Hz, times in control blocks
// (344.53125 per second) unless a name says samples.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/generators.hpp"
#include "kit/player.hpp"
#include "kit/segvoice.hpp"
#include "kit/shapers.hpp"
#include "kit/trigger.hpp"
#include "piece/strings_state.hpp"

namespace velmor {

using namespace kestrunix;

StringsState strings_state;

namespace {

// Roots the seed chooses from: A2 to E3, equal-tempered, low enough that the top string's line is
// long enough to tune within a few cents.
constexpr std::array<float, 8> roots = {110.0f, 116.54f, 123.47f, 130.81f, 138.59f, 146.83f, 155.56f, 164.81f};

constexpr double ring_floor = 0.001;
       // -60 dB: what "ring" and the other decay times mean

constexpr double strings_share = 0.42;    // of full scale, for the lowest string

std::uint16_t pick(std::uint16_t n) {
    const std::uint16_t i = trunc_u16(double(noise_unit()) * n);
    return i >= n ? std::uint16_t(n - 1) : i;
}

std::int64_t seconds_to_blocks(double s) { return trunc_i64(s * blocks_per_second); }

// Chamberlin filter factor for a centre frequency in Hz.
float filter_factor(double hz) { return store(2.0 * std::sin(3.14159265358979 * hz / sample_rate)); }

float note(const StringsPlan& plan, std::uint16_t degree) {
    const Scale& sc = strings_scales[std::size_t(plan.scale)];
    return store(double(plan.root) * sc.ratios[degree % sc.size] * double(1 << (degree / sc.size)));
}

void plan_sections(StringsState& s, const StringsParams& p, std::int64_t total) {
    const std::int64_t bar = std::int64_t(s.plan.step_blocks) * 8;
    const Scale& sc = strings_scales[std::size_t(s.plan.scale)];
    for (std::int64_t at = 0; at < total;) {
        const std::uint16_t degree = std::uint16_t(1 + pick(std::uint16_t(sc.size - 1)));
        const std::uint16_t focus = pick(p.strings);
        const double seconds = double(p.section) * (0.7 + 0.6 * double(noise_unit()));
        const std::int64_t blocks = std::max<std::int64_t>(1, seconds_to_blocks(seconds) / bar) * bar;
        s.sections.push_back(Section{at, std::min(blocks, total - at), degree, focus});
        at += blocks;
    }
}

// A linear envelope that fades the whole piece in over its first seconds and out over its last.
LinEnv* build_master_fade(StringsState& s, std::int64_t total) {
    const std::int64_t in = std::min<std::int64_t>(seconds_to_blocks(6.0), total / 4);
    const std::int64_t out = std::min<std::int64_t>(seconds_to_blocks(12.0), total / 4);
    const std::int64_t hold = std::max<std::int64_t>(1, total - in - out);
    // Each segment as ticks of a whole number of blocks, at most 65535 of either.
    auto segment = [](std::int64_t blocks, double target) {
        const std::int64_t period = std::max<std::int64_t>(1, (blocks + 65534) / 65535);
        const std::int64_t steps = std::max<std::int64_t>(1, blocks / period);
        return LinSegment{std::uint16_t(period), target, std::uint16_t(std::min<std::int64_t>(steps, 65535))};
    };
    const std::array<LinSegment, 3> segs = {segment(std::max<std::int64_t>(1, in), 1.0),
                                            segment(hold, 1.0), segment(std::max<std::int64_t>(1, out), 0.0)};
    return linenv_new(bypassed(StringsKind::linenv) ? &s.scratch : &s.master, 0.0f, nullptr, segs);
}

void build_rhythm(StringsState& s, const StringsParams& p) {
    const std::uint16_t step_samples = std::uint16_t(s.plan.step_blocks * block_frames);
    // The first hit always sounds; the rest of the pattern comes from the seed.
    const std::int16_t pattern = low_i16(std::int32_t(trunc16(noise_raw())) | 0x8000);
    s.rhythm = rotate_new(step_samples, 1, pattern, nullptr);
    s.click_rhythm = rotate_new(step_samples, 3, trunc16(noise_raw()), s.rhythm);
    // Noise draws are |triangular|: the chance that one stays at or below t is 1 - (1 - t)^2.
    const double t = p.density >= 1.0f ? 2.0 : 1.0 - std::sqrt(1.0 - double(p.density));
    s.gate = randgate_new(store(t), 1.0f, nullptr);
    s.choice = randbits_new(step_samples, {}, nullptr);
    focus_strings(s, s.sections[0].focus);
}

void build_strings(StringsState& s, const StringsParams& p) {
    Pluck* last = nullptr;
    for (std::uint16_t i = 0; i < p.strings; ++i) {
        const float f = note(s.plan, i);
        // The loop is length - 1/2 samples: each step averages an entry with its successor.
        const std::uint16_t length = trunc_u16(double(sample_rate) / double(f) + 1.0);
        const double pitch = strings_length_pitch(length);
        // Twice the gain is the loop's loss per period; ring seconds of periods fall by 60 dB.
        const float gain = store(0.5 * std::pow(ring_floor, 1.0 / (double(p.ring) * pitch)));
        last = pluck_new(2.0f, 2.0f, 2.0f, gain, length, last);
        s.strings[i] = last;
        s.plan.pitch[i] = f;
        s.plan.length[i] = length;
        s.string_gain[i] = store(strings_share * (1.0 - 0.04 * i));
    }
    for (int side = 0; side < 2; ++side) {
        s.clip[side] = clip_new(0.15f, 0.5f, s.clip[0]);
        s.rectify[side] = rectify_new(0, 0.2f, s.rectify[0]);
    }
}

void build_filters(StringsState& s, const StringsParams& p) {
    // A resonant low-pass whose corner the sweep moves between 700 Hz and 3.5 kHz.
    const float low = filter_factor(700.0), high = filter_factor(3500.0);
    const float depth = store((double(high) - double(low)) / 2.0);
    const float mid = store((double(high) + double(low)) / 2.0);
    for (int side = 0; side < 2; ++side)
        s.strings_filter[side] = svf_new(0.5f, mid, mid, 2, 1.0f, side == 0 ? nullptr : s.strings_filter[0]);
    s.drone_filter = svf_new(1.0f, filter_factor(200.0), filter_factor(200.0), 2, 1.0f, s.strings_filter[1]);
    const float knock = filter_factor(double(note(s.plan, 10)));
    s.knock = svf_new(0.08f, knock, knock, 1, 1.0f, s.drone_filter);

    // One cycle of the sweep lasts `sweep` seconds; the right filter moves against the left.
    const float per_block = store(44100.0 / (double(p.sweep) * blocks_per_second));
    CtlOsc* last = nullptr;
    for (int side = 0; side < 2; ++side) {
        float* dest = bypassed(StringsKind::ctlosc) ? &s.scratch : &s.strings_filter[side]->f_band;
        last = ctlosc_new({.divider = 1, .freq = per_block, .table = &engine.sine, .depth = depth, .offset = mid,
                           .dest = dest},
                          last);
        if (side == 1) last->phase = 22050.0f;
    }
}

void build_echoes(StringsState& s) {
    const double step = double(s.plan.step_blocks) * block_frames;
    auto delay = [&](double steps) { return std::uint16_t(std::min(65535.0, std::floor(steps * step))); };
    const std::array<Tap, 3> left = {{{delay(1.5), 0.45}, {delay(3.0), 0.28}, {delay(4.5), 0.15}}};
    const std::array<Tap, 3> right = {{{delay(1.0), 0.42}, {delay(2.5), 0.26}, {delay(4.0), 0.14}}};
    const std::uint16_t length = std::max(left[2].delay, right[2].delay);
    s.echo[0] = multitap_new(length, 3, 0.0f, 0, nullptr, left);
    s.echo[1] = multitap_new(length, 3, 0.0f, 0, s.echo[0], right);
    s.send[0] = slotcopy_new(slot::strings_left, nullptr);
    s.send[1] = slotcopy_new(slot::strings_right, s.send[0]);
}

void build_bells_and_pads(StringsState& s, const StringsParams& p) {
    (void)p;
    // Bells: an inharmonic modulator (1.4 times the carrier) whose depth dies away over two
    // seconds; the loudness is a decay generator's level times the tone.
    const float fall_per_eval = store(1.0 / (2.0 * sample_rate / 64.0));
    FmPair* last = nullptr;
    for (int b = 0; b < 2; ++b) {
        const float f = note(s.plan, std::uint16_t(10 + 2 * b));
        last = fmpair_new({.mod_divider = 1, .mod_freq = store(double(f) * 1.4), .mod_table = &engine.sine,
                           .depth = 3.0f,
                           .envelope = {.divider = 64, .attack = 1.0f, .decay = fall_per_eval, .hold = 1},
                           .car_divider = 1, .car_freq = f, .car_table = &engine.sine},
                          last);
        s.bells[b] = last;
    }
    // Pads: a harmonic modulator at twice the carrier whose depth rises over six seconds.
    const float rise = store(1.0 / (6.0 * sample_rate / 64.0));
    for (int k = 0; k < 2; ++k) {
        const float f = k == 0 ? store(double(s.plan.root) / 2.0) : note(s.plan, s.sections[0].degree);
        last = fmpair_new({.mod_divider = 1, .mod_freq = store(double(f) * 2.0), .mod_table = &engine.sine,
                           .depth = 1.2f, .envelope = {.divider = 64, .attack = rise, .sustain = 1.0f, .hold = 1},
                           .car_divider = 1, .car_freq = f, .car_table = &engine.sine},
                          last);
        s.pads[k] = last;
    }
    const float bell_fall = store(std::pow(ring_floor, 1.0 / (3.5 * sample_rate)));
    s.bell_env[0] = decaygen_new(bell_fall, nullptr);
    s.bell_env[1] = decaygen_new(bell_fall, s.bell_env[0]);
    s.click = decaygen_new(0.96f, s.bell_env[1]);
    s.bell_vca[0] = binop_new(0, slot::bell0, slot::bell_env0, nullptr);
    s.bell_vca[1] = binop_new(0, slot::bell1, slot::bell_env1, s.bell_vca[0]);
    s.reflect[0] = reflect_new(0.12f, nullptr);
    s.reflect[1] = reflect_new(0.12f, s.reflect[0]);

    // Pad swells: a segment voice per pad, rising over 4.5 s and falling over 9 s, restarted by a
    // trigger row every 15 and 19 s when its step's chance comes up.
    const std::array<VoiceSegment, 2> swell = {{{64, 1.002, 1.0}, {64, 0.99889, 0.001}}};
    SegVoice* v = segvoice_new(0.7f, nullptr, swell);
    segvoice_new(0.3f, v, swell);
    constexpr std::array<std::uint16_t, 4> chance = {50, 30, 45, 20};
    constexpr std::array<float, 4> level = {1.0f, 0.6f, 0.85f, 0.7f};
    for (int k = 0; k < 2; ++k) {
        const std::uint16_t r0 = engine.row_count;
        append_row({.period = std::uint16_t(seconds_to_blocks(k == 0 ? 15.0 : 19.0)), .step_count = 4,
                    .kind = RowKind::segvoice});
        for (std::size_t i = 0; i < chance.size(); ++i) {
            engine.threshold_tables[r0][i] = chance[i];
            engine.level_tables[r0][i] = level[i];
        }
    }
}

void build_drone(StringsState& s) {
    s.plan.drone_hz = store(double(s.plan.root) / 2.0);
    // Above a third of its envelope the oscillator locks into a square wave that turns every
    // `divider` samples; below it, it settles to silence.
    const std::uint16_t divider = trunc_u16(double(sample_rate) / (2.0 * double(s.plan.drone_hz)) + 0.5);
    constexpr double evals_per_second = double(sample_rate) / 256.0;
    // The first advance puts the phase just past the square's falling edge; the wait stage holds
    // it there, and the attack's first evaluation lifts the envelope past a third at once, so the
    // swing grows from there. From a lower level the phase would settle on the edge for good.
    s.drone = fbosc_new({.divider = divider, .freq = drone_start_phase, .table = &engine.square,
                         .envelope = {.divider = 256, .attack = 0.5f, .decay = store(0.55 / (5.0 * evals_per_second)),
                                      .sustain = 0.45f, .hold = drone_hold_evals(s.sections[0].blocks),
                                      .release = store(0.45 / (8.0 * evals_per_second))}},
                        nullptr);
    // The filter opens over three seconds at each section and closes over nine.
    const std::array<ExpSegment, 2> bloom = {{{4, filter_factor(1400.0), 1.01}, {8, filter_factor(180.0), 0.995}}};
    expenv_new(bypassed(StringsKind::expenv) ? &s.scratch : &s.drone_filter->f_band, 1.0f, nullptr, bloom);
}

void build_sample(StringsState& s, const StringsParams& p, LinEnv* fade) {
    std::string path = p.sample;
    if (p.sample == "builtin") {
        std::vector<float> pitches;
        for (std::size_t k = 0; k < std::min<std::size_t>(s.sections.size(), max_windows); ++k)
            pitches.push_back(note(s.plan, s.sections[k].degree));
        path = render_bowls(pitches, s.plan.sample_note);
    }
    s.player = player_new(path.c_str(), nullptr);
    // The player holds the file open; the built-in sound needs no name any more.
    if (p.sample == "builtin" && !path.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    s.plan.sample_builtin = p.sample == "builtin";
    s.hold = sample_hold_new(6, 1.0f, nullptr);
    s.crush = bitmask_new(1, 0xF800, 0.4f, nullptr);
    const std::array<LinSegment, 3> window = {{{1, 1.0, 8}, {std::uint16_t(window_blocks - 28), 1.0, 1}, {1, 0.0, 16}}};
    // Bypassed, the window stays open: the sample is heard with its raw edges.
    s.window = bypassed(StringsKind::linenv) ? 1.0f : 0.0f;
    linenv_new(bypassed(StringsKind::linenv) ? &s.scratch : &s.window, 0.0f, fade, window);
    s.window_blocks_left = window_blocks;
}

void build_master(StringsState& s) {
    // Above half of full scale only a third of the rise gets through.
    s.limit[0] = twoslope_new(0, 0.5f, 1.0f, 0.35f, 1.0f, nullptr);
    s.limit[1] = twoslope_new(0, 0.5f, 1.0f, 0.35f, 1.0f, s.limit[0]);
}

// One line of the report: 12 spaces, 4 dots, the text with "." for every space, dots to 66 wide.
void print_row(const std::string& text) {
    std::string line = "....";
    for (char ch : text) line += ch == ' ' ? '.' : ch;
    if (line.size() < 54) line.append(54 - line.size(), '.');
    std::printf("            %s\n", line.c_str());
}

std::string fixed2(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

template <class Unit>
std::string built(const char* name) {
    return std::string(name) + " " + std::to_string(std::max<int>(0, kind<Unit>().count));
}

void print_report(const StringsState& s, const StringsParams& p) {
    const StringsPlan& plan = s.plan;
    print_row(std::string("scale ") + strings_scales[std::size_t(plan.scale)].name + " on " + fixed2(plan.root) + " Hz");
    print_row("string    pitch (Hz)    line (samples)");
    for (std::uint16_t i = 0; i < p.strings; ++i) {
        std::string row = std::to_string(i);
        row.append(10 - row.size(), ' ');
        row += fixed2(strings_length_pitch(plan.length[i]));
        row.append(24 - row.size(), ' ');
        print_row(row + std::to_string(plan.length[i]));
    }
    // What was built, kind by kind, a few to a line.
    const std::array<std::string, strings_kind_count> kinds = {
        built<Pluck>("pluck"), built<Rotate>("rotate"), built<RandGate>("randgate"), built<RandBits>("randbits"),
        built<Clip>("clip"), built<Rectify>("rectify"), built<Svf>("svf"), built<CtlOsc>("ctlosc"),
        built<Multitap>("multitap"), built<SlotCopy>("slotcopy"), built<FmPair>("fmpair"),
        built<DecayGen>("decaygen"), built<Binop>("binop"), built<Reflect>("reflect"),
        built<SegVoice>("segvoice"), built<FbOsc>("fbosc"), built<ExpEnv>("expenv"), built<Player>("player"),
        built<SampleHold>("sample_hold"), built<Bitmask>("bitmask"), built<LinEnv>("linenv"),
        built<TwoSlope>("twoslope"),
    };
    std::string row = "units";
    for (const std::string& k : kinds) {
        if (row.size() + 2 + k.size() > 50) {
            print_row(row);
            row = "     ";
        }
        row += "  " + k;
    }
    print_row(row);
    print_row("step " + fixed2(double(plan.step_blocks) / blocks_per_second) + " s   sections " +
              std::to_string(s.sections.size()) + "   drone " + fixed2(plan.drone_hz) + " Hz");
    print_row(std::string("sample ") + (plan.sample_builtin ? "built-in bowl" : p.sample) +
              (plan.sample_note.empty() ? "" : " (silent: " + plan.sample_note + ")"));
    print_row("parameters " + p.source);
    std::printf("            ......................................................\n");
    print_row("duration " + fixed2(p.duration) + " (s)");
    std::printf("            ......................................................\n\n");
}

}  // namespace

double strings_length_pitch(std::uint16_t length) { return double(sample_rate) / (double(length) - 0.5); }

std::int64_t strings_block_count(const StringsParams& p) { return seconds_to_blocks(p.duration); }

const StringsPlan& strings_plan() { return strings_state.plan; }

void strings_bypass(StringsKind k, bool on) {
    const std::uint32_t bit = 1u << int(k);
    strings_state.bypass = on ? (strings_state.bypass | bit) : (strings_state.bypass & ~bit);
}

void strings_bypass_none() { strings_state.bypass = 0; }

kestrunix::EntryPoints strings_piece() {
    kestrunix::EntryPoints e = kestrunix::no_entry_points();
    e.setup = strings_setup;
    e.control_step = strings_control_step;
    e.sample_step = strings_sample_step;
    e.mix = strings_mix;
    return e;
}

void strings_setup() {
    const StringsParams& p = strings_params;
    const std::uint32_t bypass = strings_state.bypass;
    strings_state = StringsState{};
    strings_state.bypass = bypass;
    StringsState& s = strings_state;

    s.plan.scale = p.scale >= 0 ? p.scale : int(pick(std::uint16_t(strings_scales.size())));
    s.plan.root = p.root > 0.0f ? p.root : roots[pick(std::uint16_t(roots.size()))];
    const std::int64_t step = seconds_to_blocks(60.0 / (2.0 * double(p.tempo)) + 0.5 / blocks_per_second);
    s.plan.step_blocks = std::uint16_t(std::max<std::int64_t>(1, step));
    const std::int64_t total = strings_block_count(p);
    plan_sections(s, p, total);

    LinEnv* fade = build_master_fade(s, total);
    build_rhythm(s, p);
    build_strings(s, p);
    build_filters(s, p);
    build_echoes(s);
    build_bells_and_pads(s, p);
    build_drone(s);
    build_sample(s, p, fade);
    build_master(s);
    print_report(s, p);
}

}  // namespace velmor
