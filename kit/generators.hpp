// Generators: the decay generator, the random bit pattern, the bit rotator, the feedback
// oscillator and the FM oscillator pair. Each writes a value of its own (scale +-32768) into the
// tape slot under the tape cursor; only the two oscillators then move the cursor on by one slot.
// Phases run 0 .. 44100 per cycle, envelope levels 0 .. 1.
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
    float factor = 0.0f;                   // applied to `level` every sample
    float level = 0.0f;                    // 1.0 after a trigger
    DecayGen* next = nullptr;
};

struct RandBits {
    float held = 0.0f;                     // the pattern drawn last, a signed 16-bit value
    std::uint16_t divider = 0;             // a new pattern every `divider` samples
    std::uint16_t divider_count = 32767;   // the first step draws
    std::array<float, 8> prob{};           // prob[k]: chance that bit 15 - k is set
    RandBits* next = nullptr;
};

struct Rotate {
    std::uint16_t divider = 0;             // the state turns every `divider` samples
    std::uint16_t divider_count = 0;       // 0, so the first turn comes at step `divider`
    std::uint16_t shift = 0;               // 0 .. 16, also the index into both mask tables
    std::int16_t state = 0;
    Rotate* next = nullptr;
};

struct FbOsc {
    std::uint16_t divider = 0;             // the phase advances every `divider` samples
    std::uint16_t divider_count = 32767;
    float freq = 0.0f;                     // phase increment per advance, rewritten every step
    float phase = 0.0f;
    const Wavetable* table = nullptr;      // shared, not owned
    std::uint16_t aux_flag = 0;            // not consulted
    std::int32_t aux = 0;                  // not consulted
    Envelope env;                          // scales the output that feeds back into the phase
    FbOsc* next = nullptr;
};

struct FbOscSpec {
    std::uint16_t divider = 0;
    float freq = 0.0f;                     // the first increment; later ones come from the output
    const Wavetable* table = nullptr;
    EnvelopeShape envelope;
    std::uint16_t aux_flag = 0;
    std::int32_t aux = 0;
};

struct FmPair {
    std::uint16_t mod_divider = 0;         // the modulator phase advances every `mod_divider` samples
    std::uint16_t mod_count = 32767;
    float mod_freq = 0.0f;
    float mod_phase = 0.0f;
    const Wavetable* mod_table = nullptr;  // shared, not owned
    float depth = 0.0f;                    // modulation index
    Envelope env;                          // scales the modulator
    std::uint16_t car_divider = 0;         // the carrier phase advances every `car_divider` samples
    std::uint16_t car_count = 32767;
    float car_freq = 0.0f;                 // carrier base increment per advance
    float car_phase = 0.0f;
    const Wavetable* car_table = nullptr;  // shared, not owned
    std::uint16_t aux_flag = 0;            // not consulted
    std::int32_t aux = 0;                  // not consulted
    FmPair* next = nullptr;
};

struct FmPairSpec {
    std::uint16_t mod_divider = 0;
    float mod_freq = 0.0f;
    const Wavetable* mod_table = nullptr;
    float depth = 0.0f;
    EnvelopeShape envelope;
    std::uint16_t car_divider = 0;
    float car_freq = 0.0f;
    const Wavetable* car_table = nullptr;
    std::uint16_t aux_flag = 0;
    std::int32_t aux = 0;
};

DecayGen* decaygen_new(float factor, DecayGen* last);
DecayGen* decaygen_step(DecayGen* u);
void decaygen_trigger(std::uint16_t i);
void* decaygen_get(const void* head, std::uint16_t i);
void decaygen_free_all();

// Each new pattern takes eight draws from the noise ring.
RandBits* randbits_new(std::uint16_t divider, const std::array<float, 8>& prob, RandBits* last);
RandBits* randbits_step(RandBits* u);
void* randbits_get(const void* head, std::uint16_t i);
void randbits_free_all();

// The trigger draws the new state from the noise ring.
Rotate* rotate_new(std::uint16_t divider, std::uint16_t shift, std::int16_t state, Rotate* last);
Rotate* rotate_step(Rotate* u);
void rotate_trigger(std::uint16_t i);
void* rotate_get(const void* head, std::uint16_t i);
void rotate_free_all();

// The table must be given.
FbOsc* fbosc_new(const FbOscSpec& params, FbOsc* last);
FbOsc* fbosc_step(FbOsc* u);
void fbosc_trigger(std::uint16_t i);
void* fbosc_get(const void* head, std::uint16_t i);
void fbosc_free_all();

// Both tables must be given.
FmPair* fmpair_new(const FmPairSpec& params, FmPair* last);
FmPair* fmpair_step(FmPair* u);
void fmpair_trigger(std::uint16_t i);
void* fmpair_get(const void* head, std::uint16_t i);
void fmpair_free_all();

}  // namespace kestrunix
