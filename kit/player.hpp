// Sample player: plays a sound file (kit/sound_file.hpp), one 16-bit sample per step into the
// tape slot under the tape cursor, on the kit's scale (the file's value itself, -32768 .. 32767).
// Stereo files play as the mean of their two channels; the buffer holds one control block.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "../engine/engine.hpp"
#include "sound_file.hpp"

namespace kestrunix {

struct Player {
    SoundFile file;                        // empty when the file could not be opened
    std::uint64_t pos = 0;                 // next buffer entry to play
    std::int32_t channels = 0;             // 1: one item per frame; otherwise two items per frame
    std::array<std::int16_t, block_frames> buffer{};  // silence until the first refill
    Player* next = nullptr;
};

Player* player_new(const char* path, Player* last);
Player* player_step(Player* p);
// Reads the next 128 frames of every player's file, in chain order; called once per control
// block, before the block's samples. Frames past the end of a file, or of a file that could not
// be opened, are stored as 0.
void player_refill();
void* player_get(const void* head, std::uint16_t i);
void player_free_all();                    // also closes every file

}  // namespace kestrunix
