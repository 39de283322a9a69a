// Control oscillator and the two control-rate segment envelopes. Each step runs once per control
// block; values are stored as 32-bit floats after evaluation in double precision.
#include "kit/control.hpp"

#include <cmath>

#include "engine/kinds.hpp"
#include "engine/numeric.hpp"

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

CtlOsc* ctlosc_new(std::uint16_t divider, float freq, const Wavetable& table, float depth,
                   float offset, float* dest, CtlOsc* last) {
    CtlOsc* o = new CtlOsc{};
    o->divider = divider;
    o->freq = freq;
    o->table = &table;
    o->depth = depth;
    o->offset = offset;
    o->dest = dest;
    return kind_link(engine.kinds.ctlosc, o, last, ctlosc_get);
}

CtlOsc* ctlosc_step(CtlOsc* o) {
    const Wavetable& t = *o->table;
    const float p = store(double(o->phase) / blocks_per_second);
    const std::uint16_t i = trunc_u16(p);
    const float f = store(double(p) - std::floor(double(p)));
    // Phase 44100 reads entry 128 with f = 0. Rounding can leave the phase a hair above 44100,
    // where entry 129 would be read; the table ends there, and entry 128 is the right value.
    const float v = i < 128 ? store((1.0 - double(f)) * double(t[i]) + double(f) * double(t[i + 1]))
                            : t[128];
    *o->dest = store(double(v) * (double(o->depth) / 32768.0) + double(o->offset));
    ++o->divider_count;
    if (o->divider_count >= o->divider) {
        o->divider_count = 0;
        o->phase = store(double(o->phase) + double(o->freq));
        if (o->phase > 44100.0f) o->phase = store(double(o->phase) - 44100.0);
        if (o->phase < 0.0f) o->phase = store(double(o->phase) + 44100.0);
    }
    return o->next;
}

void ctlosc_trigger(std::uint16_t i) {
    if (int(i) >= int(engine.kinds.ctlosc.count)) return;
    CtlOsc* o = kind_lookup(engine.kinds.ctlosc.head, i);
    o->phase = 0.0f;
    o->divider_count = 32767;
}

void* ctlosc_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.ctlosc, i); }

void ctlosc_free_all() { kind_free_all(engine.kinds.ctlosc); }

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
    return kind_link(engine.kinds.expenv, e, last, expenv_get);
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
    if (int(i) >= int(engine.kinds.expenv.count)) return;
    ExpEnv* e = kind_lookup(engine.kinds.expenv.head, i);
    e->period_count = 32767;
    e->segment = 0;
    e->factor = first_factor(e->ratios[0]);
}

void* expenv_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.expenv, i); }

void expenv_free_all() { kind_free_all(engine.kinds.expenv); }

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
    return kind_link(engine.kinds.linenv, e, last, linenv_get);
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
    if (int(i) >= int(engine.kinds.linenv.count)) return;
    LinEnv* e = kind_lookup(engine.kinds.linenv.head, i);
    e->period_count = 32767;
    e->segment = 0;
    e->step = 0;
}

void* linenv_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.linenv, i); }

void linenv_free_all() { kind_free_all(engine.kinds.linenv); }

}  // namespace kestrunix
