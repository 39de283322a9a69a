// The tests' tone: one wavetable oscillator on the sine table, at half scale on both sides.
#include "tests/tone/tone_piece.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/frame.hpp"
#include "kit/osc.hpp"

namespace velmor {

namespace {

using namespace kestrunix;

struct TonePiece {
    float pitch = 441.0f;                  // Hz
    // The pitch is read here and control_step does nothing, so load_tone has to store it before
    // handing the piece over.
    void setup(Engine& e) { osc_new(e, {.freq = pitch, .table = &e.sine}); }
    void control_step(Engine&) {}
    void sample_step(Engine& e) { kind<Osc>(e).cursor = osc_step(kind<Osc>(e).cursor); }
    void mix(Engine& e) { put_frame(e, store(0.5 * e.tape[0]), store(0.5 * e.tape[0])); }
};

}  // namespace

const char tone_template[] = "441\n";

LoadResult load_tone(std::optional<std::string_view> text) {
    auto piece = std::make_shared<TonePiece>();
    // No text keeps the default 441 Hz, but an empty text is refused, since strtod finds no number
    // in it.
    if (text) {
        // strtod needs a terminating null, which a string_view does not promise.
        const std::string number(*text);
        char* end = nullptr;
        const double pitch = std::strtod(number.c_str(), &end);
        // Only blanks may follow the number: "441\n" passes, "441 Hz" does not. The negated range
        // test also refuses NaN.
        if (end == number.c_str() || number.find_first_not_of(" \t\r\n", std::size_t(end - number.c_str())) != std::string::npos ||
            !(pitch >= 20.0 && pitch <= 20000.0))
            return std::string("vl_tone.txt: the pitch must be a number of Hz from 20 to 20000\n");
        piece->pitch = float(pitch);
    }
    return loaded(std::move(piece), RunLength{.blocks = 344}, 1.0f);
}

}  // namespace velmor
