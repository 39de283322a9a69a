// Sample player: plays a sound held in memory (kit/sound_file.hpp), one 16-bit sample per step
// into the tape slot under the tape cursor, on the kit's scale (the sound's value itself,
// -32768 .. 32767). Stereo sounds play as the mean of their two channels; the buffer holds one
// control block.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "../engine/engine.hpp"
#include "sound_file.hpp"

namespace kestrunix {

struct Player {
    static constexpr const char* kind_name = "sample player";
    Sound sound;                           // what it plays, mono or stereo at 44100 Hz
    std::uint64_t frame = 0;               // the frame of `sound` that the next refill begins with
    std::uint64_t pos = 0;                 // next buffer entry to play
    bool loop = false;                     // past the last frame, on again from the first
    std::array<std::int16_t, block_frames> buffer{};  // silence until the first refill
    Engine* engine = nullptr;              // the engine it was built into
    Player* next = nullptr;
};

struct PlayerSpec {
    Sound sound{};                         // taken over by the player; none: it plays silence
    bool loop = false;                     // off: it plays the sound once, then silence
    std::uint64_t start = 0;               // the first frame played, at most the sound's length
};

// Why the player cannot play `s` as it is, as the rest of a sentence that begins with the sound's
// name ("is at 22050 Hz; the sample player plays 44100 Hz files"); nothing when it can. It plays
// at the engine's rate only, one or two channels, whole frames.
std::optional<std::string> sound_unplayable(const Sound& s);

// Appended to e's chain of sample players. A sound it cannot play (sound_unplayable) or a start
// past the sound's end is a programming error, reported through e's reporter, never played as
// something else.
Player& player_new(Engine& e, PlayerSpec params);
// Writes the buffered sample into the slot under the tape cursor, which it leaves in place;
// returns the next player of the chain.
Player* player_step(Player* p);
// Fills p's buffer with the next 128 frames of its sound; called once per control block, before
// the block's samples. Frames past the end of a sound that does not loop are stored as 0.
void player_refill(Player& p);
// player_refill for every player in `e`, in chain order.
void player_refill(Engine& e);

}  // namespace kestrunix
