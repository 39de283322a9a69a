// Segment voice: an exponential segment envelope run per sample on one tape slot, with a gain set
// by each retrigger and a pan between the buses. Levels end exactly on each segment's target.
#include "segvoice.hpp"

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

SegVoice* segvoice_new(float pan, SegVoice* last, std::span<const VoiceSegment> segments) {
    if (segments.empty() || segments.size() > 65535)
        internal_error("a segment voice needs 1 to 65535 segments");
    SegVoice* v = new SegVoice{};
    v->segments = std::uint16_t(segments.size());
    for (const VoiceSegment& s : segments) {
        v->periods.push_back(s.period);
        v->ratios.push_back(store(s.ratio));
        v->targets.push_back(store(s.target));
    }
    v->level = first_level(v->ratios[0]);
    v->pan = pan;
    return kind_link(kind<SegVoice>(), v, last, segvoice_get);
}

SegVoice* segvoice_step(SegVoice* v) {
    const float x = *engine.tape_cursor++;
    if (v->segment != v->segments) {
        const std::uint16_t s = v->segment;
        ++v->period_count;
        // signed against unsigned on purpose: a period of 0 or below ticks on every sample
        if (!(int(v->periods[s]) > int(v->period_count))) {
            v->period_count = 0;
            const float r = v->ratios[s];
            v->level = store(double(v->level) * double(r));
            const float t = v->targets[s];
            if ((r > 1.0f && v->level > t) || (r <= 1.0f && v->level < t)) {
                v->level = t;
                ++v->segment;
            }
        }
    }
    float out = store(double(v->level) * double(x));
    out = store(double(out) * double(v->gain));
    *engine.left_cursor++ = store(double(out) * double(v->pan));
    *engine.right_cursor++ = store((1.0 - double(v->pan)) * double(out));
    return v->next;
}

void segvoice_run(void* v) { segvoice_step(static_cast<SegVoice*>(v)); }

void segvoice_retrigger(SegVoice* v, float gain) {
    v->gain = gain;
    v->period_count = 32767;
    v->segment = 0;
    v->level = first_level(v->ratios[0]);
}

void* segvoice_get(const void*, std::uint16_t i) { return chain_get(kind<SegVoice>(), i); }

void segvoice_free_all() { kind_free_all(kind<SegVoice>()); }

}  // namespace kestrunix
