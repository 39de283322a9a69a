// Control oscillator and the two control-rate segment envelopes. Each step runs once per control
// block; values are stored as 32-bit floats after evaluation in double precision.
#include "control.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"
#include "table.hpp"

namespace kestrunix {

namespace {

// A rising first segment starts its factor just above 0 (ratio 1.01 gives 0.01), a falling one
// at 1.0, so that the value starts near 0 or at the start value.
float first_factor(float ratio) {
    return ratio >= 1.0f ? store(double(ratio) - 1.0) : 1.0f;
}

// The number of segments a unit of kind `unit` is given: 1 .. 65535, or a programming error.
void check_segment_count(const Engine& e, const char* unit, std::size_t n) {
    checked_u16(e, unit, "segment count", std::int64_t(n), 1, 65535);
}

// "segment 3 period": names the segment whose field is refused.
std::string segment_field(std::size_t k, const char* field) {
    return "segment " + std::to_string(k) + " " + field;
}

}  // namespace

CtlOsc& ctlosc_new(Engine& e, const CtlOscSpec& params) {
    // One correction each way keeps the phase in the cycle only for increments within a cycle.
    refuse_outside(e, CtlOsc::kind_name, {{"freq", params.freq, -phase_cycle, phase_cycle},
                                          {"depth", params.depth, -any_finite, any_finite},
                                          {"offset", params.offset, -any_finite, any_finite}});
    if (!params.table) internal_error(e, "control oscillator without a table");
    if (!params.dest) internal_error(e, "control oscillator without a destination");
    const std::uint16_t divider = checked_u16(e, CtlOsc::kind_name, "divider", params.divider);
    auto o = std::make_unique<CtlOsc>();
    o->divider = divider;
    o->freq = params.freq;
    o->table = params.table;
    o->depth = params.depth;
    o->offset = params.offset;
    o->dest = params.dest;
    return kind_append(e, std::move(o));
}

CtlOsc* ctlosc_step(CtlOsc* o) {
    const float v = table_read_divided(*o->table, o->phase);
    *o->dest = store(double(v) * (double(o->depth) / 32768.0) + double(o->offset));
    ++o->divider_count;
    if (o->divider_count >= o->divider) {
        o->divider_count = 0;
        o->phase = phase_step_once(o->phase, o->freq);
    }
    return o->next;
}

void ctlosc_trigger(CtlOsc& o) {
    o.phase = 0.0f;
    o.divider_count = 32767;
}

void ctlosc_trigger(Engine& e, std::uint16_t i) {
    if (CtlOsc* o = trigger_target<CtlOsc>(e, i)) ctlosc_trigger(*o);
}

ExpEnv& expenv_new(Engine& e, const ExpEnvSpec& params) {
    refuse_outside(e, ExpEnv::kind_name, {{"start", params.start, 0.0, any_finite}});
    if (!params.dest) internal_error(e, "exponential segment envelope without a destination");
    check_segment_count(e, ExpEnv::kind_name, params.segments.size());
    Line<ExpEnv::Segment> line(params.segments.size());
    for (std::size_t k = 0; k < line.size(); ++k) {
        const ExpSegment& s = params.segments[k];
        line[k].period = checked_i16(e, ExpEnv::kind_name, segment_field(k, "period").c_str(), s.period);
        line[k].target = store(s.target);
        line[k].ratio = store(s.ratio);
        refuse_outside_segment(e, ExpEnv::kind_name, k, line[k].ratio, line[k].target,
                               k == 0 ? params.start : line[k - 1].target, k == 0 ? "start" : nullptr);
    }
    auto u = std::unique_ptr<ExpEnv>(new ExpEnv{.segments = SegmentList<ExpEnv::Segment>(std::move(line))});
    u->dest = params.dest;
    u->start = params.start;
    u->factor = first_factor(u->segments[0].ratio);
    return kind_append(e, std::move(u));
}

ExpEnv* expenv_step(ExpEnv* u) {
    if (u->segment == u->segments.count()) return u->next;   // done: the destination keeps its value
    const std::uint16_t s = u->segment;
    const double base = s == 0 ? double(u->start) : double(u->segments[s - 1].target);
    const double r = u->segments[s].ratio;
    const float t = u->segments[s].target;
    ++u->period_count;
    // signed against unsigned on purpose: a period of 0 or below ticks on every step
    if (int(u->segments[s].period) > int(u->period_count)) {
        *u->dest = store(double(u->factor) * base);
        return u->next;
    }
    u->period_count = 0;
    u->factor = store(double(u->factor) * r);
    const double value = base * double(u->factor);
    if ((r > 1.0 && value > double(t)) || (r <= 1.0 && value < double(t))) {
        u->factor = 1.0f;
        ++u->segment;
        *u->dest = t;
    }
    return u->next;
}

void expenv_trigger(ExpEnv& u) {
    u.period_count = 32767;
    u.segment = 0;
    u.factor = first_factor(u.segments[0].ratio);
}

void expenv_trigger(Engine& e, std::uint16_t i) {
    if (ExpEnv* u = trigger_target<ExpEnv>(e, i)) expenv_trigger(*u);
}

LinEnv& linenv_new(Engine& e, const LinEnvSpec& params) {
    // Straight lines between finite values stay between them.
    refuse_outside(e, LinEnv::kind_name, {{"start", params.start, -any_finite, any_finite}});
    if (!params.dest) internal_error(e, "linear segment envelope without a destination");
    check_segment_count(e, LinEnv::kind_name, params.segments.size());
    Line<LinEnv::Segment> line(params.segments.size());
    for (std::size_t k = 0; k < line.size(); ++k) {
        const LinSegment& s = params.segments[k];
        line[k].period = checked_u16(e, LinEnv::kind_name, segment_field(k, "period").c_str(), s.period);
        line[k].target = store(s.target);
        refuse_outside(e, LinEnv::kind_name,
                       {{segment_field(k, "target").c_str(), line[k].target, -any_finite, any_finite}});
        // a step of 0 would divide by zero and never end the segment
        line[k].steps = checked_u16(e, LinEnv::kind_name, segment_field(k, "steps").c_str(), s.steps, 1, 65535);
    }
    auto u = std::unique_ptr<LinEnv>(new LinEnv{.segments = SegmentList<LinEnv::Segment>(std::move(line))});
    u->dest = params.dest;
    u->start = params.start;
    return kind_append(e, std::move(u));
}

LinEnv* linenv_step(LinEnv* u) {
    const std::uint16_t count = u->segments.count();
    if (u->segment == count) {
        *u->dest = u->segments[count - 1].target;
        return u->next;
    }
    const std::uint16_t s = u->segment;
    const double base = s == 0 ? double(u->start) : double(u->segments[s - 1].target);
    const double t = u->segments[s].target;
    ++u->period_count;
    if (u->segments[s].period > u->period_count) return u->next;
    u->period_count = 0;
    // the value for the step before it is counted: a segment's first tick writes its base exactly
    const double step = u->step, steps = u->segments[s].steps;
    *u->dest = base > t ? store(base - (base - t) * step / steps) : store(base + (t - base) * step / steps);
    ++u->step;
    if (u->step == u->segments[s].steps) {
        ++u->segment;
        u->step = 0;
    }
    return u->next;
}

void linenv_trigger(LinEnv& u) {
    u.period_count = 32767;
    u.segment = 0;
    u.step = 0;
}

void linenv_trigger(Engine& e, std::uint16_t i) {
    if (LinEnv* u = trigger_target<LinEnv>(e, i)) linenv_trigger(*u);
}

}  // namespace kestrunix
