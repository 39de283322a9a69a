// Units with memory of past samples: the multi-tap delay, the plucked string and the
// state-variable filter. Each reads the tape slot under the tape cursor and writes its result
// back there, without moving the cursor. Samples on the scale +-32768, delays in samples.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "../engine/engine.hpp"

namespace kestrunix {

// One tap of a multi-tap delay: it returns the input of `delay` samples ago, scaled by `gain`.
struct Tap {
    std::uint16_t delay = 0;               // 1 .. length; 0 reads as far back as `length`
    double gain = 0.0;                     // stored as a float in the unit
};

struct Multitap {
    std::uint32_t length = 0;              // samples in the line, at least 1
    std::vector<float> line;
    std::uint16_t taps = 0;
    std::vector<std::int32_t> tap_offsets; // length - delay: where each tap reads, from `pos`
    std::vector<float> tap_gains;
    std::uint32_t pos = 0;                 // write position in `line`
    float direct = 0.0f;                   // gain of the input in the output
    std::int32_t aux = 0;                  // not consulted
    Multitap* next = nullptr;
};

struct Pluck {
    float update_limit = 0.0f;             // a draw at or below it recirculates; above it only plays
    float sum_limit = 0.0f;                // a draw at or below it sums neighbours, above it subtracts
    float sign_limit = 0.0f;               // a draw above it inverts the recirculated value
    float gain = 0.0f;                     // 0.5 gives the plain average
    std::uint16_t length = 0;              // entries in the line, at least 1
    std::uint16_t pos = 0;                 // read position in `line`
    std::vector<float> line;               // silent until the first trigger fills it with noise
    Pluck* next = nullptr;
};

struct Svf {
    float q = 0.0f;                        // damping: weight of `band` fed back into `high`
    float f_band = 0.0f;                   // integration factor high -> band
    float f_low = 0.0f;                    // integration factor band -> low
    std::uint16_t mode = 0;                // output 0 high, 1 band, 2 low, 3 mid; above 3: input
    float wet = 0.0f;
    float high = 0.0f;
    float band = 0.0f;
    float low = 0.0f;                      // the low-pass signal with inverted sign
    float mid = 0.0f;                      // (high + low) / 2
    Svf* next = nullptr;
};

// `taps` names how many records `tap_list` holds; each delay lies within 0 .. length.
Multitap* multitap_new(std::uint16_t length, std::uint16_t taps, float direct, std::int32_t aux,
                       Multitap* last, std::span<const Tap> tap_list);
Multitap* multitap_step(Multitap* u);
void* multitap_get(const void* head, std::uint16_t i);
void multitap_free_all();

// Each step draws once from the noise ring; a trigger draws once per line entry.
Pluck* pluck_new(float update_limit, float sum_limit, float sign_limit, float gain,
                 std::uint16_t length, Pluck* last);
Pluck* pluck_step(Pluck* u);
void pluck_trigger(std::uint16_t i);
void* pluck_get(const void* head, std::uint16_t i);
void pluck_free_all();

Svf* svf_new(float q, float f_band, float f_low, std::uint16_t mode, float wet, Svf* last);
Svf* svf_step(Svf* u);
void* svf_get(const void* head, std::uint16_t i);
void svf_free_all();

}  // namespace kestrunix
