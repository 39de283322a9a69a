// Inside the strings piece: the tape slots its units work on, what its setup chose, the units it
// keeps by role (built into the engine that runs it) and the plan its control step follows. Part
// of the piece's record; the setup and the per-block and per-sample code work on it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/trigger.hpp"

namespace kestrunix {
struct Engine;
struct Pluck; struct Rotate; struct RandGate; struct RandBits; struct Clip; struct Rectify;
struct Svf; struct CtlOsc; struct Multitap; struct SlotCopy; struct FmPair; struct DecayGen;
struct Binop; struct Reflect; struct FbOsc; struct ExpEnv; struct Player; struct SampleHold;
struct Bitmask; struct LinEnv; struct TwoSlope;
}  // namespace kestrunix

namespace velmor {

inline constexpr int strings_max = 8;      // one string per bit of the random choice pattern

// Tape slots. The two pads come first: the segment voices of the voice run list read slots 0 and
// 1 and write bus slots 0 and 1.
namespace slot {
inline constexpr std::uint16_t pad_a = 0, pad_b = 1;
inline constexpr std::uint16_t rhythm = 2;         // rotator, thinned by the random gate
inline constexpr std::uint16_t click_rhythm = 3;
inline constexpr std::uint16_t choice = 4;         // random bits: which strings a hit plucks
inline constexpr std::uint16_t string0 = 5;        // strings 0 .. 7
inline constexpr std::uint16_t strings_left = 13, strings_right = 14;
inline constexpr std::uint16_t echo_left = 15, echo_right = 16;
inline constexpr std::uint16_t bell0 = 17, bell1 = 18;
inline constexpr std::uint16_t bell_env0 = 19, bell_env1 = 20;
inline constexpr std::uint16_t click = 21;
inline constexpr std::uint16_t drone = 22;
inline constexpr std::uint16_t sample = 23;
inline constexpr std::uint16_t master_left = 24, master_right = 25;
}  // namespace slot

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

// The part a section plays in the form. The piece opens sparse and low, builds, fills out in the
// middle, drops to a rest, returns to the opening's note, and ends with a last phrase under which
// the drone is the last to go.
enum class Role : std::uint8_t { opening, build, middle, rest, reprise, ending };
inline constexpr int role_count = 6;

// The layers of the mix, as bits of a section's `layers`.
namespace layer {
inline constexpr int strings = 0, echo = 1, bells = 2, pads = 3, drone = 4, clicks = 5, sample = 6;
inline constexpr int count = 7;
inline constexpr std::uint8_t grit = 1u << 7;   // the bit mask at full strength on the sample
}  // namespace layer

// One section of the plan: when it starts, its part in the form and what it plays.
struct Section {
    std::int64_t start_block = 0;
    std::int64_t blocks = 0;
    Role role = Role::opening;
    std::uint16_t degree = 0;              // scale degree of the second pad and the bowl
    std::uint16_t focus = 0;               // the string the random choice favours
    std::uint8_t layers = 0;               // bit per layer that plays, and layer::grit
    float density = 1.0f;                  // share of the rhythm's plucks the section keeps
    float level = 1.0f;                    // the section's loudness, as a gain on every layer
    float click_chance = 0.0f;             // chance that a click of the click rhythm sounds
    float click_pan = 0.5f;                // share of the clicks on the right
    std::uint16_t click_degree = 10;       // the knock's note
    std::uint16_t bell_octave = 0;         // octaves above the bells' usual register
    std::int64_t last_phrase_block = -1;   // the ending: from here on nothing new starts
    float swell = 1.0f;                    // the rider's aim at the section's start, as a gain on
                                           // the ridden mix; it glides to the next section's
};

// The form's name for a role, as the report prints it.
const char* role_name(Role r);

// Everything the setup makes and the blocks move on. The control-rate units write into the
// floats below (and into the filters' corners), so the record stays where it is while its units
// exist.
struct StringsState {
    StringsPlan plan;

    std::array<kestrunix::Pluck*, strings_max> strings{};
    kestrunix::Rotate* rhythm = nullptr;
    kestrunix::Rotate* click_rhythm = nullptr;
    kestrunix::RandGate* gate = nullptr;
    kestrunix::RandBits* choice = nullptr;
    std::array<kestrunix::Clip*, 2> clip{};
    std::array<kestrunix::Rectify*, 2> rectify{};
    std::array<kestrunix::Svf*, 2> strings_filter{};
    kestrunix::Svf* drone_filter = nullptr;
    kestrunix::Svf* knock = nullptr;
    std::array<kestrunix::Multitap*, 2> echo{};
    std::array<kestrunix::SlotCopy*, 2> send{};
    std::array<kestrunix::FmPair*, 2> bells{};
    std::array<kestrunix::FmPair*, 2> pads{};
    std::array<kestrunix::DecayGen*, 2> bell_env{};
    kestrunix::DecayGen* click = nullptr;
    std::array<kestrunix::Binop*, 2> bell_vca{};
    std::array<kestrunix::Reflect*, 2> reflect{};
    kestrunix::FbOsc* drone = nullptr;
    kestrunix::Player* player = nullptr;
    kestrunix::SampleHold* hold = nullptr;
    kestrunix::Bitmask* crush = nullptr;
    std::array<kestrunix::TwoSlope*, 2> limit{};
    std::array<kestrunix::Svf*, 2> sample_smooth{};  // low-passes on the held, masked sample
    std::array<kestrunix::Svf*, 2> bell_smooth{};    // a low-pass on each bell
    std::array<kestrunix::Svf*, 2> strings_smooth{}; // a fixed low-pass after each side's sweep
    std::array<float, strings_max> string_gain{};

    // Floats the control-rate units write.
    float master = 1.0f;                   // fade in and out (linear envelope)
    float window = 0.0f;                   // sample window (linear envelope)
    float bloom = 0.0f;                    // drone filter opening (exponential envelope)
    float scratch = 0.0f;                  // where a bypassed control unit writes

    std::vector<Section> sections;
    std::size_t next_section = 0;
    std::size_t section = 0;               // the section playing
    std::int64_t first_window_block = 0;   // the first bowl, once the fade-in is over
    kestrunix::LinEnv* window_env = nullptr;
    kestrunix::ExpEnv* bloom_env = nullptr;
    // The pads' trigger rows, which are also the voice run list of their segment voices.
    kestrunix::TriggerRows rows;
    std::uint16_t windows_opened = 0;      // bowls heard so far
    float drone_breath = 1.0f;             // the drone's swell, on its level
    float gate_threshold = 2.0f;           // the gate's threshold at the key's density
    // Each layer's gain, moving smoothly toward the section's.
    std::array<float, layer::count> gain{}, gain_target{};
    std::uint32_t breath_period = 1, colour_period = 1;  // blocks of a drone swell and colour cycle
    std::uint32_t breath_offset = 0, colour_offset = 0;  // blocks into each cycle at the start
    std::int64_t block = 0;
    std::uint16_t window_blocks_left = 0;
    std::uint16_t step = 0;                // steps since the start, for the bars
    std::uint16_t next_bell = 0;

    // Mix state: a low-pass and a DC blocker per channel, and the rider's measure of the mix's power.
    std::array<float, 2> top{}, dc_in{}, dc_out{};
    float ride_power = 0.0f;
    float ride = 1.0f;                     // the rider's turn, as a gain
    std::uint16_t ride_count = 0;          // samples since the first, for when the turn moves
    float swell = 1.0f;                    // the rider's aim this block, between two sections'
    float hush = 1.0f, hush_target = 1.0f; // the rest's drop on the rider's aim, gliding like a layer
};

// Where each drone note starts: 40 phase units past the middle of the square table's falling edge
// (63.5 entries of 344.53125 units).
inline constexpr float drone_start_phase = 21917.734375f;

inline constexpr std::uint16_t window_blocks = 352;  // one sample window, about a second
inline constexpr std::uint16_t max_windows = 128;    // bowls the built-in sound holds at most

// The echoes' grid: a beat of the strings' rhythm, or half or a quarter of it, the longest on which
// the first two taps fit the longest line a delay may have. The taps lie on its first three
// points, as many as fit.
inline constexpr std::int64_t max_echo_samples = 65535;
struct EchoGrid {
    std::int64_t beat = 0;                 // samples in a beat as the strings play it: two steps
    std::int64_t division = 1;             // 1, 2 or 4 points to the beat
    std::int64_t tap(std::size_t n) const { return std::int64_t(n + 1) * beat / division; }
};
EchoGrid echo_grid(std::uint16_t step_blocks);

// The random gate's threshold that lets `density` of the rhythm's hits through.
float gate_threshold(double density);
// The bit mask's share on the sample in a section: full where the section grinds it to grit.
float grit_wet(const Section& sec);

// A uniform value in 0 .. 1 from one draw of e's noise ring as a reset leaves it (whose own draws
// favour the low end), and a uniform choice of 0 .. n - 1 from one: for the setup, which draws
// before the first refresh.
double uniform(kestrunix::Engine& e);
std::uint16_t pick(kestrunix::Engine& e, std::uint16_t n);

// The note `degree` steps up the plan's scale from its root, octaves included.
float scale_note(const StringsPlan& plan, std::uint16_t degree);

// A drone that carries on holds past its section's end by this much, so that the next section
// finds it sounding and holds it on again.
inline constexpr std::int64_t drone_carry_blocks = 6891;   // 20 s

// Envelope evaluations the drone holds in a section of `blocks` control blocks, so that its
// release ends before the next section's bloom.
std::uint16_t drone_hold_evals(std::int64_t blocks);

// Makes the random choice favour the strings around `focus`.
void focus_strings(StringsState& s, std::uint16_t focus);

// Renders the built-in bowl with e's sine table, one strike per pitch, each `window_blocks` blocks
// long: mono 16-bit frames at 44100 Hz, strike after strike.
std::vector<std::int16_t> render_bowls(const kestrunix::Engine& e, const std::vector<float>& pitches);

}  // namespace velmor
