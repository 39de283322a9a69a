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

constexpr int spin_rounds = 2000;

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

    std::uint32_t add(std::uint32_t n) {
        const std::uint32_t v = value_.fetch_add(n, std::memory_order_seq_cst) + n;
        wake();
        return v;
    }

    // Until done(count) holds.
    template <class Done>
    void wait(Done done) const {
        for (int i = 0; i < spin_rounds; ++i) {
            if (done(load())) return;
            relax();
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
// bytes, so the choice is free to follow the machine. The run is timed in rounds of two batches:
// after a few rounds at the count it holds, one round is tried at the next count down (or up) the
// ladder; a trial that gives a lower time a block than the held count's becomes the held count,
// and the next trial goes on the same way at once; one that does not turns the way round for the
// next trial, after more rounds at the held count the more trials in a row have lost. Each count's time is a running mean of
// its rounds, so that one round disturbed by the machine moves it only part of the way. Where the
// trials fall depends on the timings, but every count gives the same bytes.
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
        if (last_blocks_ > 0) {
            round_time_ += std::chrono::duration<double>(now - last_).count();
            round_blocks_ += last_blocks_;
        }
        last_ = now;
        last_blocks_ = blocks;
        if (++in_round_ > round_batches) end_round();
        return ladder_[std::size_t(trying_)];
    }

private:
    static constexpr int round_batches = 2;    // batches timed together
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
                losses_ = won ? 0 : std::min(losses_ + 1, 4);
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
        // A trial, or the other way where this way has no count left.
        int t = down_ ? held_ - 1 : held_ + 1;
        if (t < 0 || t >= int(ladder_.size())) {
            down_ = !down_;
            t = down_ ? held_ - 1 : held_ + 1;
        }
        if (t >= 0 && t < int(ladder_.size())) trying_ = t;
    }

    std::vector<int> ladder_;                  // the counts tried, from 1 to the most, about 5/4 apart
    std::vector<double> mean_;                 // seconds a block at each, 0 before its first round
    int held_ = 0, trying_ = 0;
    bool down_ = true;                         // the way of the next trial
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
// reads it. A thread reads it only between a raise of `readers` and a check that `batch` is still
// its batch, and lowers `readers` after; the calling thread clears `batch` and waits for no readers
// before it writes the record again, so that a thread that lost its core for a while and wakes in a
// later batch reads nothing that is being rewritten.
struct BatchRecord {
    std::atomic<std::uint32_t> batch{0};   // the batch described, 0 while it is written
    std::atomic<int> readers{0};
    int count = 0;
    const BlockWork* work = nullptr;
    ChannelGains gains{};
    Variant variant{};
    std::vector<int> range_first;          // each thread's first voice group, and the end of the last
    void (*on_taken)(void* with, const ClustersPiece::TakenWork& taken) = nullptr;
    void* on_taken_with = nullptr;
};

// The threads that share a run's blocks, made once with the first batch that uses them. A batch is
// cut into small pieces of work: the render of a group of 32 voices through one block, which keeps
// what each voice sends to the mix, and the step of the mix that adds one group's voices, in voice
// order, to a block's running sums. Each thread of the batch (the calling thread is one,
// with the piece's own scratch) has a range of groups, whose renders it takes block by block from a
// count of its own; a thread that has taken all of its own takes from the range with the most left,
// so that the threads that have their cores take the work of one that has lost its own. The steps of
// the mix are taken by the thread that rendered the group, as soon as the sums before them are in
// place (it looks between every eight voices of its renders), so that what the voices send stays in
// that thread's cache and only the running sums pass from thread to thread.
//
// A piece of work changes nothing that others read until it is done: a render starts from copies
// of its units as the block before left them and keeps its results in a record of its thread's own;
// a step of the mix writes a record of its own too. The first record put in place is the piece's,
// so that a piece that is late (its thread has lost its core) is done again by a thread that waits
// for it, and whichever is first counts: every try gives the same bits. The calling thread puts the
// units and the mixes of the batch in place at its end. Nothing waits for a thread that has lost its
// core, but for the moment it takes to copy a block's gains (see BatchRecord).
//
// How many threads take a batch is chosen as the run goes (see Pace): on a machine with more work
// than cores, fewer threads may render faster (the calling thread, whose control steps and
// hand-over nothing can take from it, then loses its core less). Threads left out of a batch
// take no part in it.
class RenderThreads {
public:
    RenderThreads(int parts, int voices)
        : parts_(parts), voices_(voices), groups_((voices + lanes - 1) / lanes),
          slot_count_(groups_ * (2 * max_blocks + 1)),
          slots_(new std::atomic<std::uint64_t>[std::size_t(slot_count_)]),
          attempts_(new std::atomic<std::uint64_t>[std::size_t(slot_count_)]),
          ranges_(new Range[std::size_t(parts)]), pace_(parts) {
        for (int i = 0; i < slot_count_; ++i) {
            slots_[std::size_t(i)].store(0);
            attempts_[std::size_t(i)].store(0);
        }
        for (int w = 0; w < parts; ++w) own_.push_back(std::make_unique<Own>(w, record_capacity()));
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

    // Starts the blocks of a batch of the piece, described by `record` (its blocks written): the
    // threads render them until finish, which the calling thread's own share is left to. With
    // `fresh`, the voices start from the units as they are; else from where the batch before left
    // them (the units put in place at its end are the same).
    void begin(const ClustersPiece& piece, Scratch& own, const Variant& v, BatchRecord& record, bool fresh) {
        const int count = record.count;
        // Where the batch before left each group.
        carried_.resize(std::size_t(groups_));
        for (int g = 0; g < groups_ && !fresh && last_count_ > 0; ++g)
            carried_[std::size_t(g)] = std::uint32_t(slots_[std::size_t(render_slot(g, last_count_ - 1))].load()) - 1;
        const std::uint32_t m = next_batch();
        // A slot or a try written in an earlier batch is none of this one's.
        const std::uint64_t empty = std::uint64_t(m) << 32;
        Own& me = *own_[std::size_t(parts_ - 1)];
        for (int g = 0; g < groups_; ++g) {
            std::uint32_t handle;
            if (fresh || last_count_ == 0) {
                Record& r = take_record(me, me.records);
                const int first = g * lanes, n = std::min(lanes, voices_ - first);
                for (int j = 0; j < n; ++j) {
                    r.osc[j] = *piece.osc[std::size_t(first + j)];
                    r.voice[j] = *piece.voice[std::size_t(first + j)];
                }
                r.batch = m;
                r.keep = 1;
                r.slot = -1;
                me.records.used.push_back(&r);
                handle = r.handle;
            } else {
                handle = carried_[std::size_t(g)];
            }
            slots_[std::size_t(entry(g))].store(empty | (handle + 1));
        }
        // Each thread of the batch a range of about as many groups. The calling thread's is the
        // first, the others taking from it while it runs the next batch's control steps: a
        // thread's steps of the mix wait for the sums of the groups before, and there are none
        // before the first range's.
        const int active = pace_.next(std::size_t(count));
        record.range_first.resize(std::size_t(active) + 1);
        for (int w = 0; w <= active; ++w) {
            const int first = groups_ * w / active;
            record.range_first[std::size_t(w)] = first;
            if (w < active)
                ranges_[std::size_t(w)].next.store(empty | std::uint32_t((groups_ * (w + 1) / active - first) * count));
        }
        osc_ = &piece.osc;
        voice_ = &piece.voice;
        own_scratch_ = &own;
        record.gains = {piece.left_gain.data(), piece.right_gain.data()};
        record.variant = v;
        record.on_taken = piece.on_taken;
        record.on_taken_with = piece.on_taken_with;
        record.batch.store(m);
        record_.store(&record);
        current_.store(m);
        count_ = count;
        open_.store(true);
        batch_.store(m);
    }

    // The calling thread's share of the batch begun, then the pieces of work not yet done (done
    // again where they are late); then the voices' units and tape slots and the blocks' mixes
    // put in place.
    void finish(Engine& e, float (*mix)[2][frames]) {
        Own& me = *own_[std::size_t(parts_ - 1)];
        me.scratch = own_scratch_;
        const BatchRecord& record = *record_.load();
        Batch& b = me.batch;
        b.m = current_.load();
        b.count = count_;
        b.gains = record.gains;
        b.variant = record.variant;
        b.range_first = record.range_first;
        take_work(me, 0);
        settle_all(me);
        for (int k = 0; k < count_; ++k) {
            const SumRecord& r = sum_at(sum_slot(k, groups_ - 1));
            std::memcpy(mix[k][0], r.sum[0], sizeof r.sum[0]);
            std::memcpy(mix[k][1], r.sum[1], sizeof r.sum[1]);
        }
        for (int g = 0; g < groups_; ++g) {
            const Record& r = record_at(render_slot(g, count_ - 1));
            const int first = g * lanes, n = std::min(lanes, voices_ - first);
            for (int j = 0; j < n; ++j) {
                *(*osc_)[std::size_t(first + j)] = r.osc[j];
                *(*voice_)[std::size_t(first + j)] = r.voice[j];
                e.tape[std::size_t(first + j)] = r.last_sample[j];
            }
        }
        last_count_ = count_;
    }

private:
    static constexpr int max_blocks = 32;
    // The pieces of a block that the mix adds at a time.
    static constexpr int pieces = frames / mix_piece;

    // What a try at a group's render leaves: the group's units after its block, what its voices
    // send to the block's mix and what each oscillator left in its tape slot. Records belong to the
    // thread that fills them; others read one only while they have it pinned (see pin).
    struct Record {
        std::atomic<int> readers{0};
        std::uint32_t handle = 0;
        std::uint32_t batch = 0;           // the batch it was put in place for
        int keep = 0;                      // batches after that one that may read it
        int slot = -1;                     // the piece of work it holds; -1 for a group entering
        Osc osc[lanes];
        Voice voice[lanes];
        float last_sample[lanes];
        Shares shares{lanes};
    };
    // What a step of the mix leaves: a block's sums up to a group's voices.
    struct SumRecord {
        std::atomic<int> readers{0};
        std::uint32_t handle = 0;
        std::uint32_t batch = 0;
        int keep = 0;
        int slot = -1;
        alignas(64) float sum[2][frames];
    };

    // One kind of a thread's records. Records put in place wait in `used` (oldest first) until no
    // piece of work can read them; those of tries that came second are free at once.
    template <class R>
    struct Pool {
        explicit Pool(int capacity) : capacity(capacity), lookup(new std::atomic<R*>[std::size_t(capacity)]) {
            for (int i = 0; i < capacity; ++i) lookup[std::size_t(i)].store(nullptr);
        }
        int capacity;
        std::unique_ptr<std::atomic<R*>[]> lookup;     // by handle, for the other threads
        std::vector<std::unique_ptr<R>> records;
        std::deque<R*> used;               // read in this batch at most
        std::deque<R*> kept;               // read at the batch's end or in the next one
        std::vector<R*> free;
    };

    // A batch as a thread saw it when it joined it.
    struct Batch {
        std::uint32_t m = 0;
        int count = 0;
        ChannelGains gains{};
        Variant variant{};
        std::vector<int> range_first;
        void (*on_taken)(void* with, const ClustersPiece::TakenWork& taken) = nullptr;
        void* on_taken_with = nullptr;
    };

    // A thread's records, scratch and view of the batch, and the groups it rendered whose steps
    // of the mix are not all in place.
    struct Own {
        Own(int w, int capacity) : index(w), records(capacity), sums(capacity) {}
        int index;
        Pool<Record> records;
        Pool<SumRecord> sums;
        std::unique_ptr<Scratch> own_scratch = std::make_unique<Scratch>();
        Scratch* scratch = nullptr;
        std::vector<float> gain = std::vector<float>(max_voices);
        std::vector<RowFiring> fired;
        Batch batch;
        std::vector<int> pending;          // render slots
        void* owner = nullptr;
    };

    struct alignas(64) Range {
        std::atomic<std::uint64_t> next{0};    // batch number, and the renders left to take
    };

    int record_capacity() const { return 8 * groups_ * max_blocks + 64; }

    // Slots: each group's render through each block, each step of the mix (block, group),
    // each group's units entering the batch. A slot holds the batch's number and the handle (+ 1) of
    // the record put in place, 0 while there is none.
    int render_slot(int g, int block) const { return block * groups_ + g; }
    int sum_slot(int block, int g) const { return groups_ * (max_blocks + block) + g; }
    int entry(int g) const { return groups_ * 2 * max_blocks + g; }
    bool is_sum(int slot) const { return slot >= groups_ * max_blocks && slot < entry(0); }

    std::uint32_t next_batch() {
        if (++batches_ == 0) ++batches_;   // 0 is no batch's
        return batches_;
    }

    template <class R>
    static R& by_handle(const std::vector<std::unique_ptr<Own>>& own, Pool<R> Own::*pool, std::uint32_t handle,
                        int capacity) {
        const Pool<R>& p = (*own[std::size_t(handle / std::uint32_t(capacity))]).*pool;
        return *p.lookup[std::size_t(handle % std::uint32_t(capacity))].load(std::memory_order_acquire);
    }
    Record& record_by(std::uint32_t h) const { return by_handle(own_, &Own::records, h, record_capacity()); }
    SumRecord& sum_by(std::uint32_t h) const { return by_handle(own_, &Own::sums, h, record_capacity()); }

    // The records in place at `slot` in the current batch, for the calling thread (which alone
    // moves the batches on, so nothing it reads can be taken again meanwhile).
    const Record& record_at(int slot) const { return record_by(std::uint32_t(slots_[std::size_t(slot)].load()) - 1); }
    const SumRecord& sum_at(int slot) const { return sum_by(std::uint32_t(slots_[std::size_t(slot)].load()) - 1); }

    // Where the batch that wrote a slot or a try stands against batch m: before it (< 0: the
    // word is none of m's), m itself (0), or after it (> 0: m is over).
    static std::int32_t age(std::uint64_t v, std::uint32_t m) { return std::int32_t(std::uint32_t(v >> 32) - m); }
    static bool placed(std::uint64_t v, std::uint32_t m) { return std::uint32_t(v >> 32) == m && std::uint32_t(v) != 0; }

    // A record in place at `slot` for batch m, or m over.
    bool in_place(int slot, std::uint32_t m) const {
        const std::uint64_t v = slots_[std::size_t(slot)].load();
        return placed(v, m) || age(v, m) > 0;
    }

    // Whether every piece of work that reads a record is in place: for a group's render through a
    // block, the group's next block and the block's steps of the mix for the group; for a step,
    // the next group's step. A try at one of them that pins the record after that finds its own
    // piece in place and lets go (see try_render and try_step).
    bool consumed(int slot, std::uint32_t m) const {
        auto done = [&](int s) { return placed(slots_[std::size_t(s)].load(), m); };
        if (is_sum(slot)) {
            const int i = slot - groups_ * max_blocks;
            return done(slot + 1) && i % groups_ + 1 < groups_;
        }
        const int block = slot / groups_, g = slot % groups_;
        return done(render_slot(g, block + 1)) && done(sum_slot(block, g));
    }

    // A record to fill: one that no piece of work can read any more and no thread has pinned, or a
    // free one, or a new one.
    template <class R>
    R& take_record(Own& o, Pool<R>& p) {
        for (;;) {
            if (!p.free.empty()) {
                R* r = p.free.back();
                p.free.pop_back();
                return *r;
            }
            // The current batch is looked at before the readers: see pin.
            const std::uint32_t now = current_.load();
            for (std::deque<R*>* used : {&p.used, &p.kept}) {
                if (used->empty()) continue;
                R* r = used->front();
                if ((std::int32_t(now - r->batch) >= r->keep || (r->batch == now && r->slot >= 0 && consumed(r->slot, now))) &&
                    r->readers.load() == 0) {
                    used->pop_front();
                    return *r;
                }
            }
            if (int(p.records.size()) < p.capacity) {
                p.records.push_back(std::make_unique<R>());
                R* r = p.records.back().get();
                const int i = int(p.records.size()) - 1;
                r->handle = std::uint32_t(o.index * p.capacity + i);
                p.lookup[std::size_t(i)].store(r, std::memory_order_release);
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
    template <class R>
    R* pin(int slot, std::uint32_t m, R& (RenderThreads::*by)(std::uint32_t) const) const {
        const std::uint64_t v = slots_[std::size_t(slot)].load();
        if (!placed(v, m)) return nullptr;
        R& r = (this->*by)(std::uint32_t(v) - 1);
        r.readers.fetch_add(1);
        if (current_.load() == m && slots_[std::size_t(slot)].load() == v) return &r;
        r.readers.fetch_sub(1);
        return nullptr;
    }
    template <class R>
    static void unpin(R* r) { r->readers.fetch_sub(1); }

    // Puts `r` in place at `slot` unless a record is there already (or the batch has moved on).
    template <class R>
    bool put(Pool<R>& p, R& r, int slot, std::uint32_t m, int keep) {
        std::uint64_t expected = slots_[std::size_t(slot)].load();
        bool won = false;
        while (age(expected, m) < 0 && !(won = slots_[std::size_t(slot)].compare_exchange_weak(
                                             expected, (std::uint64_t(m) << 32) | (r.handle + 1)))) {
        }
        if (won) {
            r.batch = m;
            r.slot = keep == 0 ? slot : -1;
            r.keep = std::max(keep, 1);
            (keep == 0 ? p.used : p.kept).push_back(&r);
            return true;
        }
        p.free.push_back(&r);
        return false;
    }

    static std::uint32_t clock_ticks() {
        // About microseconds; 0 means never tried.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
        const std::uint32_t t = std::uint32_t(std::uint64_t(ns) >> 10);
        return t == 0 ? 1 : t;
    }

    // How long a try may take before another thread tries too (or a step of the mix may wait for
    // its group's thread): several times the usual, so that a thread that is only slow is rarely
    // passed by, and never less than a moment.
    std::uint32_t late_ticks(int slot) const {
        if (is_sum(slot)) return 4;
        const std::int64_t usual = render_ns_.load(std::memory_order_relaxed);
        return std::uint32_t(std::max<std::int64_t>(3 * usual, 15'000) >> 10);
    }

    // The pieces of work that `slot` needs: none, one or two.
    int needs(int slot, int* out) const {
        if (is_sum(slot)) {
            const int i = slot - groups_ * max_blocks;
            const int g = i % groups_, block = i / groups_;
            int n = 0;
            out[n++] = render_slot(g, block);
            if (g > 0) out[n++] = slot - 1;
            return n;
        }
        const int block = slot / groups_, g = slot % groups_;
        out[0] = block == 0 ? entry(g) : render_slot(g, block - 1);
        return 1;
    }

    bool ready(const Batch& b, int slot) const {
        int need[2];
        const int n = needs(slot, need);
        for (int k = 0; k < n; ++k)
            if (!placed(slots_[std::size_t(need[k])].load(), b.m)) return false;
        return true;
    }

    // Until the piece of work at `slot` is in place: its needs first, then a wait while a try at
    // it is young (or, for a step of the mix, while its group's thread may still take it), then a
    // try of this thread's own. False where the batch has moved on.
    bool settle(Own& o, int slot) {
        const Batch& b = o.batch;
        std::uint32_t seen = 0;
        for (;;) {
            const std::uint64_t v = slots_[std::size_t(slot)].load();
            if (placed(v, b.m)) return true;
            if (age(v, b.m) > 0 || current_.load() != b.m) return false;
            int need[2];
            const int n = needs(slot, need);
            for (int k = 0; k < n; ++k)
                if (!settle(o, need[k])) return false;
            std::uint64_t a = attempts_[std::size_t(slot)].load();
            if (age(a, b.m) > 0) return false;
            const std::uint32_t now = clock_ticks();
            if (seen == 0) seen = now;
            const std::uint32_t since = age(a, b.m) < 0 ? seen : std::uint32_t(a);
            if (now - since > late_ticks(slot)) {
                if (attempts_[std::size_t(slot)].compare_exchange_strong(a, (std::uint64_t(b.m) << 32) | now)) {
                    if (std::uint32_t(a >> 32) == b.m) done_again_.fetch_add(1, std::memory_order_relaxed);
                    try_piece(o, slot);
                }
                continue;
            }
            poll(o);
            for (int k = 0; k < 8; ++k) relax();
        }
    }

    // Every piece of work whose result the batch's end takes.
    void settle_all(Own& o) {
        const Batch& b = o.batch;
        for (int k = 0; k < b.count; ++k)
            if (!settle(o, sum_slot(k, groups_ - 1))) return;
        for (int g = 0; g < groups_; ++g)
            if (!settle(o, render_slot(g, b.count - 1))) return;
    }

    void try_piece(Own& o, int slot) {
        if (is_sum(slot))
            try_step(o, slot);
        else
            try_render(o, slot);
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
                              return w.threads->in_place(w.slot, w.m) || w.threads->current_.load() != w.m;
                          },
                          &work});
    }

    // The steps of the mix of the groups this thread rendered whose sums before are in place; with
    // `quick` (between the voices of a render), only those in the order rendered up to the first
    // that must wait.
    void poll(Own& o, bool quick = false) {
        const std::uint32_t m = o.batch.m;
        std::size_t kept = 0;
        for (std::size_t k = 0; k < o.pending.size(); ++k) {
            const int r = o.pending[k];
            const int s = sum_slot(r / groups_, r % groups_);
            if (!(quick && kept > 0) && !in_place(s, m) && ready(o.batch, s)) {
                std::uint64_t a = attempts_[std::size_t(s)].load();
                if (age(a, m) < 0 &&
                    attempts_[std::size_t(s)].compare_exchange_strong(a, (std::uint64_t(m) << 32) | clock_ticks())) {
                    taken(o, s);
                    try_step(o, s);
                }
            }
            if (!in_place(s, m)) o.pending[kept++] = r;
        }
        o.pending.resize(kept);
    }

    // One try at a step of the mix, its needs in place.
    void try_step(Own& o, int slot) {
        const Batch& b = o.batch;
        const int i = slot - groups_ * max_blocks;
        const int g = i % groups_, block = i / groups_;
        Record* from = pin(render_slot(g, block), b.m, &RenderThreads::record_by);
        if (!from) return;
        SumRecord* before = g > 0 ? pin(slot - 1, b.m, &RenderThreads::sum_by) : nullptr;
        if ((g > 0 && !before) || in_place(slot, b.m)) {
            unpin(from);
            if (before) unpin(before);
            return;
        }
        SumRecord& r = take_record(o, o.sums);
        if (before) {
            std::memcpy(r.sum, before->sum, sizeof r.sum);
            unpin(before);
        } else {
            std::memset(r.sum, 0, sizeof r.sum);
        }
        for (int q = 0; q < pieces; ++q) b.variant.mix(from->shares, q * mix_piece, r.sum[0], r.sum[1]);
        unpin(from);
        // The last group's sums are read at the batch's end.
        put(o.sums, r, slot, b.m, g + 1 == groups_ ? 1 : 0);
    }

    // One try at a group's render through a block, its needs in place.
    void try_render(Own& o, int slot) {
        const auto began = std::chrono::steady_clock::now();
        const Batch& b = o.batch;
        const int block = slot / groups_, g = slot % groups_;
        const int first = g * lanes, n = std::min(lanes, voices_ - first), end = first + n;
        Record* in = pin(block == 0 ? entry(g) : render_slot(g, block - 1), b.m, &RenderThreads::record_by);
        if (!in) return;
        if (in_place(slot, b.m)) {
            unpin(in);
            return;
        }
        Record& r = take_record(o, o.records);
        std::copy_n(in->osc, n, r.osc);
        std::copy_n(in->voice, n, r.voice);
        unpin(in);
        // The block's gains and firings for these voices, read while the batch's record is held.
        BatchRecord& record = *record_.load();
        record.readers.fetch_add(1);
        const bool same = record.batch.load() == b.m;
        if (same) {
            const BlockWork& w = record.work[block];
            std::copy_n(w.voice_gain + first, n, o.gain.data() + first);
            o.fired.clear();
            for (const RowFiring& f : w.fired)
                if ((f.kind == RowKind::voice && f.voice >= first && f.voice < end) || (f.row >= first && f.row < end))
                    o.fired.push_back(f);
        }
        record.readers.fetch_sub(1);
        if (!same) {
            o.records.free.push_back(&r);
            return;
        }
        for (const RowFiring& f : o.fired) {
            Voice* voice = f.kind == RowKind::voice && f.voice >= first && f.voice < end ? &r.voice[f.voice - first] : nullptr;
            Osc* osc = f.row >= first && f.row < end ? &r.osc[f.row - first] : nullptr;
            fire_row(f, voice, nullptr, osc);
        }
        Osc* oscs[lanes];
        Voice* voices[lanes];
        for (int j = 0; j < n; ++j) {
            oscs[j] = &r.osc[j];
            voices[j] = &r.voice[j];
        }
        Scratch& sc = *o.scratch;
        sc.table_count = 0;
        sc.register_table_count = 0;
        r.shares.count = 0;
        r.shares.poll = [](void* p) {
            Own& o = *static_cast<Own*>(p);
            static_cast<RenderThreads*>(o.owner)->poll(o, true);
        };
        r.shares.poll_with = &o;
        o.owner = this;
        b.variant.kept(b.gains, sc, oscs, voices, n, first, o.gain.data(), &r.shares);
        std::copy_n(sc.last_sample, n, r.last_sample);
        // A group's units after the batch's last block are where the next batch starts.
        if (put(o.records, r, slot, b.m, block + 1 == b.count ? 2 : 0)) o.pending.push_back(slot);
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - began).count();
        // A try that its thread's loss of the core drew out moves the usual time only a little.
        const std::int64_t mean = render_ns_.load(std::memory_order_relaxed);
        render_ns_.store(mean == 0 ? ns : mean + (std::min(ns, 2 * mean) - mean) / 8, std::memory_order_relaxed);
        poll(o);
    }

    // The renders of the batch taken from the ranges' counts, this thread's own range first, then
    // the one with the most left; then the steps of the mix of its own groups, as the sums before
    // them come in.
    void take_work(Own& o, int w) {
        // Nothing of a batch the thread left early is any of this one's.
        o.pending.clear();
        const Batch& b = o.batch;
        const int active = int(b.range_first.size()) - 1;
        int from = w;
        for (;;) {
            Range& range = ranges_[std::size_t(from)];
            std::uint64_t c = range.next.load();
            if (std::uint32_t(c >> 32) != b.m) return;
            if (std::uint32_t(c) == 0) {
                // The range with the most left.
                from = -1;
                std::uint32_t most = 0;
                for (int k = 0; k < active; ++k) {
                    const std::uint64_t left = ranges_[std::size_t(k)].next.load();
                    if (std::uint32_t(left >> 32) == b.m && std::uint32_t(left) > most) {
                        most = std::uint32_t(left);
                        from = k;
                    }
                }
                if (from < 0) break;
                continue;
            }
            if (!range.next.compare_exchange_weak(c, c - 1)) continue;
            // Taken from the front: block by block, each block's groups in order.
            const int first = b.range_first[std::size_t(from)], size = b.range_first[std::size_t(from) + 1] - first;
            const int index = size * b.count - int(std::uint32_t(c));
            const int slot = render_slot(first + index % size, index / size);
            int need[2];
            needs(slot, need);
            if (!settle(o, need[0])) return;
            std::uint64_t a = attempts_[std::size_t(slot)].load();
            if (age(a, b.m) > 0) return;
            if (age(a, b.m) == 0) continue;    // another thread has taken it meanwhile
            if (attempts_[std::size_t(slot)].compare_exchange_strong(a, (std::uint64_t(b.m) << 32) | clock_ticks())) {
                taken(o, slot);
                try_render(o, slot);
            }
        }
        // The steps of the mix of its own groups, until they are in place.
        while (!o.pending.empty()) {
            const int r = o.pending.front();
            if (!settle(o, sum_slot(r / groups_, r % groups_))) break;
            poll(o);
        }
        o.pending.clear();
    }

    void work(int w) {
        Own& o = *own_[std::size_t(w)];
        o.scratch = o.own_scratch.get();
        std::uint32_t seen = 0;
        for (;;) {
            batch_.wait([seen](std::uint32_t now) { return now != seen; });
            seen = batch_.load();
            if (quit_.load(std::memory_order_acquire)) return;
            // Counted before the threads are seen open, so that quiesce either waits for this
            // thread or this thread sees them closed.
            busy_.fetch_add(1);
            if (!open_.load()) {
                busy_.fetch_sub(1);
                continue;
            }
            const std::uint32_t m = current_.load();
            BatchRecord& record = *record_.load();
            record.readers.fetch_add(1);
            const bool same = record.batch.load() == m;
            if (same) {
                o.batch.m = m;
                o.batch.count = record.count;
                o.batch.gains = record.gains;
                o.batch.variant = record.variant;
                o.batch.range_first = record.range_first;
                o.batch.on_taken = record.on_taken;
                o.batch.on_taken_with = record.on_taken_with;
            }
            record.readers.fetch_sub(1);
            // Threads beyond the batch's count take no part in it.
            if (same && w + 1 < int(o.batch.range_first.size()) - 1) take_work(o, w + 1);
            busy_.fetch_sub(1);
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
    const int groups_;
    const int slot_count_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
    // When the last try at each piece of work began (batch number, clock ticks; 0: none).
    std::unique_ptr<std::atomic<std::uint64_t>[]> attempts_;
    std::unique_ptr<Range[]> ranges_;
    std::vector<std::unique_ptr<Own>> own_;    // the calling thread's is the last
    // The usual time of a try at a group's render.
    std::atomic<std::int64_t> render_ns_{0};
    std::atomic<std::int64_t> done_again_{0};  // tries at a piece that another thread had taken
    Pace pace_;
    std::atomic<std::uint32_t> current_{0};    // the batch's number, 0 before the first
    std::atomic<BatchRecord*> record_{nullptr};
    int count_ = 0, last_count_ = 0;
    std::vector<std::uint32_t> carried_;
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
    static constexpr int capacity = 32;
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
    // Two batches: one being prepared while the other renders and is handed over.
    AheadBlocks ahead[2];
    int preparing = 0;
    alignas(64) float mix[2][frames];      // a single block's mix, when the threads render it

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
    while (a.record.readers.load() != 0) relax();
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
// way they act on the units, and they are kept for the threads), so they can run first.
void render_batches(Engine& e, ClustersPiece& p, Blocks& blocks, RenderThreads& threads) {
    // However the render leaves (its end, a stop, an error), no thread is left reading the engine.
    struct Quiet {
        RenderThreads& threads;
        ~Quiet() { threads.quiesce(); }
    } quiet{threads};
    ClusterBlockScratch& s = *p.scratch;
    int count = prepare_batch(e, p, blocks, s.ahead[s.preparing]);
    bool fresh = true;
    while (count > 0) {
        AheadBlocks& a = s.ahead[s.preparing];
        s.preparing ^= 1;
        for (int b = 0; b < count; ++b)
            a.work[std::size_t(b)] = {a.gains.data() + std::size_t(b) * max_voices, a.fired[std::size_t(b)]};
        a.record.count = count;
        a.record.work = a.work.data();
        threads.begin(p, s.sc, variant(p.widest_code), a.record, fresh);
        fresh = false;
        p.rendered.blocks += count;
        p.rendered.batched += count;
        // An error reported in the next batch's control steps leaves once the render has finished,
        // so that nothing renders on after the call.
        int next = 0;
        try {
            next = prepare_batch(e, p, blocks, s.ahead[s.preparing]);
        } catch (...) {
            threads.finish(e, a.mix);
            throw;
        }
        threads.finish(e, a.mix);
        p.rendered.done_again = threads.done_again();
        finish_block(e, p.voices, p.osc.back());
        for (int b = 0; b < count; ++b) {
            put_frames(e, a.mix[b][0], a.mix[b][1], frames);
            if (!blocks.deliver(e)) return;
        }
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
