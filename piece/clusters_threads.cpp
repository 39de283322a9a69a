// The sine-cluster piece's block step: its render on the calling thread, or shared among threads
// that render a batch of blocks at once while the calling thread runs the next batch's control
// steps. Every thread count gives the bytes of one thread: the mix adds the voices in voice order.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__EMSCRIPTEN_PTHREADS__)
#include <emscripten/threading.h>
#endif

#include "engine/engine.hpp"
#include "engine/frame.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/osc.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"
#include "piece/clusters.hpp"
#include "piece/clusters_block.hpp"

namespace velmor {

using namespace kestrunix;
using namespace block_render;

namespace {

// How long a thread with nothing to do looks again before it sleeps: longer than the gap between
// two batches, so that a thread that has done its part of one is awake for the next (a sleeper
// takes tens of microseconds to wake).
constexpr std::chrono::microseconds spin_time{300};

// The blocks of a batch: the control steps the calling thread runs ahead of the threads' render.
constexpr int batch_blocks = 32;

void relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// A count that threads wait on: a waiting thread looks again for a short while, then sleeps until
// the count moves. The sleepers are counted, so that moving the count calls on the system only when
// one sleeps. The sleep is the system's own wait on the 32 bits (on the web the module's futex:
// there the library's wait is a poll that backs off to naps of 8 ms).
class WaitCount {
public:
    std::uint32_t load() const { return value_.load(std::memory_order_acquire); }

    void store(std::uint32_t v) {
        value_.store(v, std::memory_order_seq_cst);
        wake();
    }

    // Until done(count) holds; with `look`, looking again for spin_time before sleeping.
    template <class Done>
    void wait(Done done, bool look = true) const {
        const auto until = std::chrono::steady_clock::now() + spin_time;
        for (int i = 1; look; ++i) {
            if (done(load())) return;
            relax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
        }
        for (;;) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            // Looked at after the sleeper is counted: a move after this look wakes it.
            const std::uint32_t now = value_.load(std::memory_order_seq_cst);
            if (!done(now)) sleep(now);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            if (done(load())) return;
        }
    }

private:
    void sleep(std::uint32_t now) const {
#if defined(__EMSCRIPTEN_PTHREADS__)
        emscripten_futex_wait(const_cast<std::atomic<std::uint32_t>*>(&value_), now, INFINITY);
#else
        value_.wait(now, std::memory_order_seq_cst);
#endif
    }

    void wake() {
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
#if defined(__EMSCRIPTEN_PTHREADS__)
        emscripten_futex_wake(&value_, INT_MAX);
#else
        value_.notify_all();
#endif
    }

    std::atomic<std::uint32_t> value_{0};
    mutable std::atomic<int> sleepers_{0};
};

// How many parts render the coming batch: the most that make it fastest. Every count gives the same
// bytes, so the choice is free to follow the machine. The run is timed in rounds of five batches,
// the first two of which are not counted (where the count changes, the batches before must finish
// first and the next starts afresh, which is no measure of the count itself). After a few rounds
// at the count it holds, one round is tried at the next count down (or up) the ladder, or, every
// other trial, three counts down (or up): a trial that gives a lower time a block than the held
// count's becomes the held count, and the next trial goes on the same way at once; one that does
// not turns the way round for the next trial, after more rounds at the held count the more trials
// in a row have lost. Each count's time is a running mean of its rounds, so that one round
// disturbed by the machine moves it only part of the way.
class Pace {
public:
    explicit Pace(int most) {
        for (int c = 1; c < most; c = std::max(c + 1, c * 5 / 4)) ladder_.push_back(c);
        ladder_.push_back(most);
        held_ = trying_ = int(ladder_.size()) - 1;
        mean_.assign(ladder_.size(), 0.0);
    }

    // The count for a batch of `blocks` blocks, the time since the last call closing the last one.
    int next(std::size_t blocks) {
        const auto now = std::chrono::steady_clock::now();
        if (last_blocks_ > 0 && in_round_ > untimed) {
            round_time_ += std::chrono::duration<double>(now - last_).count();
            round_blocks_ += last_blocks_;
        }
        last_ = now;
        last_blocks_ = blocks;
        if (++in_round_ > round_batches) end_round();
        return ladder_[std::size_t(trying_)];
    }

private:
    static constexpr int round_batches = 5;    // batches of a round
    static constexpr int untimed = 2;          // its first batches, not timed
    // Rounds at the held count after a trial that lost, doubled for every loss in a row (up to 16
    // times), so that trials of a slower count cost little once the held one is the best.
    static constexpr int held_rounds = 2;

    void end_round() {
        bool won = false;
        if (round_blocks_ > 0) {
            const double per_block = round_time_ / double(round_blocks_);
            double& m = mean_[std::size_t(trying_)];
            m = m == 0.0 ? per_block : 0.5 * m + 0.5 * per_block;
            if (trying_ != held_) {
                won = m < mean_[std::size_t(held_)];
                if (won)
                    held_ = trying_;
                else
                    down_ = !down_;
                losses_ = won ? 0 : std::min(losses_ + 1, 6);
                wait_ = won ? 0 : held_rounds << losses_;
            }
        }
        in_round_ = 1;
        round_time_ = 0.0;
        round_blocks_ = 0;
        trying_ = held_;
        if (wait_ > 0 || mean_[std::size_t(held_)] == 0.0) {
            --wait_;
            return;
        }
        // A trial, or the other way where this way has no count left. Every other trial goes three
        // steps, so that counts that differ too little to tell apart (on a machine with more
        // threads than cores, several counts above the cores it has free) do not hold the trials
        // in a flat stretch.
        far_ = !far_;
        const int step = far_ ? 3 : 1;
        auto trial = [&](bool down) {
            const int t = down ? held_ - step : held_ + step;
            return std::clamp(t, 0, int(ladder_.size()) - 1);
        };
        int t = trial(down_);
        if (t == held_) {
            down_ = !down_;
            t = trial(down_);
        }
        trying_ = t;
    }

    std::vector<int> ladder_;                  // the counts tried, from 1 to the most, about 5/4 apart
    std::vector<double> mean_;                 // seconds a block at each, 0 before its first round
    int held_ = 0, trying_ = 0;
    bool down_ = true;                         // the way of the next trial
    bool far_ = true;                          // whether the last trial went three steps
    int wait_ = 0;                             // rounds at the held count before the next trial
    int losses_ = 0;                           // trials lost in a row
    int in_round_ = 0;
    double round_time_ = 0.0;
    std::size_t round_blocks_ = 0, last_blocks_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

// One block of a batch, as the threads render it: the voices' gains for it and the rows that fired
// in its control step (nothing for a block whose control step has applied them).
struct BlockWork {
    const float* voice_gain;
    std::span<const RowFiring> fired;
};

// What a batch's threads read of the batch's blocks, written by the calling thread while no thread
// reads it. A thread reads it only between a raise of its count of readers and a check that
// `batch` is still its batch, and lowers the count after; the calling thread clears `batch` and
// waits for no readers before it writes the record again, so that a thread that lost its core for
// a while and wakes in a later batch reads nothing that is being rewritten. The counts are many,
// each on a cache line of its own, so that threads raising theirs at every piece of work do not
// pass one line from core to core.
struct BatchRecord {
    struct alignas(64) Readers {
        std::atomic<int> count{0};
    };
    static constexpr int reader_counts = 64;

    std::atomic<std::uint32_t> batch{0};   // the batch described, 0 while it is written
    std::array<Readers, reader_counts> readers;
    std::atomic<int>& reader(int thread) { return readers[std::size_t(thread % reader_counts)].count; }
    bool read() const {
        for (const Readers& r : readers)
            if (r.count.load() != 0) return true;
        return false;
    }
    int count = 0;
    const BlockWork* work = nullptr;
    ChannelGains gains{};
    Variant variant{};
    std::vector<int> range_first;          // each range's first 16 voices, and the end of the last
    std::uint32_t cut = 0;                 // which cut of the ranges that is
    void (*on_taken)(void* with, const ClustersPiece::TakenWork& taken) = nullptr;
    void* on_taken_with = nullptr;
};

// The threads that share a run's blocks, made once with the first batch that uses them. Each
// thread of a batch has a range of voices, and the batch is cut into pieces of work: the render of
// one range through a step of two blocks, which takes the blocks' running sums as the ranges
// before it left them and adds its voices to them in voice order, rendering and mixing each group
// in one go as one thread does. The ranges follow one another through each step as a wave: a
// thread renders its range's step as soon as the range before has rendered it, so that only the
// blocks' sums pass from thread to thread. The calling thread's range is the last: it runs the
// next batch's control steps and hands the last batch over first, while the wave comes to it. A
// batch begins before the one before has finished, each range entering it from the record that
// range's last step left, so that a thread goes on into the next batch when its part is done.
//
// A piece of work changes nothing that others read until it is done: it starts from copies of its
// range's units as the step before left them, and keeps what it leaves (the units, the tape
// slots, the sums) in a record of its thread's own. The first record put in place is the piece's,
// so that a piece that is late (its thread has lost its core) is done by a thread that waits for
// it, and whichever is first counts: every try gives the same bits. A thread that has done a late
// piece of a range takes that range's next pieces at once, as it comes to need them, until the
// range's own thread is back. Nothing waits for a thread that has lost its core, but for the
// moment it takes to copy a block's gains (see BatchRecord).
//
// How many threads take a batch is chosen as the run goes (see Pace): on a machine with more work
// than cores, fewer threads may render faster. Threads left out of a batch take no part in it.
class RenderThreads {
    // The voices that ranges are cut in: half a group, so that the threads' parts can be nearly
    // even; a range's voices are rendered in groups of `lanes` from its first.
    static constexpr int unit = lanes / 2;

public:
    RenderThreads(int parts, int voices)
        : parts_(parts), voices_(voices), units_((voices + unit - 1) / unit),
          per_batch_(parts * (max_steps + 1)), slot_count_(2 * per_batch_),
          slots_(new Word[std::size_t(slot_count_)]),
          attempts_(new Word[std::size_t(slot_count_)]),
          adopted_(new Word[std::size_t(2 * parts)]), pace_(parts),
          unit_ns_(new std::atomic<std::int32_t>[std::size_t(units_)]) {
        for (int g = 0; g < units_; ++g) unit_ns_[std::size_t(g)].store(0);
        range_ns_.reset(new Word[std::size_t(parts)]);
        for (int r = 0; r < parts; ++r) range_ns_[std::size_t(r)].store(0);
        for (int i = 0; i < slot_count_; ++i) {
            slots_[std::size_t(i)].store(0);
            attempts_[std::size_t(i)].store(0);
        }
        for (int w = 0; w < 2 * parts; ++w) adopted_[std::size_t(w)].store(0);
        for (int w = 0; w < parts; ++w) {
            own_.push_back(std::make_unique<Own>(w, record_capacity(), voices));
        }
    }

    // Starts the threads; false, with none left running, when the system cannot give them.
    bool start() {
        for (int w = 0; w + 1 < parts_; ++w) {
            try {
                threads_.emplace_back([this, w] { work(w); });
            } catch (const std::system_error&) {
                stop();
                return false;
            }
        }
        return true;
    }

    ~RenderThreads() { stop(); }

    int parts() const { return parts_; }

    // Waits until no thread is still in a batch. A thread that was late may be trying a piece of
    // work again after its batch was finished, reading the engine's tables; once the render
    // returns, whoever owns the engine may reset or free it. A thread that wakes after this finds
    // the threads closed and takes no part until the next batch begins.
    void quiesce() {
        open_.store(false);
        while (busy_.load() != 0) std::this_thread::yield();
    }

    std::int64_t done_again() const { return done_again_.load(std::memory_order_relaxed); }
    int voices() const { return voices_; }

    // How the threads share the coming batch of `count` blocks: how many take part and their
    // ranges. Called once before each begin.
    void plan(int count) {
        const int active = pace_.next(std::size_t(count));
        if (active != int(ranges_.size()) - 1 || ++since_ranges_ >= 16) share_out(active);
    }

    // Whether the batch planned goes on from the records of the batch begun before it, which may
    // still be rendering: the ranges are the same. Otherwise it starts from the units as that
    // batch left them, put back in the piece, and is begun only once that batch has finished.
    bool goes_on() const { return begun_ != 0 && ranges_ == begun_ranges_; }

    // Starts the blocks of a batch of the piece, described by `record` (its blocks written): the
    // threads render them until finish, which the calling thread's own range is left to. With
    // `fresh`, the voices start from the units as they are; else from where the batch before left
    // them. At most two batches are begun and not finished: the threads go on into the next
    // batch as soon as their part of one is done.
    void begin(const ClustersPiece& piece, Scratch& own, const Variant& v, BatchRecord& record, bool fresh) {
        const int count = record.count;
        const int active = int(ranges_.size()) - 1;
        record.range_first = ranges_;
        record.cut = cut_;
        const bool carried = !fresh && goes_on();
        if (!carried) put_back(nullptr);
        const std::uint32_t m = next_batch();
        // A slot or a try written in an earlier batch is none of this one's.
        const std::uint64_t empty = std::uint64_t(m) << 32;
        Own& me = *own_[std::size_t(parts_ - 1)];
        if (carried) {
            // Each range enters with the record its last block of the batch before is put in
            // place with: here if it is in place, else by the thread that puts it (see put).
            carry_into_[m & 1].store(m);
            for (int r = 0; r < active; ++r) {
                const std::uint64_t v = slots_[std::size_t(piece_slot(begun_, steps(begun_count_) - 1, r))].load();
                if (placed(v, begun_)) place_entry(m, r, std::uint32_t(v) - 1);
            }
        } else {
            for (int r = 0; r < active; ++r) {
                Record& rec = take_record(me);
                const int first = record.range_first[std::size_t(r)] * unit;
                const int n = std::min(record.range_first[std::size_t(r) + 1] * unit, voices_) - first;
                for (int j = 0; j < n; ++j) {
                    rec.osc[std::size_t(j)] = *piece.osc[std::size_t(first + j)];
                    rec.voice[std::size_t(j)] = *piece.voice[std::size_t(first + j)];
                }
                rec.batch = m;
                rec.keep = 1;
                rec.slot = -1;
                me.kept.push_back(&rec);
                slots_[std::size_t(entry(m, r))].store(empty | (rec.handle + 1));
            }
        }
        osc_ = &piece.osc;
        voice_ = &piece.voice;
        own_scratch_ = &own;
        record.gains = {piece.left_gain.data(), piece.right_gain.data()};
        record.variant = v;
        record.on_taken = piece.on_taken;
        record.on_taken_with = piece.on_taken_with;
        record.batch.store(m);
        records_[m & 1].store(&record);
        begun_ = m;
        begun_count_ = count;
        begun_ranges_ = ranges_;
        open_.store(true);
        batch_.store(m);
    }

    // The calling thread's range of the oldest batch begun and not finished, then the pieces of
    // work of it not yet done (done again where they are late); then the blocks' mixes put in
    // place.
    void finish(float (*mix)[2][frames]) {
        // What the calling thread did since the last batch's end (the next batch's control steps,
        // the last one's output, the hand-over), a block: the share of a range it has no time for.
        const std::uint32_t m = finished_.load() + 1;
        const BatchRecord& record = *records_[m & 1].load();
        const int count = record.count;
        if (ended_count_ > 0) {
            const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - ended_at_).count();
            const double per_block = std::min(ns / double(count), 4.0 * caller_ns_ + 1000.0);
            caller_ns_ = caller_ns_ == 0.0 ? per_block : caller_ns_ + (per_block - caller_ns_) / 8.0;
        }
        Own& me = *own_[std::size_t(parts_ - 1)];
        me.scratch = own_scratch_;
        Batch& b = me.batch;
        b.m = m;
        b.count = count;
        b.gains = record.gains;
        b.variant = record.variant;
        b.range_first = record.range_first;
        b.cut = record.cut;
        b.on_taken = nullptr;
        const int active = int(b.range_first.size()) - 1;
        take_work(me, active - 1);
        const int last = steps(count) - 1;
        for (int k = 0; k <= last; ++k) settle(me, piece_slot(m, k, active - 1));
        for (int r = 0; r < active; ++r) settle(me, piece_slot(m, last, r));
        for (int k = 0; k < count; ++k) {
            const Record& r = record_at(piece_slot(m, k / blocks_a_piece, active - 1));
            std::memcpy(mix[k], r.sum[k % blocks_a_piece], sizeof mix[k]);
        }
        // Where the batch left each range: the units are put back in the piece only when they are
        // needed there (see put_back), since the next batch goes on from these records.
        ended_.resize(std::size_t(active));
        for (int r = 0; r < active; ++r) {
            ended_[std::size_t(r)] = std::uint32_t(slots_[std::size_t(piece_slot(m, last, r))].load()) - 1;
            // The next batch, begun already, has each range enter from here, whoever put it.
            if (carry_into_[(m + 1) & 1].load() == m + 1) place_entry(m + 1, r, ended_[std::size_t(r)]);
        }
        ended_ranges_ = b.range_first;
        ended_count_ = count;
        units_behind_ = tape_behind_ = true;
        finished_.store(m);
        ended_at_ = std::chrono::steady_clock::now();
    }

    // The units and tape slots as the last batch finished left them, put back in the piece and the
    // engine: the units before a batch that starts from them, both once the render ends. A batch
    // goes on from the records of the one before, which are kept until the batch after it begins.
    void put_back(Engine* e) {
        for (std::size_t r = 0; r + 1 < ended_ranges_.size() && (units_behind_ || (e && tape_behind_)); ++r) {
            const Record& rec = record_by(ended_[r]);
            const int first = ended_ranges_[r] * unit, n = std::min(ended_ranges_[r + 1] * unit, voices_) - first;
            for (int j = 0; j < n; ++j) {
                if (units_behind_) {
                    *(*osc_)[std::size_t(first + j)] = rec.osc[std::size_t(j)];
                    *(*voice_)[std::size_t(first + j)] = rec.voice[std::size_t(j)];
                }
                if (e && tape_behind_) e->tape[std::size_t(first + j)] = rec.last_sample[std::size_t(j)];
            }
        }
        units_behind_ = false;
        if (e) tape_behind_ = false;
    }

private:
    static constexpr int max_blocks = batch_blocks;
    // The blocks of a piece of work: two, so that what every piece costs besides its render (the
    // copies of its units, the hand-overs between threads) comes once for two blocks.
    static constexpr int blocks_a_piece = 2;
    static constexpr int max_steps = max_blocks / blocks_a_piece;
    static constexpr int steps(int blocks) { return (blocks + blocks_a_piece - 1) / blocks_a_piece; }

    // What a try at a range's render through its blocks leaves: the range's units after them,
    // what each oscillator left in its tape slot, and the blocks' sums up to the range's last
    // voice. Records belong to the thread that fills them; others read one only while they have it
    // pinned (see pin).
    struct Record {
        explicit Record(int voices)
            : osc(std::size_t(voices)), voice(std::size_t(voices)), last_sample(std::size_t(voices)) {}
        std::atomic<int> readers{0};
        std::uint32_t handle = 0;
        std::uint32_t batch = 0;           // the batch it was put in place for
        int keep = 0;                      // batches after that one that may read it
        int slot = -1;                     // the piece of work it holds; -1 for a range entering
        int readers_of[2] = {-1, -1};      // the pieces of its batch that read it (-1: none)
        std::vector<Osc> osc;
        std::vector<Voice> voice;
        std::vector<float> last_sample;
        alignas(64) float sum[blocks_a_piece][2][frames];
    };

    // A batch as a thread saw it when it joined it.
    struct Batch {
        std::uint32_t m = 0;
        int count = 0;
        ChannelGains gains{};
        Variant variant{};
        std::vector<int> range_first;
        std::uint32_t cut = 0;
        void (*on_taken)(void* with, const ClustersPiece::TakenWork& taken) = nullptr;
        void* on_taken_with = nullptr;
    };

    // A thread's records, scratch and view of the batch. Records put in place wait in `used`
    // (oldest first) until no piece of work can read them, or in `kept` while a later batch or the
    // batch's end may read them; those of tries that came second are free at once.
    struct Own {
        Own(int w, int capacity, int voices)
            : index(w), capacity(capacity), lookup(new std::atomic<Record*>[std::size_t(capacity)]),
              oscs(std::size_t(voices)), voices(std::size_t(voices)) {
            for (int i = 0; i < capacity; ++i) lookup[std::size_t(i)].store(nullptr);
            for (std::vector<float>& g : gain) g.resize(max_voices);
        }
        int index;
        int capacity;
        std::unique_ptr<std::atomic<Record*>[]> lookup;    // by handle, for the other threads
        std::vector<std::unique_ptr<Record>> records;
        std::deque<Record*> used, kept;
        std::vector<Record*> free;
        std::unique_ptr<Scratch> own_scratch = std::make_unique<Scratch>();
        Scratch* scratch = nullptr;
        std::vector<float> gain[blocks_a_piece];
        std::vector<RowFiring> fired[blocks_a_piece];
        alignas(64) float sums[blocks_a_piece][2][frames];     // as the range before left them
        std::vector<Osc*> oscs;
        std::vector<Voice*> voices;
        Batch batch;
        // The usual time of this thread's tries at a piece, by which it judges others' tries late:
        // a time of its own, so that no line passes between the threads at every try.
        std::int64_t render_ns = 0;
    };

    // A word of its own cache line: the slots of neighbouring pieces are written by different
    // threads, which would otherwise pass the line between their cores at every write.
    struct alignas(64) Word : std::atomic<std::uint64_t> {};

    int record_capacity() const { return 2 * parts_ * (max_steps + 1) + 64; }

    // The longest part of a batch's blocks that ranges cut at `first` give a thread (ns a block):
    // the calling thread's, the last, with what it does besides.
    double longest_part(const std::vector<int>& first, const std::vector<double>& ns) const {
        double longest = 0.0;
        for (std::size_t r = 0; r + 1 < first.size(); ++r) {
            double part = r + 2 == first.size() ? caller_ns_ : 0.0;
            for (int g = first[r]; g < first[r + 1]; ++g) part += ns[std::size_t(g)];
            longest = std::max(longest, part);
        }
        return longest;
    }

    // Cuts the voices into `active` ranges that take about as long, by the times of each 16 (as
    // many each until every 16 have been timed); the ranges stay as they are unless the new
    // ones are shorter by a few per cent, since a batch whose ranges change starts from the units
    // put back in the piece.
    void share_out(int active) {
        since_ranges_ = 0;
        std::vector<int> even(std::size_t(active) + 1);
        for (int w = 0; w <= active; ++w) even[std::size_t(w)] = units_ * w / active;
        std::vector<double> ns(static_cast<std::size_t>(units_));
        for (int g = 0; g < units_; ++g) {
            ns[std::size_t(g)] = double(unit_ns_[std::size_t(g)].load(std::memory_order_relaxed));
            if (ns[std::size_t(g)] <= 0.0) {
                if (active != int(ranges_.size()) - 1) cut(even);
                return;
            }
        }
        // Where every range of the cut in use has been timed whole (its copies and hand-overs
        // with its groups), its time is spread over its 16s by theirs: a range's own costs are
        // not all in its groups' times.
        if (active == int(ranges_.size()) - 1) {
            bool timed = true;
            for (int r = 0; r < active; ++r) timed = timed && range_ns_[std::size_t(r)].load(std::memory_order_relaxed) > 0;
            for (int r = 0; r < active && timed; ++r) {
                double groups = 0.0;
                for (int g = ranges_[std::size_t(r)]; g < ranges_[std::size_t(r) + 1]; ++g) groups += ns[std::size_t(g)];
                const double whole = double(range_ns_[std::size_t(r)].load(std::memory_order_relaxed));
                for (int g = ranges_[std::size_t(r)]; g < ranges_[std::size_t(r) + 1]; ++g) ns[std::size_t(g)] *= whole / groups;
            }
        }
        // The cut whose longest part is the shortest: longest[k][i], the shortest longest part of
        // units 0 .. i - 1 cut into k ranges, and where its last range begins.
        std::vector<double> before(std::size_t(units_) + 1, 0.0);
        for (int g = 0; g < units_; ++g) before[std::size_t(g) + 1] = before[std::size_t(g)] + ns[std::size_t(g)];
        const std::size_t width = std::size_t(units_) + 1;
        const std::size_t rows = std::size_t(std::max(active, 2));
        std::vector<double> longest(rows * width, 1e300);
        std::vector<int> from(rows * width, 0);
        for (int i = 1; i <= units_; ++i) longest[width + std::size_t(i)] = before[std::size_t(i)];
        for (int k = 2; k < active; ++k)
            for (int i = k; i <= units_; ++i)
                for (int j = k - 1; j < i; ++j) {
                    const double part = std::max(longest[std::size_t(k - 1) * width + std::size_t(j)],
                                                 before[std::size_t(i)] - before[std::size_t(j)]);
                    if (part < longest[std::size_t(k) * width + std::size_t(i)]) {
                        longest[std::size_t(k) * width + std::size_t(i)] = part;
                        from[std::size_t(k) * width + std::size_t(i)] = j;
                    }
                }
        // The calling thread's range, the last, with what it does besides.
        int last = units_ - 1;
        double best = 1e300;
        for (int j = active - 1; j < units_; ++j) {
            const double part = std::max(active > 1 ? longest[std::size_t(active - 1) * width + std::size_t(j)] : 0.0,
                                         before[std::size_t(units_)] - before[std::size_t(j)] + caller_ns_);
            if ((active > 1 || j == 0) && part < best) {
                best = part;
                last = j;
            }
        }
        std::vector<int> cut(std::size_t(active) + 1);
        cut[std::size_t(active)] = units_;
        cut[std::size_t(active) - 1] = last;
        for (int k = active - 1; k > 1; --k) cut[std::size_t(k) - 1] = from[std::size_t(k) * width + std::size_t(cut[std::size_t(k)])];
        cut[0] = 0;
        if (active != int(ranges_.size()) - 1 || longest_part(cut, ns) < 0.97 * longest_part(ranges_, ns)) this->cut(cut);
    }

    // The ranges from now on, timed afresh.
    void cut(const std::vector<int>& first) {
        if (first == ranges_) return;
        ranges_ = first;
        cut_seen_.store(++cut_, std::memory_order_relaxed);
        for (int r = 0; r < parts_; ++r) range_ns_[std::size_t(r)].store(0, std::memory_order_relaxed);
    }

    // Slots: each range's render through each step of blocks, each range's units entering the batch; for
    // two batches, the odd and the even, since a batch begins before the one before has finished.
    // A slot holds the batch's number and the handle (+ 1) of the record put in place, 0 while
    // there is none.
    int piece_slot(std::uint32_t m, int step, int range) const { return int(m & 1) * per_batch_ + step * parts_ + range; }
    int entry(std::uint32_t m, int range) const { return piece_slot(m, max_steps, range); }
    int step_of(int slot) const { return slot % per_batch_ / parts_; }
    int range_at(int slot) const { return slot % parts_; }
    bool is_entry(int slot) const { return step_of(slot) == max_steps; }

    std::uint32_t next_batch() {
        // 0 is no batch's, and the numbers take turns at odd and even.
        if (++batches_ == 0) batches_ = 2;
        return batches_;
    }

    bool finished(std::uint32_t m) const { return std::int32_t(finished_.load() - m) >= 0; }

    // A range's record entering batch m, unless it is in place already.
    void place_entry(std::uint32_t m, int range, std::uint32_t handle) {
        Word& slot = slots_[std::size_t(entry(m, range))];
        std::uint64_t v = slot.load();
        while (age(v, m) < 0 && !slot.compare_exchange_weak(v, (std::uint64_t(m) << 32) | (handle + 1))) {
        }
    }

    Record& record_by(std::uint32_t handle) const {
        const Own& o = *own_[std::size_t(handle / std::uint32_t(record_capacity()))];
        return *o.lookup[std::size_t(handle % std::uint32_t(record_capacity()))].load(std::memory_order_acquire);
    }

    // The record in place at `slot` in the current batch, for the calling thread (which alone
    // moves the batches on, so nothing it reads can be taken again meanwhile).
    const Record& record_at(int slot) const { return record_by(std::uint32_t(slots_[std::size_t(slot)].load()) - 1); }

    // Where the batch that wrote a slot or a try stands against batch m: before it (< 0: the
    // word is none of m's), m itself (0), or after it (> 0: m is over).
    static std::int32_t age(std::uint64_t v, std::uint32_t m) { return std::int32_t(std::uint32_t(v >> 32) - m); }
    static bool placed(std::uint64_t v, std::uint32_t m) { return std::uint32_t(v >> 32) == m && std::uint32_t(v) != 0; }

    // A record in place at `slot` for batch m, or m over.
    bool in_place(int slot, std::uint32_t m) const {
        const std::uint64_t v = slots_[std::size_t(slot)].load();
        return placed(v, m) || age(v, m) > 0;
    }

    // Whether every piece of work of batch m that reads a record is in place: a try at one of them
    // that pins the record after that finds its own piece in place and lets go (see try_piece).
    bool consumed(const Record& r, std::uint32_t m) const {
        for (int s : r.readers_of)
            if (s >= 0 && !placed(slots_[std::size_t(s)].load(), m)) return false;
        return true;
    }

    // A record to fill: one that no piece of work can read any more and no thread has pinned, or a
    // free one, or a new one.
    Record& take_record(Own& o) {
        for (;;) {
            if (!o.free.empty()) {
                Record* r = o.free.back();
                o.free.pop_back();
                return *r;
            }
            // The oldest batch not finished is looked at before the readers: see pin.
            const std::uint32_t now = finished_.load() + 1;
            for (std::deque<Record*>* used : {&o.used, &o.kept}) {
                if (used->empty()) continue;
                Record* r = used->front();
                if ((std::int32_t(now - r->batch) >= r->keep || (r->slot >= 0 && consumed(*r, r->batch))) &&
                    r->readers.load() == 0) {
                    used->pop_front();
                    return *r;
                }
            }
            if (int(o.records.size()) < o.capacity) {
                o.records.push_back(std::make_unique<Record>(voices_));
                Record* r = o.records.back().get();
                const int i = int(o.records.size()) - 1;
                r->handle = std::uint32_t(o.index * o.capacity + i);
                o.lookup[std::size_t(i)].store(r, std::memory_order_release);
                return *r;
            }
            relax();
        }
    }

    // The record in place at `slot` for batch m, pinned so that its thread does not fill it again
    // until unpin; none where there is none, or the batch has moved on. A record is filled again
    // only once no piece of work can read it (the batches that may read it are over, or the pieces
    // of this batch that read it are in place) and its readers are none: a thread that pins it
    // after that finds the batch moved on, or its own piece in place, and lets go.
    Record* pin(int slot, std::uint32_t m) const {
        const std::uint64_t v = slots_[std::size_t(slot)].load();
        if (!placed(v, m)) return nullptr;
        Record& r = record_by(std::uint32_t(v) - 1);
        r.readers.fetch_add(1);
        if (!finished(m) && slots_[std::size_t(slot)].load() == v) return &r;
        r.readers.fetch_sub(1);
        return nullptr;
    }
    static void unpin(Record* r) {
        if (r) r->readers.fetch_sub(1);
    }

    // Puts `r` in place at `slot` unless a record is there already (or the batch has moved on).
    // `keep`: the batches after this one that read it (0: only pieces of this one, `readers_of`).
    bool put(Own& o, Record& r, int slot, std::uint32_t m, int keep) {
        std::uint64_t expected = slots_[std::size_t(slot)].load();
        bool won = false;
        while (age(expected, m) < 0 && !(won = slots_[std::size_t(slot)].compare_exchange_weak(
                                             expected, (std::uint64_t(m) << 32) | (r.handle + 1)))) {
        }
        if (won) {
            r.batch = m;
            r.slot = keep == 0 ? slot : -1;
            r.keep = std::max(keep, 1);
            (keep == 0 ? o.used : o.kept).push_back(&r);
            // A range's last block of a batch enters the next, where that one is begun already
            // (looked at after the put, as begin looks at the slot after it has said so).
            if (keep == 2 && carry_into_[(m + 1) & 1].load() == m + 1) place_entry(m + 1, range_at(slot), r.handle);
            return true;
        }
        o.free.push_back(&r);
        return false;
    }

    static std::uint32_t clock_ticks() {
        // About microseconds; 0 means never tried.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
        const std::uint32_t t = std::uint32_t(std::uint64_t(ns) >> 10);
        return t == 0 ? 1 : t;
    }

    // How long a try at a piece of `range` may take before another thread tries too: several times
    // the usual for that range (this thread's own usual until the range has been timed), so that
    // a thread that is only slow is rarely passed by, and never less than a moment.
    std::uint32_t late_ticks(const Own& o, int range) const {
        const std::int64_t whole = std::int64_t(range_ns_[std::size_t(range)].load(std::memory_order_relaxed));
        const std::int64_t usual = whole > 0 ? whole * blocks_a_piece : o.render_ns;
        return std::uint32_t(std::max<std::int64_t>(3 * usual, 15'000) >> 10);
    }

    // The pieces of work that `slot` needs: the range's units as the block before left them, and
    // the block's sums as the range before left them.
    int needs(int slot, int* out) const {
        if (is_entry(slot)) return 0;
        const int step = step_of(slot), r = range_at(slot);
        int n = 0;
        out[n++] = step == 0 ? slot + max_steps * parts_ : slot - parts_;
        if (r > 0) out[n++] = slot - 1;
        return n;
    }

    // Until the piece of work at `slot` is in place: its needs first, then a wait while a try at
    // it is young, then a try of this thread's own (at once for a range whose thread was late).
    // False where the batch has moved on.
    bool settle(Own& o, int slot) {
        const Batch& b = o.batch;
        std::uint32_t seen = 0;
        for (;;) {
            const std::uint64_t v = slots_[std::size_t(slot)].load();
            if (placed(v, b.m)) return true;
            if (age(v, b.m) > 0 || finished(b.m)) return false;
            // A range entering comes from the batch before: its thread (or the batch's end)
            // puts it in place.
            if (is_entry(slot)) {
                for (int k = 0; k < 8; ++k) relax();
                continue;
            }
            int need[2];
            const int n = needs(slot, need);
            for (int k = 0; k < n; ++k)
                if (!settle(o, need[k])) return false;
            std::uint64_t a = attempts_[std::size_t(slot)].load();
            if (age(a, b.m) > 0) return false;
            const std::uint32_t now = clock_ticks();
            if (seen == 0) seen = now;
            const bool tried = age(a, b.m) == 0;
            const std::uint32_t since = tried ? std::uint32_t(a) : seen;
            Word& adopted = adopted_[std::size_t(slot / per_batch_ * parts_ + range_at(slot))];
            if ((!tried && std::uint32_t(adopted.load(std::memory_order_relaxed)) == b.m) ||
                now - since > late_ticks(o, range_at(slot))) {
                if (attempts_[std::size_t(slot)].compare_exchange_strong(a, (std::uint64_t(b.m) << 32) | now)) {
                    if (tried) done_again_.fetch_add(1, std::memory_order_relaxed);
                    if (range_at(slot) != range_of(o)) adopted.store(b.m, std::memory_order_relaxed);
                    try_piece(o, slot);
                }
                continue;
            }
            for (int k = 0; k < 8; ++k) relax();
        }
    }

    // The range that is this thread's own in its batch: the calling thread's is the last.
    int range_of(const Own& o) const {
        return o.index + 1 == parts_ ? int(o.batch.range_first.size()) - 2 : o.index;
    }

    // The tests' hook, for a piece of work this thread has taken (never the calling thread's: nothing
    // would do its work while it waited).
    void taken(const Own& o, int slot) const {
        if (!o.batch.on_taken || o.index + 1 == parts_) return;
        struct Work {
            const RenderThreads* threads;
            int slot;
            std::uint32_t m;
        } work{this, slot, o.batch.m};
        o.batch.on_taken(o.batch.on_taken_with,
                         {unsigned(o.index), [](const void* p) {
                              const Work& w = *static_cast<const Work*>(p);
                              return w.threads->in_place(w.slot, w.m) || w.threads->finished(w.m);
                          },
                          &work});
    }

    // One try at a range's render through a step of blocks, its needs in place.
    void try_piece(Own& o, int slot) {
        const auto began = std::chrono::steady_clock::now();
        const Batch& b = o.batch;
        const int step = step_of(slot), range = range_at(slot);
        const int active = int(b.range_first.size()) - 1;
        const int first_block = step * blocks_a_piece, blocks = std::min(blocks_a_piece, b.count - first_block);
        const int first = b.range_first[std::size_t(range)] * unit;
        const int end = std::min(b.range_first[std::size_t(range) + 1] * unit, voices_), n = end - first;
        int need[2] = {-1, -1};
        needs(slot, need);
        Record* in = pin(need[0], b.m);
        Record* before = range > 0 ? pin(need[1], b.m) : nullptr;
        if (!in || (range > 0 && !before) || in_place(slot, b.m)) {
            unpin(in);
            unpin(before);
            return;
        }
        Record& r = take_record(o);
        std::copy_n(in->osc.data(), n, r.osc.data());
        std::copy_n(in->voice.data(), n, r.voice.data());
        unpin(in);
        if (before) {
            std::memcpy(o.sums, before->sum, sizeof(o.sums[0]) * std::size_t(blocks));
            unpin(before);
        } else {
            std::memset(o.sums, 0, sizeof o.sums);
        }
        // The blocks' gains and firings for these voices, read while the batch's record is held.
        BatchRecord& record = *records_[b.m & 1].load();
        record.reader(o.index).fetch_add(1);
        const bool same = record.batch.load() == b.m;
        for (int k = 0; k < blocks && same; ++k) {
            const BlockWork& w = record.work[first_block + k];
            std::copy_n(w.voice_gain + first, n, o.gain[k].data() + first);
            o.fired[k].clear();
            for (const RowFiring& f : w.fired)
                if ((f.kind == RowKind::voice && f.voice >= first && f.voice < end) || (f.row >= first && f.row < end))
                    o.fired[k].push_back(f);
        }
        record.reader(o.index).fetch_sub(1);
        if (!same) {
            o.free.push_back(&r);
            return;
        }
        for (int j = 0; j < n; ++j) {
            o.oscs[std::size_t(j)] = &r.osc[std::size_t(j)];
            o.voices[std::size_t(j)] = &r.voice[std::size_t(j)];
        }
        Scratch& sc = *o.scratch;
        for (int k = 0; k < blocks; ++k) {
            for (const RowFiring& f : o.fired[k]) {
                Voice* voice = f.kind == RowKind::voice && f.voice >= first && f.voice < end ? &r.voice[std::size_t(f.voice - first)] : nullptr;
                Osc* osc = f.row >= first && f.row < end ? &r.osc[std::size_t(f.row - first)] : nullptr;
                fire_row(f, voice, nullptr, osc);
            }
            std::memcpy(sc.mix_left, o.sums[k][0], sizeof sc.mix_left);
            std::memcpy(sc.mix_right, o.sums[k][1], sizeof sc.mix_right);
            sc.table_count = 0;
            sc.register_table_count = 0;
            // Every fourth block, each group's time, which the cut of the ranges goes by: shared
            // among its 16s by their voices.
            const bool timed = (first_block + k) % 4 == 0;
            auto at = timed ? std::chrono::steady_clock::now() : began;
            for (int g = first; g < end; g += lanes) {
                const int count = std::min(lanes, end - g);
                b.variant.group(b.gains, sc, o.oscs.data() + (g - first), o.voices.data() + (g - first), count, g,
                                o.gain[k].data());
                std::copy_n(sc.last_sample, count, r.last_sample.data() + (g - first));
                if (timed) {
                    const auto now = std::chrono::steady_clock::now();
                    const std::int64_t ns = std::min<std::int64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now - at).count(), 1'000'000'000);
                    at = now;
                    for (int u = g / unit; u * unit < g + count; ++u) {
                        const int in = std::min((u + 1) * unit, g + count) - std::max(u * unit, g);
                        const std::int32_t share = std::int32_t(ns * in / count);
                        std::atomic<std::int32_t>& mean = unit_ns_[std::size_t(u)];
                        const std::int32_t m = mean.load(std::memory_order_relaxed);
                        mean.store(m == 0 ? share : m + (std::min(share, 2 * m) - m) / 8, std::memory_order_relaxed);
                    }
                }
            }
            std::memcpy(r.sum[k][0], sc.mix_left, sizeof r.sum[k][0]);
            std::memcpy(r.sum[k][1], sc.mix_right, sizeof r.sum[k][1]);
        }
        // A range's units after the batch's last step are where the next batch starts; the last
        // range's sums are the mix, which the batch's end reads.
        const bool last_step = step + 1 == steps(b.count), last_range = range + 1 == active;
        r.readers_of[0] = last_step ? -1 : slot + parts_;
        r.readers_of[1] = last_range ? -1 : slot + 1;
        put(o, r, slot, b.m, last_step ? 2 : (last_range ? 1 : 0));
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - began).count();
        // A try that its thread's loss of the core drew out moves the usual time only a little.
        const std::int64_t mean = o.render_ns;
        o.render_ns = mean == 0 ? ns : mean + (std::min(ns, 2 * mean) - mean) / 8;
        // The range's time a block, for the cut of the ranges, while its cut is the one in use.
        if (b.cut == cut_seen_.load(std::memory_order_relaxed)) {
            Word& whole = range_ns_[std::size_t(range)];
            const std::int64_t x = ns / blocks, w = std::int64_t(whole.load(std::memory_order_relaxed));
            whole.store(std::uint64_t(w == 0 ? x : w + (std::min(x, 2 * w) - w) / 8), std::memory_order_relaxed);
        }
    }

    // The pieces of this thread's range, step by step, each as soon as the pieces it needs are in
    // place; a piece that another thread has taken meanwhile is left to it.
    void take_work(Own& o, int range) {
        const Batch& b = o.batch;
        for (int step = 0; step < steps(b.count); ++step) {
            const int slot = piece_slot(b.m, step, range);
            int need[2];
            const int n = needs(slot, need);
            for (int k = 0; k < n; ++k)
                if (!settle(o, need[k])) return;
            std::uint64_t a = attempts_[std::size_t(slot)].load();
            if (age(a, b.m) > 0) return;
            if (age(a, b.m) == 0) continue;    // another thread has taken it meanwhile
            if (attempts_[std::size_t(slot)].compare_exchange_strong(a, (std::uint64_t(b.m) << 32) | clock_ticks())) {
                // Back at its own range: the others wait for it again.
                Word& adopted = adopted_[std::size_t(slot / per_batch_ * parts_ + range)];
                if (std::uint32_t(adopted.load(std::memory_order_relaxed)) == b.m) adopted.store(0, std::memory_order_relaxed);
                taken(o, slot);
                try_piece(o, slot);
            }
        }
    }

    // A thread's part in the batches: each batch begun after the last it took (or after the last
    // finished, for a thread that lost its core for longer), as soon as it is begun.
    void work(int w) {
        Own& o = *own_[std::size_t(w)];
        o.scratch = o.own_scratch.get();
        std::uint32_t last = 0;
        bool took_part = true;
        for (;;) {
            std::uint32_t m = last + 1;
            const std::uint32_t done = finished_.load();
            if (last == 0 || std::int32_t(done - m) >= 0) m = done + 1;
            if (m == 0) m = 2;
            // A thread left out of the last batch sleeps at once: on a machine with more threads
            // than cores, its looking would take a core from one that renders.
            batch_.wait([m](std::uint32_t now) { return now != 0 && std::int32_t(now - m) >= 0; }, took_part);
            if (quit_.load(std::memory_order_acquire)) return;
            // Counted before the threads are seen open, so that quiesce either waits for this
            // thread or this thread sees them closed.
            busy_.fetch_add(1);
            if (!open_.load()) {
                busy_.fetch_sub(1);
                // Closed: the next batch to take is one begun after this.
                last = batch_.load();
                continue;
            }
            BatchRecord& record = *records_[m & 1].load();
            record.reader(w).fetch_add(1);
            const bool same = record.batch.load() == m;
            if (same) {
                o.batch.m = m;
                o.batch.count = record.count;
                o.batch.gains = record.gains;
                o.batch.variant = record.variant;
                o.batch.range_first = record.range_first;
                o.batch.cut = record.cut;
                o.batch.on_taken = record.on_taken;
                o.batch.on_taken_with = record.on_taken_with;
            }
            record.reader(w).fetch_sub(1);
            // Threads beyond the batch's count take no part in it; the calling thread takes the
            // last range.
            took_part = same && w + 1 < int(o.batch.range_first.size()) - 1;
            if (took_part && !finished(m)) take_work(o, w);
            busy_.fetch_sub(1);
            last = m;
        }
    }

    // Ends the threads.
    void stop() {
        quit_.store(true, std::memory_order_release);
        batch_.store(next_batch());
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    const int parts_;
    const int voices_;
    const int units_;
    const int per_batch_;                      // the slots of one batch
    const int slot_count_;
    std::unique_ptr<Word[]> slots_;
    // When the last try at each piece of work began (batch number, clock ticks; 0: none).
    std::unique_ptr<Word[]> attempts_;
    // For each range, the batch in which a thread other than its own has done a late piece of it,
    // so that the range's next pieces are taken at once by whoever needs them; 0 when its own
    // thread is back.
    std::unique_ptr<Word[]> adopted_;
    std::vector<std::unique_ptr<Own>> own_;    // the calling thread's is the last
    std::atomic<std::int64_t> done_again_{0};  // tries at a piece that another thread had taken
    Pace pace_;
    // The last batch finished (0 before the first), the records of the batches by their turn,
    // and the batch that goes on from the records of the one before it.
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<BatchRecord*> records_[2] = {nullptr, nullptr};
    std::atomic<std::uint32_t> carry_into_[2] = {0, 0};
    // The last batch begun, its blocks and ranges (the calling thread's).
    std::uint32_t begun_ = 0;
    int begun_count_ = 0;
    std::vector<int> begun_ranges_;
    // How long the render of each 16 voices through a block takes, and what the calling thread
    // does a block besides its range (ns): the ranges are cut so that every part takes as long.
    std::unique_ptr<std::atomic<std::int32_t>[]> unit_ns_;
    double caller_ns_ = 0.0;
    std::vector<int> ranges_;                  // each range's first 16 voices, and the end of the last
    // Which cut the ranges are (the calling thread's, and as the threads see it), and the time a
    // block of each range of it, as the threads' tries have taken it (ns, 0 before its first).
    std::uint32_t cut_ = 0;
    std::atomic<std::uint32_t> cut_seen_{0};
    std::unique_ptr<Word[]> range_ns_;
    int since_ranges_ = 0;                     // batches since the ranges were cut
    // The records that the last batch finished left each range in, and its ranges; whether the
    // piece's units and the engine's tape slots are behind them.
    std::vector<std::uint32_t> ended_;
    std::vector<int> ended_ranges_;
    int ended_count_ = 0;
    std::chrono::steady_clock::time_point ended_at_{};
    bool units_behind_ = false, tape_behind_ = false;
    // The batch's number again, for the threads to wake on.
    WaitCount batch_;
    std::uint32_t batches_ = 0;
    std::atomic<bool> quit_{false};
    // Whether a batch may be joined, and how many threads are in one (see quiesce).
    std::atomic<bool> open_{false};
    std::atomic<int> busy_{0};
    std::vector<std::thread> threads_;
    // The calling thread's view of the piece, which it alone reads.
    const std::vector<Osc*>* osc_ = nullptr;
    const std::vector<Voice*>* voice_ = nullptr;
    Scratch* own_scratch_ = nullptr;
};

}  // namespace

// A batch of blocks rendered ahead: what their control steps left for them, and their mixes.
struct AheadBlocks {
    static constexpr int capacity = batch_blocks;
    BatchRecord record;
    std::array<std::vector<RowFiring>, capacity> fired;
    std::vector<float> gains = std::vector<float>(std::size_t(capacity) * max_voices);
    std::array<BlockWork, capacity> work;
    alignas(64) float mix[capacity][2][frames];
};

struct ClusterBlockScratch {
    Scratch sc;
    std::unique_ptr<RenderThreads> threads;
    bool threads_refused = false;          // the system gave no threads: one thread renders
    // Two batches, which take turns: one prepared (then rendering) while the other renders and is
    // handed over.
    AheadBlocks ahead[2];
    int preparing = 0;

    // The threads first: one that lost its core in the last batch may still read the batches.
    ~ClusterBlockScratch() { threads.reset(); }
};

void ClusterBlockScratchDelete::operator()(ClusterBlockScratch* s) const { delete s; }

// Zeroed, so that nothing of a block ever depends on what the allocator left.
ClusterBlockScratchPtr make_cluster_block_scratch() { return ClusterBlockScratchPtr(new ClusterBlockScratch{}); }

namespace {

// The threads for `parts` parts of n voices, made at the first block that asks for them.
RenderThreads* render_threads(ClusterBlockScratch& s, int parts, int n) {
    if (s.threads && s.threads->parts() == parts && s.threads->voices() == n) return s.threads.get();
    s.threads.reset();
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
    // Built without threads: making one would end the program, not fail.
    s.threads_refused = true;
#endif
    if (s.threads_refused) return nullptr;
    auto made = std::make_unique<RenderThreads>(parts, n);
    if (!made->start()) {
        s.threads_refused = true;
        return nullptr;
    }
    s.threads = std::move(made);
    return s.threads.get();
}

// Leaves the tape, the buses and the cursors as the last sample of the per-sample path does.
void finish_block(Engine& e, int n, Osc* last_osc) {
    for (int k = 0; k < n; ++k) {
        e.left_bus[k] = 0.0f;
        e.right_bus[k] = 0.0f;
    }
    sample_reset(e);
    kind<Osc>(e).cursor = last_osc->next;
    e.tape_cursor = e.tape.data() + n;
    e.left_cursor = e.left_bus.data() + n;
    e.right_cursor = e.right_bus.data() + n;
}

// The threads for the piece's blocks, or none where one thread renders.
RenderThreads* pool(ClustersPiece& p) {
    const int n = p.voices;
    const int groups = (n + lanes - 1) / lanes;
    const int parts = int(std::min<unsigned>(p.threads == 0 ? 1u : p.threads, unsigned(groups)));
    return parts > 1 ? render_threads(*p.scratch, parts, n) : nullptr;
}

// One block on the calling thread: the piece's voices in groups, each group's mix added to the
// block's in voice order.
void render_block(Engine& e, ClustersPiece& p) {
    Scratch& sc = p.scratch->sc;
    const Variant v = variant(p.widest_code);
    const int n = p.voices;
    const ChannelGains gains{p.left_gain.data(), p.right_gain.data()};
    std::memset(sc.mix_left, 0, sizeof sc.mix_left);
    std::memset(sc.mix_right, 0, sizeof sc.mix_right);
    sc.table_count = 0;
    sc.register_table_count = 0;
    for (int first = 0; first < n; first += lanes) {
        const int count = n - first < lanes ? n - first : lanes;
        v.group(gains, sc, p.osc.data() + first, p.voice.data() + first, count, first, p.ramps.gain.data());
        for (int j = 0; j < count; ++j) e.tape[std::size_t(first + j)] = sc.last_sample[j];
    }
    // A block that starts the output block (as every block does, unless an outside write moved
    // the index) goes in as vectors of frames.
    if (e.sample_index % block_samples == 0) {
        v.out(sc.mix_left, sc.mix_right, e.out_float.data(), e.out_block.data());
        e.sample_index = std::uint16_t(e.sample_index + block_samples);
    } else {
        put_frames(e, sc.mix_left, sc.mix_right, frames);
    }
    finish_block(e, n, p.osc.back());
}

// The control steps of up to a batch of blocks, the rows' firings kept for the threads that
// render the voices, and the voices' gains for each block; returns how many blocks there are.
int prepare_batch(Engine& e, ClustersPiece& p, Blocks& blocks, AheadBlocks& a) {
    // A thread that lost its core in the batch this record described may still be reading it.
    a.record.batch.store(0);
    while (a.record.read()) relax();
    int count = 0;
    while (count < AheadBlocks::capacity) {
        std::vector<RowFiring>& fired = a.fired[std::size_t(count)];
        fired.clear();
        p.keep_firings = &fired;
        const bool ran = blocks.control(e);
        p.keep_firings = nullptr;
        if (!ran) break;
        std::copy_n(p.ramps.gain.data(), p.voices, a.gains.data() + std::size_t(count) * max_voices);
        blocks.end(e);
        ++count;
    }
    return count;
}

// Batches of blocks rendered by the threads while the calling thread runs the control steps of the
// next batch: the control steps never read what the samples change (the rows' firings are the only
// way they act on the units, and they are kept for the threads), so they can run first. A batch's
// blocks are handed over while the next batch renders.
void render_batches(Engine& e, ClustersPiece& p, Blocks& blocks, RenderThreads& threads) {
    // However the render leaves (its end, a stop, an error), no thread is left reading the engine,
    // and the units and tape slots are as the last batch finished left them.
    struct Quiet {
        RenderThreads& threads;
        Engine& e;
        ~Quiet() {
            threads.quiesce();
            threads.put_back(&e);
        }
    } quiet{threads, e};
    ClusterBlockScratch& s = *p.scratch;
    auto begin = [&](int count, bool fresh) -> AheadBlocks& {
        AheadBlocks& a = s.ahead[s.preparing];
        s.preparing ^= 1;
        for (int b = 0; b < count; ++b)
            a.work[std::size_t(b)] = {a.gains.data() + std::size_t(b) * max_voices, a.fired[std::size_t(b)]};
        a.record.count = count;
        a.record.work = a.work.data();
        threads.begin(p, s.sc, variant(p.widest_code), a.record, fresh);
        p.rendered.blocks += count;
        p.rendered.batched += count;
        return a;
    };
    int count = prepare_batch(e, p, blocks, s.ahead[s.preparing]);
    if (count == 0) return;
    threads.plan(count);
    AheadBlocks* a = &begin(count, true);
    for (;;) {
        // An error reported in the next batch's control steps leaves once the render has finished,
        // so that nothing renders on after the call.
        int next = 0;
        try {
            next = prepare_batch(e, p, blocks, s.ahead[s.preparing]);
        } catch (...) {
            threads.finish(a->mix);
            throw;
        }
        // The next batch begins before this one has finished where it goes on from this one's
        // records, so that the threads go on into it as their parts of this one are done; else
        // once this one has finished.
        AheadBlocks* after = nullptr;
        if (next > 0) {
            threads.plan(next);
            if (threads.goes_on()) after = &begin(next, false);
        }
        threads.finish(a->mix);
        p.rendered.done_again = threads.done_again();
        if (next > 0 && !after) after = &begin(next, false);
        // This batch's blocks handed over while the next renders. Where the hand-over stops the
        // run, the next batch is finished all the same (its control steps have run), so that the
        // batches begun are the batches finished whenever the piece renders again.
        finish_block(e, p.voices, p.osc.back());
        for (int b = 0; b < count; ++b) {
            put_frames(e, a->mix[b][0], a->mix[b][1], frames);
            if (!blocks.deliver(e)) {
                if (after) threads.finish(after->mix);
                return;
            }
        }
        if (!after) return;
        a = after;
        count = next;
    }
}

}  // namespace

void ClustersPiece::render(Engine& e, Blocks& blocks) {
    if (scratch && !osc.empty()) {
        if (RenderThreads* threads = pool(*this)) return render_batches(e, *this, blocks, *threads);
    }
    while (blocks.control(e)) {
        // A record moved from has no scratch; an outside write may have put a phase where the block
        // render cannot take it. The per-sample steps render those blocks.
        if (scratch && !osc.empty() && phases_renderable(osc)) {
            render_block(e, *this);
            ++rendered.blocks;
        } else {
            for (int s = 0; s < frames; ++s) {
                sample_reset(e);
                sample_step(e);
                mix(e);
            }
            ++rendered.per_sample;
        }
        blocks.end(e);
        if (!blocks.deliver(e)) return;
    }
}

}  // namespace velmor
