// The strings piece: plucked strings on a scale chosen by the seed, set off by rotating rhythm
// masks and random gates, under a swept resonant filter, with echoes, FM bells, pad swells, a
// feedback-oscillator drone, wood clicks and a sample heard once per section. Times in seconds,
// pitches in Hz, levels as shares of full scale (0 .. 1). One record holds the piece's parameters
// and state; it plays on the engine its entry points are given.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "kit/sound_file.hpp"
#include "piece/pieces.hpp"
#include "piece/strings_state.hpp"

namespace velmor {

inline constexpr const char* strings_file_name = "vl_strings.txt";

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

// The sound file named by `sample` can be played (a plain file within the size limit, read and
// decoded, at 44100 Hz, one or two channels); the message otherwise. The built-in bowl always
// passes. Given `keep`, the sound read for the check is kept there, so that the piece reads its
// file once.
std::optional<std::string> check_strings_sample(const StringsParams& p, kestrunix::Sound* keep = nullptr);

// Control blocks the piece lasts.
std::int64_t strings_block_count(const StringsParams& p);

// The keys whose values the steps read as they play (the levels and the bells' chance), which a
// host may change between blocks, and the change itself: from a record the reader made of the
// edited file to the running one.
extern const std::array<const char*, 6> strings_live_keys;
void strings_take_live(void* running, const void* fresh);

// The piece's reader for the list of pieces: the text of vl_strings.txt (none: there is no file,
// every default) into a piece ready to run for its block count, or the refusal's message as the
// program prints it.
LoadResult load_strings(std::optional<std::string_view> text);

// The kinds the piece builds, in the order the guide lists them. A bypassed kind is built but
// not heard: an in-place unit leaves its slot as it found it, a unit that writes a signal of its
// own writes silence, a control-rate unit writes into a float nobody reads. For tests.
enum class StringsKind : std::uint8_t {
    pluck, rotate, randgate, randbits, clip, rectify, svf, ctlosc, multitap, slotcopy,
    fmpair, decaygen, binop, reflect, segvoice, fbosc, expenv, player, sample_hold, bitmask,
    linenv, twoslope,
};
inline constexpr int strings_kind_count = 22;

// The piece's record. Its units write into its state, so it stays where it is (the list of
// pieces holds it on the heap) from its setup until its engine is torn down.
struct StringsPiece {
    // What the piece plays; fixed once it is set up, but for the levels (echo, bells, clicks,
    // drone, pads, samplelevel), which only the steps read, as they play: a host may change them
    // between blocks.
    StringsParams params;
    StringsState state;                    // made again by every setup
    std::uint32_t bypass = 0;              // bit per StringsKind; read by the setup and the steps
    // The sample file's sound as the reader checked it; the setup plays a copy (and reads the file
    // itself when the record did not come from the reader).
    std::optional<kestrunix::Sound> sample_sound;

    // Chooses the scale, the root and the sections, builds the network into `e` and returns the
    // network report.
    std::string setup(kestrunix::Engine& e);
    void control_step(kestrunix::Engine& e);   // sections, steps and bars, then the pads' rows
    void sample_step(kestrunix::Engine& e);    // every unit on its slot, then the limited master
    void mix(kestrunix::Engine& e);            // the master as one frame
};

// Bypasses kind k (on) or lets it be heard again. Set it before the setup, which reads it as the
// steps do.
void strings_bypass(StringsPiece& piece, StringsKind k, bool on);
inline bool strings_bypassed(const StringsPiece& piece, StringsKind k) { return (piece.bypass >> int(k)) & 1u; }

// The pitch a string of `length` samples sounds: its loop is length - 1/2 samples long.
double strings_length_pitch(std::uint16_t length);

}  // namespace velmor
