// Generators and enveloped oscillators: constructors, steps, triggers, getters and teardowns of
// the decay generator, random bit pattern, bit rotator, feedback oscillator and FM oscillator
// pair, with the table read, phase advance and five-stage envelope the two oscillators share.
#include "generators.hpp"

#include <cmath>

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

}  // namespace

DecayGen* decaygen_new(float factor, DecayGen* last) {
    DecayGen* u = new DecayGen{};
    u->factor = factor;
    return kind_link(kind<DecayGen>(), u, last, decaygen_get);
}

DecayGen* decaygen_step(DecayGen* u) {
    u->level = store(double(u->level) * double(u->factor));
    *engine.tape_cursor = store(double(u->level) * 32767.0);
    return u->next;
}

void decaygen_trigger(std::uint16_t i) {
    if (DecayGen* u = trigger_target(kind<DecayGen>(), i)) u->level = 1.0f;
}

void* decaygen_get(const void*, std::uint16_t i) { return chain_get(kind<DecayGen>(), i); }
void decaygen_free_all() { kind_free_all(kind<DecayGen>()); }

RandBits* randbits_new(std::uint16_t divider, const std::array<float, 8>& prob, RandBits* last) {
    RandBits* u = new RandBits{};
    u->divider = divider;
    u->prob = prob;
    return kind_link(kind<RandBits>(), u, last, randbits_get);
}

RandBits* randbits_step(RandBits* u) {
    ++u->divider_count;
    if (u->divider_count >= u->divider) {
        u->divider_count = 0;
        std::uint32_t bits = 0;
        for (int k = 0; k < 8; ++k) {
            const float r = noise_unit();
            if (u->prob[k] > r) bits |= 1u << (15 - k);
        }
        u->held = float(low_i16(bits));
    }
    *engine.tape_cursor = u->held;
    return u->next;
}

void* randbits_get(const void*, std::uint16_t i) { return chain_get(kind<RandBits>(), i); }
void randbits_free_all() { kind_free_all(kind<RandBits>()); }

Rotate* rotate_new(std::uint16_t divider, std::uint16_t shift, std::int16_t state, Rotate* last) {
    if (shift >= rotate_low_mask.size()) internal_error("bit rotator shift beyond its mask tables");
    Rotate* u = new Rotate{};
    u->divider = divider;
    u->shift = shift;
    u->state = state;
    return kind_link(kind<Rotate>(), u, last, rotate_get);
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
    *engine.tape_cursor = float(u->state);
    return u->next;
}

void rotate_trigger(std::uint16_t i) {
    if (Rotate* u = trigger_target(kind<Rotate>(), i)) u->state = trunc16(noise_raw());
}

void* rotate_get(const void*, std::uint16_t i) { return chain_get(kind<Rotate>(), i); }
void rotate_free_all() { kind_free_all(kind<Rotate>()); }

FbOsc* fbosc_new(const FbOscSpec& params, FbOsc* last) {
    if (!params.table) internal_error("feedback oscillator without a table");
    FbOsc* u = new FbOsc{};
    u->divider = params.divider;
    u->freq = params.freq;
    u->table = params.table;
    u->aux_flag = params.aux_flag;
    u->aux = params.aux;
    u->env = envelope_from(params.envelope);
    return kind_link(kind<FbOsc>(), u, last, fbosc_get);
}

FbOsc* fbosc_step(FbOsc* u) {
    const float s = table_read_divided(*u->table, u->phase);
    ++u->divider_count;
    if (u->divider_count >= u->divider) {
        u->divider_count = 0;
        u->phase = phase_step_once_reduced(u->phase, u->freq);
    }
    *engine.tape_cursor++ = s;
    // The output, scaled by the envelope, becomes the next increment: silent in the wait stage.
    const float g = envelope(u->env, s);
    u->freq = store(double(g) * feedback_scale);
    return u->next;
}

void fbosc_trigger(std::uint16_t i) {
    FbOsc* u = trigger_target(kind<FbOsc>(), i);
    if (!u) return;
    u->env.level = 0.0f;
    envelope_restart(u->env);
}

void* fbosc_get(const void*, std::uint16_t i) { return chain_get(kind<FbOsc>(), i); }
void fbosc_free_all() { kind_free_all(kind<FbOsc>()); }

FmPair* fmpair_new(const FmPairSpec& params, FmPair* last) {
    if (!params.mod_table || !params.car_table) internal_error("FM pair without both tables");
    FmPair* u = new FmPair{};
    u->mod_divider = params.mod_divider;
    u->mod_freq = params.mod_freq;
    u->mod_table = params.mod_table;
    u->depth = params.depth;
    u->env = envelope_from(params.envelope);
    u->car_divider = params.car_divider;
    u->car_freq = params.car_freq;
    u->car_table = params.car_table;
    u->aux_flag = params.aux_flag;
    u->aux = params.aux;
    return kind_link(kind<FmPair>(), u, last, fmpair_get);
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
    *engine.tape_cursor++ = cv;
    return u->next;
}

// The level is kept: a note retriggered while sounding starts its wait from where it stood.
void fmpair_trigger(std::uint16_t i) {
    FmPair* u = trigger_target(kind<FmPair>(), i);
    if (!u) return;
    u->mod_phase = 0.0f;
    u->mod_count = 32767;
    u->car_phase = 0.0f;
    u->car_count = 32767;
    envelope_restart(u->env);
}

void* fmpair_get(const void*, std::uint16_t i) { return chain_get(kind<FmPair>(), i); }
void fmpair_free_all() { kind_free_all(kind<FmPair>()); }

}  // namespace kestrunix
