// Multi-tap delay, plucked string and state-variable filter: delays read the right past input
// (also on lines longer than 32768 samples), the string plays and recirculates its line as the
// noise draws decide, the filter's four outputs, and a chain of delays over chosen tape slots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/delays.hpp"
#include "tests/support.hpp"

using namespace kestrunix;

namespace {

using velmor_test::reporting_on_stderr;

constexpr int work_slot = 5;

struct DelayTest : velmor_test::InPlaceUnitTest<work_slot> {};

TEST_F(DelayTest, MultitapReturnsPastInputs) {
    struct Case {
        const char* what;
        std::uint16_t length;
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
    Multitap* last = nullptr;
    for (const Case& c : cases) {
        last = multitap_new(c.length, std::uint16_t(c.taps.size()), c.direct, 0, last, c.taps);
        for (std::size_t n = 0; n < c.in.size(); ++n)
            EXPECT_EQ(apply(multitap_step, last, c.in[n]), c.want[n]) << c.what << ", sample " << n;
    }
}

TEST_F(DelayTest, MultitapLongerThan32768ReadsTheInputOfDelaySamplesAgo) {
    // Offset plus position passes 65535 on these lines: a 16-bit sum would read the wrong entry.
    struct Case { std::uint16_t length; std::uint16_t delay; };
    constexpr Case cases[] = {{60000, 1}, {60000, 59999}, {60000, 60000}, {65535, 7}, {40000, 0}};
    Multitap* last = nullptr;
    for (const Case& c : cases) {
        const std::array<Tap, 1> tap{{{c.delay, 1.0}}};
        last = multitap_new(c.length, 1, 0.0f, 0, last, tap);
        const int back = c.delay == 0 ? c.length : c.delay;
        int wrong = 0;
        for (int n = 1; n <= 2 * c.length + 10; ++n) {
            const float want = n > back ? float(n - back) : 0.0f;
            if (apply(multitap_step, last, float(n)) != want && wrong++ == 0)
                ADD_FAILURE() << "length " << c.length << " delay " << c.delay << ": sample " << n;
        }
    }
}

TEST_F(DelayTest, ConstructorsRefuseLinesThatStepsWouldOverrun) {
    const std::array<Tap, 1> too_far{{{5, 1.0}}};
    const std::array<Tap, 1> one{{{1, 1.0}}};
    EXPECT_EXIT(reporting_on_stderr([&] { multitap_new(4, 1, 0.0f, 0, nullptr, too_far); }),
                ::testing::ExitedWithCode(1), "internal error: multi-tap delay with a tap beyond its line");
    EXPECT_EXIT(reporting_on_stderr([&] { multitap_new(4, 2, 0.0f, 0, nullptr, one); }),
                ::testing::ExitedWithCode(1), "internal error: multi-tap delay given a tap count");
    EXPECT_EXIT(reporting_on_stderr([] { multitap_new(0, 0, 0.0f, 0, nullptr, {}); }),
                ::testing::ExitedWithCode(1), "internal error: multi-tap delay with an empty line");
    EXPECT_EXIT(reporting_on_stderr([] { pluck_new(2.0f, 2.0f, 2.0f, 0.5f, 0, nullptr); }),
                ::testing::ExitedWithCode(1), "internal error: plucked string with an empty line");
}

TEST_F(DelayTest, PluckedStringIsSilentUntilTriggered) {
    Pluck* plays = pluck_new(-1.0f, 2.0f, 2.0f, 0.5f, 5, nullptr);
    Pluck* mixes = pluck_new(2.0f, 0.5f, 0.5f, 0.5f, 5, plays);
    pluck_trigger(2);                                     // equal to the count: nothing
    EXPECT_EQ(engine.noise_pos, 0);
    for (int n = 0; n < 12; ++n) {
        EXPECT_EQ(apply(pluck_step, plays, 1000.0f), 0.0f);
        EXPECT_EQ(apply(pluck_step, mixes, 1000.0f), 0.0f);
    }
    EXPECT_EQ(engine.noise_pos, 24) << "one draw per step";
}

TEST_F(DelayTest, PluckedStringBelowZeroUpdateLimitRepeatsItsNoise) {
    Pluck* s = pluck_new(-0.5f, 2.0f, 2.0f, 0.5f, 7, nullptr);
    engine.noise_pos = 100;
    const std::vector<float> noise(engine.noise.begin() + 100, engine.noise.begin() + 107);
    pluck_trigger(0);
    EXPECT_EQ(engine.noise_pos, 107);
    for (int n = 0; n < 21; ++n) EXPECT_EQ(apply(pluck_step, s, 0.0f), noise[n % 7]) << "sample " << n;
    EXPECT_EQ(s->line, noise);

    // Two more samples, then a new trigger: the line is new noise, the position stays at 2.
    apply(pluck_step, s, 0.0f);
    apply(pluck_step, s, 0.0f);
    const float third = engine.noise[engine.noise_pos + 2];
    pluck_trigger(0);
    EXPECT_EQ(apply(pluck_step, s, 0.0f), third);
}

TEST_F(DelayTest, PluckedStringRecirculatesAsItsDrawDecides) {
    // sum below 0.5, inverted above 0.25, only played above 0.9; line 100, 200, -300
    Pluck* s = pluck_new(0.9f, 0.5f, 0.25f, 0.5f, 3, nullptr);
    engine.noise_pos = 0;
    const float fill[] = {100.0f, 200.0f, -300.0f};
    std::copy(std::begin(fill), std::end(fill), engine.noise.begin());
    pluck_trigger(0);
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
        EXPECT_EQ(apply(pluck_step, s, 0.0f), c.want) << "entry " << c.entry;
    }
    EXPECT_EQ(s->line, (std::vector<float>{150.0f, 137.5f, 225.0f}));
}

TEST_F(DelayTest, StateVariableFilterOutputs) {
    // q 0.5, f_band 0.25, f_low 0.5 on 1000, 0, 0, worked by hand:
    // high 1000, -250, -312.5; band 250, 187.5, 109.375; low -125, -218.75, -273.4375
    struct Case { std::uint16_t mode; float wet; std::array<float, 3> want; };
    constexpr Case cases[] = {
        {0, 1.0f, {1000.0f, -250.0f, -312.5f}},
        {1, 1.0f, {250.0f, 187.5f, 109.375f}},
        {2, 1.0f, {-125.0f, -218.75f, -273.4375f}},
        {3, 1.0f, {437.5f, -234.375f, -292.96875f}},
        {1, 0.5f, {625.0f, 93.75f, 54.6875f}},
        {4, 0.3f, {1000.0f, 0.0f, 0.0f}},          // no such output: the input passes
        {60000, 1.0f, {1000.0f, 0.0f, 0.0f}},
    };
    constexpr float in[] = {1000.0f, 0.0f, 0.0f};
    Svf* last = nullptr;
    for (const Case& c : cases) {
        last = svf_new(0.5f, 0.25f, 0.5f, c.mode, c.wet, last);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(apply(svf_step, last, in[n]), c.want[n]) << "mode " << c.mode << " sample " << n;
        EXPECT_EQ(last->low, -273.4375f) << "every state moves whatever the mode";
        EXPECT_EQ(last->mid, -292.96875f);
    }
    // With no coefficients high is the input itself and the integrators stay at 0.
    for (std::uint16_t mode : {0, 1, 2, 3}) {
        last = svf_new(0.0f, 0.0f, 0.0f, mode, 1.0f, last);
        for (float x : {100.0f, -50.0f, 25.0f}) {
            const float want = mode == 0 ? x : mode == 3 ? x * 0.5f : 0.0f;
            EXPECT_EQ(apply(svf_step, last, x), want) << "mode " << mode;
        }
    }
}

// Three delays of 1, 2 and 3 samples over slots 9, 2 and 40, walked in chain order, each fed its
// own input: every slot gets its own unit's delay.
TEST_F(DelayTest, ChainWalksOverChosenSlots) {
    constexpr std::uint16_t delays[] = {1, 2, 3};
    constexpr int slots[] = {9, 2, 40};
    Multitap* last = nullptr;
    for (std::uint16_t d : delays) {
        const std::array<Tap, 1> tap{{{d, 1.0}}};
        last = multitap_new(6, 1, 0.0f, 0, last, tap);
    }
    Svf* filter = svf_new(0.0f, 0.0f, 0.0f, 0, 1.0f, nullptr);
    ASSERT_EQ(kind<Multitap>().count, 3);
    EXPECT_EQ(engine.registry_rows, 2);
    EXPECT_EQ(multitap_get(kind<Multitap>().head, 2), last);
    EXPECT_EQ(kind_lookup(kind<Svf>().head, std::uint16_t(0)), filter);

    for (int n = 1; n <= 10; ++n) {
        Multitap* cursor = kind<Multitap>().head;
        for (int k = 0; k < 3; ++k) {
            engine.tape[slots[k]] = float(1000 * k + n);
            engine.tape_cursor = &engine.tape[slots[k]];
            cursor = multitap_step(cursor);
        }
        for (int k = 0; k < 3; ++k) {
            const float want = n > delays[k] ? float(1000 * k + n - delays[k]) : 0.0f;
            EXPECT_EQ(engine.tape[slots[k]], want) << "unit " << k << " sample " << n;
        }
    }
}

}  // namespace
