// Generators and enveloped oscillators: constructors, steps, triggers, getters and teardowns of
// the decay generator, random bit pattern, bit rotator, feedback oscillator and FM oscillator
// pair, with the table read, phase advance and five-stage envelope the two oscillators share.
#include "kit/generators.hpp"

#include <cmath>

#include "engine/kinds.hpp"
#include "engine/numeric.hpp"

namespace kestrunix {

namespace {

constexpr double phase_per_entry = 344.53125;        // 44100 / 128 phase units per table entry
constexpr double feedback_scale = 0.03204345703125;  // 1050 / 32768: full scale at level 1.0
                                                     // moves the phase by +-1050 per step

// Interpolated read at a phase within 0 .. 44100. Phase 44100 lands exactly on entry 128,
// where the weight of the entry after it is 0; that entry lies beyond the table, so it is not read.
float table_read(const Wavetable& t, float phase) {
    const float p = store(double(phase) / phase_per_entry);
    const std::uint16_t i = trunc_u16(p);
    if (i >= table_size - 1) return t[table_size - 1];
    const float f = store(double(p) - std::floor(double(p)));
    return store((1.0 - double(f)) * double(t[i]) + double(f) * double(t[i + 1]));
}

// One correction each way, enough for any increment within +-44100. A larger one would leave the
// phase outside the cycle and the next read outside the table, so such a phase is brought all
// the way back; within the limit this never happens and the result is the same.
float phase_advance(float phase, float increment) {
    float p = store(double(phase) + double(increment));
    if (p > 44100.0f) p = store(double(p) - 44100.0);
    if (p < 0.0f) p = store(double(p) + 44100.0);
    if (p > 44100.0f || p < 0.0f) {
        p = store(std::fmod(double(p), 44100.0));
        if (p < 0.0f) p = store(double(p) + 44100.0);
    }
    return p;
}

// One envelope evaluation of the unit being stepped, on input v; returns the envelope's output.
template <class Unit>
float stage_evaluate(Unit* u, float v) {
    switch (u->stage) {
    case 0:
        ++u->delay_count;
        if (u->delay_count > u->delay) u->stage = 1;
        return 0.0f;
    case 1:
        u->level = store(double(u->level) + double(u->attack));
        if (u->level >= 1.0f) {
            u->level = 1.0f;
            u->stage = 2;
        }
        break;
    case 2:
        u->level = store(double(u->level) - double(u->decay));
        if (u->level <= u->sustain) {
            u->level = u->sustain;
            u->stage = 3;
        }
        break;
    case 3:
        ++u->hold_count;
        if (u->hold_count >= u->hold) u->stage = 4;
        break;
    case 4:
        u->level = store(double(u->level) - double(u->release));
        if (u->level <= 0.0f) u->level = 0.0f;
        break;
    default:
        break;
    }
    return store(double(v) * double(u->level));
}

// The envelope applied to v on this sample: a full evaluation every `env_divider` samples, the
// current level in between.
template <class Unit>
float envelope(Unit* u, float v) {
    ++u->env_count;
    if (u->env_count < u->env_divider) return store(double(v) * double(u->level));
    u->env_count = 0;
    return stage_evaluate(u, v);
}

// A unit number within the kind's count, or nothing: triggers outside the count are ignored.
template <class Unit>
Unit* trigger_target(const KindState<Unit>& k, std::uint16_t i) {
    if (int(i) >= int(k.count)) return nullptr;
    return kind_lookup(k.head, i);
}

}  // namespace

DecayGen* decaygen_new(float factor, DecayGen* last) {
    DecayGen* u = new DecayGen{};
    u->factor = factor;
    return kind_link(engine.kinds.decaygen, u, last, decaygen_get);
}

DecayGen* decaygen_step(DecayGen* u) {
    u->level = store(double(u->level) * double(u->factor));
    *engine.tape_cursor = store(double(u->level) * 32767.0);
    return u->next;
}

void decaygen_trigger(std::uint16_t i) {
    if (DecayGen* u = trigger_target(engine.kinds.decaygen, i)) u->level = 1.0f;
}

void* decaygen_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.decaygen, i); }
void decaygen_free_all() { kind_free_all(engine.kinds.decaygen); }

RandBits* randbits_new(std::uint16_t divider, const std::array<float, 8>& prob, RandBits* last) {
    RandBits* u = new RandBits{};
    u->divider = divider;
    u->prob = prob;
    return kind_link(engine.kinds.randbits, u, last, randbits_get);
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

void* randbits_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.randbits, i); }
void randbits_free_all() { kind_free_all(engine.kinds.randbits); }

Rotate* rotate_new(std::uint16_t divider, std::uint16_t shift, std::int16_t state, Rotate* last) {
    if (shift >= rotate_low_mask.size()) internal_error("bit rotator shift beyond its mask tables");
    Rotate* u = new Rotate{};
    u->divider = divider;
    u->shift = shift;
    u->state = state;
    return kind_link(engine.kinds.rotate, u, last, rotate_get);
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
    if (Rotate* u = trigger_target(engine.kinds.rotate, i)) u->state = trunc16(noise_raw());
}

void* rotate_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.rotate, i); }
void rotate_free_all() { kind_free_all(engine.kinds.rotate); }

FbOsc* fbosc_new(std::uint16_t divider, float freq, const Wavetable& table, std::uint16_t env_divider,
                 std::uint16_t delay, float attack, float decay, float sustain, std::uint16_t hold,
                 float release, std::uint16_t aux_flag, std::int32_t aux, FbOsc* last) {
    FbOsc* u = new FbOsc{};
    u->divider = divider;
    u->freq = freq;
    u->table = &table;
    u->aux_flag = aux_flag;
    u->aux = aux;
    u->env_divider = env_divider;
    u->delay = delay;
    u->attack = attack;
    u->decay = decay;
    u->sustain = sustain;
    u->hold = hold;
    u->release = release;
    return kind_link(engine.kinds.fbosc, u, last, fbosc_get);
}

FbOsc* fbosc_step(FbOsc* u) {
    const float s = table_read(*u->table, u->phase);
    ++u->divider_count;
    if (u->divider_count >= u->divider) {
        u->divider_count = 0;
        u->phase = phase_advance(u->phase, u->freq);
    }
    *engine.tape_cursor++ = s;
    // The output, scaled by the envelope, becomes the next increment: silent in the wait stage.
    const float g = envelope(u, s);
    u->freq = store(double(g) * feedback_scale);
    return u->next;
}

void fbosc_trigger(std::uint16_t i) {
    FbOsc* u = trigger_target(engine.kinds.fbosc, i);
    if (!u) return;
    u->level = 0.0f;
    u->env_count = 32767;
    u->stage = 0;
    u->delay_count = 0;
    u->hold_count = 0;
}

void* fbosc_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.fbosc, i); }
void fbosc_free_all() { kind_free_all(engine.kinds.fbosc); }

FmPair* fmpair_new(std::uint16_t mod_divider, float mod_freq, const Wavetable& mod_table, float depth,
                   std::uint16_t env_divider, std::uint16_t delay, float attack, float decay,
                   float sustain, std::uint16_t hold, float release, std::uint16_t car_divider,
                   float car_freq, const Wavetable& car_table, std::uint16_t aux_flag,
                   std::int32_t aux, FmPair* last) {
    FmPair* u = new FmPair{};
    u->mod_divider = mod_divider;
    u->mod_freq = mod_freq;
    u->mod_table = &mod_table;
    u->depth = depth;
    u->env_divider = env_divider;
    u->delay = delay;
    u->attack = attack;
    u->decay = decay;
    u->sustain = sustain;
    u->hold = hold;
    u->release = release;
    u->car_divider = car_divider;
    u->car_freq = car_freq;
    u->car_table = &car_table;
    u->aux_flag = aux_flag;
    u->aux = aux;
    return kind_link(engine.kinds.fmpair, u, last, fmpair_get);
}

FmPair* fmpair_step(FmPair* u) {
    const float m = table_read(*u->mod_table, u->mod_phase);
    ++u->mod_count;
    if (u->mod_count >= u->mod_divider) {
        u->mod_count = 0;
        u->mod_phase = phase_advance(u->mod_phase, u->mod_freq);
    }
    const float g = envelope(u, m);
    // With tables of amplitude 32768 the carrier swings by up to depth * mod_freq * level.
    const float increment =
        store(double(u->depth) * double(u->mod_freq) / 32768.0 * double(g) + double(u->car_freq));
    const float cv = table_read(*u->car_table, u->car_phase);
    ++u->car_count;
    if (u->car_count >= u->car_divider) {
        u->car_count = 0;
        u->car_phase = phase_advance(u->car_phase, increment);
    }
    *engine.tape_cursor++ = cv;
    return u->next;
}

// The level is kept: a note retriggered while sounding starts its wait from where it stood.
void fmpair_trigger(std::uint16_t i) {
    FmPair* u = trigger_target(engine.kinds.fmpair, i);
    if (!u) return;
    u->mod_phase = 0.0f;
    u->mod_count = 32767;
    u->car_phase = 0.0f;
    u->car_count = 32767;
    u->env_count = 32767;
    u->stage = 0;
    u->delay_count = 0;
    u->hold_count = 0;
}

void* fmpair_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.fmpair, i); }
void fmpair_free_all() { kind_free_all(engine.kinds.fmpair); }

}  // namespace kestrunix
