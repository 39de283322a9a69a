// Enveloped voice: construction into the kind chain, the per-sample envelope and pan step, and the
// retrigger. Levels 0..1; samples on the +-32768 scale of the tape and the buses.
#include "voice.hpp"

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

Voice* voice_new(const VoiceSpec& params, Voice* last) {
    Voice* v = new Voice{};
    v->env = envelope_from(params.envelope);
    v->gain = params.fixed_gain ? 1.0f : 0.0f;
    v->fixed_gain = params.fixed_gain;
    v->aux = params.aux;
    v->pan = params.pan;
    return kind_link(kind<Voice>(), v, last, voice_get);
}

Voice* voice_step(Voice* v) {
    const float x = *engine.tape_cursor++;
    float out;
    if (!envelope_due(v->env)) {
        out = store(double(x) * double(v->env.level));
    } else {
        out = envelope_evaluate(v->env) ? 0.0f : store(double(x) * double(v->env.level));
    }
    const float y = store(double(out) * double(v->gain) * 4.0);
    *engine.left_cursor++ = store(double(y) * double(v->pan));
    *engine.right_cursor++ = store((1.0 - double(v->pan)) * double(y));
    return v;
}

void voice_run(void* v) { voice_step(static_cast<Voice*>(v)); }

void voice_retrigger(Voice* v, float gain) {
    v->env.level = 0.0f;
    envelope_restart(v->env);
    v->gain = v->fixed_gain ? 1.0f : gain;
}

void* voice_get(const void*, std::uint16_t i) { return chain_get(kind<Voice>(), i); }

void voice_free_all() { kind_free_all(kind<Voice>()); }

}  // namespace kestrunix
