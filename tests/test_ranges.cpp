// The ranges of the kinds' float fields: a value outside its field's range is refused where the
// unit is built (or set by a kit setter), naming the unit, the field and the range, and nothing
// is built; the edges of every range are accepted as they are. The bounds that keep the recursive
// units from growing are the real ones: on the bound the unit stays bounded over a long run, a
// little beyond it (set in the record, past the constructor) it grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/generators.hpp"
#include "kit/osc.hpp"
#include "kit/segvoice.hpp"
#include "kit/shapers.hpp"
#include "kit/voice.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The next float beyond `v`, away from zero (or up from zero).
float beyond(float v) { return std::nextafter(v, v < 0.0f ? -inf : inf); }

// Units built into the engine, over every kind.
int units_of(Engine& e) {
    int n = 0;
    for_each_kind<Rate::sample>(e, [&](const auto& k) { n += std::max<int>(0, k.count); });
    for_each_kind<Rate::control>(e, [&](const auto& k) { n += std::max<int>(0, k.count); });
    return n;
}

float destination = 0.0f;                  // for the control-rate units of the tables

constexpr Tap tap_of_huge_gain[] = {{.delay = 1, .gain = 1e39}};  // beyond the largest float
constexpr ExpSegment rising[] = {{1, 1.0, 2.0}};
constexpr ExpSegment falling_to_zero_then_rising[] = {{1, 0.0, 0.5}, {1, 1.0, 2.0}};
constexpr ExpSegment negative_ratio[] = {{1, 1.0, -0.5}};
constexpr ExpSegment endless_target[] = {{1, 1e39, 2.0}};
constexpr ExpSegment below_zero[] = {{1, -0.5, 0.5}};
constexpr LinSegment to_minus_infinity[] = {{1, 1.0, 4}, {1, -1e39, 4}};
constexpr VoiceSegment voice_negative_ratio[] = {{1, -2.0, 1.0}};
constexpr VoiceSegment voice_rising_from_zero[] = {{1, 0.5, 0.0}, {1, 2.0, 1.0}};
constexpr VoiceSegment voice_below_zero[] = {{1, 0.5, -0.25}};

constexpr const char* svf_why =
    " for this q and f_low (the filter is stable while f_band (f_low + 2 q) is at most 4)";
constexpr const char* fm_why = " for this mod_freq and depth (car_freq +- depth x mod_freq stays within +-44100)";
constexpr const char* rise_why = " as segment 0 rises from it (from 0 it would never reach its target)";

const std::string svf_joint = std::string("state-variable filter: f_band 1.0000001 is outside 0 .. 1") + svf_why;
const std::string svf_corner = std::string("state-variable filter: f_band 2 is outside 0 .. 1.9999999") + svf_why;
const std::string fm_car = std::string("FM oscillator pair: car_freq 41100.004 is outside -41100 .. 41100") + fm_why;
const std::string fm_depth = std::string("FM oscillator pair: depth 44.100002 is outside -44.1 .. 44.1") + fm_why;
const std::string exp_start =
    std::string("exponential segment envelope: start 0 is outside 1e-45 .. 3.4028235e+38") + rise_why;
const std::string exp_rise =
    "exponential segment envelope: segment 0 target 0 is outside 1e-45 .. 3.4028235e+38 as segment 1 rises "
    "from it (from 0 it would never reach its target)";
const std::string voice_rise =
    "segment voice: segment 0 target 0 is outside 1e-45 .. 3.4028235e+38 as segment 1 rises from it (from 0 "
    "it would never reach its target)";

struct Refused {
    std::string message;
    void (*build)(Engine&);
};

const Refused refused[] = {
    // shapers: thresholds and knees below 0, shares and gains that are no finite number
    {"clipper: level -0.5 is outside 0 .. inf", [](Engine& e) { clip_new(e, {.level = -0.5f}); }},
    {"clipper: wet inf is not a finite number", [](Engine& e) { clip_new(e, {.wet = inf}); }},
    {"bit mask shaper: wet -inf is not a finite number", [](Engine& e) { bitmask_new(e, {.wet = -inf}); }},
    {"sample and hold: wet inf is not a finite number", [](Engine& e) { sample_hold_new(e, {.wet = inf}); }},
    {"two-slope shaper: knee -0.25 is outside 0 .. inf", [](Engine& e) { twoslope_new(e, {.knee = -0.25f}); }},
    {"two-slope shaper: gain_high -inf is not a finite number",
     [](Engine& e) { twoslope_new(e, {.gain_high = -inf}); }},
    {"rectifier: wet inf is not a finite number", [](Engine& e) { rectify_new(e, {.wet = inf}); }},
    {"half-scale reflector: wet -inf is not a finite number", [](Engine& e) { reflect_new(e, {.wet = -inf}); }},
    {"random gate: wet inf is not a finite number", [](Engine& e) { randgate_new(e, {.wet = inf}); }},
    {"random gate: threshold is NaN", [](Engine& e) { randgate_new(e, {.threshold = nan}); }},

    // delays: a direct gain below 0, gains that are no finite number, a string that grows, an
    // unstable filter
    {"multi-tap delay: direct -0.5 is outside 0 .. 3.4028235e+38",
     [](Engine& e) { multitap_new(e, {.length = 4, .direct = -0.5f}); }},
    {"multi-tap delay: direct inf is not a finite number",
     [](Engine& e) { multitap_new(e, {.length = 4, .direct = inf}); }},
    {"multi-tap delay: tap gain inf is not a finite number",
     [](Engine& e) { multitap_new(e, {.length = 4, .taps = tap_of_huge_gain}); }},
    {"plucked string: gain 0.50000006 is outside -0.5 .. 0.5",
     [](Engine& e) { pluck_new(e, {.gain = beyond(0.5f), .length = 10}); }},
    {"plucked string: gain -0.50000006 is outside -0.5 .. 0.5",
     [](Engine& e) { pluck_new(e, {.gain = beyond(-0.5f), .length = 10}); }},
    {"plucked string: sum_limit is NaN", [](Engine& e) { pluck_new(e, {.sum_limit = nan, .length = 10}); }},
    {"state-variable filter: f_band 2.5 is outside 0 .. 2", [](Engine& e) { svf_new(e, {.f_band = 2.5f}); }},
    {"state-variable filter: f_low -0.1 is outside 0 .. 2", [](Engine& e) { svf_new(e, {.f_low = -0.1f}); }},
    {"state-variable filter: q -0.01 is outside 0 .. 3.4028235e+38", [](Engine& e) { svf_new(e, {.q = -0.01f}); }},
    {"state-variable filter: wet inf is not a finite number", [](Engine& e) { svf_new(e, {.wet = inf}); }},
    {svf_joint, [](Engine& e) { svf_new(e, {.q = 1.0f, .f_band = beyond(1.0f), .f_low = 2.0f}); }},
    {svf_corner, [](Engine& e) { svf_new(e, {.q = 0.0f, .f_band = 2.0f, .f_low = 2.0f}); }},

    // generators: a factor that grows or turns the level over, increments beyond a cycle, envelope
    // rates below 0 and a sustain outside 0 .. 1
    {"decay generator: factor 1.0000001 is outside 0 .. 1", [](Engine& e) { decaygen_new(e, {.factor = beyond(1.0f)}); }},
    {"decay generator: factor -0.5 is outside 0 .. 1", [](Engine& e) { decaygen_new(e, {.factor = -0.5f}); }},
    {"random bit pattern: prob[3] is NaN",
     [](Engine& e) { randbits_new(e, {.divider = 1, .prob = {0, 0, 0, nan, 0, 0, 0, 0}}); }},
    {"feedback oscillator: freq 44100.004 is outside -44100 .. 44100",
     [](Engine& e) { fbosc_new(e, {.freq = beyond(44100.0f), .table = &e.square}); }},
    {"feedback oscillator: envelope decay -1e-45 is outside 0 .. inf",
     [](Engine& e) { fbosc_new(e, {.table = &e.square, .envelope = {.decay = std::nextafter(0.0f, -1.0f)}}); }},
    {"feedback oscillator: envelope sustain 1.0000001 is outside 0 .. 1",
     [](Engine& e) { fbosc_new(e, {.table = &e.square, .envelope = {.sustain = beyond(1.0f)}}); }},
    {"FM oscillator pair: mod_freq -44100.004 is outside -44100 .. 44100",
     [](Engine& e) { fmpair_new(e, {.mod_freq = beyond(-44100.0f), .mod_table = &e.sine, .car_table = &e.sine}); }},
    {fm_car,
     [](Engine& e) {
         fmpair_new(e, {.mod_freq = 1000.0f, .mod_table = &e.sine, .depth = 3.0f, .car_freq = beyond(41100.0f),
                        .car_table = &e.sine});
     }},
    {fm_depth,
     [](Engine& e) {
         fmpair_new(e, {.mod_freq = -1000.0f, .mod_table = &e.sine, .depth = beyond(44.1f), .car_table = &e.sine});
     }},
    {"FM oscillator pair: envelope release -1 is outside 0 .. inf",
     [](Engine& e) {
         fmpair_new(e, {.mod_table = &e.sine, .envelope = {.release = -1.0f}, .car_table = &e.sine});
     }},

    // voices: pans outside 0 .. 1, envelope rates below 0
    {"enveloped voice: pan -0.1 is outside 0 .. 1", [](Engine& e) { voice_new(e, {.envelope = {}, .pan = -0.1f}); }},
    {"enveloped voice: pan 3 is outside 0 .. 1", [](Engine& e) { voice_new(e, {.envelope = {}, .pan = 3.0f}); }},
    {"enveloped voice: envelope attack -1 is outside 0 .. inf",
     [](Engine& e) { voice_new(e, {.envelope = {.attack = -1.0f}, .pan = 0.5f}); }},
    {"enveloped voice: envelope sustain -0.25 is outside 0 .. 1",
     [](Engine& e) { voice_new(e, {.envelope = {.sustain = -0.25f}, .pan = 0.5f}); }},
    {"segment voice: pan 1.5 is outside 0 .. 1", [](Engine& e) { segvoice_new(e, {.pan = 1.5f}); }},
    {"segment voice: segment 0 ratio -2 is outside 0 .. inf",
     [](Engine& e) { segvoice_new(e, {.pan = 0.5f, .segments = voice_negative_ratio}); }},
    {"segment voice: segment 0 target -0.25 is outside 0 .. 3.4028235e+38",
     [](Engine& e) { segvoice_new(e, {.pan = 0.5f, .segments = voice_below_zero}); }},
    {voice_rise, [](Engine& e) { segvoice_new(e, {.pan = 0.5f, .segments = voice_rising_from_zero}); }},

    // control-rate units: increments beyond a cycle, values that are no finite number, segments
    // that never end
    {"control oscillator: freq -44100.004 is outside -44100 .. 44100",
     [](Engine& e) { ctlosc_new(e, {.freq = beyond(-44100.0f), .table = &e.sine, .dest = &destination}); }},
    {"control oscillator: depth inf is not a finite number",
     [](Engine& e) { ctlosc_new(e, {.table = &e.sine, .depth = inf, .dest = &destination}); }},
    {"control oscillator: offset -inf is not a finite number",
     [](Engine& e) { ctlosc_new(e, {.table = &e.sine, .offset = -inf, .dest = &destination}); }},
    {"exponential segment envelope: start -1 is outside 0 .. 3.4028235e+38",
     [](Engine& e) { expenv_new(e, {.dest = &destination, .start = -1.0f, .segments = rising}); }},
    {exp_start, [](Engine& e) { expenv_new(e, {.dest = &destination, .start = 0.0f, .segments = rising}); }},
    {exp_rise,
     [](Engine& e) { expenv_new(e, {.dest = &destination, .start = 1.0f, .segments = falling_to_zero_then_rising}); }},
    {"exponential segment envelope: segment 0 ratio -0.5 is outside 0 .. inf",
     [](Engine& e) { expenv_new(e, {.dest = &destination, .start = 1.0f, .segments = negative_ratio}); }},
    {"exponential segment envelope: segment 0 target inf is not a finite number",
     [](Engine& e) { expenv_new(e, {.dest = &destination, .start = 1.0f, .segments = endless_target}); }},
    {"exponential segment envelope: segment 0 target -0.5 is outside 0 .. 3.4028235e+38",
     [](Engine& e) { expenv_new(e, {.dest = &destination, .start = 1.0f, .segments = below_zero}); }},
    {"linear segment envelope: start inf is not a finite number",
     [](Engine& e) { linenv_new(e, {.dest = &destination, .start = inf, .segments = to_minus_infinity}); }},
    {"linear segment envelope: segment 1 target -inf is not a finite number",
     [](Engine& e) { linenv_new(e, {.dest = &destination, .segments = to_minus_infinity}); }},
};

TEST(Ranges, ValuesOutsideTheirFieldsAreRefusedAndBuildNothing) {
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.message);
        velmor_test::RecordingEngine r;
        EXPECT_THROW(c.build(r.engine), Error);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(units_of(r.engine), 0);
    }
}

// The kit's setter checks the gain as the constructor does, and a refused one leaves the tap.
TEST(Ranges, ARefusedTapGainLeavesTheTap) {
    velmor_test::RecordingEngine r;
    constexpr Tap one[] = {{.delay = 2, .gain = 0.5}};
    Multitap& d = multitap_new(r.engine, {.length = 4, .taps = one});
    EXPECT_THROW(multitap_set_tap(d, 0, 3, -1e39), Error);
    EXPECT_EQ(r.message, "multi-tap delay: tap gain -inf is not a finite number");
    EXPECT_EQ(d.tap_gain(0), 0.5f);
    EXPECT_EQ(d.tap_offset(0), 2);
    multitap_set_tap(d, 0, 3, -0.75);          // a negative gain turns the echo over
    EXPECT_EQ(d.tap_gain(0), -0.75f);
}

// The edges of the ranges, and the values a Part gives a meaning to, are taken as they are.
TEST(Ranges, EdgesAndSpecifiedValuesAreTakenAsTheyAre) {
    velmor_test::RecordingEngine r;
    Engine& e = r.engine;
    EXPECT_EQ(pluck_new(e, {.gain = 0.5f, .length = 10}).gain, 0.5f);
    EXPECT_EQ(pluck_new(e, {.gain = -0.5f, .length = 10}).gain, -0.5f);
    const Pluck& endless = pluck_new(e, {.update_limit = -inf, .sum_limit = inf, .sign_limit = -1.0f, .length = 3});
    EXPECT_EQ(endless.update_limit, -inf);
    EXPECT_EQ(svf_new(e, {.q = 0.0f, .f_band = 0.0f, .f_low = 0.0f}).f_band, 0.0f);
    EXPECT_EQ(svf_new(e, {.q = 1.0f, .f_band = 1.0f, .f_low = 2.0f}).f_band, 1.0f);
    EXPECT_EQ(svf_new(e, {.q = 0.0f, .f_band = 2.0f, .f_low = std::nextafter(2.0f, 0.0f)}).f_band, 2.0f);
    EXPECT_EQ(svf_new(e, {.q = 0.0f, .f_band = std::nextafter(2.0f, 0.0f), .f_low = 2.0f}).f_low, 2.0f);
    EXPECT_EQ(svf_new(e, {.q = 1e30f, .f_band = 0.0f, .f_low = 2.0f, .wet = -3.0f}).wet, -3.0f);  // extrapolates
    EXPECT_EQ(decaygen_new(e, {.factor = 1.0f}).factor, 1.0f);
    EXPECT_EQ(decaygen_new(e, {.factor = 0.0f}).factor, 0.0f);
    EXPECT_EQ(voice_new(e, {.envelope = {}, .pan = 0.0f}).pan, 0.0f);
    EXPECT_EQ(voice_new(e, {.envelope = {.attack = inf, .decay = inf, .sustain = 1.0f, .release = inf}, .pan = 1.0f})
                  .env.attack,
              inf);
    EXPECT_EQ(osc_new(e, {.freq = -inf, .table = &e.sine}).freq, -inf);   // silent while it lasts
    EXPECT_EQ(osc_new(e, {.freq = 100000.0f, .table = &e.sine}).freq, 100000.0f);
    EXPECT_EQ(randgate_new(e, {.threshold = -inf}).threshold, -inf);
    EXPECT_EQ(clip_new(e, {.level = inf}).level, inf);
    EXPECT_EQ(twoslope_new(e, {.knee = inf, .gain_low = -2.0f}).gain_low, -2.0f);
    EXPECT_EQ(multitap_new(e, {.length = 4, .direct = 0.0f}).direct, 0.0f);
    EXPECT_EQ(randbits_new(e, {.divider = 1, .prob = {2, -inf, inf, 0, 0, 0, 0, 0}}).prob[2], inf);
    EXPECT_EQ(fbosc_new(e, {.freq = -44100.0f, .table = &e.square}).freq, -44100.0f);
    EXPECT_EQ(fmpair_new(e, {.mod_freq = 1000.0f, .mod_table = &e.sine, .depth = -3.0f, .car_freq = -41100.0f,
                             .car_table = &e.sine})
                  .car_freq,
              -41100.0f);
    EXPECT_EQ(fmpair_new(e, {.mod_freq = 44100.0f, .mod_table = &e.sine, .depth = 1.0f, .car_table = &e.sine}).depth,
              1.0f);
    EXPECT_EQ(ctlosc_new(e, {.freq = 44100.0f, .table = &e.sine, .dest = &destination}).freq, 44100.0f);
    constexpr ExpSegment falling[] = {{1, 0.5, 0.5}};
    EXPECT_EQ(expenv_new(e, {.dest = &destination, .start = 0.0f, .segments = falling}).start, 0.0f);
    const float tiny = std::numeric_limits<float>::denorm_min();
    EXPECT_EQ(expenv_new(e, {.dest = &destination, .start = tiny, .segments = rising}).start, tiny);
    // a rising first segment of a segment voice starts at ratio - 1, above 0 whatever comes before
    constexpr VoiceSegment voice_rising[] = {{1, 1.5, 1.0}, {1, 0.0, 0.0}};
    EXPECT_EQ(segvoice_new(e, {.pan = 1.0f, .segments = voice_rising}).segments.count(), 2);
    EXPECT_TRUE(r.message.empty()) << r.message;
}

// ---- the bounds of the recursive units ----

// The largest magnitude of the filter's states over steps `skip` .. `samples` of silence, struck
// first by an impulse of 1000 unless `strike` is false (the run goes on from where it stood).
float svf_impulse_peak(Svf& u, int samples, int skip = 0, bool strike = true) {
    Engine& e = *u.engine;
    float peak = 0.0f;
    for (int n = 0; n < samples; ++n) {
        e.tape[0] = n == 0 && strike ? 1000.0f : 0.0f;
        e.tape_cursor = &e.tape[0];
        svf_step(&u);
        if (n >= skip) peak = std::max({peak, std::fabs(u.band), std::fabs(u.low)});
    }
    return peak;
}

// On the bound f_band (f_low + 2 q) = 4 an impulse rings on at 22050 Hz, once the other mode has
// died away, neither growing nor fading over a long run; the next float above is refused, and 1%
// above (written past the constructor) the impulse grows a million-fold within a few thousand
// samples.
TEST(Ranges, TheFilterIsBoundedOnItsBoundAndGrowsBeyondIt) {
    struct Case { float q, f_low, bound; };
    constexpr Case cases[] = {{1.0f, 2.0f, 1.0f}, {3.0f, 2.0f, 0.5f}, {1.5f, 1.0f, 1.0f}, {0.5f, 1.0f, 2.0f},
                              {7.75f, 0.5f, 0.25f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "q " << c.q << " f_low " << c.f_low);
        velmor_test::RecordingEngine r;
        EXPECT_THROW(svf_new(r.engine, {.q = c.q, .f_band = beyond(c.bound), .f_low = c.f_low}), Error);
        Svf& on = svf_new(r.engine, {.q = c.q, .f_band = c.bound, .f_low = c.f_low});
        const float ringing = svf_impulse_peak(on, 2000, 1000);
        const float late = svf_impulse_peak(on, 1000000, 999000, false);
        EXPECT_GT(ringing, 1.0f);
        EXPECT_LE(late, 1.001f * ringing);
        EXPECT_GE(late, 0.999f * ringing);

        Svf& past = svf_new(r.engine, {.q = c.q, .f_band = c.bound, .f_low = c.f_low});
        past.f_band = store(double(c.bound) * 1.01);
        EXPECT_GT(svf_impulse_peak(past, 5000), 1.0e6f * ringing);
    }
}

// Undamped with both factors 2, the two eigenvalues meet at -1 and an impulse grows without end:
// that one point of the bound is refused. Just inside it the filter rings without growing.
TEST(Ranges, TheUndampedFilterStopsJustShortOfBothFactors2) {
    velmor_test::RecordingEngine r;
    Svf& inside = svf_new(r.engine, {.q = 0.0f, .f_band = std::nextafter(2.0f, 0.0f), .f_low = 2.0f});
    const float early = svf_impulse_peak(inside, 20000);
    EXPECT_LE(svf_impulse_peak(inside, 1000000, 980000, false), 1.01f * early);

    Svf& corner = svf_new(r.engine, {.q = 0.0f, .f_band = 1.0f, .f_low = 2.0f});
    corner.f_band = 2.0f;
    const float first = svf_impulse_peak(corner, 1000);
    EXPECT_GT(svf_impulse_peak(corner, 100000, 99000, false), 50.0f * first) << "the corner grows, if only linearly";
}

// The largest magnitude a string writes over `samples` steps.
float pluck_peak(Pluck& p, int samples) {
    Engine& e = *p.engine;
    float peak = 0.0f;
    e.tape_cursor = &e.tape[0];
    for (int n = 0; n < samples; ++n) {
        pluck_step(&p);
        peak = std::max(peak, std::fabs(e.tape[0]));
    }
    return peak;
}

// Each recirculated entry is gain x (a +- b): at |gain| 0.5 no entry ever exceeds the largest one
// the trigger wrote, whatever the draws decide (sums, differences, inversions, plays); at 0.51 the
// line's steady part grows by 2% every period.
TEST(Ranges, AStringNeverGrowsAtGainOneHalfAndGrowsBeyond) {
    for (const float gain : {0.5f, -0.5f}) {
        velmor_test::RecordingEngine r;
        Pluck& p = pluck_new(r.engine, {.update_limit = 0.9f, .sum_limit = 0.6f, .sign_limit = 0.7f, .gain = gain,
                                        .length = 37});
        pluck_trigger(r.engine, 0);
        float loudest = 0.0f;
        for (float v : p.line()) loudest = std::max(loudest, std::fabs(v));
        EXPECT_LE(pluck_peak(p, 2000000), loudest) << "gain " << gain;
    }
    velmor_test::RecordingEngine r;
    Pluck& p = pluck_new(r.engine, {.gain = 0.5f, .length = 37});
    p.gain = 0.51f;
    pluck_trigger(r.engine, 0);
    EXPECT_GT(pluck_peak(p, 100000), 1.0e6f);
}

// The feedback oscillator's increment is its output times its level times 1050 / 32768: with the
// envelope at the edges of its ranges the level stays within 0 .. 1 and the increment within
// +-1050 for good, on the square table whose output is full scale.
TEST(Ranges, TheFeedbackOscillatorsIncrementStaysWithinItsLevel) {
    const EnvelopeShape shapes[] = {
        {.divider = 1, .attack = inf, .decay = 0.0f, .sustain = 1.0f, .hold = 1, .release = 0.0f},
        {.divider = 1, .attack = 1.0f, .decay = inf, .sustain = 0.0f, .release = inf},
        {.divider = 3, .delay = 7, .attack = 0.001f, .decay = 0.0005f, .sustain = 0.5f, .hold = 100, .release = 0.0001f},
    };
    for (const EnvelopeShape& shape : shapes) {
        velmor_test::RecordingEngine r;
        FbOsc& f = fbosc_new(r.engine, {.divider = 1, .freq = 21917.734375f, .table = &r.engine.square,
                                        .envelope = shape});
        float largest = 0.0f;
        for (int n = 0; n < 1000000; ++n) {
            r.engine.tape_cursor = &r.engine.tape[0];
            fbosc_step(&f);
            largest = std::max(largest, std::fabs(f.freq));
            ASSERT_TRUE(f.env.level >= 0.0f && f.env.level <= 1.0f) << n;
        }
        EXPECT_LE(largest, 1050.0f);
        EXPECT_GT(largest, 0.0f) << "the fixture must drive itself";
    }
}

// A rise from the smallest start above 0 still ends on its target; from 0 its factor would run
// away (0 times an infinite factor is NaN) and write NaN into the destination.
TEST(Ranges, AnExponentialRiseEndsFromAnyStartAbove0) {
    velmor_test::RecordingEngine r;
    float dest = -1.0f;
    ExpEnv& u = expenv_new(r.engine, {.dest = &dest, .start = std::numeric_limits<float>::denorm_min(),
                                      .segments = std::span(rising)});
    for (int n = 0; n < 200 && u.segment == 0; ++n) expenv_step(&u);
    EXPECT_EQ(u.segment, 1);
    EXPECT_EQ(dest, 1.0f);

    constexpr ExpSegment slow[] = {{2, 1.0, 2.0}};      // a tick every other block: the value shows
    ExpEnv& zero = expenv_new(r.engine, {.dest = &dest, .start = 1.0f, .segments = slow});
    zero.start = 0.0f;
    for (int n = 0; n < 400; ++n) expenv_step(&zero);
    EXPECT_EQ(zero.segment, 0);
    EXPECT_TRUE(std::isnan(dest));
}

}  // namespace
