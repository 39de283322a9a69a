// Enveloped voice: multiplies one tape slot by a five-stage envelope (wait, attack, decay, hold,
// release), its gain and 4, and pans the result onto the left and right buses. The envelope is
// evaluated every `divider` samples; levels run 0 .. 1.
#pragma once
#include <cstdint>

#include "envelope.hpp"

namespace kestrunix {

struct Voice {
    Envelope env;
    float gain = 0.0f;
    bool fixed_gain = false;               // the gain is always 1.0, whatever a retrigger says
    std::int32_t aux = 0;                  // not consulted
    float pan = 0.0f;                      // share sent left; 1 - pan goes right
    Voice* next = nullptr;
};

struct VoiceSpec {
    EnvelopeShape envelope;
    float pan = 0.0f;
    bool fixed_gain = false;
    std::int32_t aux = 0;
};

Voice* voice_new(const VoiceSpec& params, Voice* last);
Voice* voice_step(Voice* v);
void voice_run(void* v);                   // voice_step in the voice run list's form
void voice_retrigger(Voice* v, float gain);
void* voice_get(const void* head, std::uint16_t i);
void voice_free_all();

}  // namespace kestrunix
