// Sample shapers: each kind's effect on single samples (tables of inputs and exact results), the
// sample and hold's take schedule, the random gate's thresholds against chosen noise entries,
// values that the constructors refuse, and chains of units walked over tape slots that the test
// chooses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/shapers.hpp"
#include "tests/support.hpp"

using namespace kestrunix;

namespace {

constexpr int work_slot = 7;

struct ShaperTest : velmor_test::InPlaceUnitTest<work_slot> {};

TEST_F(ShaperTest, BitmaskTakesTheSampleAsSigned16BitsThenMasks) {
    struct Case { BitmaskOp op; std::uint16_t mask; float wet; float x; float want; };
    constexpr Case cases[] = {
        {BitmaskOp::or_mask, 0x000F, 1.0f, 40000.0f, -25521.0f},   // 40000 -> -25536 = 0x9C40, | 0x000F
        {BitmaskOp::and_mask, 0xFF00, 1.0f, 40000.0f, -25600.0f},  // 0x9C00
        {BitmaskOp::xor_mask, 0xFFFF, 1.0f, 40000.0f, 25535.0f},   // 0x63BF
        {BitmaskOp(9), 0x00FF, 1.0f, 1000.9f, 791.0f},  // any other op is XOR: 0x03E8 ^ 0x00FF = 0x0317
        {BitmaskOp::and_mask, 0x00F0, 1.0f, -1.5f, 240.0f},        // -1 = 0xFFFF
        {BitmaskOp::or_mask, 0x0001, 0.5f, 100.0f, 100.5f},        // half of 100 and half of 101
        {BitmaskOp::or_mask, 0x0001, 0.0f, 100.25f, 100.25f},      // dry: unchanged
    };
    for (const Case& c : cases) {
        Bitmask& u = bitmask_new(engine, {.op = c.op, .mask = c.mask, .wet = c.wet});
        EXPECT_EQ(apply(bitmask_step, &u, c.x), c.want) << "op " << int(c.op) << " x " << c.x;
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
    for (const Case& c : cases) {
        Clip& u = clip_new(engine, {.level = c.level, .wet = c.wet});
        EXPECT_EQ(apply(clip_step, &u, c.x), c.want) << "level " << c.level << " x " << c.x;
    }
}

TEST_F(ShaperTest, TwoSlopeUsesTheUpperSlopeFromTheKneeOn) {
    // knee 0.25 -> k = 8192; gains 0.5 below and 2.0 above
    constexpr TwoSlopeMode knee = TwoSlopeMode::continue_at_knee, zero = TwoSlopeMode::through_zero;
    struct Case { TwoSlopeMode mode; float x; float want; };
    constexpr Case cases[] = {
        {knee, 8191.9f, 8191.9f * 0.5f},         // magnitude 8191, below the knee
        {knee, 8192.5f, 4097.0f},                // at the knee: 8192 * 0.5 + 0.5 * 2
        {knee, -8192.5f, -4097.0f},
        {knee, 20000.0f, 27712.0f},              // 4096 + 11808 * 2
        {zero, 8192.5f, 16385.0f},               // through zero: 2 x
        {zero, -10000.0f, -20000.0f},
        {zero, -100.0f, -50.0f},
    };
    for (const Case& c : cases) {
        TwoSlope& u =
            twoslope_new(engine, {.mode = c.mode, .knee = 0.25f, .gain_low = 0.5f, .gain_high = 2.0f, .wet = 1.0f});
        EXPECT_EQ(apply(twoslope_step, &u, c.x), c.want) << "mode " << int(c.mode) << " x " << c.x;
    }
    TwoSlope& mixed =
        twoslope_new(engine, {.mode = knee, .knee = 0.25f, .gain_low = 0.5f, .gain_high = 2.0f, .wet = 0.25f});
    EXPECT_EQ(apply(twoslope_step, &mixed, 20000.0f), 21928.0f);  // 0.75 * 20000 + 0.25 * 27712
}

TEST_F(ShaperTest, RectifierAndReflector) {
    constexpr RectifyMode up = RectifyMode::fold_negative_up, down = RectifyMode::fold_positive_down;
    struct RectifyCase { RectifyMode mode; float wet; float x; float want; };
    constexpr RectifyCase rectify_cases[] = {
        {up, 1.0f, -5.5f, 5.5f},  {up, 1.0f, 5.5f, 5.5f},
        {RectifyMode(3), 1.0f, 5.5f, -5.5f},     // any other mode folds positive samples down
        {down, 1.0f, -5.5f, -5.5f}, {up, 1.0f, 0.0f, 0.0f}, {down, 1.0f, 0.0f, 0.0f}, {up, 0.5f, -4.0f, 0.0f},
    };
    for (const RectifyCase& c : rectify_cases) {
        Rectify& r = rectify_new(engine, {.mode = c.mode, .wet = c.wet});
        EXPECT_EQ(apply(rectify_step, &r, c.x), c.want) << "mode " << int(c.mode) << " x " << c.x;
    }
    struct ReflectCase { float wet; float x; float want; };
    constexpr ReflectCase reflect_cases[] = {
        {1.0f, 10000.0f, 22768.0f}, {1.0f, -10000.0f, -22768.0f}, {1.0f, 0.0f, -32768.0f},
        {1.0f, 40000.0f, -7232.0f}, {0.5f, 10000.0f, 16384.0f},
    };
    for (const ReflectCase& c : reflect_cases) {
        Reflect& f = reflect_new(engine, {.wet = c.wet});
        EXPECT_EQ(apply(reflect_step, &f, c.x), c.want) << "x " << c.x;
    }
}

TEST_F(ShaperTest, SampleHoldTakesOnItsScheduleFromACountOf32766) {
    // Input n on step n; the output is the input of the last take, 0 before the first.
    struct Case { std::int64_t divider; int first_take; int period; };
    constexpr Case cases[] = {
        {0, 1, 1}, {1, 1, 1}, {100, 1, 100},
        {32768, 2, 32768},   // starting at 32767 would take on the first step
        {40000, 7234, 40000},
        {65535, 32769, 65535},  // the largest divider: the count runs up from 32767 to 65535
    };
    for (const Case& c : cases) {
        SampleHold& u = sample_hold_new(engine, {.divider = c.divider, .wet = 1.0f});
        int wrong = 0;
        for (int n = 1; n <= c.first_take + 2 * c.period + 3; ++n) {
            int held = 0;
            if (n >= c.first_take) held = n - (n - c.first_take) % c.period;
            if (apply(sample_hold_step, &u, float(n)) != float(held) && wrong++ == 0)
                ADD_FAILURE() << "divider " << c.divider << ": step " << n << " should hold " << held;
        }
    }
}

TEST_F(ShaperTest, OperatorTable) {
    constexpr BinopOp second_or = BinopOp(3);
    struct Case { BinopOp op; float a; float b; float want; };
    constexpr Case cases[] = {
        {BinopOp::scaled_product, 16384.0f, -16384.0f, -8192.0f},
        {BinopOp::bit_xor, 3.9f, -1.2f, -4.0f},             // 3 XOR -1
        {BinopOp::bit_or, 3.9f, -1.2f, -1.0f},              // 3 OR -1
        {second_or, 3.9f, -1.2f, -1.0f},
        {BinopOp::bit_or, 40000.0f, 5.0f, -25531.0f},       // 0x9C40 | 5
        {second_or, 40000.0f, 5.0f, -25531.0f},
        {BinopOp::difference, 10.0f, 2.5f, 7.5f},
        {BinopOp::scaled_magnitude, -7.9f, 16384.0f, 3.5f}, // 7 * 16384 / 32768
        {BinopOp::larger, 1.0f, 2.0f, 2.0f}, {BinopOp::larger, 2.0f, 1.0f, 2.0f},
        {BinopOp::smaller, 1.0f, 2.0f, 1.0f}, {BinopOp::smaller, 2.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        Binop& u = binop_new(engine, {.op = c.op, .slot_a = 3, .slot_b = 900});
        engine.tape[3] = c.a;
        engine.tape[900] = c.b;
        engine.tape[work_slot] = 12345.0f;
        engine.tape_cursor = &engine.tape[work_slot];
        binop_step(&u);
        EXPECT_EQ(engine.tape[work_slot], c.want) << "op " << int(c.op) << " on " << c.a << ", " << c.b;
        EXPECT_EQ(engine.tape[3], c.a);
    }
    // Equal operands give b: told apart by the sign of zero.
    struct Tie { BinopOp op; float a; float b; };
    constexpr Tie ties[] = {{BinopOp::larger, 0.0f, -0.0f}, {BinopOp::larger, -0.0f, 0.0f},
                            {BinopOp::smaller, 0.0f, -0.0f}, {BinopOp::smaller, -0.0f, 0.0f}};
    for (const Tie& t : ties) {
        EXPECT_EQ(std::signbit(engine.binops[std::size_t(t.op)](t.a, t.b)), std::signbit(t.b)) << "op " << int(t.op);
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
    for (const Case& c : cases) {
        RandGate& u = randgate_new(engine, {.threshold = c.threshold, .wet = c.wet});
        engine.noise_pos = 40;
        engine.noise[40] = c.entry;
        EXPECT_EQ(apply(randgate_step, &u, 1000.0f), c.want) << "threshold " << c.threshold << " entry " << c.entry;
        EXPECT_EQ(engine.noise_pos, 41) << "one draw per step";
    }
}

using velmor_test::RecordingEngine;

// Values that a field cannot hold, or that would have a step read beyond the tape or the operator
// table, are refused before anything is built; 65537 as a slot would otherwise read slot 1.
TEST(ShaperMisuse, OutOfRangeValuesAreRefusedNamingUnitFieldAndRange) {
    const velmor_test::Refusal cases[] = {
        {"tape slot copy: slot 1024 is outside 0 .. 1023", [](Engine& e) { slotcopy_new(e, {.slot = 1024}); }},
        {"tape slot copy: slot -1 is outside 0 .. 1023", [](Engine& e) { slotcopy_new(e, {.slot = -1}); }},
        {"two-input operator: slot_a 1024 is outside 0 .. 1023",
         [](Engine& e) { binop_new(e, {.slot_a = 1024}); }},
        {"two-input operator: slot_b 65537 is outside 0 .. 1023",
         [](Engine& e) { binop_new(e, {.slot_b = 65537}); }},
        {"two-input operator: op 8 is outside 0 .. 7", [](Engine& e) { binop_new(e, {.op = BinopOp(8)}); }},
        {"sample and hold: divider 65536 is outside 0 .. 65535",
         [](Engine& e) { sample_hold_new(e, {.divider = 65536}); }},
        {"sample and hold: divider -1 is outside 0 .. 65535", [](Engine& e) { sample_hold_new(e, {.divider = -1}); }},
        {"bit mask shaper: mask 65536 is outside 0 .. 65535", [](Engine& e) { bitmask_new(e, {.mask = 0x10000}); }},
        {"bit mask shaper: mask -2048 is outside 0 .. 65535", [](Engine& e) { bitmask_new(e, {.mask = -2048}); }},
    };
    RecordingEngine r;
    velmor_test::expect_refusals(r, cases);
    EXPECT_EQ(r.engine.registry_rows, 0) << "a refused unit takes no registry row";
    EXPECT_EQ(kind<SlotCopy>(r.engine).count, -1);
    EXPECT_EQ(kind<Binop>(r.engine).count, -1);
    EXPECT_EQ(r.engine.binops[0], nullptr) << "a refused operator leaves the table unfilled";

    // The ends of each range are taken.
    r.message.clear();
    slotcopy_new(r.engine, {.slot = 1023});
    binop_new(r.engine, {.op = BinopOp::smaller, .slot_a = 1023, .slot_b = 0});
    sample_hold_new(r.engine, {.divider = 65535});
    bitmask_new(r.engine, {.mask = 0xFFFF});
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.engine.registry_rows, 4);
    EXPECT_EQ(unit_get<SlotCopy>(r.engine, 0).slot, 1023);
    EXPECT_EQ(unit_get<SampleHold>(r.engine, 0).divider, 65535);
    EXPECT_EQ(unit_get<Bitmask>(r.engine, 0).mask, 0xFFFF);
}

// A small network: three sample and holds with different dividers over slots 12, 4 and 30, and
// a copy and two operators where a later unit reads what an earlier one wrote this sample.
TEST_F(ShaperTest, ChainWalksOverChosenSlots) {
    constexpr std::int64_t dividers[] = {1, 2, 3};
    constexpr int slots[] = {12, 4, 30};
    SampleHold* last = nullptr;
    for (std::int64_t d : dividers) last = &sample_hold_new(engine, {.divider = d, .wet = 1.0f});
    ASSERT_EQ(kind<SampleHold>(engine).count, 3);
    ASSERT_EQ(engine.registry_rows, 1);
    EXPECT_EQ(engine.registry[0], kind_index<SampleHold>());
    EXPECT_EQ(&unit_get<SampleHold>(engine, 2), last);

    SlotCopy& copy = slotcopy_new(engine, {.slot = 0});
    Binop& sum_prod = binop_new(engine, {.op = BinopOp::scaled_product, .slot_a = 50, .slot_b = 51});  // 50 * 51 / 32768
    binop_new(engine, {.op = BinopOp::difference, .slot_a = 52, .slot_b = 0});  // slot 53 = slot 52 - slot 0
    EXPECT_EQ(engine.registry_rows, 3);
    EXPECT_EQ(&unit_get<Binop>(engine, 1), sum_prod.next);

    for (int n = 1; n <= 7; ++n) {
        SampleHold* cursor = kind<SampleHold>(engine).head;
        for (int k = 0; k < 3; ++k) {
            engine.tape[slots[k]] = float(100 * k + n);
            engine.tape_cursor = &engine.tape[slots[k]];
            cursor = sample_hold_step(cursor);
        }
        for (int k = 0; k < 3; ++k) {
            // first take on step 1, then every `divider` steps
            const int taken = n - (n - 1) % int(dividers[k]);
            EXPECT_EQ(engine.tape[slots[k]], float(100 * k + taken)) << "unit " << k << " step " << n;
        }

        engine.tape[0] = float(8 * n);
        engine.tape_cursor = &engine.tape[50];
        slotcopy_step(&copy);
        engine.tape[51] = 16384.0f;
        Binop* op = kind<Binop>(engine).head;
        for (int k = 0; k < 2; ++k) {
            engine.tape_cursor = &engine.tape[52 + k];
            op = binop_step(op);
        }
        EXPECT_EQ(engine.tape[52], float(4 * n));
        EXPECT_EQ(engine.tape[53], float(-4 * n));
    }
}

}  // namespace
