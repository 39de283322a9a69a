// Misuse of the library: a unit number that names no unit, a value that a field cannot hold, a
// memory-sizing field changed, a unit or a piece of one engine handed to another, a piece set up
// where it cannot be. Each is refused with a message naming the problem, through the engine's
// reporter (here one that records and returns, so the call throws kestrunix::Error), and leaves
// the engine as it was: nothing half built, nothing read or written outside its memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/frame.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/delays.hpp"
#include "kit/osc.hpp"
#include "kit/shapers.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"

using namespace kestrunix;

namespace {

void record_message(const char* what, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(what);
}

// The smallest whole piece: one oscillator into one voice, fired every block by one row.
struct OneVoicePiece {
    TriggerRows rows;
    void setup(Engine& e) {
        rows = TriggerRows{};
        osc_new(e, {.freq = 441.0f, .table = &e.sine});
        voice_new(e, {.envelope = {.divider = 1, .attack = 0.25f, .decay = 0.01f}, .pan = 0.5f});
        if (TriggerRow* r = row_append(rows, e, {.period = 0})) {
            r->thresholds[0] = 100;
            r->levels[0] = 1.0f;
        }
    }
    void control_step(Engine& e) { rows_process(rows, e); }
    void sample_step(Engine& e) {
        Osc* o = kind<Osc>(e).cursor;
        for (std::int16_t n = 0; n < kind<Osc>(e).count; ++n, ++e.tape_cursor) o = osc_step(o);
        e.tape_cursor = e.tape.data();
        rows_run_voices(rows);
    }
    void mix(Engine& e) { put_frame(e, e.left_bus[0], e.right_bus[0]); }
};

// Two engines, both reporting into `reported`; the units and the piece a misuse needs.
struct Bench {
    std::vector<std::string> reported;
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(1, ErrorHandler{record_message, &reported});
    std::unique_ptr<Engine> other_owned = std::make_unique<Engine>(2, ErrorHandler{record_message, &reported});
    Engine& e = *owned;
    Engine& other = *other_owned;
    Pluck* pluck = nullptr;
    Multitap* delay = nullptr;
    Osc* foreign = nullptr;                // built into `other`
    OneVoicePiece record;
    Piece piece = piece_of(record);
    TriggerRows rows;

    void oscillators(int n) {
        for (int k = 0; k < n; ++k) osc_new(e, {.freq = 100.0f * float(k + 1), .table = &e.sine});
    }
};

// How far the engine's network reaches: every kind's count, the registry, the rows, the piece.
std::vector<int> network_of(Engine& e) {
    std::vector<int> n;
    for_each_kind<Rate::sample>(e, [&](const auto& k) { n.push_back(k.count); });
    for_each_kind<Rate::control>(e, [&](const auto& k) { n.push_back(k.count); });
    n.push_back(e.registry_rows);
    n.push_back(e.piece != nullptr);
    n.push_back(e.running);
    return n;
}

constexpr Tap one_tap[] = {{.delay = 10, .gain = 0.5}};
constexpr Tap tap_too_far[] = {{.delay = 5, .gain = 0.5}, {.delay = 101, .gain = 0.5}};
constexpr Tap tap_of_100000[] = {{.delay = 100000, .gain = 0.5}};
constexpr Tap two_taps[] = {{.delay = 10, .gain = 0.5}, {.delay = 20, .gain = 0.25}};

struct Misuse {
    const char* what;
    void (*prepare)(Bench&);               // the network the misuse meets
    void (*misuse)(Bench&);                // the wrong call
    const char* message;                   // what the reporter is told
};

const Misuse misuses[] = {
    // unit numbers
    {"oscillator number 5 of 3", [](Bench& b) { b.oscillators(3); }, [](Bench& b) { unit_get<Osc>(b.e, 5); },
     "no wavetable oscillator number 5 (the engine has 3)"},
    {"oscillator number 3 of 3", [](Bench& b) { b.oscillators(3); }, [](Bench& b) { unit_get<Osc>(b.e, 3); },
     "no wavetable oscillator number 3 (the engine has 3)"},
    {"oscillator number 0 with none built", [](Bench&) {}, [](Bench& b) { unit_get<Osc>(b.e, 0); },
     "no wavetable oscillator number 0 (the engine has 0)"},
    {"string number 0 of an engine of oscillators", [](Bench& b) { b.oscillators(2); },
     [](Bench& b) { unit_get<Pluck>(b.e, 0); }, "no plucked string number 0 (the engine has 0)"},
    {"the last number of all", [](Bench& b) { b.oscillators(1); }, [](Bench& b) { unit_get<Osc>(b.e, 65535); },
     "no wavetable oscillator number 65535 (the engine has 1)"},

    // values that a field cannot hold
    {"envelope divider 70000", [](Bench&) {},
     [](Bench& b) { voice_new(b.e, {.envelope = {.divider = 70000}}); },
     "enveloped voice: envelope divider 70000 is outside 0 .. 65535"},
    {"envelope hold -1", [](Bench& b) { b.oscillators(1); },
     [](Bench& b) { voice_new(b.e, {.envelope = {.divider = 16, .hold = -1}}); },
     "enveloped voice: envelope hold -1 is outside 0 .. 65535"},
    {"envelope delay 65536", [](Bench&) {},
     [](Bench& b) { voice_new(b.e, {.envelope = {.delay = 65536}}); },
     "enveloped voice: envelope delay 65536 is outside 0 .. 65535"},
    {"string of 100000 samples", [](Bench&) {}, [](Bench& b) { pluck_new(b.e, {.length = 100000}); },
     "plucked string: length 100000 is outside 1 .. 65535"},
    {"string without a length", [](Bench&) {}, [](Bench& b) { pluck_new(b.e, {}); },
     "plucked string: length 0 is outside 1 .. 65535"},
    {"delay of 100000 samples", [](Bench&) {}, [](Bench& b) { multitap_new(b.e, {.length = 100000, .taps = one_tap}); },
     "multi-tap delay: length 100000 is outside 1 .. 65535"},
    {"tap of 100000 samples", [](Bench&) {},
     [](Bench& b) { multitap_new(b.e, {.length = 65535, .taps = tap_of_100000}); },
     "multi-tap delay: tap delay 100000 is outside 0 .. 65535"},
    {"second tap beyond its line", [](Bench&) {},
     [](Bench& b) { multitap_new(b.e, {.length = 100, .taps = tap_too_far}); },
     "multi-tap delay: tap delay 101 is outside 0 .. 100"},
    {"tape slot 1024", [](Bench&) {}, [](Bench& b) { slotcopy_new(b.e, {.slot = 1024}); },
     "tape slot copy: slot 1024 is outside 0 .. 1023"},
    {"oscillator without a table", [](Bench&) {}, [](Bench& b) { osc_new(b.e, {.freq = 100.0f}); },
     "wavetable oscillator without a table"},

    // NaN, which would silence a unit for good
    {"oscillator of NaN Hz", [](Bench&) {},
     [](Bench& b) { osc_new(b.e, {.freq = std::numeric_limits<float>::quiet_NaN(), .table = &b.e.sine}); },
     "wavetable oscillator: freq is NaN"},
    {"filter damping NaN", [](Bench&) {},
     [](Bench& b) { svf_new(b.e, {.q = 1.0f, .f_band = std::numeric_limits<float>::quiet_NaN()}); },
     "state-variable filter: f_band is NaN"},
    {"clip of NaN wet", [](Bench&) {},
     [](Bench& b) { clip_new(b.e, {.wet = std::numeric_limits<float>::quiet_NaN()}); }, "clipper: wet is NaN"},
    {"tap gain NaN", [](Bench&) {},
     [](Bench& b) {
         const Tap nan_tap[] = {{.delay = 10, .gain = std::numeric_limits<double>::quiet_NaN()}};
         multitap_new(b.e, {.length = 100, .taps = nan_tap});
     },
     "multi-tap delay: tap gain is NaN"},
    {"tap set to gain NaN", [](Bench& b) { b.delay = &multitap_new(b.e, {.length = 100, .taps = two_taps}); },
     [](Bench& b) { multitap_set_tap(*b.delay, 0, 10, std::numeric_limits<double>::quiet_NaN()); },
     "multi-tap delay: tap gain is NaN"},
    {"trigger row drifting by NaN Hz", [](Bench&) {},
     [](Bench& b) { row_append(b.rows, b.e, {.drift = std::numeric_limits<float>::quiet_NaN()}); },
     "trigger row: drift is NaN"},

    // memory-sizing fields changed through the kit's setters
    {"string grown to 100000 samples", [](Bench& b) { b.pluck = &pluck_new(b.e, {.length = 200}); },
     [](Bench& b) { pluck_set_length(*b.pluck, 100000); }, "plucked string: length 100000 is outside 1 .. 65535"},
    {"string shrunk to nothing", [](Bench& b) { b.pluck = &pluck_new(b.e, {.length = 200}); },
     [](Bench& b) { pluck_set_length(*b.pluck, 0); }, "plucked string: length 0 is outside 1 .. 65535"},
    {"tap moved beyond its line", [](Bench& b) { b.delay = &multitap_new(b.e, {.length = 100, .taps = two_taps}); },
     [](Bench& b) { multitap_set_tap(*b.delay, 1, 101, 0.5); }, "multi-tap delay: tap delay 101 is outside 0 .. 100"},
    {"tap moved to 100000 samples", [](Bench& b) { b.delay = &multitap_new(b.e, {.length = 65535, .taps = two_taps}); },
     [](Bench& b) { multitap_set_tap(*b.delay, 0, 100000, 0.5); },
     "multi-tap delay: tap delay 100000 is outside 0 .. 65535"},
    {"tap the delay does not have", [](Bench& b) { b.delay = &multitap_new(b.e, {.length = 100, .taps = two_taps}); },
     [](Bench& b) { multitap_set_tap(*b.delay, 2, 10, 0.5); }, "multi-tap delay: no tap number 2 (it has 2)"},

    // two engines mixed up
    {"number of another engine's unit",
     [](Bench& b) {
         b.oscillators(2);
         b.foreign = &osc_new(b.other, {.freq = 100.0f, .table = &b.other.sine});
     },
     [](Bench& b) { unit_number(b.e, *b.foreign); }, "this wavetable oscillator belongs to another engine"},
    {"owner of another engine's unit",
     [](Bench& b) { b.foreign = &osc_new(b.other, {.freq = 100.0f, .table = &b.other.sine}); },
     [](Bench& b) { check_owner(b.e, *b.foreign); }, "this wavetable oscillator belongs to another engine"},
    {"block of a piece set up on another engine", [](Bench& b) { piece_setup(b.other, b.piece); },
     [](Bench& b) { run_block(b.e, b.piece); }, "a block run for a piece that was not set up on this engine"},
    {"block of a piece never set up", [](Bench&) {}, [](Bench& b) { run_block(b.e, b.piece); },
     "a block run for a piece that was not set up on this engine"},
    {"block of a piece after the reset",
     [](Bench& b) {
         piece_setup(b.e, b.piece);
         run_block(b.e, b.piece);
         engine_reset(b.e, 1);
     },
     [](Bench& b) { run_block(b.e, b.piece); }, "a block run for a piece that was not set up on this engine"},
    {"piece set up on an engine that holds units", [](Bench& b) { b.oscillators(1); },
     [](Bench& b) { piece_setup(b.e, b.piece); },
     "a piece set up on an engine that holds units already (reset it first)"},
    {"piece set up twice", [](Bench& b) { piece_setup(b.e, b.piece); }, [](Bench& b) { piece_setup(b.e, b.piece); },
     "a piece set up on an engine that holds units already (reset it first)"},
    {"piece without a table", [](Bench&) {}, [](Bench& b) { piece_setup(b.e, Piece{&b.record, nullptr}); },
     "a piece without its record or its table"},

    // units built once the piece runs: they would allocate on the way to the sound card
    {"oscillator built while the piece runs", [](Bench& b) { piece_setup(b.e, b.piece); },
     [](Bench& b) { b.oscillators(1); }, "wavetable oscillator: built while the piece runs (build every unit in its setup)"},
    {"string built after a block", [](Bench& b) {
         piece_setup(b.e, b.piece);
         run_block(b.e, b.piece);
     },
     [](Bench& b) { pluck_new(b.e, {.length = 100}); }, "plucked string: built while the piece runs (build every unit in its setup)"},
};

TEST(Misuse, EachIsRefusedWithItsMessageAndLeavesTheEngineAsItWas) {
    for (const Misuse& m : misuses) {
        SCOPED_TRACE(m.what);
        Bench b;
        m.prepare(b);
        ASSERT_TRUE(b.reported.empty()) << b.reported.front();
        const std::vector<int> before = network_of(b.e), other_before = network_of(b.other);
        try {
            m.misuse(b);
            ADD_FAILURE() << "not refused";
        } catch (const Error& err) {
            EXPECT_EQ(std::string(err.what()), m.message);
        }
        ASSERT_EQ(b.reported.size(), 1u);
        EXPECT_EQ(b.reported[0], m.message);
        EXPECT_EQ(network_of(b.e), before);
        EXPECT_EQ(network_of(b.other), other_before);
    }
}

// A refused setter leaves its unit as it was: the same line, the same taps.
TEST(Misuse, RefusedSettersChangeNothing) {
    Bench b;
    Pluck& p = pluck_new(b.e, {.length = 200});
    pluck_trigger(b.e, 0);
    b.e.tape_cursor = b.e.tape.data();
    for (int n = 0; n < 77; ++n) pluck_step(&p);
    const std::vector<float> line(p.line().begin(), p.line().end());
    EXPECT_THROW(pluck_set_length(p, 65536), Error);
    EXPECT_EQ(p.length(), 200u);
    EXPECT_EQ(p.pos(), 77);
    EXPECT_EQ(std::vector<float>(p.line().begin(), p.line().end()), line);

    Multitap& d = multitap_new(b.e, {.length = 100, .taps = two_taps});
    EXPECT_THROW(multitap_set_tap(d, 0, -1, 1.0), Error);
    EXPECT_THROW(multitap_set_tap(d, 5, 1, 1.0), Error);
    EXPECT_EQ(d.taps(), 2u);
    EXPECT_EQ(d.tap_offset(0), 90);
    EXPECT_EQ(d.tap_gain(0), 0.5f);
    EXPECT_EQ(d.tap_offset(1), 80);
    EXPECT_EQ(b.reported.size(), 3u);
}

// A string's length changed between steps, shorter and longer: the line is remade, the read
// position starts again inside it, and the steps that follow stay inside the new line (the
// sanitizer build would catch a read beyond it).
TEST(Misuse, AStringResizedBetweenStepsPlaysOnInsideItsNewLine) {
    Bench b;
    Pluck& p = pluck_new(b.e, {.length = 200});
    pluck_new(b.e, {.length = 30});            // a second string keeps its own line
    b.e.tape_cursor = b.e.tape.data();
    pluck_trigger(b.e, 0);
    for (int n = 0; n < 150; ++n) pluck_step(&p);
    ASSERT_EQ(p.pos(), 150);

    for (const std::int64_t length : {50, 1, 5000, 65535, 2}) {
        pluck_set_length(p, length);
        EXPECT_EQ(p.length(), std::size_t(length));
        EXPECT_EQ(p.pos(), 0);
        for (float v : p.line()) ASSERT_EQ(v, 0.0f) << "a remade line is silent until triggered";
        pluck_trigger(b.e, 0);
        bool sounded = false;
        for (std::int64_t n = 0; n < 3 * length + 7; ++n) {
            pluck_step(&p);
            ASSERT_LT(p.pos(), p.length());
            ASSERT_TRUE(std::isfinite(b.e.tape[0]));
            sounded = sounded || b.e.tape[0] != 0.0f;
        }
        EXPECT_TRUE(sounded) << "length " << length;
    }
    EXPECT_EQ(unit_get<Pluck>(b.e, 1).length(), 30u);
    EXPECT_TRUE(b.reported.empty());
}

// A tap moved between steps: an impulse comes back after the tap's new delay, also when the new
// delay is the whole line (and 0, which reads as far back as the whole line).
TEST(Misuse, ATapMovedBetweenStepsReadsItsNewDelay) {
    struct Case { std::int64_t delay; int comes_back_after; };
    constexpr Case cases[] = {{1, 1}, {37, 37}, {100, 100}, {0, 100}};
    for (const Case& c : cases) {
        Bench b;
        constexpr Tap far_tap[] = {{.delay = 60, .gain = 1.0}};
        Multitap& d = multitap_new(b.e, {.length = 100, .taps = far_tap, .direct = 0.0f});
        b.e.tape_cursor = b.e.tape.data();
        for (int n = 0; n < 33; ++n) {          // the write position moves into the line
            b.e.tape[0] = 0.0f;
            multitap_step(&d);
        }
        multitap_set_tap(d, 0, c.delay, 1.0);
        std::vector<int> heard;
        for (int n = 0; n < 250; ++n) {
            b.e.tape[0] = n == 0 ? 1000.0f : 0.0f;
            multitap_step(&d);
            ASSERT_LT(d.pos(), d.length());
            if (b.e.tape[0] != 0.0f) heard.push_back(n);
        }
        // the line holds inputs only, so the impulse comes back once
        EXPECT_EQ(heard, (std::vector<int>{c.comes_back_after})) << "delay " << c.delay;
    }
}

// Building after a reset is allowed: the new network is numbered from 0 and a piece can be set
// up and run on it.
TEST(Misuse, BuildingAfterAResetStartsFromNumberZero) {
    Bench b;
    piece_setup(b.e, b.piece);
    for (int k = 0; k < 3; ++k) run_block(b.e, b.piece);
    engine_reset(b.e, 1);
    b.oscillators(4);
    engine_reset(b.e, 1);

    Osc& first = osc_new(b.e, {.freq = 50.0f, .table = &b.e.saw});
    EXPECT_EQ(&unit_get<Osc>(b.e, 0), &first);
    EXPECT_EQ(kind<Osc>(b.e).count, 1);
    EXPECT_THROW(unit_get<Osc>(b.e, 1), Error);
    engine_reset(b.e, 1);

    // the piece again, from its setup, as on a new engine
    piece_setup(b.e, b.piece);
    ASSERT_EQ(b.record.rows.rows.size(), 1u);
    EXPECT_EQ(b.record.rows.rows[0].unit, &unit_get<Voice>(b.e, 0));
    for (int k = 0; k < 3; ++k) run_block(b.e, b.piece);
    EXPECT_EQ(b.e.blocks_done, 3);
    bool sounded = false;
    for (std::int16_t s : b.e.out_block) sounded = sounded || s != 0;
    EXPECT_TRUE(sounded);
    EXPECT_EQ(b.reported.size(), 1u);
}

// Numbers beyond the count are not errors where the kit says they are ignored: a trigger or a
// phase restart aimed past the kind, a row with no voice left to bind, a row beyond the table.
TEST(Misuse, TriggersBeyondTheCountAreIgnored) {
    Bench b;
    osc_reset_phase(b.e, 0);
    pluck_trigger(b.e, 0);
    EXPECT_EQ(row_append(b.rows, b.e, {.period = 0}), nullptr);
    EXPECT_TRUE(b.rows.rows.empty());

    for (int v = 0; v <= max_voices; ++v) voice_new(b.e, {.envelope = {.divider = 16}});
    for (int r = 0; r <= max_voices; ++r) row_append(b.rows, b.e, {.period = 3});
    EXPECT_EQ(b.rows.rows.size(), std::size_t(max_voices));
    EXPECT_EQ(b.rows.bound_voices, max_voices);
    engine_reset(b.e, 1);

    Pluck& p = pluck_new(b.e, {.length = 16});
    Osc& o = osc_new(b.e, {.freq = 100.0f, .table = &b.e.sine});
    o.phase = 123.0f;
    pluck_trigger(b.e, 1);
    pluck_trigger(b.e, 65535);
    osc_reset_phase(b.e, 1);
    for (float v : p.line()) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(o.phase, 123.0f);
    EXPECT_TRUE(b.reported.empty());
}

}  // namespace
