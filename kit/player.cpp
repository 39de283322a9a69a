// Sample player: one sound in memory per unit, read in order 128 frames per refill, never
// rewound unless it loops. Items are 16-bit; a stereo frame is mixed down with an arithmetic shift.
#include "player.hpp"

#include <memory>

#include "../engine/kinds.hpp"

namespace kestrunix {

std::optional<std::string> sound_unplayable(const Sound& s) {
    // Played at any other rate it would sound at the wrong pitch and speed.
    if (s.rate != sample_rate)
        return "is at " + std::to_string(s.rate) + " Hz; the sample player plays " + std::to_string(sample_rate) +
               " Hz files";
    if (s.channels < 1 || s.channels > 2)
        return "has " + std::to_string(s.channels) + " channels; the sample player plays mono or stereo files";
    if (s.items.size() % std::size_t(s.channels) != 0)
        return "holds " + std::to_string(s.items.size()) + " samples, not whole frames of " +
               std::to_string(s.channels) + " channels";
    return std::nullopt;
}

Player& player_new(Engine& e, PlayerSpec params) {
    if (const auto why = sound_unplayable(params.sound)) internal_error(e, std::string(Player::kind_name) + ": the sound " + *why);
    const std::uint64_t frames = params.sound.items.size() / std::size_t(params.sound.channels);
    if (params.start > frames)
        internal_error(e, std::string(Player::kind_name) + ": start " + std::to_string(params.start) +
                              " is past the end of its sound (" + std::to_string(frames) + " frames)");
    auto p = std::make_unique<Player>();
    p->sound = std::move(params.sound);
    p->frame = params.start;
    p->pos = 0;
    p->loop = params.loop;
    return kind_append(e, std::move(p));
}

Player* player_step(Player* p) {
    // More than one block of steps between two refills plays silence rather than leave the buffer.
    *p->engine->tape_cursor = p->pos < p->buffer.size() ? float(p->buffer[p->pos]) : 0.0f;
    ++p->pos;
    return p->next;
}

void player_refill(Player& p) {
    p.pos = 0;
    const bool stereo = p.sound.channels == 2;
    const std::uint64_t frames = p.sound.items.size() / (stereo ? 2u : 1u);
    const std::int16_t* items = p.sound.items.data();
    for (std::int16_t& entry : p.buffer) {
        if (p.frame >= frames && p.loop) p.frame = 0;
        if (p.frame >= frames) {
            entry = 0;
            continue;
        }
        if (stereo) {
            // The shift halves with any half taken toward minus infinity: (-3, -4) gives -4.
            const std::int16_t* lr = items + 2 * p.frame;
            entry = std::int16_t((int(lr[0]) + int(lr[1])) >> 1);
        } else {
            entry = items[p.frame];
        }
        ++p.frame;
    }
}

void player_refill(Engine& e) {
    const KindState<Player>& k = kind<Player>(e);
    Player* p = k.head;
    for (std::int16_t n = 0; n < k.count; ++n, p = p->next) player_refill(*p);
}

}  // namespace kestrunix
