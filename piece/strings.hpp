// The strings piece: plucked strings on a scale chosen by the seed, set off by rotating rhythm
// masks and random gates, under a swept resonant filter, with echoes, FM bells, pad swells, a
// feedback-oscillator drone, wood clicks and a sample heard once per section. Times in seconds,
// pitches in Hz, levels as shares of full scale (0 .. 1).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/scheduler.hpp"

namespace velmor {

inline constexpr const char* strings_file_name = "vl_strings.txt";
inline constexpr int strings_max = 8;      // one string per bit of the random choice pattern

struct StringsParams {
    float duration = 600.0f;               // seconds
    float tempo = 72.0f;                   // beats per minute; a step is half a beat
    float density = 0.6f;                  // share of the rhythm's hits that pluck
    std::uint16_t strings = 8;             // 3 .. 8
    float root = 0.0f;                     // Hz of the lowest string; 0: chosen by the seed
    int scale = -1;                        // index into strings_scales; -1: chosen by the seed
    float ring = 5.0f;                     // seconds for a string to fall by 60 dB
    float sweep = 90.0f;                   // seconds of one cycle of the filter sweep
    float section = 60.0f;                 // seconds of a section, on average
    float echo = 0.35f;
    float bells = 0.2f;                    // chance of a bell in each bar
    float clicks = 0.3f;
    float drone = 0.5f;
    float pads = 0.5f;
    float sample_level = 0.5f;
    std::string sample = "builtin";        // a sound file, or the piece's own bowl
    std::string source = strings_file_name;  // where the values came from, for the report
};

extern StringsParams strings_params;

struct Scale {
    const char* name;
    std::uint16_t size;                    // notes per octave
    std::array<double, 6> ratios;          // just intervals above the root, ascending
};

inline constexpr std::array<Scale, 5> strings_scales = {{
    {"major-pentatonic", 5, {1.0, 9.0 / 8, 5.0 / 4, 3.0 / 2, 5.0 / 3, 0}},
    {"minor-pentatonic", 5, {1.0, 6.0 / 5, 4.0 / 3, 3.0 / 2, 9.0 / 5, 0}},
    {"suspended", 5, {1.0, 9.0 / 8, 4.0 / 3, 3.0 / 2, 16.0 / 9, 0}},
    {"hirajoshi", 5, {1.0, 9.0 / 8, 6.0 / 5, 3.0 / 2, 8.0 / 5, 0}},
    {"dorian-hexatonic", 6, {1.0, 9.0 / 8, 6.0 / 5, 4.0 / 3, 3.0 / 2, 5.0 / 3}},
}};

// Reads the text of vl_strings.txt: "key = value" lines in any order, # comments, blank lines.
// Keys left out keep their defaults. Returns the one-line message for the first problem.
std::optional<std::string> read_strings_params(std::string_view text, StringsParams& p);

// The sound file named by `sample` can be played (opened, one or two channels); the message
// otherwise. The built-in bowl always passes.
std::optional<std::string> check_strings_sample(const StringsParams& p);

// Control blocks the piece lasts.
std::int64_t strings_block_count(const StringsParams& p);

// The kinds the piece builds, in the order the guide lists them. A bypassed kind is built but
// not heard: an in-place unit leaves its slot as it found it, a unit that writes a signal of its
// own writes silence, a control-rate unit writes into a float nobody reads. For tests.
enum class StringsKind : std::uint8_t {
    pluck, rotate, randgate, randbits, clip, rectify, svf, ctlosc, multitap, slotcopy,
    fmpair, decaygen, binop, reflect, segvoice, fbosc, expenv, player, sample_hold, bitmask,
    linenv, twoslope,
};
inline constexpr int strings_kind_count = 22;
void strings_bypass(StringsKind k, bool on);
void strings_bypass_none();

// What the setup chose, for the report and the tests.
struct StringsPlan {
    int scale = 0;
    float root = 0.0f;
    std::array<float, strings_max> pitch{};        // Hz asked for
    std::array<std::uint16_t, strings_max> length{};  // samples in each string's line
    std::uint16_t step_blocks = 0;                 // control blocks per step (half a beat)
    float drone_hz = 0.0f;
    bool sample_builtin = true;
    std::string sample_note;                       // why the bowl is silent, if it is
};
const StringsPlan& strings_plan();

// The pitch a string of `length` samples sounds: its loop is length - 1/2 samples long.
double strings_length_pitch(std::uint16_t length);

// The piece's entry points, for the scheduler; the piece plays strings_params.
kestrunix::EntryPoints strings_piece();

// The entry points one by one.
void strings_setup();
void strings_control_step();
void strings_sample_step();
void strings_mix();                        // the limited master as one frame

}  // namespace velmor
