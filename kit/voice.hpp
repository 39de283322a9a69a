// Enveloped voice: multiplies one tape slot by a five-stage envelope (wait, attack, decay, hold,
// release), its gain and 4, and pans the result onto the left and right buses. The envelope is
// evaluated every `divider` samples; levels run 0 .. 1.
#pragma once
#include <cstdint>

#include "envelope.hpp"

namespace kestrunix {

struct Engine;

struct Voice {
    static constexpr const char* kind_name = "enveloped voice";
    Envelope env;
    float gain = 0.0f;                     // the row's level at each retrigger, not checked
    bool fixed_gain = false;               // the gain is always 1.0, whatever a retrigger says
    float pan = 0.0f;                      // 0 .. 1, share sent left; 1 - pan goes right
    Engine* engine = nullptr;              // the engine it was built into
    Voice* next = nullptr;
};

struct VoiceSpec {
    EnvelopeShape envelope;
    float pan = 0.0f;                      // 0 .. 1
    bool fixed_gain = false;
};

// Appended to e's chain of enveloped voices.
Voice& voice_new(Engine& e, const VoiceSpec& params);
// Reads the slot under the tape cursor, writes one slot of each bus and moves all three cursors
// on. Returns the voice itself: voices are stepped from the voice run list, not by a chain walk.
Voice* voice_step(Voice* v);
void voice_run(void* v);                   // voice_step in the voice run list's form
void voice_retrigger(Voice* v, float gain);

}  // namespace kestrunix
