// The strings piece while it plays: the control step (sections, steps, bars: which strings are
// plucked, when bells strike, when the sample window opens) and the sample step (every unit on its
// tape slot, then the mix into the limited master). Samples on the scale +-32768.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/frame.hpp"
#include "engine/numeric.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/generators.hpp"
#include "kit/player.hpp"
#include "kit/segvoice.hpp"
#include "kit/shapers.hpp"
#include "kit/table.hpp"
#include "kit/trigger.hpp"
#include "piece/strings.hpp"

namespace velmor {

using namespace kestrunix;

namespace {

constexpr std::uint16_t bar_steps = 8;

constexpr double evals_per_block = double(block_frames) / 256.0;   // the drone's envelope rate
// Decay and release of a drone note, and a little silence before the next section's.
constexpr double drone_cycle_blocks = (5.0 + 8.0 + 2.0) * blocks_per_second;

constexpr float bell_send = 0.5f, sample_send = 0.6f;

// The layers' gains move a share of the way to the section's every block, one over a bar's
// blocks (two seconds at least): a section's layers come in and go out over a bar or more, never
// with a step.
double gain_glide(const StringsState& s) {
    const double bar = double(s.plan.step_blocks) * bar_steps;
    return 1.0 / std::max(2.0 * blocks_per_second, bar);
}

// Offset that keeps the pads on the positive side of the reflector, where its mirror is a straight
// line: it changes their level and polarity but adds no partial. Across zero its jump would fold
// a fizz up to the top of the band on every swell.
constexpr double reflect_offset = 33000.0;

constexpr double output_trim = 0.85;

// A rest stands 1.5 dB under the rider's aim, wherever the aim's walk has got to: the rider lifts a
// sparse section toward the others, and the rest is still heard as one.
constexpr float rest_hush = 0.84139514f;

// The pads' held tones under the swells, at the default level key.
constexpr double bed_share = 0.07;

// The rider's aim (the mix's power, on the scale +-32768, at which it neither lifts nor lowers),
// its rise and fall per sample (about 30 ms and 2 s), the power below the aim under which it lifts
// no further, and the most it lifts by.
constexpr double ride_aim = 3000.0 * 3000.0;
constexpr double ride_rise = 1.0 / (0.015 * sample_rate);
constexpr double ride_fall = 1.0 / (2.0 * sample_rate);
constexpr double ride_floor = 1.0 / 256.0;
constexpr double ride_most = 4.0;

bool plays(const Section& sec, int l) { return (sec.layers >> l) & 1u; }

void strike_bell(Engine& e, StringsState& s, const Section& sec) {
    const Scale& sc = strings_scales[std::size_t(s.plan.scale)];
    // The refreshed ring's entries are spread evenly: one draw scaled is a uniform choice.
    const std::uint16_t drawn = trunc_u16(double(noise_unit(e)) * sc.size);
    const std::uint16_t note = drawn >= sc.size ? std::uint16_t(sc.size - 1) : drawn;
    const float f = scale_note(s.plan, std::uint16_t((1 + sec.bell_octave) * sc.size + note));
    const std::uint16_t b = s.next_bell;
    s.bells[b]->car_freq = f;
    s.bells[b]->mod_freq = store(double(f) * 1.4);
    fmpair_trigger(*s.bells[b]);
    decaygen_trigger(*s.bell_env[b]);
    s.next_bell = std::uint16_t(b ^ 1);
}

void run_step(Engine& e, StringsState& s, const StringsParams& p) {
    const bool opening = s.block == 0;
    const Section& sec = s.sections[s.section];
    // After the ending's last phrase nothing new starts: the rings and the drone die away.
    if (sec.last_phrase_block >= 0 && s.block >= sec.last_phrase_block) {
        ++s.step;
        return;
    }
    const float* t = e.tape.data();
    // The rotator's top bit, left through by the random gate, is a hit; the random bits say
    // which strings it plucks. The opening hit plucks the root.
    if (opening) {
        pluck_trigger(*s.strings[0]);
    } else if (t[slot::rhythm] < 0.0f) {
        const std::uint16_t bits = std::uint16_t(trunc16(t[slot::choice]));
        for (std::uint16_t i = 0; i < p.strings; ++i)
            if (bits & (0x8000u >> i)) pluck_trigger(*s.strings[i]);
    }
    if (t[slot::click_rhythm] < 0.0f && p.clicks > 0.0f && plays(sec, layer::clicks) &&
        noise_unit(e) < sec.click_chance)
        decaygen_trigger(*s.click);
    if (s.step % bar_steps == 0 && p.bells > 0.0f && plays(sec, layer::bells) && noise_unit(e) < p.bells)
        strike_bell(e, s, sec);
    ++s.step;
}

// Where the section's layers head: its level on each layer that plays. The drone carries the rest
// and the ending a little above the others.
void aim_layers(StringsState& s, const Section& sec) {
    const double drone = sec.role == Role::ending ? 1.4 : 1.0;
    for (int l = 0; l < layer::count; ++l)
        s.gain_target[std::size_t(l)] = plays(sec, l) ? store(double(sec.level) * (l == layer::drone ? drone : 1.0)) : 0.0f;
}

void open_window(StringsState& s) {
    s.window_blocks_left = window_blocks;
    ++s.windows_opened;
    linenv_trigger(*s.window_env);
}

void start_section(StringsState& s, const StringsParams& p, std::size_t k) {
    const Section& sec = s.sections[k];
    s.section = k;
    aim_layers(s, sec);
    s.hush_target = sec.role == Role::rest ? rest_hush : 1.0f;
    s.gate->threshold = gate_threshold(double(p.density) * double(sec.density));
    s.crush->wet = grit_wet(sec);
    const float knock = store(2.0 * std::sin(3.14159265358979 * double(scale_note(s.plan, sec.click_degree)) /
                                             double(sample_rate)));
    s.knock->f_band = knock;
    s.knock->f_low = knock;
    if (k == 0) {
        s.gain = s.gain_target;
        s.hush = s.hush_target;
        return;
    }
    rotate_trigger(*s.rhythm);
    rotate_trigger(*s.click_rhythm);
    focus_strings(s, sec.focus);
    // The second pad moves to the section's note with its phase running on, so without a click.
    const float f = scale_note(s.plan, sec.degree);
    s.pads[1]->car_freq = f;
    s.pads[1]->mod_freq = store(double(f) * 2.0);
    // The drone carries on across the joint: a sounding drone holds on (restarting a sounding
    // square would freeze it at full scale), and only one that has died away starts again. The
    // ending's drone holds to the end: the piece's fade-out is its release.
    const std::uint16_t hold = drone_hold_evals(sec.role == Role::ending ? sec.blocks + trunc_i64(10.0 * blocks_per_second)
                                                                         : sec.blocks + drone_carry_blocks);
    if (s.drone->env.stage == Stage::release && s.drone->env.level == 0.0f) {
        s.drone->env.hold = hold;
        s.drone->phase = drone_start_phase;
        fbosc_trigger(*s.drone);
    } else if (s.drone->env.stage != Stage::release) {
        s.drone->env.hold = hold;
        s.drone->env.hold_count = 0;
    }
    expenv_trigger(*s.bloom_env);
    if (plays(sec, layer::sample) && (!s.plan.sample_builtin || s.windows_opened < max_windows)) open_window(s);
}

// The sample step's walk: each unit on its tape slot, heard unless the piece bypasses its kind.
struct Walk {
    Engine& e;
    const StringsPiece& piece;

    // Runs unit u on the slot under the tape cursor.
    template <class Unit>
    void run(StringsKind k, Unit* (*step)(Unit*), Unit* u) const {
        if (!strings_bypassed(piece, k)) step(u);
    }

    // Runs unit u on slot `at`, or writes silence there when its kind is bypassed.
    template <class Unit>
    void make(StringsKind k, Unit* (*step)(Unit*), Unit* u, std::uint16_t at) const {
        e.tape_cursor = &e.tape[at];
        if (strings_bypassed(piece, k)) e.tape[at] = 0.0f;
        else step(u);
    }

    void place(std::uint16_t at) const { e.tape_cursor = &e.tape[at]; }
};

// The rider: follows the mix's power quickly as it rises and slowly as it falls, and turns the
// mix by half of how far that stands from the aim (a 2:1 slope), within limits. A quiet stretch
// comes up a little, a sudden loud one is taken down within a few tens of milliseconds, so the
// loudness breathes without stopping or jumping.
double ride_gain(StringsState& s, double left, double right) {
    const double power = 0.5 * (left * left + right * right);
    const double follow = power > double(s.ride_power) ? ride_rise : ride_fall;
    s.ride_power = store(double(s.ride_power) + (power - double(s.ride_power)) * follow);
    // The turn itself moves every 16 samples (a third of a millisecond), which is smooth enough.
    if ((s.ride_count++ & 15u) == 0) {
        const double p = std::max(double(s.ride_power), ride_aim * ride_floor);
        s.ride = store(std::min(ride_most, std::sqrt(std::sqrt(ride_aim / p))));
    }
    return s.ride;
}

// A smoothing low-pass on the slot under the cursor while its source sounds. Once the source has
// died away (a bell's decay below -100 dB, a closed sample window) the slot and the filter go to
// silence at once, rather than decaying on through subnormal numbers, which are slow.
constexpr float smooth_floor = 1e-5f;

void smooth(const Walk& w, Svf* f, bool sounding) {
    if (sounding) {
        w.run(StringsKind::svf, svf_step, f);
    } else if (!strings_bypassed(w.piece, StringsKind::svf)) {
        *w.e.tape_cursor = 0.0f;
        f->high = f->band = f->low = f->mid = 0.0f;
    }
}

// The limiter's knee, where the loudest plucks reach it, brings up the strings' highest partials
// around 8.5 kHz: one pole at 6 kHz (1 - exp(-2 pi 6000 / 44100)) keeps them under the mix.
float top_cut(StringsState& s, int side, float x) {
    constexpr double pole = 0.57465;
    s.top[side] = store(double(s.top[side]) + pole * (double(x) - double(s.top[side])));
    return s.top[side];
}

float dc_block(StringsState& s, int side, float x) {
    // One pole at about 3.5 Hz: the clicks, the rectifier and the bit mask all leave some DC.
    const float y = store(double(x) - double(s.dc_in[side]) + 0.9995 * double(s.dc_out[side]));
    s.dc_in[side] = x;
    s.dc_out[side] = y;
    return y;
}

}  // namespace

std::uint16_t drone_hold_evals(std::int64_t blocks) {
    const double evals = (double(blocks) - drone_cycle_blocks) * evals_per_block;
    return std::uint16_t(std::clamp(evals, 1.0, 65535.0));
}

void focus_strings(StringsState& s, std::uint16_t focus) {
    for (int k = 0; k < strings_max; ++k)
        s.choice->prob[std::size_t(k)] = store(std::max(0.06, 0.62 - 0.2 * std::abs(k - int(focus))));
}

void StringsPiece::control_step(Engine& e) {
    StringsState& s = state;
    const StringsParams& p = params;
    // The units are stepped with e's tape: a block on an engine the piece was not set up on last is
    // refused rather than run on another engine's network.
    if (!s.rhythm) internal_error(e, "the strings piece was not set up");
    check_owner(e, *s.rhythm);
    // The filters' second integrators follow the first, which the sweep and the bloom move.
    for (Svf* f : {s.strings_filter[0], s.strings_filter[1], s.drone_filter}) f->f_low = f->f_band;
    if (s.next_section < s.sections.size() && s.block == s.sections[s.next_section].start_block) {
        start_section(s, p, s.next_section);
        ++s.next_section;
    }
    const Section& sec = s.sections[s.section];
    // The rider's aim glides from this section's joint to the next one's.
    const float next_swell = s.section + 1 < s.sections.size() ? s.sections[s.section + 1].swell : sec.swell;
    s.swell = store((double(sec.swell) + (double(next_swell) - double(sec.swell)) *
                                             (double(s.block - sec.start_block) / double(sec.blocks))) *
                    double(s.hush));
    // The opening's bowl once the fade-in has let the piece in.
    if (s.block == s.first_window_block && plays(sec, layer::sample) && s.windows_opened == 0) open_window(s);
    // The last phrase over, everything but the drone and the echoes' tails goes.
    if (sec.last_phrase_block >= 0 && s.block == sec.last_phrase_block)
        for (int l : {layer::strings, layer::bells, layer::pads, layer::clicks, layer::sample})
            s.gain_target[std::size_t(l)] = 0.0f;
    for (std::size_t l = 0; l < s.gain.size(); ++l)
        s.gain[l] = store(double(s.gain[l]) + (double(s.gain_target[l]) - double(s.gain[l])) * gain_glide(s));
    s.hush = store(double(s.hush) + (double(s.hush_target) - double(s.hush)) * gain_glide(s));
    // The drone breathes: its level swells between 45 % and full over the breath, and its filter's
    // corner turns 30 % either side of the bloom over a slower cycle.
    const double breath = double(table_read_divided(e.sine, store(double((s.block + s.breath_offset) % s.breath_period) *
                                                                   double(phase_cycle) / double(s.breath_period)))) / 32768.0;
    const double colour = double(table_read_divided(e.sine, store(double((s.block + s.colour_offset) % s.colour_period) *
                                                                   double(phase_cycle) / double(s.colour_period)))) / 32768.0;
    s.drone_breath = store(0.725 + 0.275 * breath);
    s.drone_filter->f_band = store(double(s.bloom) * (1.0 + 0.3 * colour));
    // The sample moves on only while its window is open: a file is heard a window at a time.
    if (s.window_blocks_left > 0) {
        player_refill(e);
        --s.window_blocks_left;
    }
    // A decay that has fallen below -120 dB is silence: ended there, it does not run on through
    // subnormal numbers, which are slow, and the knock's filter rests with it.
    for (DecayGen* d : {s.bell_env[0], s.bell_env[1], s.click})
        if (d->level < 1e-6f) d->level = 0.0f;
    if (s.click->level == 0.0f && std::fabs(s.knock->band) < 1e-3f)
        s.knock->high = s.knock->band = s.knock->low = s.knock->mid = 0.0f;
    // The drone carries on through a section longer than its hold can count: it holds on again
    // just before its hold runs out, unless the piece is ending.
    if (s.drone->env.stage == Stage::hold && sec.role != Role::ending &&
        std::uint32_t(s.drone->env.hold_count) + 2u >= s.drone->env.hold)
        s.drone->env.hold_count = 0;
    if (s.block % s.plan.step_blocks == 0) run_step(e, s, p);
    ++s.block;
    rows_process(s.rows, e);
}

void StringsPiece::sample_step(Engine& e) {
    StringsState& s = state;
    const StringsParams& p = params;
    const Walk w{e, *this};
    float* t = e.tape.data();

    w.make(StringsKind::rotate, rotate_step, s.rhythm, slot::rhythm);
    w.run(StringsKind::randgate, randgate_step, s.gate);
    w.make(StringsKind::rotate, rotate_step, s.click_rhythm, slot::click_rhythm);
    w.make(StringsKind::randbits, randbits_step, s.choice, slot::choice);

    double left = 0.0, right = 0.0;
    for (std::uint16_t i = 0; i < p.strings; ++i) {
        w.make(StringsKind::pluck, pluck_step, s.strings[i], std::uint16_t(slot::string0 + i));
        (i % 2 == 0 ? left : right) += double(t[slot::string0 + i]) * double(s.string_gain[i]);
    }
    t[slot::strings_left] = store(left);
    t[slot::strings_right] = store(right);
    for (int side = 0; side < 2; ++side) {
        w.place(side == 0 ? slot::strings_left : slot::strings_right);
        w.run(StringsKind::clip, clip_step, s.clip[side]);
        w.run(StringsKind::rectify, rectify_step, s.rectify[side]);
        w.run(StringsKind::svf, svf_step, s.strings_filter[side]);
        w.run(StringsKind::svf, svf_step, s.strings_smooth[side]);
    }

    for (int b = 0; b < 2; ++b) {
        // A bell whose decay has ended is silent until its next strike, which starts its tone
        // afresh (phases and envelope): until then it need not run. (Without its amplitude, the
        // two-input operator, it would ring on.)
        if (s.bell_env[b]->level == 0.0f && !strings_bypassed(*this, StringsKind::binop)) {
            t[slot::bell0 + b] = 0.0f;
            t[slot::bell_env0 + b] = 0.0f;
            continue;
        }
        w.make(StringsKind::fmpair, fmpair_step, s.bells[b], std::uint16_t(slot::bell0 + b));
        w.make(StringsKind::decaygen, decaygen_step, s.bell_env[b], std::uint16_t(slot::bell_env0 + b));
        w.place(std::uint16_t(slot::bell0 + b));
        w.run(StringsKind::binop, binop_step, s.bell_vca[b]);
        smooth(w, s.bell_smooth[b], s.bell_env[b]->level > smooth_floor || strings_bypassed(*this, StringsKind::binop));
    }
    for (int k = 0; k < 2; ++k) {
        w.make(StringsKind::fmpair, fmpair_step, s.pads[k], std::uint16_t(slot::pad_a + k));
        const std::uint16_t at = std::uint16_t(slot::pad_a + k);
        if (!strings_bypassed(*this, StringsKind::reflect)) {
            const double wet = double(s.reflect[k]->wet);
            t[at] = store(double(t[at]) + reflect_offset);
            w.place(at);
            reflect_step(s.reflect[k]);
            // What the mirror of the offset adds, taken off again: (1 - 2 wet) c + 32768 wet.
            t[at] = store(double(t[at]) - ((1.0 - 2.0 * wet) * reflect_offset + 32768.0 * wet));
        }
    }
    w.make(StringsKind::fbosc, fbosc_step, s.drone, slot::drone);
    w.place(slot::drone);
    w.run(StringsKind::svf, svf_step, s.drone_filter);
    w.make(StringsKind::decaygen, decaygen_step, s.click, slot::click);
    smooth(w, s.knock, s.click->level > 0.0f || s.knock->band != 0.0f);
    w.make(StringsKind::player, player_step, s.player, slot::sample);
    w.run(StringsKind::sample_hold, sample_hold_step, s.hold);
    w.run(StringsKind::bitmask, bitmask_step, s.crush);
    // The held steps and the mask's edges leave images of the sample up to the top of the band:
    // two low-passes take them off before the sample is heard.
    for (Svf* f : s.sample_smooth) smooth(w, f, s.window > 0.0f);
    const double sample = double(t[slot::sample]) * double(s.window);

    // Echo sends: a copy of each side's strings, with some of the bells and the sample added.
    for (int side = 0; side < 2; ++side) {
        const std::uint16_t at = side == 0 ? slot::echo_left : slot::echo_right;
        w.make(StringsKind::slotcopy, slotcopy_step, s.send[side], at);
        t[at] = store(double(t[at]) + double(t[slot::bell0 + side]) * bell_send + sample * sample_send);
        if (strings_bypassed(*this, StringsKind::multitap)) t[at] = 0.0f;
        else multitap_step(s.echo[side]);
    }

    // The pads through their segment voices: the voice run list reads tape slots 0 and 1.
    e.tape_cursor = &t[0];
    e.left_cursor = e.left_bus.data();
    e.right_cursor = e.right_bus.data();
    if (!strings_bypassed(*this, StringsKind::segvoice))
        rows_run_voices(s.rows);

    // Each layer's share of the mix at a level key of 1, times its gain in the section; the
    // master stands 9 dB above that, with the limiter rounding the peaks off.
    const auto& g = s.gain;
    const double strings = g[layer::strings];
    const double echo = 1.6 * double(p.echo) * g[layer::echo];
    const double bells = 0.16 * g[layer::bells];
    const double pads = 0.25 * double(p.pads) * g[layer::pads];
    const double drone = 0.03 * double(p.drone) * g[layer::drone] * double(s.drone_breath);
    // The bed: the pads' tones held under their swells, which carries every section into the next.
    // It is at its full level from a pads key of 0.4 up, and gone with the pads at 0.
    const double bed = bed_share * std::min(1.0, 2.5 * double(p.pads)) * g[layer::pads];
    const double clicks = 0.5 * double(p.clicks) * g[layer::clicks];
    const double smp = 0.7 * double(p.sample_level) * g[layer::sample];
    const double pan = s.sections[s.section].click_pan;
    constexpr double master_gain = 3.3;
    const double bell0 = t[slot::bell0], bell1 = t[slot::bell1];
    const double pad_a = t[slot::pad_a], pad_b = t[slot::pad_b];
    // What the rider follows: everything but the sample and the echoes (which follow the strings
    // and carry the sample), so that a sample changes nothing outside its windows and echoes.
    const double ridden[2] = {
        strings * double(t[slot::strings_left]) + bells * (0.7 * bell0 + 0.3 * bell1) +
            pads * (double(e.left_bus[0]) + double(e.left_bus[1])) + drone * 0.55 * t[slot::drone] +
            clicks * (1.0 - pan) * t[slot::click] + bed * (0.35 * pad_a + 0.65 * pad_b),
        strings * double(t[slot::strings_right]) + bells * (0.3 * bell0 + 0.7 * bell1) +
            pads * (double(e.right_bus[0]) + double(e.right_bus[1])) + drone * 0.45 * t[slot::drone] +
            clicks * pan * t[slot::click] + bed * (0.3 * pad_a + 0.7 * pad_b),
    };
    const double sides[2] = {ridden[0] + echo * t[slot::echo_right] + smp * sample,
                             ridden[1] + echo * t[slot::echo_left] + smp * sample};
    const double ride = ride_gain(s, ridden[0], ridden[1]);
    for (int side = 0; side < 2; ++side) {
        const std::uint16_t at = side == 0 ? slot::master_left : slot::master_right;
        t[at] = store(sides[side] * ride * double(s.swell) * master_gain * double(s.master));
        w.place(at);
        w.run(StringsKind::twoslope, twoslope_step, s.limit[side]);
        // After the limiter, which rounds the skewed peaks of the rectified strings unevenly; then
        // a trim that keeps the true peak (between the samples) a decibel under full scale.
        t[at] = store(double(dc_block(s, side, top_cut(s, side, t[at]))) * output_trim);
    }
}

void StringsPiece::mix(Engine& e) { put_frame(e, e.tape[slot::master_left], e.tape[slot::master_right]); }

}  // namespace velmor
