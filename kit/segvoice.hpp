// Segment voice: multiplies one tape slot by an exponential segment envelope and a gain, and pans
// the result onto the left and right buses. Stepped once per sample from the voice run list; its
// periods are in samples, its levels plain factors. The constructor refuses a value outside the
// range beside its field.
#pragma once
#include <cstdint>
#include <span>

#include "envelope.hpp"

namespace kestrunix {

// One segment, as the constructor takes it: a tick every `period` samples (-32768 .. 32767; 0 or
// below: every sample) multiplies the level by `ratio` (0 .. inf) until it passes `target`
// (0 .. any finite), where it is clamped. A rising segment after the first (ratio above 1)
// starts from the previous target, which must then be above 0.
struct VoiceSegment {
    std::int64_t period = 0;
    double ratio = 0.0;
    double target = 0.0;
};

struct SegVoice {
    static constexpr const char* kind_name = "segment voice";
    // One segment as the voice holds it.
    struct Segment {
        std::int16_t period = 0;
        float ratio = 0.0f;                // 0 .. inf: above 1.0 the segment rises, otherwise it falls
        float target = 0.0f;               // 0 .. any finite
    };
    std::uint16_t segment = 0;             // equal to the segment count once all are done
    std::uint16_t period_count = 32767;    // the first sample is a tick
    float level = 1.0f;                    // a factor of 0 or more, ending on each target
    SegmentList<Segment> segments;         // 1 .. 65535, fixed at construction
    float pan = 0.0f;                      // share sent left, 0 .. 1; 1 - pan goes right
    float gain = 0.0f;                     // silent until the first retrigger, which sets the row's
                                           // level (not checked: the piece's table holds it)
    Engine* engine = nullptr;              // the engine it was built into
    SegVoice* next = nullptr;
};

struct SegVoiceSpec {
    float pan = 0.0f;                      // 0 .. 1
    std::span<const VoiceSegment> segments{};  // 1 .. 65535, copied
};

// Appended to e's chain of segment voices.
SegVoice& segvoice_new(Engine& e, const SegVoiceSpec& params);
// Reads the slot under the tape cursor, writes one slot of each bus and moves all three cursors
// on; returns the next segment voice of the chain.
SegVoice* segvoice_step(SegVoice* v);
void segvoice_run(void* v);                // segvoice_step in the voice run list's form
// Sets the gain and starts segment 0 again.
void segvoice_retrigger(SegVoice* v, float gain);

}  // namespace kestrunix
