// Control-rate units, stepped once per control block (344.53125 per second) by the control step:
// the control oscillator writes a scaled wavetable value into any float, the linear and the
// exponential segment envelopes move a float through a list of segments. Periods in blocks.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "../engine/engine.hpp"

namespace kestrunix {

struct CtlOsc {
    std::uint16_t divider = 0;             // the phase advances every `divider` blocks; 0 and 1: every block
    std::uint16_t divider_count = 32767;   // the first block advances the phase
    float freq = 0.0f;                     // phase units per advance; 44100 make one cycle
    float phase = 0.0f;                    // 0 .. 44100
    const Wavetable* table = nullptr;      // shared, not owned
    float depth = 0.0f;                    // output amplitude for a table of amplitude 32768
    float offset = 0.0f;
    float* dest = nullptr;                 // not owned
    CtlOsc* next = nullptr;
};

struct CtlOscSpec {
    std::uint16_t divider = 0;
    float freq = 0.0f;
    const Wavetable* table = nullptr;      // must be given
    float depth = 0.0f;
    float offset = 0.0f;
    float* dest = nullptr;                 // must be given
};

// One segment of an exponential envelope: a tick every `period` blocks (0 or below: every block)
// multiplies the running factor by `ratio` until the value passes `target`.
struct ExpSegment {
    std::int16_t period = 0;
    double target = 0.0;
    double ratio = 0.0;
};

struct ExpEnv {
    float* dest = nullptr;                 // not owned
    std::uint16_t period_count = 32767;    // the first step is a tick
    std::uint16_t segments = 0;
    std::uint16_t segment = 0;             // equal to `segments` once all are done
    float factor = 1.0f;                   // running multiplier of the segment's base value
    float start = 0.0f;                    // base value of segment 0
    std::vector<std::int16_t> periods;
    std::vector<float> targets;            // each target is also the base value of the next segment
    std::vector<float> ratios;             // above 1.0 the segment rises, otherwise it falls
    ExpEnv* next = nullptr;
};

// One segment of a linear envelope: from the previous value to `target` in `steps` ticks, one
// tick every `period` blocks.
struct LinSegment {
    std::uint16_t period = 0;
    double target = 0.0;
    std::uint16_t steps = 1;
};

struct LinEnv {
    float* dest = nullptr;                 // not owned
    std::uint16_t period_count = 32767;    // the first step is a tick
    std::uint16_t segments = 0;
    std::uint16_t segment = 0;             // equal to `segments` once all are done
    std::uint16_t step = 0;                // ticks done in the current segment
    float start = 0.0f;                    // base value of segment 0
    std::vector<std::uint16_t> periods;
    std::vector<float> targets;
    std::vector<std::uint16_t> steps;
    LinEnv* next = nullptr;
};

CtlOsc* ctlosc_new(const CtlOscSpec& params, CtlOsc* last);
CtlOsc* ctlosc_step(CtlOsc* o);
void ctlosc_trigger(std::uint16_t i);      // phase back to 0; unit numbers beyond the count do nothing
void* ctlosc_get(const void* head, std::uint16_t i);
void ctlosc_free_all();

// The segment list must hold at least one and at most 65535 segments.
ExpEnv* expenv_new(float* dest, float start, ExpEnv* last, std::span<const ExpSegment> segments);
ExpEnv* expenv_step(ExpEnv* e);
void expenv_trigger(std::uint16_t i);      // back to the start of segment 0
void* expenv_get(const void* head, std::uint16_t i);
void expenv_free_all();

// The segment list must hold at least one and at most 65535 segments, each of at least one step.
LinEnv* linenv_new(float* dest, float start, LinEnv* last, std::span<const LinSegment> segments);
LinEnv* linenv_step(LinEnv* e);
void linenv_trigger(std::uint16_t i);      // back to the first step of segment 0
void* linenv_get(const void* head, std::uint16_t i);
void linenv_free_all();

// The control step walks every control-rate kind of the kit's list through this one name.
inline CtlOsc* control_rate_step(CtlOsc* o) { return ctlosc_step(o); }
inline LinEnv* control_rate_step(LinEnv* e) { return linenv_step(e); }
inline ExpEnv* control_rate_step(ExpEnv* e) { return expenv_step(e); }

}  // namespace kestrunix
