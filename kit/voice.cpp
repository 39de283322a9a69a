// Enveloped voice: construction into the kind chain, the per-sample envelope and pan step, and the
// retrigger. Levels 0..1; samples on the +-32768 scale of the tape and the buses.
#include "kit/voice.hpp"

#include "engine/kinds.hpp"
#include "engine/numeric.hpp"

namespace kestrunix {

Voice* voice_new(std::uint16_t divider, std::uint16_t delay, float attack, float decay,
                 float sustain, std::uint16_t hold, float release, float pan,
                 std::uint16_t fixed_gain, std::int32_t aux, Voice* last) {
    Voice* v = new Voice{};
    v->divider = divider;
    v->delay = delay;
    v->attack = attack;
    v->decay = decay;
    v->sustain = sustain;
    v->hold = hold;
    v->release = release;
    v->gain = fixed_gain != 0 ? 1.0f : 0.0f;
    v->fixed_gain = fixed_gain;
    v->aux = aux;
    v->pan = pan;
    return kind_link(engine.kinds.voice, v, last, voice_get);
}

Voice* voice_step(Voice* v) {
    const float x = *engine.tape_cursor++;
    ++v->divider_count;
    float out;
    if (v->divider > v->divider_count) {
        out = store(double(x) * double(v->level));
    } else {
        v->divider_count = 0;
        out = voice_evaluate(*v) ? 0.0f : store(double(x) * double(v->level));
    }
    const float y = store(double(out) * double(v->gain) * 4.0);
    *engine.left_cursor++ = store(double(y) * double(v->pan));
    *engine.right_cursor++ = store((1.0 - double(v->pan)) * double(y));
    return v;
}

void voice_run(void* v) { voice_step(static_cast<Voice*>(v)); }

void voice_retrigger(Voice* v, float gain) {
    v->level = 0.0f;
    v->divider_count = 32767;
    v->stage = 0;
    v->delay_count = 0;
    v->hold_count = 0;
    v->gain = v->fixed_gain != 0 ? 1.0f : gain;
}

void* voice_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.voice, i); }

void voice_free_all() { kind_free_all(engine.kinds.voice); }

}  // namespace kestrunix
