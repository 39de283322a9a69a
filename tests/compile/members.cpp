// Pieces and listeners whose members miss the names' signatures by a little, one per MISS: each
// must fail to compile with a message that names the member. MISS 0 is the same piece and listener
// with every member right, which must compile, so that the others fail for their miss alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/scheduler.hpp"

using namespace kestrunix;

struct Piece0 {
#if MISS == 1
    int setup(Engine&) { return 0; }
#else
    std::string setup(Engine&) { return {}; }
#endif
#if MISS == 2
    void control_step(Engine&, int) {}
#else
    void control_step(Engine&) {}
#endif
#if MISS == 3
    void render(Engine&) {}
#elif MISS == 4
    void sample_step(Engine&) {}
#else
    void render(Engine&, Blocks&) {}
#endif
#if MISS == 5
    bool ended(const Engine&) { return false; }
#else
    bool ended(const Engine&) const { return false; }
#endif
};

struct Listener0 {
#if MISS == 6
    void block(Engine&, std::int64_t) {}
#else
    bool block(Engine&, std::int64_t) { return true; }
#endif
#if MISS == 7
    bool started(Engine&) { return true; }
#else
    bool started(Engine&, std::string_view) { return true; }
#endif
#if MISS == 8
    int stop_requested() { return 0; }
#else
    bool stop_requested() { return false; }
#endif
};

int main() {
    Engine e(1);
    Piece0 record;
    return int(run_piece(e, piece_of(record), RunLength{1}, Listener0{}));
}
