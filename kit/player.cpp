// Sample player: one sound file per unit, read sequentially 128 frames per refill, never
// rewound. Items are 16-bit; a stereo frame is mixed down with an arithmetic shift.
#include "player.hpp"

#include <memory>

#include "../engine/kinds.hpp"

namespace kestrunix {

namespace {

// One 16-bit item; 0 once the file has nothing more to give.
std::int16_t read_item(SoundFileHandle* f) {
    std::int16_t item = 0;
    if (f) sound_file_read(f, &item, 1);
    return item;
}

}  // namespace

Player& player_new(Engine& e, const PlayerSpec& params) {
    auto p = std::make_unique<Player>();
    p->channels = 0;
    p->file = sound_file_open(params.path.c_str(), p->channels);
    p->pos = 0;
    return kind_append(e, std::move(p));
}

Player* player_step(Player* p) {
    // More than one block of steps between two refills plays silence rather than leave the buffer.
    *p->engine->tape_cursor = p->pos < p->buffer.size() ? float(p->buffer[p->pos]) : 0.0f;
    ++p->pos;
    return p->next;
}

void player_refill(Engine& e) {
    const KindState<Player>& k = kind<Player>(e);
    Player* p = k.head;
    for (std::int16_t n = 0; n < k.count; ++n, p = p->next) {
        p->pos = 0;
        SoundFileHandle* f = p->file.get();
        for (std::int16_t& entry : p->buffer) {
            if (p->channels == 1) {
                entry = read_item(f);
            } else {
                // Two items read as one read of two, like a whole stereo frame. The shift halves
                // with any half taken toward minus infinity: (-3, -4) gives -4.
                std::array<std::int16_t, 2> lr{};
                if (f) sound_file_read(f, lr.data(), 2);
                entry = std::int16_t((int(lr[0]) + int(lr[1])) >> 1);
            }
        }
    }
}

}  // namespace kestrunix
