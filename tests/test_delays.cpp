// Multi-tap delay, plucked string and state-variable filter: delays read the right past input
// (also on lines longer than 32768 samples), the string plays and recirculates its line as the
// noise draws decide, the filter's four outputs, lengths and taps refused or changed safely, and a
// chain of delays over chosen tape slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/delays.hpp"
#include "tests/support.hpp"

using namespace kestrunix;

namespace {

constexpr int work_slot = 5;

struct DelayTest : velmor_test::InPlaceUnitTest<work_slot> {};

std::vector<float> entries(const Line<float>& line) { return {line.begin(), line.end()}; }

TEST_F(DelayTest, MultitapReturnsPastInputs) {
    struct Case {
        const char* what;
        std::int64_t length;
        std::vector<Tap> taps;
        float direct;
        std::vector<float> in, want;
    };
    const Case cases[] = {
        {"delay 1", 4, {{1, 1.0}}, 0.0f, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}},
        {"delay 0 reads as far back as the line", 4, {{0, 1.0}}, 0.0f, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 1}},
        {"delay = length", 4, {{4, 1.0}}, 0.0f, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 1}},
        {"no taps", 4, {}, 0.5f, {1, 2, 3}, {0.5f, 1, 1.5f}},
        {"two taps and the input", 4, {{1, 0.5}, {3, 0.25}}, 1.0f, {4, 8, 12, 16, 20}, {4, 10, 16, 23, 30}},
        {"line of one", 1, {{1, 2.0}}, 0.0f, {1, 2, 3}, {0, 2, 4}},
    };
    for (const Case& c : cases) {
        Multitap& u = multitap_new(engine, {.length = c.length, .taps = c.taps, .direct = c.direct});
        for (std::size_t n = 0; n < c.in.size(); ++n)
            EXPECT_EQ(apply(multitap_step, &u, c.in[n]), c.want[n]) << c.what << ", sample " << n;
    }
}

TEST_F(DelayTest, MultitapLongerThan32768ReadsTheInputOfDelaySamplesAgo) {
    // Offset plus position passes 65535 on these lines: a 16-bit sum would read the wrong entry.
    struct Case { std::int64_t length; std::int64_t delay; };
    constexpr Case cases[] = {{60000, 1}, {60000, 59999}, {60000, 60000}, {65535, 7}, {40000, 0}};
    for (const Case& c : cases) {
        const std::array<Tap, 1> tap{{{c.delay, 1.0}}};
        Multitap& u = multitap_new(engine, {.length = c.length, .taps = tap, .direct = 0.0f});
        const std::int64_t back = c.delay == 0 ? c.length : c.delay;
        int wrong = 0;
        for (std::int64_t n = 1; n <= 2 * c.length + 10; ++n) {
            const float want = n > back ? float(n - back) : 0.0f;
            if (apply(multitap_step, &u, float(n)) != want && wrong++ == 0)
                ADD_FAILURE() << "length " << c.length << " delay " << c.delay << ": sample " << n;
        }
    }
}

TEST_F(DelayTest, PluckedStringIsSilentUntilTriggered) {
    Pluck& plays = pluck_new(engine, {.update_limit = -1.0f, .sum_limit = 2.0f, .sign_limit = 2.0f, .gain = 0.5f,
                                      .length = 5});
    Pluck& mixes = pluck_new(engine, {.update_limit = 2.0f, .sum_limit = 0.5f, .sign_limit = 0.5f, .gain = 0.5f,
                                      .length = 5});
    pluck_trigger(engine, 2);                             // equal to the count: nothing
    EXPECT_EQ(engine.noise_pos, 0);
    for (int n = 0; n < 12; ++n) {
        EXPECT_EQ(apply(pluck_step, &plays, 1000.0f), 0.0f);
        EXPECT_EQ(apply(pluck_step, &mixes, 1000.0f), 0.0f);
    }
    EXPECT_EQ(engine.noise_pos, 24) << "one draw per step";
}

TEST_F(DelayTest, PluckedStringBelowZeroUpdateLimitRepeatsItsNoise) {
    Pluck& s = pluck_new(engine, {.update_limit = -0.5f, .sum_limit = 2.0f, .sign_limit = 2.0f, .gain = 0.5f,
                                  .length = 7});
    engine.noise_pos = 100;
    const std::vector<float> noise(engine.noise.begin() + 100, engine.noise.begin() + 107);
    pluck_trigger(engine, 0);
    EXPECT_EQ(engine.noise_pos, 107);
    for (int n = 0; n < 21; ++n) EXPECT_EQ(apply(pluck_step, &s, 0.0f), noise[n % 7]) << "sample " << n;
    EXPECT_EQ(entries(s.line()), noise);

    // Two more samples, then a new trigger: the line is new noise, the position stays at 2.
    apply(pluck_step, &s, 0.0f);
    apply(pluck_step, &s, 0.0f);
    const float third = engine.noise[engine.noise_pos + 2];
    pluck_trigger(engine, 0);
    EXPECT_EQ(apply(pluck_step, &s, 0.0f), third);
}

TEST_F(DelayTest, PluckedStringRecirculatesAsItsDrawDecides) {
    // sum below 0.5, inverted above 0.25, only played above 0.9; line 100, 200, -300
    Pluck& s = pluck_new(engine, {.update_limit = 0.9f, .sum_limit = 0.5f, .sign_limit = 0.25f, .gain = 0.5f,
                                  .length = 3});
    engine.noise_pos = 0;
    const float fill[] = {100.0f, 200.0f, -300.0f};
    std::copy(std::begin(fill), std::end(fill), engine.noise.begin());
    pluck_trigger(engine, 0);
    struct Case { float entry; float want; };
    constexpr Case cases[] = {
        {3277.0f, 150.0f},      // r 0.1: (100 + 200) / 2                    line 150 200 -300
        {-9830.0f, 50.0f},      // r 0.3: -(200 + -300) / 2                  line 150 50 -300
        {22937.0f, 225.0f},     // r 0.7: -(-300 - 150) / 2                  line 150 50 225
        {-32768.0f, 150.0f},    // r above 0.9: entry 0 is played, not changed
        {3277.0f, 137.5f},      // r 0.1 at entry 1: (50 + 225) / 2
    };
    for (const Case& c : cases) {
        engine.noise[engine.noise_pos] = c.entry;
        EXPECT_EQ(apply(pluck_step, &s, 0.0f), c.want) << "entry " << c.entry;
    }
    EXPECT_EQ(entries(s.line()), (std::vector<float>{150.0f, 137.5f, 225.0f}));
}

TEST_F(DelayTest, StateVariableFilterOutputs) {
    // q 0.5, f_band 0.25, f_low 0.5 on 1000, 0, 0, worked by hand:
    // high 1000, -250, -312.5; band 250, 187.5, 109.375; low -125, -218.75, -273.4375
    struct Case { SvfMode mode; float wet; std::array<float, 3> want; };
    constexpr Case cases[] = {
        {SvfMode::high_pass, 1.0f, {1000.0f, -250.0f, -312.5f}},
        {SvfMode::band_pass, 1.0f, {250.0f, 187.5f, 109.375f}},
        {SvfMode::low_pass, 1.0f, {-125.0f, -218.75f, -273.4375f}},
        {SvfMode::mid, 1.0f, {437.5f, -234.375f, -292.96875f}},
        {SvfMode::band_pass, 0.5f, {625.0f, 93.75f, 54.6875f}},
        {SvfMode::input, 0.3f, {1000.0f, 0.0f, 0.0f}},
        {SvfMode(60000), 1.0f, {1000.0f, 0.0f, 0.0f}},   // no output of that number: the input passes
    };
    constexpr float in[] = {1000.0f, 0.0f, 0.0f};
    for (const Case& c : cases) {
        Svf& u = svf_new(engine, {.q = 0.5f, .f_band = 0.25f, .f_low = 0.5f, .mode = c.mode, .wet = c.wet});
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(apply(svf_step, &u, in[n]), c.want[n]) << "mode " << int(c.mode) << " sample " << n;
        EXPECT_EQ(u.low, -273.4375f) << "every state moves whatever the mode";
        EXPECT_EQ(u.mid, -292.96875f);
    }
    // With no coefficients high is the input itself and the integrators stay at 0.
    for (SvfMode mode : {SvfMode::high_pass, SvfMode::band_pass, SvfMode::low_pass, SvfMode::mid}) {
        Svf& u = svf_new(engine, {.q = 0.0f, .f_band = 0.0f, .f_low = 0.0f, .mode = mode, .wet = 1.0f});
        for (float x : {100.0f, -50.0f, 25.0f}) {
            const float want = mode == SvfMode::high_pass ? x : mode == SvfMode::mid ? x * 0.5f : 0.0f;
            EXPECT_EQ(apply(svf_step, &u, x), want) << "mode " << int(mode);
        }
    }
}

// Input that is NaN or infinite resets the states: silence while it lasts (the input itself in the
// pass-through mode), then the filter follows finite input again, as a fresh filter fed the same
// samples from there on would.
TEST_F(DelayTest, StateVariableFilterRecoversFromInputThatIsNoNumber) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> bursts = {{nan}, {inf}, {-inf, nan, inf}};
    constexpr float after[] = {1000.0f, 0.0f, -500.0f, 250.0f};
    for (SvfMode mode : {SvfMode::high_pass, SvfMode::band_pass, SvfMode::low_pass, SvfMode::mid}) {
        for (const std::vector<float>& burst : bursts) {
            SCOPED_TRACE("mode " + std::to_string(int(mode)) + ", burst of " + std::to_string(burst.size()));
            const SvfSpec settings{.q = 0.5f, .f_band = 0.25f, .f_low = 0.5f, .mode = mode};
            Svf& u = svf_new(engine, settings);
            Svf& fresh = svf_new(engine, settings);
            for (float x : {100.0f, -30.0f}) apply(svf_step, &u, x);
            bool silenced = false;
            for (float x : burst) {
                const float y = apply(svf_step, &u, x);
                EXPECT_TRUE(std::isfinite(y) || !silenced);
                silenced = silenced || y == 0.0f;
            }
            EXPECT_TRUE(silenced) << "the burst did not reset the filter";
            for (float x : after) EXPECT_EQ(apply(svf_step, &u, x), apply(svf_step, &fresh, x));
            EXPECT_TRUE(std::isfinite(u.low) && std::isfinite(u.band));
        }
    }
    Svf& through = svf_new(engine, {.q = 0.5f, .f_band = 0.25f, .f_low = 0.5f, .mode = SvfMode::input});
    EXPECT_TRUE(std::isnan(apply(svf_step, &through, nan)));
    EXPECT_EQ(apply(svf_step, &through, 7.0f), 7.0f);
    EXPECT_EQ(through.high, 7.0f) << "the states start again from 0";
}

using velmor_test::RecordingEngine;

// Lengths and tap delays that a line cannot have are refused before anything is built: a length
// of 100000 is not cut to the 34464 that its low 16 bits would give.
TEST(DelayMisuse, OutOfRangeLengthsAndTapsAreRefusedNamingUnitFieldAndRange) {
    static constexpr std::array<Tap, 1> too_far{{{5, 1.0}}};
    static constexpr std::array<Tap, 2> before_now{{{1, 1.0}, {-1, 1.0}}};
    static constexpr std::array<Tap, 1> far_back{{{65536, 1.0}}};
    const velmor_test::Refusal cases[] = {
        {"multi-tap delay: length 100000 is outside 1 .. 65535",
         [](Engine& e) { multitap_new(e, {.length = 100000}); }},
        {"multi-tap delay: length 65536 is outside 1 .. 65535", [](Engine& e) { multitap_new(e, {.length = 65536}); }},
        {"multi-tap delay: length 0 is outside 1 .. 65535", [](Engine& e) { multitap_new(e, {}); }},
        {"multi-tap delay: length -4 is outside 1 .. 65535", [](Engine& e) { multitap_new(e, {.length = -4}); }},
        {"multi-tap delay: tap delay 5 is outside 0 .. 4",
         [](Engine& e) { multitap_new(e, {.length = 4, .taps = too_far}); }},
        {"multi-tap delay: tap delay -1 is outside 0 .. 4",
         [](Engine& e) { multitap_new(e, {.length = 4, .taps = before_now}); }},
        {"multi-tap delay: tap delay 65536 is outside 0 .. 65535",
         [](Engine& e) { multitap_new(e, {.length = 65535, .taps = far_back}); }},
        {"plucked string: length 100000 is outside 1 .. 65535", [](Engine& e) { pluck_new(e, {.length = 100000}); }},
        {"plucked string: length 0 is outside 1 .. 65535", [](Engine& e) { pluck_new(e, {}); }},
    };
    RecordingEngine r;
    velmor_test::expect_refusals(r, cases);
    EXPECT_EQ(r.engine.registry_rows, 0) << "a refused unit takes no registry row";
    EXPECT_EQ(kind<Multitap>(r.engine).count, -1);
    EXPECT_EQ(kind<Pluck>(r.engine).count, -1);
}

// A refused change leaves the unit as it was, and the unit goes on reading inside its line.
TEST(DelayMisuse, RefusedChangesLeaveTheLineAsItWas) {
    RecordingEngine r;
    Engine& e = r.engine;
    const std::array<Tap, 2> taps{{{1, 1.0}, {3, 0.5}}};
    Multitap& m = multitap_new(e, {.length = 4, .taps = taps, .direct = 0.0f});
    Pluck& p = pluck_new(e, {.update_limit = -1.0f, .length = 7});

    struct Case { const char* message; void (*change)(Multitap&, Pluck&); };
    const Case cases[] = {
        {"multi-tap delay: no tap number 2 (it has 2)", [](Multitap& u, Pluck&) { multitap_set_tap(u, 2, 1, 1.0); }},
        {"multi-tap delay: tap delay 5 is outside 0 .. 4", [](Multitap& u, Pluck&) { multitap_set_tap(u, 0, 5, 0.25); }},
        {"multi-tap delay: tap delay -1 is outside 0 .. 4",
         [](Multitap& u, Pluck&) { multitap_set_tap(u, 1, -1, 0.25); }},
        {"plucked string: length 0 is outside 1 .. 65535", [](Multitap&, Pluck& s) { pluck_set_length(s, 0); }},
        {"plucked string: length 100000 is outside 1 .. 65535",
         [](Multitap&, Pluck& s) { pluck_set_length(s, 100000); }},
    };
    for (const Case& c : cases) {
        r.message.clear();
        EXPECT_THROW(c.change(m, p), Error) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(m.length(), 4u);
    ASSERT_EQ(m.taps(), 2u);
    EXPECT_EQ(m.tap_offset(0), 3);
    EXPECT_EQ(m.tap_gain(0), 1.0f);
    EXPECT_EQ(m.tap_offset(1), 1);
    EXPECT_EQ(m.tap_gain(1), 0.5f);
    EXPECT_EQ(p.length(), 7u);

    // Both still read their old lines: the delay 1, 3 echo of 1, 2, 3, 4, 5.
    const float want[] = {0.0f, 1.0f, 2.0f, 3.5f, 5.0f};
    for (int n = 0; n < 5; ++n) {
        e.tape[0] = float(n + 1);
        e.tape_cursor = &e.tape[0];
        multitap_step(&m);
        EXPECT_EQ(e.tape[0], want[n]) << "sample " << n;
    }
}

// A new length gives a silent line read from entry 0: a step after shrinking a string whose
// position lay beyond the new end reads inside it, and a trigger fills exactly the new length.
TEST_F(DelayTest, PluckSetLengthMakesANewSilentLine) {
    Pluck& s = pluck_new(engine, {.update_limit = -0.5f, .length = 7});
    pluck_trigger(engine, 0);
    for (int n = 0; n < 5; ++n) apply(pluck_step, &s, 0.0f);
    ASSERT_EQ(s.pos(), 5);

    struct Case { std::int64_t length; };
    constexpr Case cases[] = {{3}, {1}, {40}, {2}};
    for (const Case& c : cases) {
        pluck_set_length(s, c.length);
        EXPECT_EQ(s.length(), std::size_t(c.length));
        EXPECT_EQ(s.pos(), 0);
        EXPECT_EQ(entries(s.line()), std::vector<float>(std::size_t(c.length), 0.0f)) << "length " << c.length;
        for (int n = 0; n < 3; ++n) EXPECT_EQ(apply(pluck_step, &s, 1000.0f), 0.0f) << "length " << c.length;

        const std::uint16_t from = engine.noise_pos;
        pluck_trigger(engine, 0);
        ASSERT_EQ(engine.noise_pos, (from + c.length) % noise_size) << "one draw per entry of the new line";
        // Played from where three silent steps left the position, round the new line twice.
        const std::size_t start = std::size_t(3 % c.length);
        for (std::int64_t n = 0; n < 2 * c.length; ++n) {
            const float want = engine.noise[(from + (start + std::size_t(n)) % std::size_t(c.length)) % noise_size];
            EXPECT_EQ(apply(pluck_step, &s, 0.0f), want) << "length " << c.length << " sample " << n;
        }
    }

    // A recirculating string of one entry sums that entry with itself.
    Pluck& one = pluck_new(engine, {.update_limit = 2.0f, .gain = 0.5f, .length = 9});
    pluck_set_length(one, 1);
    engine.noise_pos = 0;
    engine.noise[0] = 1234.0f;
    pluck_trigger(engine, 1);
    EXPECT_EQ(apply(pluck_step, &one, 0.0f), 1234.0f);
    EXPECT_EQ(apply(pluck_step, &one, 0.0f), 1234.0f);
}

// Moving a tap takes effect on the next step and reads within the line: the output follows a
// plain history of the inputs, with the taps as they stand at each sample.
TEST_F(DelayTest, MultitapSetTapMovesTheReadInsideTheLine) {
    struct Change { std::int64_t at; std::size_t tap; std::int64_t delay; double gain; };
    struct Case {
        std::int64_t length;
        std::vector<Tap> taps;
        std::vector<Change> changes;           // in order of `at`, the sample before which they apply
        std::int64_t samples;
    };
    const Case cases[] = {
        {4, {{1, 1.0}, {2, 0.5}}, {{3, 0, 4, 0.25}, {3, 1, 3, 1.0}, {6, 1, 0, 2.0}}, 12},
        {1, {{0, 1.0}}, {{2, 0, 1, 0.5}}, 5},
        {60000, {{1, 1.0}}, {{30000, 0, 60000, 1.0}, {95000, 0, 2, 0.5}}, 100000},
    };
    for (const Case& c : cases) {
        Multitap& u = multitap_new(engine, {.length = c.length, .taps = c.taps, .direct = 0.0f});
        std::vector<Tap> now = c.taps;
        std::vector<float> history;            // history[n] is input n + 1
        std::size_t next_change = 0;
        int wrong = 0;
        for (std::int64_t n = 0; n < c.samples; ++n) {
            for (; next_change < c.changes.size() && c.changes[next_change].at == n; ++next_change) {
                const Change& ch = c.changes[next_change];
                multitap_set_tap(u, ch.tap, ch.delay, ch.gain);
                now[ch.tap] = {ch.delay, ch.gain};
            }
            float want = 0.0f;
            for (const Tap& t : now) {
                const std::int64_t back = t.delay == 0 ? c.length : t.delay;
                if (n - back >= 0) want += float(t.gain) * history[std::size_t(n - back)];
            }
            history.push_back(float(n + 1));
            if (apply(multitap_step, &u, float(n + 1)) != want && wrong++ == 0)
                ADD_FAILURE() << "length " << c.length << ": sample " << n << " should be " << want;
        }
        EXPECT_EQ(u.length(), std::size_t(c.length)) << "a tap never changes the line";
    }
}

// Three delays of 1, 2 and 3 samples over slots 9, 2 and 40, walked in chain order, each fed its
// own input: every slot gets its own unit's delay.
TEST_F(DelayTest, ChainWalksOverChosenSlots) {
    constexpr std::int64_t delays[] = {1, 2, 3};
    constexpr int slots[] = {9, 2, 40};
    Multitap* last = nullptr;
    for (std::int64_t d : delays) {
        const std::array<Tap, 1> tap{{{d, 1.0}}};
        last = &multitap_new(engine, {.length = 6, .taps = tap, .direct = 0.0f});
    }
    Svf& filter = svf_new(engine, {.q = 0.0f, .f_band = 0.0f, .f_low = 0.0f, .mode = SvfMode::high_pass, .wet = 1.0f});
    ASSERT_EQ(kind<Multitap>(engine).count, 3);
    EXPECT_EQ(engine.registry_rows, 2);
    EXPECT_EQ(&unit_get<Multitap>(engine, 2), last);
    EXPECT_EQ(&unit_get<Svf>(engine, 0), &filter);

    for (int n = 1; n <= 10; ++n) {
        Multitap* cursor = kind<Multitap>(engine).head;
        for (int k = 0; k < 3; ++k) {
            engine.tape[slots[k]] = float(1000 * k + n);
            engine.tape_cursor = &engine.tape[slots[k]];
            cursor = multitap_step(cursor);
        }
        for (int k = 0; k < 3; ++k) {
            const float want = n > delays[k] ? float(1000 * k + n - int(delays[k])) : 0.0f;
            EXPECT_EQ(engine.tape[slots[k]], want) << "unit " << k << " sample " << n;
        }
    }
}

}  // namespace
