// Wavetable oscillator: table reads with linear interpolation, the phase wrap at 44100 units per
// cycle (including negative and very large frequencies), restarting a phase by unit number, and
// each oscillator working on the engine it was built into.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/osc.hpp"

using namespace kestrunix;

namespace {

// A table whose entries are all different, so that every read shows which entries it used.
Wavetable ramp_table() {
    Wavetable t{};
    for (int i = 0; i < 128; ++i) t[i] = float(100 * i + 7);
    t[128] = -5000.0f;
    return t;
}

// The interpolated read at `phase`: a = phase x 0.00290245 (stored), i = its integer part,
// f = a - i (stored), then (1 - f) t[i] + f t[i + 1] in double, stored.
float read_at(const Wavetable& t, float phase) {
    const float a = float(double(phase) * double(0.00290245f));
    const int i = int(a);
    const float f = float(double(a) - double(i));
    return float((1.0 - double(f)) * double(t[i]) + double(f) * double(t[i + 1]));
}

struct OscTest : ::testing::Test {
    Wavetable table = ramp_table();
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(1);
    Engine& e = *owned;
    void SetUp() override { e.tape_cursor = &e.tape[0]; }
    Osc* make(float freq, const Wavetable& t) { return &osc_new(e, {.freq = freq, .table = &t}); }
    // One step of `o`; returns the sample it wrote into the tape slot of its engine.
    float step(Osc* o) {
        Engine& en = *o->engine;
        en.tape[0] = -1.0e9f;
        osc_step(o);
        return en.tape[0];
    }
};

TEST_F(OscTest, FirstSampleIsEntryZeroAndReadsInterpolate) {
    Osc* o = make(1000.0f, table);
    EXPECT_EQ(step(o), 7.0f);
    EXPECT_EQ(o->phase, 1000.0f);
    // phase 1000 -> a = 2.90245: entries 2 and 3 with f of about 0.90245
    const float second = step(o);
    EXPECT_EQ(second, read_at(table, 1000.0f));
    EXPECT_NEAR(second, 207.0 + 0.90245 * 100.0, 0.01);
    EXPECT_EQ(o->divider_count, std::uint16_t(32769));
}

TEST_F(OscTest, Freq441RepeatsEvery100SamplesWithPhase44100InPlaceOfZero) {
    Osc* o = make(441.0f, e.sine);
    std::vector<float> out;
    for (int n = 1; n <= 300; ++n) {
        out.push_back(step(o));
        // 441 is exact in float, so the phase walks 441, 882, ..., 44100, 441, ...
        EXPECT_EQ(o->phase, float(441 * ((n - 1) % 100 + 1))) << "after step " << n;
    }
    EXPECT_EQ(out[0], e.sine[0]);
    for (int k = 1; k < 200; ++k) EXPECT_EQ(out[k + 100], out[k]) << "sample " << k;
    // the sample at phase 44100 reads entries 127 and 128, not entry 0
    const float f = float(double(float(44100.0 * double(0.00290245f))) - 127.0);
    EXPECT_NEAR(f, 0.998, 0.0005);
    EXPECT_EQ(out[100], float((1.0 - f) * double(e.sine[127]) + double(f) * double(e.sine[128])));
    EXPECT_NE(out[100], out[0]);
}

TEST_F(OscTest, PhaseOfExactly44100IsNotWrappedAndReadsEntries127And128) {
    Osc* o = make(100.0f, table);
    o->phase = 44000.0f;
    step(o);
    EXPECT_EQ(o->phase, 44100.0f);
    const float at_44100 = step(o);
    EXPECT_EQ(at_44100, read_at(table, 44100.0f));
    // entry 127 is 12707 and entry 128 -5000: f close to 1 puts the read near -5000
    EXPECT_LT(at_44100, -4900.0f);
    EXPECT_EQ(o->phase, 100.0f);
}

// The wrap as written: subtract (or add) 44100 one at a time, each result stored as a float.
float wrap_by_steps(float phase) {
    while (phase > 44100.0f) phase = float(double(phase) - 44100.0);
    while (phase < 0.0f) phase = float(double(phase) + 44100.0);
    return phase;
}

TEST_F(OscTest, PhaseWrapsIntoRangeForAnyFrequency) {
    struct Case { float phase, freq, want; };
    const Case cases[] = {
        {0.0f, 441.0f, 441.0f},
        {43659.0f, 441.0f, 44100.0f},       // lands on 44100: kept
        {44100.0f, 441.0f, 441.0f},
        {0.0f, -441.0f, 43659.0f},          // backwards
        {100.0f, -100.0f, 0.0f},            // exactly 0 is in range
        {0.0f, -44100.0f, 0.0f},
        {0.0f, 100000.0f, 11800.0f},        // two subtractions in one step
        {0.0f, -100000.0f, 32300.0f},       // three additions in one step
        {0.0f, 132300.0f, 44100.0f},        // three cycles: stops at 44100
        {0.0f, 2.0e9f, wrap_by_steps(2.0e9f)},  // each subtraction rounds at this size
        {0.0f, -2.0e9f, wrap_by_steps(-2.0e9f)},
        // beyond 44100 x 65536 the phase is reduced in one go, since the 44100-at-a-time wrap
        // would stop changing the float and never end
        {0.0f, 1.0e12f, float(std::fmod(double(1.0e12f), 44100.0))},
        {0.0f, -1.0e12f, float(double(float(std::fmod(double(-1.0e12f), 44100.0))) + 44100.0)},
        {0.0f, 3.0e38f, float(std::fmod(double(3.0e38f), 44100.0))},
    };
    for (const Case& c : cases) {
        auto fresh = std::make_unique<Engine>(1);
        fresh->tape_cursor = &fresh->tape[0];
        Osc* o = &osc_new(*fresh, {.freq = c.freq, .table = &table});
        o->phase = c.phase;
        step(o);
        EXPECT_EQ(o->phase, c.want) << "phase " << c.phase << " freq " << c.freq;
        EXPECT_GE(o->phase, 0.0f);
        EXPECT_LE(o->phase, 44100.0f);
        EXPECT_EQ(step(o), read_at(table, c.want)) << "freq " << c.freq;
    }
}

// A frequency set to NaN or infinity between blocks: the oscillator holds phase 0 (silent on a
// table that starts at 0) while it lasts and plays from the start of its cycle once the frequency
// is a number again, instead of writing NaN for good.
TEST_F(OscTest, FrequencyThatIsNoNumberSilencesOnlyWhileItLasts) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        Osc* o = make(441.0f, e.sine);
        for (int n = 0; n < 7; ++n) step(o);
        o->freq = bad;
        step(o);
        EXPECT_EQ(o->phase, 0.0f);
        for (int n = 0; n < 5; ++n) EXPECT_EQ(step(o), 0.0f);
        o->freq = 441.0f;
        Osc* fresh = make(441.0f, e.sine);
        for (int n = 0; n < 200; ++n) EXPECT_EQ(step(o), step(fresh)) << "sample " << n;
    }
}

TEST_F(OscTest, ResetPhaseOnlyForUnitsThatExist) {
    osc_reset_phase(e, 0);  // no oscillator yet: nothing to do, and no lookup that fails
    EXPECT_EQ(kind<Osc>(e).count, -1);

    Osc* a = make(300.0f, table);
    Osc* b = make(500.0f, table);
    for (int n = 0; n < 5; ++n) {
        step(a);
        step(b);
    }
    osc_reset_phase(e, 2);
    osc_reset_phase(e, 65535);
    EXPECT_EQ(a->phase, 1500.0f);
    EXPECT_EQ(b->phase, 2500.0f);
    EXPECT_EQ(b->divider_count, std::uint16_t(32772));

    osc_reset_phase(e, 1);
    EXPECT_EQ(a->phase, 1500.0f);
    EXPECT_EQ(b->phase, 0.0f);
    EXPECT_EQ(b->divider_count, 32767);
    EXPECT_EQ(b->freq, 500.0f);
    EXPECT_EQ(step(b), table[0]);
}

// An oscillator writes under the tape cursor of the engine it was built into, and a phase restart
// by number reaches only the oscillators of the engine it is given.
TEST_F(OscTest, EachOscillatorWritesIntoItsOwnEngine) {
    auto other = std::make_unique<Engine>(1);
    other->tape_cursor = &other->tape[3];
    Osc* mine = make(1000.0f, table);
    Osc* theirs = &osc_new(*other, {.freq = 2000.0f, .table = &table});
    e.tape.fill(-2.0f);
    other->tape.fill(-2.0f);

    EXPECT_EQ(osc_step(theirs), nullptr);       // the newest oscillator: no next
    EXPECT_EQ(other->tape[3], table[0]);
    for (float v : e.tape) ASSERT_EQ(v, -2.0f);
    step(mine);
    step(mine);
    EXPECT_EQ(other->tape[3], table[0]);

    osc_reset_phase(*other, 0);
    EXPECT_EQ(theirs->phase, 0.0f);
    EXPECT_EQ(mine->phase, 2000.0f);
    osc_reset_phase(e, 0);
    EXPECT_EQ(mine->phase, 0.0f);
}

}  // namespace
