// The sine-cluster piece's block render as its two files share it: the working memory of a group
// of voices, what the voices keep for a mix that threads add in turn, the render's code variants
// and the check that a network is the piece's. The render of a group is in clusters_block.cpp, the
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
// The samples of a block that the threads' mix adds at a time.
constexpr int mix_piece = 32;


struct BlockLevels {
    alignas(32) float level[frames + 8];   // the level each sample multiplies by (+ fill slack)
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

// A wavetable as vectors of 16 entries, for the render that looks them up from registers: entries
// 0 .. 127 and, index for index, their right-hand neighbours 1 .. 128, so that both reads of a
// sample take an index of 0 .. 127.
struct RegisterTable {
    const Wavetable* source = nullptr;
    alignas(64) float entry[table_size - 1];
    alignas(64) float next[table_size - 1];
};

struct Scratch {
    alignas(32) float lane_phase[frames][lanes];   // phase at the start of each sample, by sample
    alignas(32) float phase[lanes][frames];        // the same, by voice
    alignas(32) float out[frames];
    alignas(32) float mix_left[frames];
    alignas(32) float mix_right[frames];
    BlockLevels env;
    float last_sample[lanes];                      // what each oscillator left in its tape slot
    PairTable tables[4];                           // built afresh every block
    int table_count = 0;
    RegisterTable register_tables[4];              // the same, for the lookups from registers
    int register_table_count = 0;
};

// What the voices of one thread's groups send to the mix in one block, kept for the mix that adds
// every voice in voice order: each sounding voice's left and right shares per sample and its two
// gains, from which the mix forms the terms it adds, in voice order. Quiet voices add nothing and
// are left out.
struct Shares {
    struct Terms {
        alignas(64) float left[frames];
        alignas(64) float right[frames];
        double left_gain, right_gain;
    };
    std::vector<Terms> terms;
    int count = 0;
    // Called between every eight voices of a render into these shares, where set: the threads'
    // mix takes what it can then.
    void (*poll)(void*) = nullptr;
    void* poll_with = nullptr;

    explicit Shares(int voices) : terms(std::size_t(voices)) {}
};

// The fixed left and right gains of the piece's voices, which the mix multiplies with the moving
// voice gains.
struct ChannelGains {
    const float* left;
    const float* right;
};

using RenderGroup = void (*)(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                             int first, const float* voice_gain);
using RenderKept = void (*)(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                            int first, const float* voice_gain, Shares* shares);
using MixShares = void (*)(const Shares& sh, int begin, float* mix_left, float* mix_right);

// The render in its variants, each the same source for one instruction set: direct (the mix added
// as the voices come) and kept (the shares kept for the mix of all threads).
struct Variant {
    RenderGroup group;
    RenderKept kept;
    MixShares mix;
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
