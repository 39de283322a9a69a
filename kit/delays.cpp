// Multi-tap delay, plucked string and state-variable filter: constructors, steps, triggers and
// the functions that remake a line. Delay lines are owned by their unit, made by the constructor
// (or by the function that changes their size) and freed with it; no step allocates.
#include "delays.hpp"

#include <cmath>
#include <limits>

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"
#include "shapers.hpp"

namespace kestrunix {

namespace {

// Line lengths are 16-bit numbers: longer lines would need a wider read position.
std::uint16_t checked_length(const Engine& e, const char* unit, std::int64_t length) {
    return checked_u16(e, unit, "length", length, 1, 65535);
}

// Taps are read before the input is written, so a tap `length - delay` entries on from the write
// position returns the input of `delay` samples ago; delay 0 wraps to a full line back.
std::int32_t tap_offset_for(const Engine& e, std::size_t length, std::int64_t delay) {
    const std::uint16_t d = checked_u16(e, Multitap::kind_name, "tap delay", delay, 0, std::int64_t(length));
    return std::int32_t(length) - std::int32_t(d);
}

// Echoes are turned over by a negative gain; only a gain that is no number at all is refused.
void refuse_tap_gain(const Engine& e, double gain) {
    refuse_outside(e, Multitap::kind_name, {{"tap gain", store(gain), -any_finite, any_finite}});
}

// With no input the filter's band and low states move by the matrix
//   [1 - f_band q, f_band; -f_low (1 - f_band q), 1 - f_low f_band],
// of determinant 1 - f_band q and trace 2 - f_band q - f_low f_band. Both eigenvalues stay on or
// within the unit circle while 0 <= f_band q <= 2 and 0 <= f_low f_band <= 4 - 2 f_band q, which
// for factors of 0 or more comes to f_band (f_low + 2 q) <= 4. On the edges nothing is lost (q 0
// rings at the corner, the bound itself at 22050 Hz) but an impulse does not grow; beyond the
// bound it grows every sample. One point of the edge is a double eigenvalue of -1, where an
// impulse grows without end: q 0 with both factors 2.
void refuse_unstable(const Engine& e, float q, float f_band, float f_low) {
    const double others = double(f_low) + 2.0 * double(q);
    if (others <= 0.0) return;
    const double high = q == 0.0f && f_low == 2.0f ? double(std::nextafter(2.0f, 0.0f)) : 4.0 / others;
    refuse_outside(e, Svf::kind_name, {{"f_band", f_band, 0.0, high}},
                   "for this q and f_low (the filter is stable while f_band (f_low + 2 q) is at most 4)");
}

}  // namespace

Multitap& multitap_new(Engine& e, const MultitapSpec& params) {
    // The line holds past inputs only, so no gain can make the delay unstable; a negative direct
    // gain would only turn the dry signal over against its own echoes.
    refuse_outside(e, Multitap::kind_name, {{"direct", params.direct, 0.0, any_finite}});
    for (const Tap& tap : params.taps) refuse_tap_gain(e, tap.gain);
    const std::uint16_t length = checked_length(e, Multitap::kind_name, params.length);
    auto u = std::make_unique<Multitap>();
    u->line_ = Line<float>(length, 0.0f);
    u->tap_offsets_ = Line<std::int32_t>(params.taps.size());
    u->tap_gains_ = Line<float>(params.taps.size());
    for (std::size_t t = 0; t < params.taps.size(); ++t) {
        u->tap_offsets_[t] = tap_offset_for(e, length, params.taps[t].delay);
        u->tap_gains_[t] = store(params.taps[t].gain);
    }
    u->direct = params.direct;
    return kind_append(e, std::move(u));
}

Multitap* multitap_step(Multitap* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    const std::uint32_t length = std::uint32_t(u->line_.size());
    float sum = 0.0f;
    for (std::size_t t = 0; t < u->tap_offsets_.size(); ++t) {
        // Offset and position are both below `length`, or the offset equals it, so one
        // subtraction brings the sum into the line. It is kept at full width: for lines longer
        // than 32768 samples a 16-bit sum would wrap and read the wrong sample.
        std::uint32_t j = std::uint32_t(u->tap_offsets_[t]) + u->pos_;
        if (j >= length) j -= length;
        sum = store(double(sum) + double(u->tap_gains_[t]) * double(u->line_[j]));
    }
    u->line_[u->pos_] = x;
    ++u->pos_;
    *e.tape_cursor = store(double(u->direct) * double(x) + double(sum));
    if (u->pos_ >= length) u->pos_ = 0;
    return u->next;
}

void multitap_set_tap(Multitap& u, std::size_t tap, std::int64_t delay, double gain) {
    const Engine& e = *u.engine;
    if (tap >= u.tap_offsets_.size())
        internal_error(e, std::string(Multitap::kind_name) + ": no tap number " + std::to_string(tap) + " (it has " +
                              std::to_string(u.tap_offsets_.size()) + ")");
    refuse_tap_gain(e, gain);
    u.tap_offsets_[tap] = tap_offset_for(e, u.line_.size(), delay);
    u.tap_gains_[tap] = store(gain);
}

Pluck& pluck_new(Engine& e, const PluckSpec& params) {
    // Each recirculated entry is gain x (a +- b): at most 2 |gain| times the largest entry, so
    // within +-0.5 the line never grows, and beyond it the line's steady part grows by 2 |gain|
    // every period. The limits are compared with draws of 0 .. 1.0000305: any number is a choice.
    refuse_outside(e, Pluck::kind_name,
                   {{"gain", params.gain, -0.5, 0.5}, {"update_limit", params.update_limit, -unbounded, unbounded},
                    {"sum_limit", params.sum_limit, -unbounded, unbounded},
                    {"sign_limit", params.sign_limit, -unbounded, unbounded}});
    const std::uint16_t length = checked_length(e, Pluck::kind_name, params.length);
    auto u = std::make_unique<Pluck>();
    u->update_limit = params.update_limit;
    u->sum_limit = params.sum_limit;
    u->sign_limit = params.sign_limit;
    u->gain = params.gain;
    u->line_ = Line<float>(length, 0.0f);
    return kind_append(e, std::move(u));
}

namespace {

// 16-bit position; the line is at most 65535 entries, so the increment never wraps before the
// comparison sends it back to 0.
void advance(std::uint16_t& pos, std::size_t length) {
    ++pos;
    if (pos >= length) pos = 0;
}

}  // namespace

Pluck* pluck_step(Pluck* u) {
    Engine& e = *u->engine;
    // One draw decides all three questions of this sample.
    const float r = noise_unit(e);
    if (r > u->update_limit) {
        *e.tape_cursor = u->line_[u->pos_];
        advance(u->pos_, u->line_.size());
        return u->next;
    }
    const std::uint16_t k = u->pos_;
    const float a = u->line_[k];
    advance(u->pos_, u->line_.size());
    const float b = u->line_[u->pos_];
    float y = r > u->sum_limit ? store(double(u->gain) * (double(a) - double(b)))
                               : store(double(u->gain) * (double(a) + double(b)));
    if (r > u->sign_limit) y = -y;
    *e.tape_cursor = y;
    u->line_[k] = y;
    return u->next;
}

void pluck_trigger(Pluck& u) {
    for (float& entry : u.line_) entry = noise_raw(*u.engine);
}

void pluck_trigger(Engine& e, std::uint16_t i) {
    if (Pluck* u = trigger_target<Pluck>(e, i)) pluck_trigger(*u);
}

void pluck_set_length(Pluck& u, std::int64_t length) {
    const std::uint16_t n = checked_length(*u.engine, Pluck::kind_name, length);
    u.line_ = Line<float>(n, 0.0f);
    u.pos_ = 0;
}

Svf& svf_new(Engine& e, const SvfSpec& params) {
    refuse_outside(e, Svf::kind_name,
                   {{"q", params.q, 0.0, any_finite}, {"f_band", params.f_band, 0.0, 2.0},
                    {"f_low", params.f_low, 0.0, 2.0}, {"wet", params.wet, -any_finite, any_finite}});
    refuse_unstable(e, params.q, params.f_band, params.f_low);
    auto u = std::make_unique<Svf>();
    u->q = params.q;
    u->f_band = params.f_band;
    u->f_low = params.f_low;
    u->mode = params.mode;
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

Svf* svf_step(Svf* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    // All four states move on every sample, whichever one is heard.
    u->high = store(double(x) - double(u->band) * double(u->q) + double(u->low));
    u->band = store(double(u->band) + double(u->f_band) * double(u->high));
    u->low = store(double(u->low) - double(u->f_low) * double(u->band));
    u->mid = store((double(u->high) + double(u->low)) * 0.5);
    // Input that was NaN or infinite would stay in the states for good: they start again from
    // silence, and the filter follows its input again from the next number on.
    if (!(std::fabs(double(u->high) + double(u->band) + double(u->low)) <= std::numeric_limits<double>::max())) {
        u->high = u->band = u->low = u->mid = 0.0f;
        if (u->mode <= SvfMode::mid) *e.tape_cursor = 0.0f;
        return u->next;
    }
    switch (u->mode) {
    case SvfMode::high_pass: *e.tape_cursor = wet_mix(x, u->high, u->wet); break;
    case SvfMode::band_pass: *e.tape_cursor = wet_mix(x, u->band, u->wet); break;
    case SvfMode::low_pass: *e.tape_cursor = wet_mix(x, u->low, u->wet); break;
    case SvfMode::mid: *e.tape_cursor = wet_mix(x, u->mid, u->wet); break;
    default: break;  // the input passes unchanged
    }
    return u->next;
}

}  // namespace kestrunix
