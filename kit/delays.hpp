// Units with memory of past samples: the multi-tap delay, the plucked string and the
// state-variable filter. Each reads the tape slot under the tape cursor and writes its result
// back there, without moving the cursor. Samples on the scale +-32768, delays in samples. A
// constructor or setter refuses a value outside the range beside its field; a piece or a
// control-rate unit that writes a field while running is not checked there (a step cannot check
// every sample), and keeps to the same range.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "../engine/engine.hpp"
#include "../engine/line.hpp"

namespace kestrunix {

struct Multitap;
struct MultitapSpec;
struct Pluck;
struct PluckSpec;

// One tap of a multi-tap delay: it returns the input of `delay` samples ago, scaled by `gain`.
struct Tap {
    std::int64_t delay = 0;                // 1 .. length; 0 reads as far back as `length`
    double gain = 0.0;                     // any finite number, stored as a float in the unit
};

// Multi-tap delay: the direct input plus each tap's past input. The line, the taps' read offsets
// and the write position are the unit's own: a tap's offset is only valid against the line it
// reads, so both change only through multitap_new and multitap_set_tap, and every step reads
// inside the line. They can be read here.
struct Multitap {
    static constexpr const char* kind_name = "multi-tap delay";

    std::size_t length() const { return line_.size(); }     // samples in the line, 1 .. 65535
    const Line<float>& line() const { return line_; }
    std::size_t taps() const { return tap_offsets_.size(); }
    std::int32_t tap_offset(std::size_t t) const { return tap_offsets_[t]; }  // length - delay
    float tap_gain(std::size_t t) const { return tap_gains_[t]; }  // any finite number; negative
                                                                    // turns the echo over
    std::uint32_t pos() const { return pos_; }              // write position in the line

private:
    friend Multitap& multitap_new(Engine& e, const MultitapSpec& params);
    friend Multitap* multitap_step(Multitap* u);
    friend void multitap_set_tap(Multitap& u, std::size_t tap, std::int64_t delay, double gain);
    Line<float> line_;
    Line<std::int32_t> tap_offsets_;       // where each tap reads, counted on from `pos_`
    Line<float> tap_gains_;
    std::uint32_t pos_ = 0;

public:
    float direct = 0.0f;                   // gain of the input in the output: 0 .. any finite
                                           // (no feedback: no gain makes the delay unstable)
    Engine* engine = nullptr;              // the engine it was built into
    Multitap* next = nullptr;
};

struct MultitapSpec {
    std::int64_t length = 0;               // samples in the line, 1 .. 65535: must be given
    std::span<const Tap> taps{};           // read in this order; each delay within 0 .. length
    float direct = 1.0f;                   // 0 .. any finite
};

// Plucked string: a line filled with noise by a trigger and recirculated through a randomised sum
// or difference of neighbouring entries. The line's size is the string's length; it and the read
// position change only through pluck_set_length, so no step reads outside the line.
struct Pluck {
    static constexpr const char* kind_name = "plucked string";
    // The limits are any numbers, against draws of 0 .. 1.0000305: 2.0 is above every draw,
    // anything below 0 under every draw.
    float update_limit = 0.0f;             // a draw at or below it recirculates; above it only plays
    float sum_limit = 0.0f;                // a draw at or below it sums neighbours, above it subtracts
    float sign_limit = 0.0f;               // a draw above it inverts the recirculated value
    float gain = 0.0f;                     // -0.5 .. 0.5: 0.5 gives the plain average and keeps the
                                           // string ringing; beyond 0.5 the line grows every period
                                           // (pluck_gain in units.hpp for a ring time)

    std::size_t length() const { return line_.size(); }     // entries in the line, 1 .. 65535
    const Line<float>& line() const { return line_; }       // silent until the first trigger
    std::uint16_t pos() const { return pos_; }              // read position in the line

private:
    friend Pluck& pluck_new(Engine& e, const PluckSpec& params);
    friend Pluck* pluck_step(Pluck* u);
    friend void pluck_trigger(Pluck& u);
    friend void pluck_set_length(Pluck& u, std::int64_t length);
    std::uint16_t pos_ = 0;
    Line<float> line_;

public:
    Engine* engine = nullptr;
    Pluck* next = nullptr;
};

struct PluckSpec {
    float update_limit = 2.0f;             // above every draw: always recirculates
    float sum_limit = 2.0f;                // above every draw: always sums
    float sign_limit = 2.0f;               // above every draw: never inverts
    float gain = 0.5f;                     // -0.5 .. 0.5
    std::int64_t length = 0;               // entries in the line, 1 .. 65535: must be given
                                           // (pluck_length in units.hpp for a pitch)
};

// Which state a state-variable filter sends out. `input` (and any value without a name) passes
// the input unchanged; the filter's states move on all the same.
enum class SvfMode : std::uint16_t { high_pass, band_pass, low_pass, mid, input };

struct Svf {
    static constexpr const char* kind_name = "state-variable filter";
    // Stable while f_band (f_low + 2 q) is at most 4 (below 4 for q 0 with f_low 2); the
    // constructor refuses the rest. A control-rate unit or a piece that moves the corners while
    // running keeps within the same bounds: the step does not check them.
    float q = 0.0f;                        // damping, weight of `band` fed back into `high`: 0 (no
                                           // damping: rings for ever) .. any finite
    float f_band = 0.0f;                   // integration factor high -> band, 0 .. 2; a corner of
                                           // f Hz is 2 sin(pi f / 44100) (hz_to_corner, units.hpp)
    float f_low = 0.0f;                    // integration factor band -> low, 0 .. 2, as f_band
    SvfMode mode = SvfMode::high_pass;
    float wet = 0.0f;                      // any finite number
    float high = 0.0f;                     // the states, on the scale of the input
    float band = 0.0f;
    float low = 0.0f;                      // the low-pass signal with inverted sign
    float mid = 0.0f;                      // (high + low) / 2
    Engine* engine = nullptr;
    Svf* next = nullptr;
};

struct SvfSpec {
    float q = 0.0f;                        // 0 .. any finite
    float f_band = 0.0f;                   // 0 .. 2, and f_band (f_low + 2 q) at most 4
    float f_low = 0.0f;                    // 0 .. 2
    SvfMode mode = SvfMode::low_pass;
    float wet = 1.0f;                      // any finite number
};

// Appended to e's chain of multi-tap delays, with a silent line. A length or a tap delay out of
// range is refused through e's error reporter, before anything is built.
Multitap& multitap_new(Engine& e, const MultitapSpec& params);
Multitap* multitap_step(Multitap* u);
// Tap number `tap` reads the input of `delay` samples ago (0 .. length; 0 as far back as the line
// reaches) with `gain` (any finite number) from the next step on. A tap the delay does not have,
// a delay beyond its line or a gain that is not a finite number is refused and leaves the unit as
// it was.
void multitap_set_tap(Multitap& u, std::size_t tap, std::int64_t delay, double gain);

// Appended to e's chain of plucked strings, silent until triggered. Each step draws once from the
// noise ring; a trigger draws once per line entry.
Pluck& pluck_new(Engine& e, const PluckSpec& params);
Pluck* pluck_step(Pluck* u);
// Fills the line of e's plucked string number i with noise; numbers beyond the count do nothing.
void pluck_trigger(Pluck& u);
void pluck_trigger(Engine& e, std::uint16_t i);
// A new silent line of `length` entries (1 .. 65535), read from entry 0 on; a length out of range
// is refused and leaves the string as it was.
void pluck_set_length(Pluck& u, std::int64_t length);

Svf& svf_new(Engine& e, const SvfSpec& params);
Svf* svf_step(Svf* u);

}  // namespace kestrunix
