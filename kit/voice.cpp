// Enveloped voice: construction into the engine, the per-sample envelope and pan step, and the
// retrigger. Levels 0..1; samples on the +-32768 scale of the tape and the buses.
#include "voice.hpp"

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

Voice& voice_new(Engine& e, const VoiceSpec& params) {
    // The left bus gets pan y, the right (1 - pan) y: outside 0 .. 1 one side would be turned over.
    refuse_outside(e, Voice::kind_name, {{"pan", params.pan, 0.0, 1.0}});
    auto v = std::make_unique<Voice>();
    v->env = envelope_from(e, Voice::kind_name, params.envelope);
    v->gain = params.fixed_gain ? 1.0f : 0.0f;
    v->fixed_gain = params.fixed_gain;
    v->pan = params.pan;
    return kind_append(e, std::move(v));
}

Voice* voice_step(Voice* v) {
    Engine& e = *v->engine;
    const float x = *e.tape_cursor++;
    float out;
    if (!envelope_due(v->env)) {
        out = store(double(x) * double(v->env.level));
    } else {
        out = envelope_evaluate(v->env) ? 0.0f : store(double(x) * double(v->env.level));
    }
    const float y = store(double(out) * double(v->gain) * 4.0);
    *e.left_cursor++ = store(double(y) * double(v->pan));
    *e.right_cursor++ = store((1.0 - double(v->pan)) * double(y));
    return v;
}

void voice_run(void* v) { voice_step(static_cast<Voice*>(v)); }

void voice_retrigger(Voice* v, float gain) {
    v->env.level = 0.0f;
    envelope_restart(v->env);
    v->gain = v->fixed_gain ? 1.0f : gain;
}

}  // namespace kestrunix
