// Sample shapers: each kind's effect on single samples (tables of inputs and exact results), the
// sample and hold's take schedule, the random gate's thresholds against chosen noise entries,
// constructor checks, and chains of units walked over tape slots that the test chooses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/shapers.hpp"
#include "tests/support.hpp"

using namespace kestrunix;

namespace {

using velmor_test::reporting_on_stderr;

constexpr int work_slot = 7;

struct ShaperTest : velmor_test::InPlaceUnitTest<work_slot> {};

TEST_F(ShaperTest, BitmaskTakesTheSampleAsSigned16BitsThenMasks) {
    struct Case { std::uint16_t op; std::uint16_t mask; float wet; float x; float want; };
    constexpr Case cases[] = {
        {0, 0x000F, 1.0f, 40000.0f, -25521.0f},  // 40000 -> -25536 = 0x9C40, | 0x000F
        {1, 0xFF00, 1.0f, 40000.0f, -25600.0f},  // 0x9C00
        {2, 0xFFFF, 1.0f, 40000.0f, 25535.0f},   // 0x63BF
        {9, 0x00FF, 1.0f, 1000.9f, 791.0f},      // any other op is XOR: 0x03E8 ^ 0x00FF = 0x0317
        {1, 0x00F0, 1.0f, -1.5f, 240.0f},        // -1 = 0xFFFF
        {0, 0x0001, 0.5f, 100.0f, 100.5f},       // half of 100 and half of 101
        {0, 0x0001, 0.0f, 100.25f, 100.25f},     // dry: unchanged
    };
    Bitmask* last = nullptr;
    for (const Case& c : cases) {
        last = bitmask_new(c.op, c.mask, c.wet, last);
        EXPECT_EQ(apply(bitmask_step, last, c.x), c.want) << "op " << c.op << " x " << c.x;
    }
}

TEST_F(ShaperTest, ClipperComparesTheTruncatedMagnitude) {
    struct Case { float level; float wet; float x; float want; };
    constexpr Case cases[] = {
        {1.0f, 1.0f, 40000.0f, 32767.0f},
        {1.0f, 1.0f, -40000.0f, -32767.0f},
        {1.0f, 1.0f, 32767.5f, 32767.5f},        // magnitude 32767 is not above 32767
        {0.5f, 1.0f, 16383.9f, 16383.9f},        // magnitude 16383 is below 16383.5
        {0.5f, 1.0f, 16384.2f, 16383.5f},
        {0.5f, 1.0f, -16384.2f, -16383.5f},
        {0.5f, 0.5f, 20000.0f, 18191.75f},       // (20000 + 16383.5) / 2
        {0.0f, 1.0f, -0.5f, -0.5f},              // magnitude 0 is not above 0
    };
    Clip* last = nullptr;
    for (const Case& c : cases) {
        last = clip_new(c.level, c.wet, last);
        EXPECT_EQ(apply(clip_step, last, c.x), c.want) << "level " << c.level << " x " << c.x;
    }
}

TEST_F(ShaperTest, TwoSlopeUsesTheUpperSlopeFromTheKneeOn) {
    // knee 0.25 -> k = 8192; gains 0.5 below and 2.0 above
    struct Case { std::uint16_t mode; float x; float want; };
    constexpr Case cases[] = {
        {0, 8191.9f, 8191.9f * 0.5f},            // magnitude 8191, below the knee
        {0, 8192.5f, 4097.0f},                   // at the knee: 8192 * 0.5 + 0.5 * 2
        {0, -8192.5f, -4097.0f},
        {0, 20000.0f, 27712.0f},                 // 4096 + 11808 * 2
        {1, 8192.5f, 16385.0f},                  // mode 1: 2 x, through zero
        {1, -10000.0f, -20000.0f},
        {1, -100.0f, -50.0f},
    };
    TwoSlope* last = nullptr;
    for (const Case& c : cases) {
        last = twoslope_new(c.mode, 0.25f, 0.5f, 2.0f, 1.0f, last);
        EXPECT_EQ(apply(twoslope_step, last, c.x), c.want) << "mode " << c.mode << " x " << c.x;
    }
    last = twoslope_new(0, 0.25f, 0.5f, 2.0f, 0.25f, last);
    EXPECT_EQ(apply(twoslope_step, last, 20000.0f), 21928.0f);  // 0.75 * 20000 + 0.25 * 27712
}

TEST_F(ShaperTest, RectifierAndReflector) {
    struct Case { std::uint16_t mode; float wet; float x; float want; };
    constexpr Case rectify_cases[] = {
        {0, 1.0f, -5.5f, 5.5f}, {0, 1.0f, 5.5f, 5.5f}, {3, 1.0f, 5.5f, -5.5f}, {1, 1.0f, -5.5f, -5.5f},
        {0, 1.0f, 0.0f, 0.0f},  {1, 1.0f, 0.0f, 0.0f}, {0, 0.5f, -4.0f, 0.0f},
    };
    Rectify* r = nullptr;
    for (const Case& c : rectify_cases) {
        r = rectify_new(c.mode, c.wet, r);
        EXPECT_EQ(apply(rectify_step, r, c.x), c.want) << "mode " << c.mode << " x " << c.x;
    }
    constexpr Case reflect_cases[] = {
        {0, 1.0f, 10000.0f, 22768.0f}, {0, 1.0f, -10000.0f, -22768.0f}, {0, 1.0f, 0.0f, -32768.0f},
        {0, 1.0f, 40000.0f, -7232.0f}, {0, 0.5f, 10000.0f, 16384.0f},
    };
    Reflect* f = nullptr;
    for (const Case& c : reflect_cases) {
        f = reflect_new(c.wet, f);
        EXPECT_EQ(apply(reflect_step, f, c.x), c.want) << "x " << c.x;
    }
}

TEST_F(ShaperTest, SampleHoldTakesOnItsScheduleFromACountOf32766) {
    // Input n on step n; the output is the input of the last take, 0 before the first.
    struct Case { std::uint16_t divider; int first_take; int period; };
    constexpr Case cases[] = {
        {0, 1, 1}, {1, 1, 1}, {100, 1, 100},
        {32768, 2, 32768},   // starting at 32767 would take on the first step
        {40000, 7234, 40000},
    };
    SampleHold* last = nullptr;
    for (const Case& c : cases) {
        last = sample_hold_new(c.divider, 1.0f, last);
        int wrong = 0;
        for (int n = 1; n <= c.first_take + 2 * c.period + 3; ++n) {
            int held = 0;
            if (n >= c.first_take) held = n - (n - c.first_take) % c.period;
            if (apply(sample_hold_step, last, float(n)) != float(held) && wrong++ == 0)
                ADD_FAILURE() << "divider " << c.divider << ": step " << n << " should hold " << held;
        }
    }
}

TEST_F(ShaperTest, OperatorTable) {
    struct Case { std::uint16_t op; float a; float b; float want; };
    constexpr Case cases[] = {
        {0, 16384.0f, -16384.0f, -8192.0f},
        {1, 3.9f, -1.2f, -4.0f},                 // 3 XOR -1
        {2, 3.9f, -1.2f, -1.0f},                 // 3 OR -1
        {3, 3.9f, -1.2f, -1.0f},
        {2, 40000.0f, 5.0f, -25531.0f},          // 0x9C40 | 5
        {3, 40000.0f, 5.0f, -25531.0f},
        {4, 10.0f, 2.5f, 7.5f},
        {5, -7.9f, 16384.0f, 3.5f},              // 7 * 16384 / 32768
        {6, 1.0f, 2.0f, 2.0f}, {6, 2.0f, 1.0f, 2.0f},
        {7, 1.0f, 2.0f, 1.0f}, {7, 2.0f, 1.0f, 1.0f},
    };
    Binop* last = nullptr;
    for (const Case& c : cases) {
        last = binop_new(c.op, 3, 900, last);
        engine.tape[3] = c.a;
        engine.tape[900] = c.b;
        engine.tape[work_slot] = 12345.0f;
        engine.tape_cursor = &engine.tape[work_slot];
        binop_step(last);
        EXPECT_EQ(engine.tape[work_slot], c.want) << "op " << c.op << " on " << c.a << ", " << c.b;
        EXPECT_EQ(engine.tape[3], c.a);
    }
    // Equal operands give b: told apart by the sign of zero.
    struct Tie { std::uint16_t op; float a; float b; };
    constexpr Tie ties[] = {{6, 0.0f, -0.0f}, {6, -0.0f, 0.0f}, {7, 0.0f, -0.0f}, {7, -0.0f, 0.0f}};
    for (const Tie& t : ties) {
        EXPECT_EQ(std::signbit(engine.binops[t.op](t.a, t.b)), std::signbit(t.b)) << "op " << t.op;
    }
}

TEST_F(ShaperTest, RandomGateAgainstChosenNoiseEntries) {
    struct Case { float threshold; float wet; float entry; float want; };
    constexpr Case cases[] = {
        {2.0f, 1.0f, -32768.0f, 1000.0f},        // r = 1.0000305, still at or below 2
        {-0.1f, 1.0f, 0.0f, 0.0f},               // r = 0 is above a negative threshold
        {-0.1f, 0.25f, 0.0f, 750.0f},            // closed: (1 - wet) x
        {1.0f, 1.0f, 32767.0f, 1000.0f},         // r = 1.0 exactly stays open
        {1.0f, 1.0f, -32767.0f, 1000.0f},
        {1.0f, 1.0f, -32768.0f, 0.0f},           // the only entry that closes it
        {0.5f, 1.0f, 16384.0f, 0.0f},            // r = 0.500015
        {0.5f, 1.0f, -16383.0f, 1000.0f},        // r = 0.49998
    };
    RandGate* last = nullptr;
    for (const Case& c : cases) {
        last = randgate_new(c.threshold, c.wet, last);
        engine.noise_pos = 40;
        engine.noise[40] = c.entry;
        EXPECT_EQ(apply(randgate_step, last, 1000.0f), c.want) << "threshold " << c.threshold << " entry " << c.entry;
        EXPECT_EQ(engine.noise_pos, 41) << "one draw per step";
    }
}

TEST_F(ShaperTest, SlotCopyAndOperatorsRefuseSlotsBeyondTheTape) {
    EXPECT_EXIT(reporting_on_stderr([] { slotcopy_new(1024, nullptr); }), ::testing::ExitedWithCode(1),
                "internal error: tape slot copy reads beyond the tape");
    EXPECT_EXIT(reporting_on_stderr([] { binop_new(0, 0, 1024, nullptr); }), ::testing::ExitedWithCode(1),
                "internal error: two-input operator reads beyond the tape");
    EXPECT_EXIT(reporting_on_stderr([] { binop_new(8, 0, 0, nullptr); }), ::testing::ExitedWithCode(1),
                "internal error: two-input operator beyond the operator table");
}

// A small network: three sample and holds with different dividers over slots 12, 4 and 30, and
// a copy and two operators where a later unit reads what an earlier one wrote this sample.
TEST_F(ShaperTest, ChainWalksOverChosenSlots) {
    constexpr std::uint16_t dividers[] = {1, 2, 3};
    constexpr int slots[] = {12, 4, 30};
    SampleHold* last = nullptr;
    for (std::uint16_t d : dividers) last = sample_hold_new(d, 1.0f, last);
    ASSERT_EQ(kind<SampleHold>().count, 3);
    ASSERT_EQ(engine.registry_rows, 1);
    EXPECT_EQ(engine.registry[0].head, kind<SampleHold>().head);
    EXPECT_EQ(kind_lookup(kind<SampleHold>().head, std::uint16_t(2)), last);

    SlotCopy* copy = slotcopy_new(0, nullptr);
    Binop* sum_prod = binop_new(0, 50, 51, nullptr);        // slot 52 = 50 * 51 / 32768
    binop_new(4, 52, 0, sum_prod);                          // slot 53 = slot 52 - slot 0
    EXPECT_EQ(engine.registry_rows, 3);
    EXPECT_EQ(binop_get(kind<Binop>().head, 1), sum_prod->next);

    for (int n = 1; n <= 7; ++n) {
        SampleHold* cursor = kind<SampleHold>().head;
        for (int k = 0; k < 3; ++k) {
            engine.tape[slots[k]] = float(100 * k + n);
            engine.tape_cursor = &engine.tape[slots[k]];
            cursor = sample_hold_step(cursor);
        }
        for (int k = 0; k < 3; ++k) {
            // first take on step 1, then every `divider` steps
            const int taken = n - (n - 1) % dividers[k];
            EXPECT_EQ(engine.tape[slots[k]], float(100 * k + taken)) << "unit " << k << " step " << n;
        }

        engine.tape[0] = float(8 * n);
        engine.tape_cursor = &engine.tape[50];
        slotcopy_step(copy);
        engine.tape[51] = 16384.0f;
        Binop* op = kind<Binop>().head;
        for (int k = 0; k < 2; ++k) {
            engine.tape_cursor = &engine.tape[52 + k];
            op = binop_step(op);
        }
        EXPECT_EQ(engine.tape[52], float(4 * n));
        EXPECT_EQ(engine.tape[53], float(-4 * n));
    }
}

}  // namespace
