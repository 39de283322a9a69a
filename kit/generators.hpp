// Generators: the decay generator, the random bit pattern, the bit rotator, the feedback
// oscillator and the FM oscillator pair. Each writes a value of its own (scale +-32768) into the
// tape slot under the tape cursor; only the two oscillators then move the cursor on by one slot.
// Phases run 0 .. 44100 per cycle, envelope levels 0 .. 1; a phase increment is per advance and
// within one cycle (+-44100). A constructor refuses a value outside the range beside its field; a
// piece that changes a field between blocks is not checked there and keeps to the same range.
#pragma once
#include <array>
#include <cstdint>

#include "../engine/engine.hpp"
#include "envelope.hpp"

namespace kestrunix {

// Indexed by the rotator's shift. The high mask keeps the top `shift` bits. The low mask clears
// the bits a left shift vacates only for shifts 1 .. 4; for 5 and 6 it clears too few (harmless,
// they are zero already) and from 7 on it keeps only the low bits, so those shifts turn into a
// plain right shift by 16 - shift. The turns it gives are part of the kit's sound: keep it as is.
inline constexpr std::array<std::uint16_t, 17> rotate_high_mask = {
    0x0000, 0x8000, 0xC000, 0xE000, 0xF000, 0xF800, 0xFC00, 0xFE00, 0xFF00,
    0xFF80, 0xFFC0, 0xFFE0, 0xFFF0, 0xFFF8, 0xFFFC, 0xFFFE, 0xFFFF,
};
inline constexpr std::array<std::uint16_t, 17> rotate_low_mask = {
    0xFFFF, 0xFFFE, 0xFFFC, 0xFFF8, 0xFFF0, 0xFFFE, 0xFFFC, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF,
};

struct DecayGen {
    static constexpr const char* kind_name = "decay generator";
    float factor = 0.0f;                   // applied to `level` every sample, 0 .. 1 (1 holds the
                                           // level; decay_factor in units.hpp for a 60 dB time)
    float level = 0.0f;                    // 1.0 after a trigger, 0 .. 1 from then on
    Engine* engine = nullptr;              // the engine it was built into
    DecayGen* next = nullptr;
};

struct DecayGenSpec {
    float factor = 0.0f;                   // 0 .. 1
};

struct RandBits {
    static constexpr const char* kind_name = "random bit pattern";
    float held = 0.0f;                     // the pattern drawn last, a signed 16-bit value
    std::uint16_t divider = 0;             // a new pattern every `divider` samples
    std::uint16_t divider_count = 32767;   // the first step draws
    std::array<float, 8> prob{};           // prob[k]: chance that bit 15 - k is set; any number
                                           // (0 or below never, 1.0000305 or above always)
    Engine* engine = nullptr;
    RandBits* next = nullptr;
};

struct RandBitsSpec {
    std::int64_t divider = 0;              // 0 .. 65535
    std::array<float, 8> prob{};           // any numbers
};

struct Rotate {
    static constexpr const char* kind_name = "bit rotator";
    std::uint16_t divider = 0;             // the state turns every `divider` samples
    std::uint16_t divider_count = 0;       // 0, so the first turn comes at step `divider`
    std::uint16_t shift = 0;               // 0 .. 16, also the index into both mask tables
    std::int16_t state = 0;
    Engine* engine = nullptr;
    Rotate* next = nullptr;
};

struct RotateSpec {
    std::int64_t divider = 0;              // 0 .. 65535
    std::int64_t shift = 0;                // 0 .. 16
    std::int64_t state = 0;                // -32768 .. 32767
};

struct FbOsc {
    static constexpr const char* kind_name = "feedback oscillator";
    std::uint16_t divider = 0;             // the phase advances every `divider` samples
    std::uint16_t divider_count = 32767;
    float freq = 0.0f;                     // phase increment per advance, -44100 .. 44100; rewritten
                                           // every step as output x level x 1050 / 32768
    float phase = 0.0f;                    // 0 .. 44100
    const Wavetable* table = nullptr;      // shared, not owned
    Envelope env;                          // scales the output that feeds back into the phase: its
                                           // level, within 0 .. 1, keeps the increment within +-1050
                                           // on the kit's tables
    Engine* engine = nullptr;
    FbOsc* next = nullptr;
};

struct FbOscSpec {
    std::int64_t divider = 0;              // 0 .. 65535
    float freq = 0.0f;                     // the first increment, -44100 .. 44100; later ones come
                                           // from the output
    const Wavetable* table = nullptr;      // must be given
    EnvelopeShape envelope{};
};

struct FmPair {
    static constexpr const char* kind_name = "FM oscillator pair";
    std::uint16_t mod_divider = 0;         // the modulator phase advances every `mod_divider` samples
    std::uint16_t mod_count = 32767;
    float mod_freq = 0.0f;                 // modulator increment per advance, -44100 .. 44100
                                           // (hz_to_increment in units.hpp)
    float mod_phase = 0.0f;                // 0 .. 44100
    const Wavetable* mod_table = nullptr;  // shared, not owned
    float depth = 0.0f;                    // modulation index, any finite number, with
                                           // |car_freq| + |depth x mod_freq| at most 44100
    Envelope env;                          // scales the modulator
    std::uint16_t car_divider = 0;         // the carrier phase advances every `car_divider` samples
    std::uint16_t car_count = 32767;
    float car_freq = 0.0f;                 // carrier base increment per advance, within
                                           // +-(44100 - |depth x mod_freq|); written while running by
                                           // a piece that moves the note: not checked there
    float car_phase = 0.0f;                // 0 .. 44100
    const Wavetable* car_table = nullptr;  // shared, not owned
    Engine* engine = nullptr;
    FmPair* next = nullptr;
};

struct FmPairSpec {
    std::int64_t mod_divider = 0;          // 0 .. 65535
    float mod_freq = 0.0f;                 // -44100 .. 44100
    const Wavetable* mod_table = nullptr;  // must be given
    float depth = 0.0f;                    // any finite number, within the bound below
    EnvelopeShape envelope{};
    std::int64_t car_divider = 0;          // 0 .. 65535
    float car_freq = 0.0f;                 // |car_freq| + |depth x mod_freq| at most 44100
    const Wavetable* car_table = nullptr;  // must be given
};

// Each kind is appended to its chain in `e`; each step writes the slot under e's tape cursor and
// returns the next unit of the chain. Triggers take the unit, or its number within its kind, where
// numbers at or beyond the count do nothing.
DecayGen& decaygen_new(Engine& e, const DecayGenSpec& params);
DecayGen* decaygen_step(DecayGen* u);
void decaygen_trigger(DecayGen& u);  // level back to 1.0
void decaygen_trigger(Engine& e, std::uint16_t i);

// Each new pattern takes eight draws from the noise ring.
RandBits& randbits_new(Engine& e, const RandBitsSpec& params);
RandBits* randbits_step(RandBits* u);

Rotate& rotate_new(Engine& e, const RotateSpec& params);
Rotate* rotate_step(Rotate* u);
void rotate_trigger(Rotate& u);  // a new state drawn from the noise ring
void rotate_trigger(Engine& e, std::uint16_t i);

FbOsc& fbosc_new(Engine& e, const FbOscSpec& params);
FbOsc* fbosc_step(FbOsc* u);
void fbosc_trigger(FbOsc& u);  // back to the start of the wait, level 0
void fbosc_trigger(Engine& e, std::uint16_t i);

FmPair& fmpair_new(Engine& e, const FmPairSpec& params);
FmPair* fmpair_step(FmPair* u);
void fmpair_trigger(FmPair& u);  // phases to 0 and the wait again; level kept
void fmpair_trigger(Engine& e, std::uint16_t i);

}  // namespace kestrunix
