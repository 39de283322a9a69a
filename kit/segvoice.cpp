// Segment voice: an exponential segment envelope run per sample on one tape slot, with a gain set
// by each retrigger and a pan between the buses. Levels end exactly on each segment's target.
#include "segvoice.hpp"

#include <memory>
#include <string>

#include "../engine/engine.hpp"
#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

namespace {

// A rising first segment starts just above 0 (ratio 1.01 gives 0.01), a falling one at 1.0.
float first_level(float ratio) {
    return ratio >= 1.0f ? store(double(ratio) - 1.0) : 1.0f;
}

}  // namespace

SegVoice& segvoice_new(Engine& e, const SegVoiceSpec& params) {
    refuse_outside(e, SegVoice::kind_name, {{"pan", params.pan, 0.0, 1.0}});
    checked_u16(e, SegVoice::kind_name, "segment count", std::int64_t(params.segments.size()), 1, 65535);
    Line<SegVoice::Segment> line(params.segments.size());
    for (std::size_t k = 0; k < line.size(); ++k) {
        const VoiceSegment& s = params.segments[k];
        const std::string field = "segment " + std::to_string(k) + " period";
        line[k].period = checked_i16(e, SegVoice::kind_name, field.c_str(), s.period);
        line[k].ratio = store(s.ratio);
        line[k].target = store(s.target);
        // The first level of a rising first segment is its ratio - 1, above 0: only later ones
        // can start from 0.
        refuse_outside_segment(e, SegVoice::kind_name, k, line[k].ratio, line[k].target,
                               k == 0 ? 0.0f : line[k - 1].target, nullptr, k > 0);
    }
    auto v = std::unique_ptr<SegVoice>(new SegVoice{.segments = SegmentList<SegVoice::Segment>(std::move(line))});
    v->level = first_level(v->segments[0].ratio);
    v->pan = params.pan;
    return kind_append(e, std::move(v));
}

SegVoice* segvoice_step(SegVoice* v) {
    Engine& e = *v->engine;
    const float x = *e.tape_cursor++;
    if (v->segment != v->segments.count()) {
        const SegVoice::Segment& seg = v->segments[v->segment];
        ++v->period_count;
        // signed against unsigned on purpose: a period of 0 or below ticks on every sample
        if (!(int(seg.period) > int(v->period_count))) {
            v->period_count = 0;
            const float r = seg.ratio;
            v->level = store(double(v->level) * double(r));
            const float t = seg.target;
            if ((r > 1.0f && v->level > t) || (r <= 1.0f && v->level < t)) {
                v->level = t;
                ++v->segment;
            }
        }
    }
    float out = store(double(v->level) * double(x));
    out = store(double(out) * double(v->gain));
    *e.left_cursor++ = store(double(out) * double(v->pan));
    *e.right_cursor++ = store((1.0 - double(v->pan)) * double(out));
    return v->next;
}

void segvoice_run(void* v) { segvoice_step(static_cast<SegVoice*>(v)); }

void segvoice_retrigger(SegVoice* v, float gain) {
    v->gain = gain;
    v->period_count = 32767;
    v->segment = 0;
    v->level = first_level(v->segments[0].ratio);
}

}  // namespace kestrunix
