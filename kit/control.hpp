// Control-rate units, stepped once per control block (344.53125 per second) by the control step:
// the control oscillator writes a scaled wavetable value into any float, the linear and the
// exponential segment envelopes move a float through a list of segments. Periods in blocks. A
// constructor refuses a value outside the range beside its field. What these units write into
// their destinations is not checked against the field it lands in (a filter's corner, say): the
// piece keeps their values within that field's range.
#pragma once
#include <cstdint>
#include <span>

#include "../engine/engine.hpp"
#include "envelope.hpp"

namespace kestrunix {

struct CtlOsc {
    static constexpr const char* kind_name = "control oscillator";
    std::uint16_t divider = 0;             // the phase advances every `divider` blocks; 0 and 1: every block
    std::uint16_t divider_count = 32767;   // the first block advances the phase
    float freq = 0.0f;                     // phase units per advance, -44100 .. 44100; 44100 make one
                                           // cycle (control_hz_to_increment in units.hpp)
    float phase = 0.0f;                    // 0 .. 44100
    const Wavetable* table = nullptr;      // shared, not owned
    float depth = 0.0f;                    // output amplitude for a table of amplitude 32768, any
                                           // finite number: the output is offset +- depth
    float offset = 0.0f;                   // any finite number
    float* dest = nullptr;                 // not owned
    Engine* engine = nullptr;              // the engine it was built into
    CtlOsc* next = nullptr;
};

struct CtlOscSpec {
    std::int64_t divider = 0;              // 0 .. 65535
    float freq = 0.0f;                     // -44100 .. 44100
    const Wavetable* table = nullptr;      // must be given
    float depth = 0.0f;                    // any finite number
    float offset = 0.0f;                   // any finite number
    float* dest = nullptr;                 // must be given; must outlive the unit
};

// One segment of an exponential envelope, as the constructor takes it: a tick every `period`
// blocks (-32768 .. 32767; 0 or below: every block) multiplies the running factor by `ratio`
// (0 .. inf) until the value passes `target` (0 .. any finite). A rising segment (ratio above 1)
// starts from a value above 0: `start` for segment 0, the previous target for the others.
struct ExpSegment {
    std::int64_t period = 0;
    double target = 0.0;
    double ratio = 0.0;
};

struct ExpEnv {
    static constexpr const char* kind_name = "exponential segment envelope";
    // One segment as the unit holds it.
    struct Segment {
        std::int16_t period = 0;
        float target = 0.0f;               // 0 .. any finite; also the base value of the next segment
        float ratio = 0.0f;                // 0 .. inf: above 1.0 the segment rises, otherwise it falls
    };
    float* dest = nullptr;                 // not owned
    std::uint16_t period_count = 32767;    // the first step is a tick
    std::uint16_t segment = 0;             // equal to the segment count once all are done
    float factor = 1.0f;                   // running multiplier of the segment's base value, 0 or more
    float start = 0.0f;                    // base value of segment 0: 0 .. any finite, above 0
                                           // when segment 0 rises
    SegmentList<Segment> segments;         // 1 .. 65535, fixed at construction
    Engine* engine = nullptr;
    ExpEnv* next = nullptr;
};

struct ExpEnvSpec {
    float* dest = nullptr;                 // must be given; must outlive the unit
    float start = 0.0f;                    // 0 .. any finite; above 0 for a rising segment 0
    std::span<const ExpSegment> segments{};  // 1 .. 65535, copied
};

// One segment of a linear envelope, as the constructor takes it: from the previous value to
// `target` (any finite number) in `steps` ticks (1 .. 65535), one tick every `period` blocks
// (0 .. 65535).
struct LinSegment {
    std::int64_t period = 0;
    double target = 0.0;
    std::int64_t steps = 1;
};

struct LinEnv {
    static constexpr const char* kind_name = "linear segment envelope";
    struct Segment {
        std::uint16_t period = 0;
        float target = 0.0f;               // any finite number; also the base value of the next
        std::uint16_t steps = 1;           // at least one
    };
    float* dest = nullptr;                 // not owned
    std::uint16_t period_count = 32767;    // the first step is a tick
    std::uint16_t segment = 0;             // equal to the segment count once all are done
    std::uint16_t step = 0;                // ticks done in the current segment
    float start = 0.0f;                    // base value of segment 0, any finite number
    SegmentList<Segment> segments;         // 1 .. 65535, fixed at construction
    Engine* engine = nullptr;
    LinEnv* next = nullptr;
};

struct LinEnvSpec {
    float* dest = nullptr;                 // must be given; must outlive the unit
    float start = 0.0f;                    // any finite number
    std::span<const LinSegment> segments{};  // 1 .. 65535, copied
};

// Each kind is appended to its chain in `e`; each step writes its destination (or not, as its
// segments say) and returns the next unit of the chain. Triggers take the unit, or its number
// within its kind, where numbers at or beyond the count do nothing.
CtlOsc& ctlosc_new(Engine& e, const CtlOscSpec& params);
CtlOsc* ctlosc_step(CtlOsc* o);
void ctlosc_trigger(CtlOsc& o);                    // phase back to 0
void ctlosc_trigger(Engine& e, std::uint16_t i);

ExpEnv& expenv_new(Engine& e, const ExpEnvSpec& params);
ExpEnv* expenv_step(ExpEnv* u);
void expenv_trigger(ExpEnv& u);                    // back to the start of segment 0
void expenv_trigger(Engine& e, std::uint16_t i);

LinEnv& linenv_new(Engine& e, const LinEnvSpec& params);
LinEnv* linenv_step(LinEnv* u);
void linenv_trigger(LinEnv& u);                    // back to the first step of segment 0
void linenv_trigger(Engine& e, std::uint16_t i);

// The control step walks every control-rate kind of the kit's list through this one name.
inline CtlOsc* control_rate_step(CtlOsc* o) { return ctlosc_step(o); }
inline LinEnv* control_rate_step(LinEnv* u) { return linenv_step(u); }
inline ExpEnv* control_rate_step(ExpEnv* u) { return expenv_step(u); }

}  // namespace kestrunix
