// The sine-cluster piece's block render as its two files share it: the working memory of a group
// of voices, the render's code variants and the check that a network is the piece's. The render of a group is in clusters_block.cpp, the
// block step on one thread or shared among threads in clusters_threads.cpp.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/engine.hpp"
#include "kit/osc.hpp"
#include "kit/table.hpp"
#include "kit/voice.hpp"
#include "piece/clusters.hpp"

namespace velmor::block_render {

using kestrunix::Engine;
using kestrunix::Envelope;
using kestrunix::Osc;
using kestrunix::Stage;
using kestrunix::Voice;
using kestrunix::Wavetable;
using kestrunix::table_size;

constexpr int frames = kestrunix::block_frames;
constexpr int lanes = 32;                  // voices whose phase recurrences run interleaved


struct BlockLevels {
    alignas(64) float level[frames + 16];  // the level each sample multiplies by (+ fill slack)
    std::uint8_t silent[frames];           // samples whose output is 0 whatever the input
    int silent_count;
    bool all_zero;                         // every level of the block is 0.0
    bool all_finite;
};

// A released voice at level 0 that no evaluation can raise (release >= 0): every evaluation
// leaves the level at 0.0, and the block needs only the count moved on.
inline bool settled(const Envelope& v) { return v.stage == Stage::release && v.level == 0.0f && v.release >= 0.0f; }

// A wavetable as pairs of neighbouring entries in double: one voice's sample reads one pair.
struct PairTable {
    const Wavetable* source = nullptr;
    alignas(16) double pair[table_size - 1][2];
};

// A wavetable for the render that looks it up from registers: its entries 0 .. 127 and, index for
// index, their right-hand neighbours 1 .. 128 are loaded from the table itself into vectors of 16,
// so that both reads of a sample take an index of 0 .. 127.
struct RegisterTable {
    const Wavetable* source = nullptr;
};

// The envelopes of a group's voices run side by side over one block: each voice's level before the
// block (step 0) and after each of its evaluations, which evaluations were silent (the wait's), and
// where they fall; by step, then voice.
struct GroupEnvelopes {
    alignas(64) float level[frames + 1][lanes];
    alignas(64) float stage[frames][lanes];                // the stage each evaluation was in (0: silent)
    alignas(64) float any_silent[lanes];                   // 1 where any evaluation was
    alignas(64) float nonzero[lanes];                      // 0 where every level of the block is 0
    alignas(64) float infinite[lanes];                     // 0 where every level is finite
    bool settled[lanes];                                   // settled before the block
    int first[lanes], period[lanes], steps[lanes];
};

// The samples whose phases the render of a group turns from by sample to by voice at a time.
constexpr int chunk = 16;

// A sounding voice of a group as the render of a regular group takes it: the voice, what its
// samples are multiplied by, and where its table is.
struct VoicePlan {
    int j;                                 // the voice in its group
    bool wide_gain;                        // 4 x gain overflows a float
    bool silent;                           // some of its samples are silent evaluations
    bool float_share;                      // 1 - pan is a float
    bool even;                             // an evaluation every 16 samples, the first within 16
    int first;                             // the first evaluation
    float gain4, pan;
    double gain, right_share, left_gain, right_gain;
    const void* table;                     // RegisterTable or PairTable
};

struct Scratch {
    alignas(32) float lane_phase[frames][lanes];   // phase at the start of each sample, by sample
    alignas(32) float phase[lanes][frames];        // the same, by voice
    alignas(32) float out[frames];
    alignas(32) float mix_left[frames];
    alignas(32) float mix_right[frames];
    BlockLevels env;
    GroupEnvelopes envelopes;
    // The render of a regular group: phases by sample for two pieces (the one turned to by voice
    // into `phase` while the recurrences fill the other), each voice's levels and silent samples
    // over the block, the voices that sound, in voice order.
    alignas(64) float lane_ring[2][chunk][lanes];
    alignas(64) float out_ring[2][frames];                 // x times the levels, for two voices
    alignas(64) float voice_level[lanes][frames];
    alignas(64) std::int32_t voice_silent[lanes][frames];   // -1 at a silent sample
    VoicePlan plan[lanes];
    float last_sample[lanes];                      // what each oscillator left in its tape slot
    PairTable tables[4];                           // built afresh every block
    int table_count = 0;
    RegisterTable register_tables[4];              // the same, for the lookups from registers
    int register_table_count = 0;
};

// The fixed left and right gains of the piece's voices, which the mix multiplies with the moving
// voice gains.
struct ChannelGains {
    const float* left;
    const float* right;
};

using RenderGroup = void (*)(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                             int first, const float* voice_gain);
// A whole block's mix into the engine's output block, as put_frames stores it frame by frame from
// the block's start: the floats interleaved, and each clipped and truncated to 16 bits.
using FramesOut = void (*)(const float* mix_left, const float* mix_right, float* out_float, std::int16_t* out_block);

// The render in its variants, each the same source for one instruction set: a group's voices
// rendered and added to the block's mix, and the mix put into the output block.
struct Variant {
    RenderGroup group;
    FramesOut out;
};

// The widest variant that `widest` allows and the processor runs.
Variant variant(BlockCode widest);

// The oscillator samples times the levels of one voice's block, out[s] = read(phase[s]) * level[s],
// by the lookups from registers as the code variant `code` compiles them (a variant this processor
// cannot run is left to the narrower ones; the phases within [0, 44100]). The render uses them in
// its AVX-512 code; the others, where they run slower, are here so that the same source is tested
// on every processor.
void register_samples(BlockCode code, const Wavetable& t, const float* phase, const float* level, float* out);

// Every phase where the render can take it: outside [0, 44100] only by an outside write (the
// oscillator's own step never leaves it), which the per-sample steps render instead.
bool phases_renderable(const std::vector<Osc*>& osc);

}  // namespace velmor::block_render
