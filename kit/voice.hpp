// Enveloped voice: multiplies one tape slot by a five-stage envelope (wait, attack, decay, hold,
// release), its gain and 4, and pans the result onto the left and right buses. The envelope is
// evaluated every `divider` samples; levels run 0 .. 1.
#pragma once
#include <cstdint>

#include "engine/numeric.hpp"

namespace kestrunix {

struct Voice {
    std::uint16_t divider = 0;             // 0 and 1 both mean every sample
    std::uint16_t divider_count = 32767;   // the first sample is an evaluation
    float level = 0.0f;
    std::uint16_t stage = 0;               // 0 wait, 1 attack, 2 decay, 3 hold, 4 release
    std::uint16_t delay = 0;               // the wait lasts delay + 1 evaluations
    std::uint16_t delay_count = 0;
    float attack = 0.0f;
    float decay = 0.0f;
    float sustain = 0.0f;
    std::uint16_t hold = 0;                // the hold lasts hold evaluations, at least one
    std::uint16_t hold_count = 0;
    float release = 0.0f;
    float gain = 0.0f;
    std::uint16_t fixed_gain = 0;          // non-zero: the gain is always 1.0
    std::int32_t aux = 0;
    float pan = 0.0f;                      // share sent left; 1 - pan goes right
    Voice* next = nullptr;
};

// One envelope evaluation: moves the level and the stage on. True on the wait stage's
// evaluation, whose sample is silent whatever the level.
inline bool voice_evaluate(Voice& v) {
    switch (v.stage) {
    case 0:
        ++v.delay_count;
        if (v.delay_count > v.delay) v.stage = 1;
        return true;
    case 1:
        v.level = store(double(v.level) + double(v.attack));
        if (v.level >= 1.0f) {
            v.level = 1.0f;
            v.stage = 2;
        }
        break;
    case 2:
        v.level = store(double(v.level) - double(v.decay));
        if (v.level <= v.sustain) {
            v.level = v.sustain;
            v.stage = 3;
        }
        break;
    case 3:
        ++v.hold_count;
        if (v.hold_count >= v.hold) v.stage = 4;
        break;
    case 4:
        v.level = store(double(v.level) - double(v.release));
        if (v.level <= 0.0f) v.level = 0.0f;
        break;
    default:
        break;
    }
    return false;
}

Voice* voice_new(std::uint16_t divider, std::uint16_t delay, float attack, float decay,
                 float sustain, std::uint16_t hold, float release, float pan,
                 std::uint16_t fixed_gain, std::int32_t aux, Voice* last);
Voice* voice_step(Voice* v);
void voice_run(void* v);                   // voice_step in the voice run list's form
void voice_retrigger(Voice* v, float gain);
void* voice_get(const void* head, std::uint16_t i);
void voice_free_all();

}  // namespace kestrunix
