// The strings piece's reader and setup: the parameter file into a piece ready to run; then, on the
// engine that runs it, the scale, the root and the section plan chosen from the seed, every unit of
// the network built, and the network report printed. Pitches in Hz, times in control blocks
// (344.53125 per second) unless a name says samples.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/generators.hpp"
#include "kit/player.hpp"
#include "kit/segvoice.hpp"
#include "kit/shapers.hpp"
#include "kit/table.hpp"
#include "kit/trigger.hpp"
#include "kit/units.hpp"
#include "piece/strings.hpp"

namespace velmor {

using namespace kestrunix;

namespace {

// Roots the seed chooses from: A2 to E3, equal-tempered, low enough that the top string's line is
// long enough to tune within a few cents.
constexpr std::array<float, 8> roots = {110.0f, 116.54f, 123.47f, 130.81f, 138.59f, 146.83f, 155.56f, 164.81f};

constexpr double ring_floor = 0.001;      // -60 dB: what "ring" and the other decay times mean

constexpr double strings_share = 0.42;    // of full scale, for the lowest string

// What each part of the form plays: the share of the plucks it keeps, its loudness in dB against
// the fullest part, its layers, how often the wood clicks sound.
struct RoleShape {
    double density, level_db;
    std::uint8_t layers;
    double clicks;
};

constexpr std::uint8_t bit(int l) { return std::uint8_t(1u << l); }

constexpr std::array<RoleShape, role_count> role_shapes = {{
    // opening: a few low strings over the drone and the first pad, the bowl
    {0.5, -4.0, std::uint8_t(bit(layer::strings) | bit(layer::echo) | bit(layer::pads) | bit(layer::drone) | bit(layer::sample)), 0.0},
    // build: the clicks and the bells come in
    {0.65, -3.0, std::uint8_t(bit(layer::strings) | bit(layer::echo) | bit(layer::bells) | bit(layer::pads) |
                              bit(layer::drone) | bit(layer::clicks) | bit(layer::sample)), 0.45},
    // middle: everything, higher, with the bowl ground down to grit
    {1.0, 0.0, std::uint8_t(0x7F | layer::grit), 0.9},
    // rest: almost everything drops away; a string now and then over the drone and a pad
    {0.12, -7.0, std::uint8_t(bit(layer::strings) | bit(layer::echo) | bit(layer::pads) | bit(layer::drone)), 0.0},
    // return: the opening's note and strings, fuller
    {0.75, -2.0, std::uint8_t(bit(layer::strings) | bit(layer::echo) | bit(layer::bells) | bit(layer::pads) |
                              bit(layer::drone) | bit(layer::clicks) | bit(layer::sample)), 0.6},
    // ending: a last phrase, then the drone alone
    {0.45, -4.0, std::uint8_t(bit(layer::strings) | bit(layer::echo) | bit(layer::bells) | bit(layer::pads) |
                              bit(layer::drone) | bit(layer::sample)), 0.0},
}};

// The parts between the opening and the ending, as long as the piece lasts. Each pass goes through
// a build, one or two fuller sections, a rest and a return; the seed orders each pass: the rest
// after the fullness, as a breath before it, or after the return, before the next build. After the
// opening the piece enters its first pass at any of its sections (straight into the fullness, say,
// or into a rest that draws the opening out), so that a short piece's seeds do not all swell at
// the same point of it.
std::vector<Role> inner_roles(Engine& e, std::size_t count) {
    std::vector<Role> roles;
    while (roles.size() < count) {
        std::vector<Role> pass;
        const int middles = 1 + pick(e, 2);
        const double order = uniform(e);
        pass.push_back(Role::build);
        if (order < 0.25) pass.push_back(Role::rest);
        for (int k = 0; k < middles; ++k) pass.push_back(Role::middle);
        if (order >= 0.25 && order < 0.65) pass.push_back(Role::rest);
        pass.push_back(Role::reprise);
        if (order >= 0.65) pass.push_back(Role::rest);
        const std::size_t enter = roles.empty() ? pick(e, std::uint16_t(pass.size())) : 0;
        roles.insert(roles.end(), pass.begin() + std::ptrdiff_t(enter), pass.end());
    }
    roles.resize(count);
    // A piece whose passes the ending cuts short of their fullness or of their rests keeps a
    // middle and, from three sections up, a rest: each in place of a section the seed picks among
    // those the other does not need.
    const auto keep = [&](Role want, Role spare) {
        if (std::find(roles.begin(), roles.end(), want) != roles.end()) return;
        const bool one_spare = std::count(roles.begin(), roles.end(), spare) == 1;
        std::vector<std::size_t> free;
        for (std::size_t k = 0; k < count; ++k)
            if (!(one_spare && roles[k] == spare)) free.push_back(k);
        if (!free.empty()) roles[free[pick(e, std::uint16_t(free.size()))]] = want;
    };
    if (count >= 2) keep(Role::middle, Role::rest);
    if (count >= 3) keep(Role::rest, Role::middle);
    return roles;
}

// How far the rider's aim may stand under the mix's usual loudness at a joint, in dB. The seed
// sets it joint by joint and the aim glides from one to the next, so that each seed's piece
// swells and settles on its own path, within the calm range.
constexpr double swell_depth_db = 6.0, swell_step_db = 3.0, swell_mean_db = -0.8;

// The layers the seed may leave out of a build, a middle or a return, one at a time.
constexpr std::array<int, 3> optional_layers = {layer::bells, layer::clicks, layer::echo};

void plan_sections(Engine& e, StringsState& s, const StringsParams& p, std::int64_t total) {
    const std::int64_t bar = std::int64_t(s.plan.step_blocks) * 8;
    const Scale& sc = strings_scales[std::size_t(s.plan.scale)];
    // The lengths first: whole bars around `section` seconds, the last one cut at the end. A last
    // piece shorter than half a section joins the one before it, and a piece too short for two
    // sections is halved, so that every piece has an opening and an ending.
    std::vector<std::int64_t> lengths;
    for (std::int64_t at = 0; at < total;) {
        const double seconds = double(p.section) * (0.5 + 0.8 * uniform(e));
        const std::int64_t blocks = std::max<std::int64_t>(1, seconds_to_blocks(seconds) / bar) * bar;
        lengths.push_back(std::min(blocks, total - at));
        at += blocks;
    }
    if (lengths.size() > 2 && double(lengths.back()) < 0.5 * double(p.section) * blocks_per_second) {
        lengths[lengths.size() - 2] += lengths.back();
        lengths.pop_back();
    }
    if (lengths.size() < 2) {
        const std::int64_t half = total >= 2 * bar ? std::max<std::int64_t>(1, total / 2 / bar) * bar : total / 2;
        lengths = {std::max<std::int64_t>(1, half), std::max<std::int64_t>(1, total - half)};
    }
    std::vector<Role> roles = {Role::opening};
    for (Role r : inner_roles(e, lengths.size() - 2)) roles.push_back(r);
    roles.push_back(Role::ending);

    std::int64_t at = 0;
    double swell_db = 0.0;
    // Short sections take a shorter walk, so that a minute holds no more of it.
    const double short_walk = std::sqrt(std::min(1.0, double(p.section) / 60.0));
    const double depth_db = swell_depth_db * short_walk, step_db = swell_step_db * short_walk;
    std::vector<double> swells;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        const Role role = roles[k];
        const RoleShape& shape = role_shapes[std::size_t(role)];
        Section sec{.start_block = at, .blocks = lengths[k], .role = role, .layers = shape.layers};
        sec.degree = std::uint16_t(1 + pick(e, std::uint16_t(sc.size - 1)));
        // The register: the opening and the ending favour the low strings, the middle the high.
        const std::uint16_t n = p.strings, low = std::uint16_t(std::min<int>(3, n));
        switch (role) {
        case Role::opening: case Role::ending: sec.focus = pick(e, low); break;
        case Role::middle: sec.focus = std::uint16_t(n / 2 + pick(e, std::uint16_t(n - n / 2))); break;
        default: sec.focus = pick(e, n); break;
        }
        if (role == Role::middle) {
            sec.degree = std::uint16_t(sec.degree + sc.size);
            sec.bell_octave = 1;
        }
        // The rest's pad sits an octave up, where small speakers still play it.
        if (role == Role::rest) sec.degree = std::uint16_t(sec.degree + sc.size);
        if (role == Role::reprise) {
            sec.degree = s.sections[0].degree;
            sec.focus = s.sections[0].focus;
        }
        sec.density = store(shape.density * (0.85 + 0.3 * double(noise_unit(e))));
        sec.level = store(std::pow(10.0, (shape.level_db + 2.0 * (double(noise_unit(e)) - 0.5)) / 20.0));
        sec.click_chance = store(shape.clicks);
        sec.click_pan = store(0.2 + 0.6 * double(noise_unit(e)));
        sec.click_degree = std::uint16_t(8 + pick(e, 5));
        if ((role == Role::build || role == Role::middle || role == Role::reprise) && uniform(e) < 0.4)
            sec.layers = std::uint8_t(sec.layers & ~bit(optional_layers[pick(e, std::uint16_t(optional_layers.size()))]));
        // The rider's aim walks from joint to joint, a few dB at most, turned back at its ends.
        swell_db = k == 0 ? -depth_db * uniform(e) : swell_db + step_db * (2.0 * uniform(e) - 1.0);
        if (swell_db > 0.0) swell_db = -swell_db;
        if (swell_db < -depth_db) swell_db = -2.0 * depth_db - swell_db;
        swells.push_back(swell_db);
        // The ending's last phrase takes a little over half of it, and all but its last 16 s in a
        // long one; the drone carries the rest, into the fade-out.
        if (role == Role::ending)
            sec.last_phrase_block = at + std::max(trunc_i64(double(sec.blocks) * 0.55), sec.blocks - seconds_to_blocks(16.0));
        s.sections.push_back(sec);
        at += lengths[k];
    }
    // The walk taken as a whole stands 0.8 dB down, so that every seed's piece is as loud as
    // another's; a joint the shift lifts above the mix's usual loudness stays there.
    double mean = 0.0;
    for (std::size_t k = 0; k < swells.size(); ++k) mean += swells[k] * double(lengths[k]) / double(total);
    for (std::size_t k = 0; k < swells.size(); ++k)
        s.sections[k].swell = store(std::pow(10.0, std::min(0.0, swells[k] - mean + swell_mean_db) / 20.0));
}

// A linear envelope that fades the whole piece in over its first seconds and out over its last.
void build_master_fade(Engine& e, StringsPiece& piece, std::int64_t total) {
    StringsState& s = piece.state;
    const std::int64_t in = std::min<std::int64_t>(seconds_to_blocks(6.0), total / 4);
    s.first_window_block = in;
    const std::int64_t out = std::min<std::int64_t>(seconds_to_blocks(12.0), total / 4);
    const std::int64_t hold = std::max<std::int64_t>(1, total - in - out);
    // Each segment as ticks of a whole number of blocks, at most 65535 of either.
    auto segment = [](std::int64_t blocks, double target) {
        const std::int64_t period = std::max<std::int64_t>(1, (blocks + 65534) / 65535);
        const std::int64_t steps = std::max<std::int64_t>(1, blocks / period);
        return LinSegment{.period = period, .target = target, .steps = std::min<std::int64_t>(steps, 65535)};
    };
    const std::array<LinSegment, 3> segs = {segment(std::max<std::int64_t>(1, in), 1.0),
                                            segment(hold, 1.0), segment(std::max<std::int64_t>(1, out), 0.0)};
    linenv_new(e, {.dest = strings_bypassed(piece, StringsKind::linenv) ? &s.scratch : &s.master, .segments = segs});
}

void build_rhythm(Engine& e, StringsState& s, const StringsParams& p) {
    const std::uint16_t step_samples = std::uint16_t(s.plan.step_blocks * block_frames);
    // The first hit always sounds; the rest of the pattern comes from the seed.
    const std::int16_t pattern = low_i16(std::int32_t(trunc16(noise_raw(e))) | 0x8000);
    s.rhythm = &rotate_new(e, {.divider = step_samples, .shift = 1, .state = pattern});
    s.click_rhythm = &rotate_new(e, {.divider = step_samples, .shift = 3, .state = trunc16(noise_raw(e))});
    s.gate = &randgate_new(e, {.threshold = gate_threshold(double(p.density) * double(s.sections[0].density)),
                               .wet = 1.0f});
    s.choice = &randbits_new(e, {.divider = step_samples, .prob = {}});
    focus_strings(s, s.sections[0].focus);
}

}  // namespace

// Noise draws are |triangular|: the chance that one stays at or below t is 1 - (1 - t)^2.
float gate_threshold(double density) {
    return density >= 1.0 ? 2.0f : store(1.0 - std::sqrt(1.0 - std::max(0.0, density)));
}

namespace {

void build_strings(Engine& e, StringsState& s, const StringsParams& p) {
    for (std::uint16_t i = 0; i < p.strings; ++i) {
        const float f = scale_note(s.plan, i);
        // The loop is length - 1/2 samples: each step averages an entry with its successor.
        const std::uint16_t length = trunc_u16(double(sample_rate) / double(f) + 1.0);
        const double pitch = strings_length_pitch(length);
        // Twice the gain is the loop's loss per period; ring seconds of periods fall by 60 dB.
        const float gain = store(0.5 * std::pow(ring_floor, 1.0 / (double(p.ring) * pitch)));
        s.strings[i] = &pluck_new(e, {.update_limit = 2.0f, .sum_limit = 2.0f, .sign_limit = 2.0f, .gain = gain,
                                      .length = length});
        s.plan.pitch[i] = f;
        s.plan.length[i] = length;
        s.string_gain[i] = store(strings_share * (1.0 - 0.04 * i));
    }
    for (int side = 0; side < 2; ++side) {
        s.clip[side] = &clip_new(e, {.level = 0.15f, .wet = 0.5f});
        s.rectify[side] = &rectify_new(e, {.mode = RectifyMode::fold_negative_up, .wet = 0.2f});
    }
}

void build_filters(Engine& e, StringsPiece& piece) {
    StringsState& s = piece.state;
    const StringsParams& p = piece.params;
    // A resonant low-pass whose corner the sweep moves between 700 Hz and 3.5 kHz.
    const float low = hz_to_corner(700.0), high = hz_to_corner(3500.0);
    const float depth = store((double(high) - double(low)) / 2.0);
    const float mid = store((double(high) + double(low)) / 2.0);
    for (int side = 0; side < 2; ++side)
        s.strings_filter[side] = &svf_new(e, {.q = 0.5f, .f_band = mid, .f_low = mid, .mode = SvfMode::low_pass});
    // The clipper and the rectifier fold the strings' partials far up; the sweep's slope alone
    // leaves them audible as a hiss above 8 kHz, a second fixed pole pair takes them down.
    const float smooth = hz_to_corner(3800.0);
    for (Svf*& f : s.strings_smooth)
        f = &svf_new(e, {.q = 1.41421356f, .f_band = smooth, .f_low = smooth, .mode = SvfMode::low_pass});
    s.drone_filter = &svf_new(e, {.q = 1.0f, .f_band = hz_to_corner(200.0), .f_low = hz_to_corner(200.0),
                                  .mode = SvfMode::low_pass});
    const float knock = hz_to_corner(double(scale_note(s.plan, 10)));
    s.knock = &svf_new(e, {.q = 0.08f, .f_band = knock, .f_low = knock, .mode = SvfMode::band_pass});

    // One cycle of the sweep lasts `sweep` seconds; the right filter moves against the left.
    const float per_block = store(double(phase_cycle) / (double(p.sweep) * blocks_per_second));
    // The seed sets where in its cycle the sweep starts: a sweep longer than the piece would
    // otherwise open every seed's strings along the same path.
    const double start = double(phase_cycle) * uniform(e);
    for (int side = 0; side < 2; ++side) {
        float* dest = strings_bypassed(piece, StringsKind::ctlosc) ? &s.scratch : &s.strings_filter[side]->f_band;
        CtlOsc& sweep = ctlosc_new(e, {.divider = 1, .freq = per_block, .table = &e.sine, .depth = depth,
                                       .offset = mid, .dest = dest});
        const double at = side == 1 ? start + 22050.0 : start;
        sweep.phase = store(at >= double(phase_cycle) ? at - double(phase_cycle) : at);
    }
}

void build_echoes(Engine& e, StringsState& s) {
    const EchoGrid grid = echo_grid(s.plan.step_blocks);
    constexpr std::array<double, 3> left_gain = {0.45, 0.28, 0.15}, right_gain = {0.42, 0.26, 0.14};
    std::array<Tap, 3> left{}, right{};
    std::size_t taps = 0;
    for (; taps < 3 && grid.tap(taps) <= max_echo_samples; ++taps) {
        left[taps] = {grid.tap(taps), left_gain[taps]};
        right[taps] = {grid.tap(taps), right_gain[taps]};
    }
    const std::int64_t length = left[taps - 1].delay;
    s.echo[0] = &multitap_new(e, {.length = length, .taps = std::span(left.data(), taps), .direct = 0.0f});
    s.echo[1] = &multitap_new(e, {.length = length, .taps = std::span(right.data(), taps), .direct = 0.0f});
    s.send[0] = &slotcopy_new(e, {.slot = slot::strings_left});
    s.send[1] = &slotcopy_new(e, {.slot = slot::strings_right});
}

void build_bells_and_pads(Engine& e, StringsState& s) {
    // Bells: an inharmonic modulator (1.4 times the carrier) whose depth dies away over two
    // seconds; the loudness is a decay generator's level times the tone.
    const float fall_per_eval = store(1.0 / (2.0 * sample_rate / 64.0));
    for (int b = 0; b < 2; ++b) {
        const float f = scale_note(s.plan, std::uint16_t(10 + 2 * b));
        s.bells[b] = &fmpair_new(e, {.mod_divider = 1, .mod_freq = store(double(f) * 1.4), .mod_table = &e.sine,
                                     .depth = 2.2f,
                                     .envelope = {.divider = 64, .attack = 1.0f, .decay = fall_per_eval, .hold = 1},
                                     .car_divider = 1, .car_freq = f, .car_table = &e.sine});
    }
    // Pads: a harmonic modulator at twice the carrier whose depth rises over six seconds.
    const float rise = store(1.0 / (6.0 * sample_rate / 64.0));
    for (int k = 0; k < 2; ++k) {
        const float f = k == 0 ? store(double(s.plan.root) / 2.0) : scale_note(s.plan, s.sections[0].degree);
        s.pads[k] = &fmpair_new(e, {.mod_divider = 1, .mod_freq = store(double(f) * 2.0), .mod_table = &e.sine,
                                    .depth = 1.2f,
                                    .envelope = {.divider = 64, .attack = rise, .sustain = 1.0f, .hold = 1},
                                    .car_divider = 1, .car_freq = f, .car_table = &e.sine});
    }
    const float bell_fall = store(std::pow(ring_floor, 1.0 / (3.5 * sample_rate)));
    s.bell_env[0] = &decaygen_new(e, {.factor = bell_fall});
    s.bell_env[1] = &decaygen_new(e, {.factor = bell_fall});
    s.click = &decaygen_new(e, {.factor = 0.96f});
    s.bell_vca[0] = &binop_new(e, {.op = BinopOp::scaled_product, .slot_a = slot::bell0, .slot_b = slot::bell_env0});
    s.bell_vca[1] = &binop_new(e, {.op = BinopOp::scaled_product, .slot_a = slot::bell1, .slot_b = slot::bell_env1});
    // The modulator's upper sidebands reach past 8 kHz on a bright strike: a gentle low-pass keeps
    // them from hissing.
    const float smooth = hz_to_corner(3000.0);
    for (Svf*& f : s.bell_smooth)
        f = &svf_new(e, {.q = 1.41421356f, .f_band = smooth, .f_low = smooth, .mode = SvfMode::low_pass});
    s.reflect[0] = &reflect_new(e, {.wet = 0.12f});
    s.reflect[1] = &reflect_new(e, {.wet = 0.12f});

    // Pad swells: a segment voice per pad, rising over 4.5 s and falling over 9 s, restarted by a
    // trigger row every 13 to 18 and 17 to 22 s when its step's chance comes up.
    const std::array<VoiceSegment, 2> swell = {{{64, 1.002, 1.0}, {64, 0.99889, 0.001}}};
    segvoice_new(e, {.pan = 0.7f, .segments = swell});
    segvoice_new(e, {.pan = 0.3f, .segments = swell});
    constexpr std::array<std::uint16_t, 4> chance = {50, 30, 45, 20};
    constexpr std::array<float, 4> level = {1.0f, 0.6f, 0.85f, 0.7f};
    // The seed draws each row's period (13 to 18 s and 17 to 22 s), the step each starts on and,
    // for the second, when it first comes round: on fixed periods every seed's pads would swell
    // at the same moments.
    for (int k = 0; k < 2; ++k) {
        const double period = k == 0 ? 13.0 + 5.0 * uniform(e) : 17.0 + 5.0 * uniform(e);
        TriggerRow* row = row_append(s.rows, e, {.period = std::uint16_t(seconds_to_blocks(period)),
                                                 .step_count = 4, .kind = RowKind::segvoice});
        const std::uint16_t first = pick(e, 4);
        const std::uint16_t wait = trunc_u16(uniform(e) * double(seconds_to_blocks(period)));
        if (!row) continue;
        for (std::size_t i = 0; i < chance.size(); ++i) {
            row->thresholds[i] = chance[i];
            row->levels[i] = level[i];
        }
        row->threshold_step = row->level_step = first;
        // The first row comes round at once, with the opening (a swell there if its step's chance
        // has it); the second after its wait.
        if (k == 1) row->block_counter = wait;
    }
}

void build_drone(Engine& e, StringsPiece& piece) {
    StringsState& s = piece.state;
    s.plan.drone_hz = store(double(s.plan.root) / 2.0);
    // Above a third of its envelope the oscillator locks into a square wave that turns every
    // `divider` samples; below it, it settles to silence.
    const std::uint16_t divider = trunc_u16(double(sample_rate) / (2.0 * double(s.plan.drone_hz)) + 0.5);
    constexpr double evals_per_second = double(sample_rate) / 256.0;
    // The first advance puts the phase just past the square's falling edge; the wait stage holds
    // it there, and the attack's first evaluation lifts the envelope past a third at once, so the
    // swing grows from there. From a lower level the phase would settle on the edge for good.
    s.drone = &fbosc_new(e, {.divider = divider, .freq = drone_start_phase, .table = &e.square,
                             .envelope = {.divider = 256, .attack = 0.5f,
                                          .decay = store(0.55 / (5.0 * evals_per_second)), .sustain = 0.45f,
                                          .hold = drone_hold_evals(s.sections[0].blocks + drone_carry_blocks),
                                          .release = store(0.45 / (8.0 * evals_per_second))}});
    // The filter opens over three seconds at each section and closes over nine.
    // It never closes below 450 Hz: the square's upper partials carry it on small speakers.
    const std::array<ExpSegment, 2> bloom = {{{4, hz_to_corner(1400.0), 1.01}, {8, hz_to_corner(450.0), 0.995}}};
    s.bloom = hz_to_corner(450.0);
    s.bloom_env = &expenv_new(e, {.dest = strings_bypassed(piece, StringsKind::expenv) ? &s.scratch : &s.bloom,
                                  .start = 1.0f, .segments = bloom});
    // The drone breathes: a swell of 9 to 14 s on its level and a slower turn of its colour.
    s.breath_period = std::uint32_t(seconds_to_blocks(9.0 + 5.0 * double(noise_unit(e))));
    s.colour_period = std::uint32_t(seconds_to_blocks(23.0 + 8.0 * double(noise_unit(e))));
    // Each from a point of its cycle the seed sets.
    s.breath_offset = std::uint32_t(uniform(e) * double(s.breath_period));
    s.colour_offset = std::uint32_t(uniform(e) * double(s.colour_period));
}

void build_sample(Engine& e, StringsPiece& piece) {
    StringsState& s = piece.state;
    const StringsParams& p = piece.params;
    Sound sound;                           // silence unless there is something to play
    if (p.sample == "builtin") {
        std::vector<float> pitches;
        for (const Section& sec : s.sections)
            if ((sec.layers & (1u << layer::sample)) && pitches.size() < max_windows)
                pitches.push_back(scale_note(s.plan, sec.degree));
        sound.items = render_bowls(e, pitches);
    } else if (piece.sample_sound) {
        sound = *piece.sample_sound;
    } else {
        // The file passed its check when the parameters were read; should it have changed since,
        // the sample is silent and the report says why.
        SoundLoad load = sound_file_load(p.sample.c_str());
        if (const auto* why = std::get_if<std::string>(&load)) {
            s.plan.sample_note = *why;
        } else if (const auto unplayable = sound_unplayable(std::get<Sound>(load))) {
            s.plan.sample_note = *unplayable;
        } else {
            sound = std::move(std::get<Sound>(load));
        }
    }
    s.player = &player_new(e, {.sound = std::move(sound)});
    s.plan.sample_builtin = p.sample == "builtin";
    s.hold = &sample_hold_new(e, {.divider = 6, .wet = 1.0f});
    s.crush = &bitmask_new(e, {.op = BitmaskOp::and_mask, .mask = 0xF800, .wet = grit_wet(s.sections[0])});
    // Two Butterworth low-passes at 2.4 kHz: with the hold's own fall they put the images 40 dB
    // and more under the bowl's note.
    const float smooth = hz_to_corner(2400.0);
    for (Svf*& f : s.sample_smooth)
        f = &svf_new(e, {.q = 1.41421356f, .f_band = smooth, .f_low = smooth, .mode = SvfMode::low_pass});
    const std::array<LinSegment, 3> window = {{{1, 1.0, 8}, {window_blocks - 28, 1.0, 1}, {1, 0.0, 16}}};
    // Bypassed, the window stays open: the sample is heard with its raw edges.
    const bool open = strings_bypassed(piece, StringsKind::linenv);
    s.window = open ? 1.0f : 0.0f;
    s.window_env = &linenv_new(e, {.dest = open ? &s.scratch : &s.window, .segments = window});
    // Closed until the fade-in is over, when the first bowl sounds.
    s.window_env->segment = s.window_env->segments.count();
    s.window_blocks_left = 0;
}

void build_master(Engine& e, StringsState& s) {
    // Above half of full scale only a third of the rise gets through.
    for (TwoSlope*& limit : s.limit)
        limit = &twoslope_new(e, {.mode = TwoSlopeMode::continue_at_knee, .knee = 0.5f, .gain_low = 1.0f,
                                  .gain_high = 0.35f, .wet = 1.0f});
}

// One line of the report: 12 spaces, 4 dots, the text with "." for every space, dots to 66 wide.
void print_row(std::string& out, const std::string& text) {
    std::string line = "....";
    for (char ch : text) line += ch == ' ' ? '.' : ch;
    if (line.size() < 54) line.append(54 - line.size(), '.');
    out += "            " + line + "\n";
}

std::string fixed2(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

template <class Unit>
std::string built(const Engine& e, const char* name) {
    return std::string(name) + " " + std::to_string(std::max<int>(0, kind<Unit>(e).count));
}

// The network report: the scale and the strings, the units built, the form, the sample.
std::string report(const Engine& e, const StringsState& s, const StringsParams& p) {
    std::string out;
    const StringsPlan& plan = s.plan;
    print_row(out, std::string("scale ") + strings_scales[std::size_t(plan.scale)].name + " on " + fixed2(plan.root) + " Hz");
    print_row(out, "string    pitch (Hz)    line (samples)");
    for (std::uint16_t i = 0; i < p.strings; ++i) {
        std::string row = std::to_string(i);
        row.append(10 - row.size(), ' ');
        row += fixed2(strings_length_pitch(plan.length[i]));
        row.append(24 - row.size(), ' ');
        print_row(out, row + std::to_string(plan.length[i]));
    }
    // What was built, kind by kind, a few to a line.
    const std::array<std::string, strings_kind_count> kinds = {
        built<Pluck>(e, "pluck"), built<Rotate>(e, "rotate"), built<RandGate>(e, "randgate"),
        built<RandBits>(e, "randbits"), built<Clip>(e, "clip"), built<Rectify>(e, "rectify"), built<Svf>(e, "svf"),
        built<CtlOsc>(e, "ctlosc"), built<Multitap>(e, "multitap"), built<SlotCopy>(e, "slotcopy"),
        built<FmPair>(e, "fmpair"), built<DecayGen>(e, "decaygen"), built<Binop>(e, "binop"),
        built<Reflect>(e, "reflect"), built<SegVoice>(e, "segvoice"), built<FbOsc>(e, "fbosc"),
        built<ExpEnv>(e, "expenv"), built<Player>(e, "player"), built<SampleHold>(e, "sample_hold"),
        built<Bitmask>(e, "bitmask"), built<LinEnv>(e, "linenv"), built<TwoSlope>(e, "twoslope"),
    };
    std::string row = "units";
    for (const std::string& k : kinds) {
        if (row.size() + 2 + k.size() > 50) {
            print_row(out, row);
            row = "     ";
        }
        row += "  " + k;
    }
    print_row(out, row);
    print_row(out, "step " + fixed2(double(plan.step_blocks) / blocks_per_second) + " s   sections " +
              std::to_string(s.sections.size()) + "   drone " + fixed2(plan.drone_hz) + " Hz");
    // The form: each section's start (minutes and seconds) and its part, three to a line.
    row = "form";
    for (std::size_t k = 0; k < s.sections.size(); ++k) {
        const std::int64_t at = trunc_i64(double(s.sections[k].start_block) / blocks_per_second);
        char entry[48];
        std::snprintf(entry, sizeof entry, "%lld:%02lld %s", static_cast<long long>(at / 60),
                      static_cast<long long>(at % 60), role_name(s.sections[k].role));
        if (k > 0 && k % 3 == 0) {
            print_row(out, row);
            row = "    ";
        }
        std::string cell = std::string("  ") + entry;
        if (k % 3 != 2 && k + 1 < s.sections.size()) cell.append(std::max<std::size_t>(cell.size(), 16) - cell.size(), ' ');
        row += cell;
    }
    print_row(out, row);
    print_row(out, std::string("sample ") + (plan.sample_builtin ? "built-in bowl" : p.sample) +
              (plan.sample_note.empty() ? "" : " (silent: " + plan.sample_note + ")"));
    print_row(out, "parameters " + p.source);
    out += "            ......................................................\n";
    print_row(out, "duration " + fixed2(p.duration) + " (s)");
    out += "            ......................................................\n\n";
    return out;
}

}  // namespace

const char* role_name(Role r) {
    constexpr std::array<const char*, role_count> names = {"opening", "build", "middle", "rest", "return", "ending"};
    return names[std::size_t(r)];
}

EchoGrid echo_grid(std::uint16_t step_blocks) {
    // A step is half a beat of whole blocks: the beat the strings play is two steps.
    const std::int64_t beat = 2 * std::int64_t(step_blocks) * block_frames;
    for (std::int64_t div : {1, 2, 4})
        if (2 * beat / div <= max_echo_samples || div == 4) return EchoGrid{beat, div};
    return EchoGrid{beat, 4};
}

float grit_wet(const Section& sec) { return (sec.layers & layer::grit) ? 1.0f : 0.3f; }

double uniform(Engine& e) {
    const double u = 1.0 - double(noise_unit(e));
    return 1.0 - u * u;
}

std::uint16_t pick(Engine& e, std::uint16_t n) {
    const std::uint16_t i = trunc_u16(uniform(e) * n);
    return i >= n ? std::uint16_t(n - 1) : i;
}

float scale_note(const StringsPlan& plan, std::uint16_t degree) {
    const Scale& sc = strings_scales[std::size_t(plan.scale)];
    return store(double(plan.root) * sc.ratios[degree % sc.size] * double(1 << (degree / sc.size)));
}

double strings_length_pitch(std::uint16_t length) { return double(sample_rate) / (double(length) - 0.5); }

std::int64_t strings_block_count(const StringsParams& p) { return seconds_to_blocks(p.duration); }

void strings_bypass(StringsPiece& piece, StringsKind k, bool on) {
    const std::uint32_t bit = 1u << int(k);
    piece.bypass = on ? (piece.bypass | bit) : (piece.bypass & ~bit);
}

const std::array<const char*, 6> strings_live_keys = {"echo", "bells", "clicks", "drone", "pads", "samplelevel"};

void strings_take_live(void* running, const void* fresh) {
    StringsParams& to = static_cast<StringsPiece*>(running)->params;
    const StringsParams& from = static_cast<const StringsPiece*>(fresh)->params;
    to.echo = from.echo;
    to.bells = from.bells;
    to.clicks = from.clicks;
    to.drone = from.drone;
    to.pads = from.pads;
    to.sample_level = from.sample_level;
}

LoadResult load_strings(std::optional<std::string_view> text) {
    auto piece = std::make_shared<StringsPiece>();
    StringsParams& p = piece->params;
    if (const auto problem = read_strings_params(text.value_or(std::string_view()), p)) return *problem;
    Sound checked;
    if (const auto problem = check_strings_sample(p, &checked)) return *problem;
    if (p.sample != "builtin") piece->sample_sound = std::move(checked);
    p.source = text ? strings_file_name : std::string("defaults (no ") + strings_file_name + " here)";
    const RunLength length{.blocks = strings_block_count(p)};
    const float duration = p.duration;
    return loaded(std::move(piece), length, duration);
}

std::string StringsPiece::setup(Engine& e) {
    state = StringsState{};
    StringsState& s = state;
    const StringsParams& p = params;

    s.plan.scale = p.scale >= 0 ? p.scale : int(pick(e, std::uint16_t(strings_scales.size())));
    s.plan.root = p.root > 0.0f ? p.root : roots[pick(e, std::uint16_t(roots.size()))];
    const std::int64_t step = seconds_to_blocks(60.0 / (2.0 * double(p.tempo)) + 0.5 / blocks_per_second);
    s.plan.step_blocks = std::uint16_t(std::max<std::int64_t>(1, step));
    const std::int64_t total = strings_block_count(p);
    plan_sections(e, s, p, total);

    build_master_fade(e, *this, total);
    build_rhythm(e, s, p);
    build_strings(e, s, p);
    build_filters(e, *this);
    build_echoes(e, s);
    build_bells_and_pads(e, s);
    build_drone(e, *this);
    build_sample(e, *this);
    build_master(e, s);
    return report(e, s, p);
}

}  // namespace velmor
