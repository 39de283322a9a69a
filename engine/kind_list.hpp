// The kit's unit kinds, one line each: the record and the file of kit/ that holds it. The engine's
// chains, the cursor reset, the teardown and the kind count are all derived from this list, so a
// new kind is its own file plus one line here (and its header in kestrunix.hpp). The engine knows
// the records by name only: each kind's own file defines it.
#pragma once
#include <cstddef>
#include <type_traits>

namespace kestrunix {

// Stepped once per sample by the piece's sample step, or once per control block by the scheduler.
enum class Rate { sample, control };

template <class Unit, Rate R = Rate::sample>
struct Kind {
    using unit = Unit;
    static constexpr Rate rate = R;
};

template <class... K>
struct KindList {
    static constexpr std::size_t size = sizeof...(K);
};

// `struct X` inside the list declares the record; its definition is in the file named beside it.
using KitKinds = KindList<
    Kind<struct Osc>,                    // osc.hpp        wavetable oscillator
    Kind<struct Voice>,                  // voice.hpp      enveloped voice
    Kind<struct Bitmask>,                // shapers.hpp    bit mask
    Kind<struct Clip>,                   // shapers.hpp    clipper
    Kind<struct SlotCopy>,               // shapers.hpp    tape slot copy
    Kind<struct SampleHold>,             // shapers.hpp    sample and hold
    Kind<struct TwoSlope>,               // shapers.hpp    two-slope waveshaper
    Kind<struct Binop>,                  // shapers.hpp    two-input operator
    Kind<struct Rectify>,                // shapers.hpp    rectifier
    Kind<struct Reflect>,                // shapers.hpp    reflector
    Kind<struct RandGate>,               // shapers.hpp    random gate
    Kind<struct Multitap>,               // delays.hpp     multi-tap delay
    Kind<struct Pluck>,                  // delays.hpp     plucked string
    Kind<struct Svf>,                    // delays.hpp     state-variable filter
    Kind<struct DecayGen>,               // generators.hpp decay generator
    Kind<struct RandBits>,               // generators.hpp random bit pattern
    Kind<struct Rotate>,                 // generators.hpp bit rotator
    Kind<struct FbOsc>,                  // generators.hpp feedback oscillator
    Kind<struct FmPair>,                 // generators.hpp FM oscillator pair
    Kind<struct SegVoice>,               // segvoice.hpp   segment voice
    Kind<struct CtlOsc, Rate::control>,  // control.hpp    control oscillator
    Kind<struct LinEnv, Rate::control>,  // control.hpp    linear segment envelope
    Kind<struct ExpEnv, Rate::control>,  // control.hpp    exponential segment envelope
    Kind<struct Player>>;                // player.hpp     sample player

inline constexpr std::size_t kind_count = KitKinds::size;

}  // namespace kestrunix
