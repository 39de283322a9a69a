// Sample player: plays a sound file (kit/sound_file.hpp), one 16-bit sample per step into the
// tape slot under the tape cursor, on the kit's scale (the file's value itself, -32768 .. 32767).
// Stereo files play as the mean of their two channels; the buffer holds one control block.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "../engine/engine.hpp"
#include "sound_file.hpp"

namespace kestrunix {

struct Player {
    static constexpr const char* kind_name = "sample player";
    SoundFile file;                        // empty when the file could not be opened
    std::uint64_t pos = 0;                 // next buffer entry to play
    std::int32_t channels = 0;             // 1: one item per frame; otherwise two items per frame
    std::array<std::int16_t, block_frames> buffer{};  // silence until the first refill
    Engine* engine = nullptr;              // the engine it was built into
    Player* next = nullptr;
};

struct PlayerSpec {
    std::string path{};                    // the sound file, opened by the constructor
};

// Appended to e's chain of sample players, with its file open for reading. A file that cannot be
// opened is not an error: the player plays silence.
Player& player_new(Engine& e, const PlayerSpec& params);
// Writes the buffered sample into the slot under the tape cursor, which it leaves in place;
// returns the next player of the chain.
Player* player_step(Player* p);
// Reads the next 128 frames of every player's file in `e`, in chain order; called once per
// control block, before the block's samples. Frames past the end of a file, or of a file that
// could not be opened, are stored as 0. Each file is closed when its player is freed.
void player_refill(Engine& e);

}  // namespace kestrunix
