// Segment voice: multiplies one tape slot by an exponential segment envelope and a gain, and pans
// the result onto the left and right buses. Stepped once per sample from the voice run list; its
// periods are in samples, its levels plain factors.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace kestrunix {

// One segment: a tick every `period` samples (0 or below: every sample) multiplies the level by
// `ratio` until it passes `target`, where it is clamped.
struct VoiceSegment {
    std::int16_t period = 0;
    double ratio = 0.0;
    double target = 0.0;
};

struct SegVoice {
    std::uint16_t segments = 0;
    std::uint16_t segment = 0;             // equal to `segments` once all are done
    std::uint16_t period_count = 32767;    // the first sample is a tick
    float level = 1.0f;
    std::vector<std::int16_t> periods;
    std::vector<float> ratios;             // above 1.0 the segment rises, otherwise it falls
    std::vector<float> targets;
    float pan = 0.0f;                      // share sent left; 1 - pan goes right
    float gain = 0.0f;                     // silent until the first retrigger
    SegVoice* next = nullptr;
};

// The segment list must hold at least one and at most 65535 segments.
SegVoice* segvoice_new(float pan, SegVoice* last, std::span<const VoiceSegment> segments);
SegVoice* segvoice_step(SegVoice* v);
void segvoice_run(void* v);                // segvoice_step in the voice run list's form
void segvoice_retrigger(SegVoice* v, float gain);
void* segvoice_get(const void* head, std::uint16_t i);
void segvoice_free_all();

}  // namespace kestrunix
