// Control oscillator and the two control-rate segment envelopes. Each step runs once per control
// block; values are stored as 32-bit floats after evaluation in double precision.
#include "control.hpp"

#include <cmath>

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

std::uint16_t segment_count(std::size_t n, const char* kind) {
    if (n == 0 || n > 65535) internal_error(kind);
    return std::uint16_t(n);
}

}  // namespace

CtlOsc* ctlosc_new(const CtlOscSpec& params, CtlOsc* last) {
    if (!params.table || !params.dest) internal_error("control oscillator without a table or a destination");
    CtlOsc* o = new CtlOsc{};
    o->divider = params.divider;
    o->freq = params.freq;
    o->table = params.table;
    o->depth = params.depth;
    o->offset = params.offset;
    o->dest = params.dest;
    return kind_link(kind<CtlOsc>(), o, last, ctlosc_get);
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

void ctlosc_trigger(std::uint16_t i) {
    CtlOsc* o = trigger_target(kind<CtlOsc>(), i);
    if (!o) return;
    o->phase = 0.0f;
    o->divider_count = 32767;
}

void* ctlosc_get(const void*, std::uint16_t i) { return chain_get(kind<CtlOsc>(), i); }

void ctlosc_free_all() { kind_free_all(kind<CtlOsc>()); }

ExpEnv* expenv_new(float* dest, float start, ExpEnv* last, std::span<const ExpSegment> segments) {
    const std::uint16_t n = segment_count(segments.size(), "an exponential envelope needs 1 to 65535 segments");
    ExpEnv* e = new ExpEnv{};
    e->dest = dest;
    e->segments = n;
    e->start = start;
    for (const ExpSegment& s : segments) {
        e->periods.push_back(s.period);
        e->targets.push_back(store(s.target));
        e->ratios.push_back(store(s.ratio));
    }
    e->factor = first_factor(e->ratios[0]);
    return kind_link(kind<ExpEnv>(), e, last, expenv_get);
}

ExpEnv* expenv_step(ExpEnv* e) {
    if (e->segment == e->segments) return e->next;   // done: the destination keeps its value
    const std::uint16_t s = e->segment;
    const double base = s == 0 ? double(e->start) : double(e->targets[s - 1]);
    const double r = e->ratios[s];
    const float t = e->targets[s];
    ++e->period_count;
    // signed against unsigned on purpose: a period of 0 or below ticks on every step
    if (int(e->periods[s]) > int(e->period_count)) {
        *e->dest = store(double(e->factor) * base);
        return e->next;
    }
    e->period_count = 0;
    e->factor = store(double(e->factor) * r);
    const double value = base * double(e->factor);
    if ((r > 1.0 && value > double(t)) || (r <= 1.0 && value < double(t))) {
        e->factor = 1.0f;
        ++e->segment;
        *e->dest = t;
    }
    return e->next;
}

void expenv_trigger(std::uint16_t i) {
    ExpEnv* e = trigger_target(kind<ExpEnv>(), i);
    if (!e) return;
    e->period_count = 32767;
    e->segment = 0;
    e->factor = first_factor(e->ratios[0]);
}

void* expenv_get(const void*, std::uint16_t i) { return chain_get(kind<ExpEnv>(), i); }

void expenv_free_all() { kind_free_all(kind<ExpEnv>()); }

LinEnv* linenv_new(float* dest, float start, LinEnv* last, std::span<const LinSegment> segments) {
    const std::uint16_t n = segment_count(segments.size(), "a linear envelope needs 1 to 65535 segments");
    for (const LinSegment& s : segments)
        if (s.steps == 0) internal_error("a linear envelope segment needs at least one step");
    LinEnv* e = new LinEnv{};
    e->dest = dest;
    e->segments = n;
    e->start = start;
    for (const LinSegment& s : segments) {
        e->periods.push_back(s.period);
        e->targets.push_back(store(s.target));
        e->steps.push_back(s.steps);
    }
    return kind_link(kind<LinEnv>(), e, last, linenv_get);
}

LinEnv* linenv_step(LinEnv* e) {
    if (e->segment == e->segments) {
        *e->dest = e->targets[e->segments - 1];
        return e->next;
    }
    const std::uint16_t s = e->segment;
    const double base = s == 0 ? double(e->start) : double(e->targets[s - 1]);
    const double t = e->targets[s];
    ++e->period_count;
    if (e->periods[s] > e->period_count) return e->next;
    e->period_count = 0;
    // the value for the step before it is counted: a segment's first tick writes its base exactly
    const double step = e->step, steps = e->steps[s];
    *e->dest = base > t ? store(base - (base - t) * step / steps) : store(base + (t - base) * step / steps);
    ++e->step;
    if (e->step == e->steps[s]) {
        ++e->segment;
        e->step = 0;
    }
    return e->next;
}

void linenv_trigger(std::uint16_t i) {
    LinEnv* e = trigger_target(kind<LinEnv>(), i);
    if (!e) return;
    e->period_count = 32767;
    e->segment = 0;
    e->step = 0;
}

void* linenv_get(const void*, std::uint16_t i) { return chain_get(kind<LinEnv>(), i); }

void linenv_free_all() { kind_free_all(kind<LinEnv>()); }

}  // namespace kestrunix
