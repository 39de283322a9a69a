// Generators and enveloped oscillators: constructors, steps and triggers of the decay generator,
// random bit pattern, bit rotator, feedback oscillator and FM oscillator pair, with the table
// read, phase advance and five-stage envelope the two oscillators share.
#include "generators.hpp"

#include <cmath>
#include <memory>

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"
#include "table.hpp"

namespace kestrunix {

namespace {

constexpr double feedback_scale = 0.03204345703125;  // 1050 / 32768: full scale at level 1.0
                                                     // moves the phase by +-1050 per step

// The envelope applied to v on this sample: a full evaluation every `divider` samples, the
// current level in between; the wait stage's evaluations are silent.
float envelope(Envelope& e, float v) {
    if (envelope_due(e) && envelope_evaluate(e)) return 0.0f;
    return store(double(v) * double(e.level));
}

// The carrier's increment is car_freq plus up to depth x mod_freq either way (tables of amplitude
// 32768, a level of at most 1): all of it stays within one cycle a step, as the phase's one
// correction each way needs.
void refuse_carrier_beyond_a_cycle(const Engine& e, const FmPairSpec& p) {
    constexpr const char* why = "for this mod_freq and depth (car_freq +- depth x mod_freq stays within +-44100)";
    const double mod = std::fabs(double(p.mod_freq));
    if (mod > 0.0) refuse_outside(e, FmPair::kind_name, {{"depth", p.depth, -44100.0 / mod, 44100.0 / mod}}, why);
    const double room = 44100.0 - std::fabs(double(p.depth) * double(p.mod_freq));
    refuse_outside(e, FmPair::kind_name, {{"car_freq", p.car_freq, -room, room}}, why);
}

}  // namespace

DecayGen& decaygen_new(Engine& e, const DecayGenSpec& params) {
    // Above 1 the level grows every sample; below 0 it turns over every sample and is no level.
    refuse_outside(e, DecayGen::kind_name, {{"factor", params.factor, 0.0, 1.0}});
    auto u = std::make_unique<DecayGen>();
    u->factor = params.factor;
    return kind_append(e, std::move(u));
}

DecayGen* decaygen_step(DecayGen* u) {
    u->level = store(double(u->level) * double(u->factor));
    *u->engine->tape_cursor = store(double(u->level) * 32767.0);
    return u->next;
}

void decaygen_trigger(DecayGen& u) { u.level = 1.0f; }

void decaygen_trigger(Engine& e, std::uint16_t i) {
    if (DecayGen* u = trigger_target<DecayGen>(e, i)) decaygen_trigger(*u);
}

RandBits& randbits_new(Engine& e, const RandBitsSpec& params) {
    const std::uint16_t divider = checked_u16(e, RandBits::kind_name, "divider", params.divider);
    // Chances are compared with draws of 0 .. 1.0000305: any number is one (2.0 always, 0 never).
    constexpr std::array<const char*, 8> names = {"prob[0]", "prob[1]", "prob[2]", "prob[3]",
                                                  "prob[4]", "prob[5]", "prob[6]", "prob[7]"};
    for (std::size_t k = 0; k < names.size(); ++k)
        refuse_outside(e, RandBits::kind_name, {{names[k], params.prob[k], -unbounded, unbounded}});
    auto u = std::make_unique<RandBits>();
    u->divider = divider;
    u->prob = params.prob;
    return kind_append(e, std::move(u));
}

RandBits* randbits_step(RandBits* u) {
    Engine& e = *u->engine;
    ++u->divider_count;
    if (u->divider_count >= u->divider) {
        u->divider_count = 0;
        std::uint32_t bits = 0;
        for (int k = 0; k < 8; ++k) {
            const float r = noise_unit(e);
            if (u->prob[k] > r) bits |= 1u << (15 - k);
        }
        u->held = float(low_i16(bits));
    }
    *e.tape_cursor = u->held;
    return u->next;
}

Rotate& rotate_new(Engine& e, const RotateSpec& params) {
    const std::uint16_t divider = checked_u16(e, Rotate::kind_name, "divider", params.divider);
    // the shift indexes both mask tables
    const std::uint16_t shift =
        checked_u16(e, Rotate::kind_name, "shift", params.shift, 0, std::int64_t(rotate_low_mask.size()) - 1);
    const std::int16_t state = checked_i16(e, Rotate::kind_name, "state", params.state);
    auto u = std::make_unique<Rotate>();
    u->divider = divider;
    u->shift = shift;
    u->state = state;
    return kind_append(e, std::move(u));
}

// Writes in place and leaves the tape cursor where it is, on turning samples and others alike.
Rotate* rotate_step(Rotate* u) {
    ++u->divider_count;
    if (!(u->divider > u->divider_count)) {
        u->divider_count = 0;
        const std::uint32_t s = std::uint16_t(u->state);
        const std::uint32_t n = u->shift;
        const std::uint32_t left = ((s << n) & 0xFFFFu) & rotate_low_mask[n];
        const std::uint32_t right = (s & rotate_high_mask[n]) >> (16 - n);
        u->state = low_i16(left | right);
    }
    *u->engine->tape_cursor = float(u->state);
    return u->next;
}

void rotate_trigger(Rotate& u) { u.state = trunc16(noise_raw(*u.engine)); }

void rotate_trigger(Engine& e, std::uint16_t i) {
    if (Rotate* u = trigger_target<Rotate>(e, i)) rotate_trigger(*u);
}

FbOsc& fbosc_new(Engine& e, const FbOscSpec& params) {
    // The phase is corrected by one cycle each way: an increment of more than a cycle a step
    // would be no pitch. Later increments are the output times the level times 1050 / 32768,
    // within +-1050 while the envelope keeps the level within 0 .. 1.
    refuse_outside(e, FbOsc::kind_name, {{"freq", params.freq, -phase_cycle, phase_cycle}});
    if (!params.table) internal_error(e, "feedback oscillator without a table");
    const std::uint16_t divider = checked_u16(e, FbOsc::kind_name, "divider", params.divider);
    const Envelope env = envelope_from(e, FbOsc::kind_name, params.envelope);
    auto u = std::make_unique<FbOsc>();
    u->divider = divider;
    u->freq = params.freq;
    u->table = params.table;
    u->env = env;
    return kind_append(e, std::move(u));
}

FbOsc* fbosc_step(FbOsc* u) {
    const float s = table_read_divided(*u->table, u->phase);
    ++u->divider_count;
    if (u->divider_count >= u->divider) {
        u->divider_count = 0;
        u->phase = phase_step_once_reduced(u->phase, u->freq);
    }
    *u->engine->tape_cursor++ = s;
    // The output, scaled by the envelope, becomes the next increment: silent in the wait stage.
    const float g = envelope(u->env, s);
    u->freq = store(double(g) * feedback_scale);
    return u->next;
}

void fbosc_trigger(FbOsc& u) {
    u.env.level = 0.0f;
    envelope_restart(u.env);
}

void fbosc_trigger(Engine& e, std::uint16_t i) {
    if (FbOsc* u = trigger_target<FbOsc>(e, i)) fbosc_trigger(*u);
}

FmPair& fmpair_new(Engine& e, const FmPairSpec& params) {
    refuse_outside(e, FmPair::kind_name, {{"mod_freq", params.mod_freq, -phase_cycle, phase_cycle},
                                          {"depth", params.depth, -any_finite, any_finite},
                                          {"car_freq", params.car_freq, -any_finite, any_finite}});
    refuse_carrier_beyond_a_cycle(e, params);
    if (!params.mod_table || !params.car_table) internal_error(e, "FM oscillator pair without both tables");
    const std::uint16_t mod_divider = checked_u16(e, FmPair::kind_name, "modulator divider", params.mod_divider);
    const std::uint16_t car_divider = checked_u16(e, FmPair::kind_name, "carrier divider", params.car_divider);
    const Envelope env = envelope_from(e, FmPair::kind_name, params.envelope);
    auto u = std::make_unique<FmPair>();
    u->mod_divider = mod_divider;
    u->mod_freq = params.mod_freq;
    u->mod_table = params.mod_table;
    u->depth = params.depth;
    u->env = env;
    u->car_divider = car_divider;
    u->car_freq = params.car_freq;
    u->car_table = params.car_table;
    return kind_append(e, std::move(u));
}

FmPair* fmpair_step(FmPair* u) {
    const float m = table_read_divided(*u->mod_table, u->mod_phase);
    ++u->mod_count;
    if (u->mod_count >= u->mod_divider) {
        u->mod_count = 0;
        u->mod_phase = phase_step_once_reduced(u->mod_phase, u->mod_freq);
    }
    const float g = envelope(u->env, m);
    // With tables of amplitude 32768 the carrier swings by up to depth * mod_freq * level.
    const float increment =
        store(double(u->depth) * double(u->mod_freq) / 32768.0 * double(g) + double(u->car_freq));
    const float cv = table_read_divided(*u->car_table, u->car_phase);
    ++u->car_count;
    if (u->car_count >= u->car_divider) {
        u->car_count = 0;
        u->car_phase = phase_step_once_reduced(u->car_phase, increment);
    }
    *u->engine->tape_cursor++ = cv;
    return u->next;
}

// The level is kept: a note retriggered while sounding starts its wait from where it stood.
void fmpair_trigger(FmPair& u) {
    u.mod_phase = 0.0f;
    u.mod_count = 32767;
    u.car_phase = 0.0f;
    u.car_count = 32767;
    envelope_restart(u.env);
}

void fmpair_trigger(Engine& e, std::uint16_t i) {
    if (FmPair* u = trigger_target<FmPair>(e, i)) fmpair_trigger(*u);
}

}  // namespace kestrunix
