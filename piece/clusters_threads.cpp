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
#include <cstdio>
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
};

// The threads that share a run's blocks, made once with the first batch that uses them. A batch is
// cut into small pieces of work: a group of 32 voices through one block, and the mix of a quarter
// of a block over all the voices, in voice order. Every thread of the batch (the calling thread is
// one, with the piece's own scratch) takes the next piece from a common count, so that the threads
// that have their cores take the work of one that has lost its own. A piece of work changes nothing
// that others read until it is done: the render of a group starts from copies of its units as the
// block before left them, renders into them and keeps what each voice sends to the mix; the mix of
// a quarter adds those in voice order, as one thread does, into a record of its own. The first
// record of a piece put in place is the piece's, so that a piece that is late (its thread lost its
// core) is done again by a thread that waits for it, and whichever finishes first counts: every
// copy gives the same bits. The calling thread puts the units and the mixes of the batch in place
// at its end; nothing waits for a thread that has lost its core.
//
// How many threads take a batch is chosen as the run goes (see Pace): on a machine with other work
// on it, fewer threads may render faster. Threads left out of a batch take no part in it.
class RenderThreads {
public:
    RenderThreads(int parts, int voices)
        : parts_(parts), voices_(voices), groups_((voices + lanes - 1) / lanes),
          slot_count_(groups_ * (max_blocks + 1) + pieces * max_blocks),
          slots_(new std::atomic<std::uint64_t>[std::size_t(slot_count_)]),
          attempts_(new std::atomic<std::uint64_t>[std::size_t(slot_count_)]), pace_(parts) {
        for (int i = 0; i < slot_count_; ++i) {
            slots_[std::size_t(i)].store(0);
            attempts_[std::size_t(i)].store(0);
        }
        for (int w = 0; w < parts; ++w) own_.push_back(std::make_unique<Own>(w, record_capacity()));
        for (int b = 1; b <= max_blocks; ++b) order_[std::size_t(b)] = claim_order(b);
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

    ~RenderThreads() { stop();
        for (auto& o : own_) fprintf(stderr, "DBG thread %d tries %ld lost %ld records %zu\n", o->index, o->tries, o->lost, o->records.size());
        fprintf(stderr, "DBG render_ns %ld mix_ns %ld\n", long(render_ns_.load()), long(mix_ns_.load()));
    }

    int parts() const { return parts_; }
    int voices() const { return voices_; }

    // Starts the blocks of a batch of the piece on `e`, described by `record` (its blocks written):
    // the threads render them until finish, which the calling thread's own share is left to. With
    // `fresh`, the voices start from the units as they are; else from where the batch before left
    // them (the units put in place at its end are the same).
    void begin(const ClustersPiece& piece, Scratch& own, const Variant& v, BatchRecord& record, bool fresh) {
        const int count = record.count;
        // Where the batch before left each group.
        carried_.resize(std::size_t(groups_));
        for (int g = 0; g < groups_ && !fresh && last_count_ > 0; ++g)
            carried_[std::size_t(g)] = std::uint32_t(slots_[std::size_t(render_slot(g, last_count_ - 1))].load()) - 1;
        const std::uint32_t m = next_batch();
        // The slots of this batch, before any thread can see its number.
        const std::uint64_t empty = std::uint64_t(m) << 32;
        for (int i = 0; i < slot_count_; ++i) {
            attempts_[std::size_t(i)].store(empty);
            slots_[std::size_t(i)].store(empty);
        }
        Own& me = *own_[std::size_t(parts_ - 1)];
        for (int g = 0; g < groups_; ++g) {
            std::uint32_t handle;
            if (fresh || last_count_ == 0) {
                Record& r = take_record(me);
                const int first = g * lanes, n = std::min(lanes, voices_ - first);
                for (int j = 0; j < n; ++j) {
                    r.osc[j] = *piece.osc[std::size_t(first + j)];
                    r.voice[j] = *piece.voice[std::size_t(first + j)];
                }
                r.batch = m;
                r.keep = 1;
                r.slot = -1;
                me.used.push_back(&r);
                handle = r.handle;
            } else {
                handle = carried_[std::size_t(g)];
            }
            slots_[std::size_t(entry(g))].store(empty | (handle + 1));
        }
        osc_ = &piece.osc;
        voice_ = &piece.voice;
        own_scratch_ = &own;
        record.gains = {piece.left_gain.data(), piece.right_gain.data()};
        record.variant = v;
        record.batch.store(m);
        record_.store(&record);
        counter_.store(empty);
        current_.store(m);
        count_ = count;
        active_ = pace_.next(std::size_t(count));
        // The count of threads goes with the batch's number, so that a thread that wakes late for a
        // batch it has no part in reads nothing else of it.
        batch_.store((m << 8) | std::uint32_t(active_));
    }

    // The calling thread's share of the batch begun, then the pieces of work not yet done (done
    // again where they are late); then the voices' units and tape slots and the blocks' mixes
    // put in place.
    void finish(Engine& e, float (*mix)[2][frames]) {
        Own& me = *own_[std::size_t(parts_ - 1)];
        const std::uint32_t m = current_.load();
        Batch b{m, count_, record_.load()->gains, record_.load()->variant};
        me.scratch = own_scratch_;
        take_work(me, b);
        for (int k = 0; k < count_; ++k)
            for (int q = 0; q < pieces; ++q) settle(me, b, mix_slot(k, q));
        for (int g = 0; g < groups_; ++g) settle(me, b, render_slot(g, count_ - 1));
        for (int k = 0; k < count_; ++k)
            for (int q = 0; q < pieces; ++q) {
                const Record& r = record_at(mix_slot(k, q));
                std::memcpy(mix[k][0] + q * mix_piece, r.mix[0] + q * mix_piece, sizeof(float) * mix_piece);
                std::memcpy(mix[k][1] + q * mix_piece, r.mix[1] + q * mix_piece, sizeof(float) * mix_piece);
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
        if (batches_ % 400 == 0) {
        for (auto& o : own_) fprintf(stderr, "DBG thread %d tries %ld lost %ld records %zu\n", o->index, o->tries, o->lost, o->records.size());
        fprintf(stderr, "DBG render_ns %ld mix_ns %ld active %d\n", long(render_ns_.load()), long(mix_ns_.load()), active_);
        }
    }

private:
    static constexpr int max_blocks = 16;
    // The pieces of a block that the mix adds apart.
    static constexpr int pieces = frames / mix_piece;

    // What one try at a piece of work leaves: a group's units after its block, what its voices
    // send to the block's mix and what each oscillator left in its tape slot; or a quarter of a
    // block's mix. Records belong to the thread that fills them; others read one only while they
    // have it pinned (see pin).
    struct Record {
        std::atomic<int> readers{0};
        std::uint32_t handle = 0;
        std::uint32_t batch = 0;           // the batch it was put in place for, and the batches after
        int keep = 0;                      // that which it may still be read in
        int slot = -1;                     // the piece of work it holds, -1 for a group's units entering
        Osc osc[lanes];
        Voice voice[lanes];
        float last_sample[lanes];
        Shares shares{lanes};
        alignas(64) float mix[2][frames];
    };

    // A thread's records and scratch. Records put in place wait in `used`, oldest first, until no
    // batch can read them; those of tries that came second are free at once.
    struct Own {
        Own(int w, int capacity) : index(w), capacity(capacity), lookup(new std::atomic<Record*>[std::size_t(capacity)]) {
            for (int i = 0; i < capacity; ++i) lookup[std::size_t(i)].store(nullptr);
        }
        int index;
        int capacity;
        std::unique_ptr<std::atomic<Record*>[]> lookup;    // by handle, for the other threads
        std::vector<std::unique_ptr<Record>> records;
        std::deque<Record*> used;
        std::deque<Record*> used_in_batch;     // groups' renders before a batch's last block
        std::vector<Record*> free;
        std::unique_ptr<Scratch> own_scratch = std::make_unique<Scratch>();
        Scratch* scratch = nullptr;
        std::vector<float> gain = std::vector<float>(max_voices);
        std::vector<RowFiring> fired;
        long tries = 0, lost = 0;
    };

    // A batch as a thread saw it when it joined it.
    struct Batch {
        std::uint32_t m;
        int count;
        ChannelGains gains;
        Variant variant;
    };

    int record_capacity() const { return 4 * (groups_ * max_blocks + pieces * max_blocks) + 4 * groups_ + 64; }

    // Slots: each group's render through each block, then each quarter-block mix, then each group's
    // units entering the batch. A slot holds the batch's number and the handle (+ 1) of the record
    // put in place, 0 while there is none.
    int render_slot(int g, int block) const { return block * groups_ + g; }
    int mix_slot(int block, int q) const { return groups_ * max_blocks + block * pieces + q; }
    int entry(int g) const { return groups_ * max_blocks + pieces * max_blocks + g; }

    // The order pieces of work are taken in: a block's renders, then the mix of the block before,
    // so that what a piece needs was most likely taken long enough before.
    std::vector<int> claim_order(int count) const {
        std::vector<int> order;
        for (int k = 0; k <= count; ++k) {
            if (k < count)
                for (int g = 0; g < groups_; ++g) order.push_back(render_slot(g, k));
            if (k > 0)
                for (int q = 0; q < pieces; ++q) order.push_back(mix_slot(k - 1, q));
        }
        return order;
    }

    std::uint32_t next_batch() {
        if (++batches_ == 0) ++batches_;   // 0 is no batch's
        return batches_;
    }

    Record& record_by(std::uint32_t handle) const {
        const Own& o = *own_[std::size_t(handle / std::uint32_t(record_capacity()))];
        return *o.lookup[std::size_t(handle % std::uint32_t(record_capacity()))].load(std::memory_order_acquire);
    }

    // The record in place at `slot` in the current batch, for the calling thread (which alone
    // moves the batches on, so nothing it reads can be taken again meanwhile).
    const Record& record_at(int slot) const {
        return record_by(std::uint32_t(slots_[std::size_t(slot)].load()) - 1);
    }

    // A record to fill: the oldest put in place that no batch can read any more and no thread
    // has pinned, or a free one, or a new one.
    Record& take_record(Own& o) {
        for (;;) {
            if (!o.free.empty()) {
                Record* r = o.free.back();
                o.free.pop_back();
                return *r;
            }
            // The current batch is looked at before the readers: see pin.
            const std::uint32_t now = current_.load();
            for (std::deque<Record*>& used : {std::ref(o.used_in_batch), std::ref(o.used)}) {
                if (used.empty()) continue;
                Record* r = used.front();
                if ((std::int32_t(now - r->batch) >= r->keep || (r->batch == now && consumed(*r))) &&
                    r->readers.load() == 0) {
                    used.pop_front();
                    return *r;
                }
            }
            if (int(o.records.size()) < o.capacity) {
                o.records.push_back(std::make_unique<Record>());
                Record* r = o.records.back().get();
                const int i = int(o.records.size()) - 1;
                r->handle = std::uint32_t(o.index * o.capacity + i);
                o.lookup[std::size_t(i)].store(r, std::memory_order_release);
                return *r;
            }
            relax();
        }
    }

    // Whether every piece of work that reads a group's render through a block before the batch's
    // last is in place: the group's next block and the block's mix. A try at one of them that
    // pins it after that finds its own piece in place and lets go (see try_piece).
    bool consumed(const Record& r) const {
        if (r.keep != 1 || r.slot < 0 || is_mix(r.slot)) return false;
        const int block = r.slot / groups_, g = r.slot % groups_;
        auto in_place = [&](int s) {
            const std::uint64_t v = slots_[std::size_t(s)].load();
            return std::uint32_t(v >> 32) == r.batch && std::uint32_t(v) != 0;
        };
        if (!in_place(render_slot(g, block + 1))) return false;
        for (int q = 0; q < pieces; ++q)
            if (!in_place(mix_slot(block, q))) return false;
        return true;
    }

    bool in_place(int slot, std::uint32_t m) const {
        const std::uint64_t v = slots_[std::size_t(slot)].load();
        return std::uint32_t(v >> 32) != m || std::uint32_t(v) != 0;
    }

    // The record in place at `slot` for batch m, pinned so that its thread does not fill it again
    // until unpin; none where there is none, or the batch has moved on. A record is filled again
    // only once the batches it can be read in are over (its slot then names a later batch) and its
    // readers are none: a thread that pins it after that finds the slot changed and lets go.
    Record* pin(int slot, std::uint32_t m) const {
        const std::uint64_t v = slots_[std::size_t(slot)].load();
        if (std::uint32_t(v >> 32) != m || std::uint32_t(v) == 0) return nullptr;
        Record& r = record_by(std::uint32_t(v) - 1);
        r.readers.fetch_add(1);
        if (slots_[std::size_t(slot)].load() == v) return &r;
        r.readers.fetch_sub(1);
        return nullptr;
    }
    static void unpin(Record* r) { r->readers.fetch_sub(1); }

    // Puts `r` in place at `slot` unless a record is there already (or the batch has moved on).
    void put(Own& o, Record& r, int slot, const Batch& b, bool last) {
        std::uint64_t expected = std::uint64_t(b.m) << 32;
        if (slots_[std::size_t(slot)].compare_exchange_strong(expected, expected | (r.handle + 1))) {
            r.batch = b.m;
            r.slot = slot;
            // A group's units after the batch's last block are where the next batch starts; a
            // mix is read at the batch's end.
            r.keep = last ? 2 : 1;
            (last || is_mix(slot) ? o.used : o.used_in_batch).push_back(&r);
        } else {
            ++o.lost;
            o.free.push_back(&r);
        }
    }

    static std::uint32_t clock_ticks() {
        // About microseconds; 0 means never tried.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
        const std::uint32_t t = std::uint32_t(std::uint64_t(ns) >> 10);
        return t == 0 ? 1 : t;
    }

    bool is_mix(int slot) const { return slot >= groups_ * max_blocks; }

    // Whether the pieces of work that `slot` needs are in place; false where the batch has moved on.
    // With `settle_them`, they are done (again, where they are late) until they are.
    bool needs_ready(Own& o, const Batch& b, int slot, bool settle_them) {
        auto ready = [&](int s) {
            if (settle_them) return settle(o, b, s);
            const std::uint64_t v = slots_[std::size_t(s)].load();
            return std::uint32_t(v >> 32) == b.m && std::uint32_t(v) != 0;
        };
        if (is_mix(slot)) {
            const int block = (slot - groups_ * max_blocks) / pieces;
            for (int g = 0; g < groups_; ++g)
                if (!ready(render_slot(g, block))) return false;
            return true;
        }
        const int block = slot / groups_, g = slot % groups_;
        return ready(block == 0 ? entry(g) : render_slot(g, block - 1));
    }

    // Until the piece of work at `slot` is in place: its needs first, then a wait while a try
    // at it is young, and a try of this thread's own where there is none or the last is late.
    // False where the batch has moved on.
    bool settle(Own& o, const Batch& b, int slot) {
        for (;;) {
            const std::uint64_t v = slots_[std::size_t(slot)].load();
            if (std::uint32_t(v >> 32) != b.m) return false;
            if (std::uint32_t(v) != 0) return true;
            if (!needs_ready(o, b, slot, true)) return false;
            std::uint64_t a = attempts_[std::size_t(slot)].load();
            if (std::uint32_t(a >> 32) != b.m) return false;
            const std::uint32_t now = clock_ticks();
            const std::uint32_t late = late_ticks(slot);
            if (std::uint32_t(a) == 0 || now - std::uint32_t(a) > late) {
                if (attempts_[std::size_t(slot)].compare_exchange_strong(a, (std::uint64_t(b.m) << 32) | now))
                    try_piece(o, b, slot);
                continue;
            }
            relax();
        }
    }

    // How long a try may take before another thread tries too: several times the usual (a thread
    // that is only slow is rarely passed by), and never less than a moment.
    std::uint32_t late_ticks(int slot) const {
        const std::int64_t usual = (is_mix(slot) ? mix_ns_ : render_ns_).load(std::memory_order_relaxed);
        return std::uint32_t(std::max<std::int64_t>(4 * usual, 20'000) >> 10);
    }

    static void note_time(std::atomic<std::int64_t>& mean, std::chrono::steady_clock::time_point began) {
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - began).count();
        const std::int64_t m = mean.load(std::memory_order_relaxed);
        mean.store(m == 0 ? ns : m + (ns - m) / 8, std::memory_order_relaxed);
    }

    // One try at the piece of work at `slot`, its needs in place.
    void try_piece(Own& o, const Batch& b, int slot) {
        ++o.tries;
        const auto began = std::chrono::steady_clock::now();
        if (is_mix(slot)) {
            const int block = (slot - groups_ * max_blocks) / pieces, q = (slot - groups_ * max_blocks) % pieces;
            Record* from[max_voices / lanes];
            int pinned = 0;
            for (; pinned < groups_; ++pinned)
                if (!(from[pinned] = pin(render_slot(pinned, block), b.m))) break;
            if (pinned == groups_ && !in_place(slot, b.m)) {
                Record& r = take_record(o);
                float* left = r.mix[0];
                float* right = r.mix[1];
                std::memset(left + q * mix_piece, 0, sizeof(float) * mix_piece);
                std::memset(right + q * mix_piece, 0, sizeof(float) * mix_piece);
                for (int g = 0; g < groups_; ++g) b.variant.mix(from[g]->shares, q * mix_piece, left, right);
                for (int g = 0; g < groups_; ++g) unpin(from[g]);
                put(o, r, slot, b, false);
                note_time(mix_ns_, began);
                return;
            }
            for (int g = 0; g < pinned; ++g) unpin(from[g]);
            return;
        }
        const int block = slot / groups_, g = slot % groups_;
        const int first = g * lanes, n = std::min(lanes, voices_ - first), end = first + n;
        Record* in = pin(block == 0 ? entry(g) : render_slot(g, block - 1), b.m);
        if (!in) return;
        if (in_place(slot, b.m)) {
            unpin(in);
            return;
        }
        Record& r = take_record(o);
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
            o.free.push_back(&r);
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
        r.shares.poll = nullptr;
        b.variant.kept(b.gains, sc, oscs, voices, n, first, o.gain.data(), &r.shares);
        std::copy_n(sc.last_sample, n, r.last_sample);
        put(o, r, slot, b, block + 1 == b.count);
        note_time(render_ns_, began);
    }

    // The pieces of work of batch b taken from the common count, each once its needs are in place.
    void take_work(Own& o, const Batch& b) {
        const std::vector<int>& order = order_[std::size_t(b.count)];
        for (;;) {
            std::uint64_t c = counter_.load();
            if (std::uint32_t(c >> 32) != b.m || std::uint32_t(c) >= order.size()) return;
            if (!counter_.compare_exchange_weak(c, c + 1)) continue;
            const int slot = order[std::size_t(std::uint32_t(c))];
            if (!needs_ready(o, b, slot, true)) return;
            std::uint64_t a = attempts_[std::size_t(slot)].load();
            if (std::uint32_t(a >> 32) != b.m) return;
            if (std::uint32_t(a) != 0) continue;    // another thread has taken it meanwhile
            if (attempts_[std::size_t(slot)].compare_exchange_strong(a, (std::uint64_t(b.m) << 32) | clock_ticks()))
                try_piece(o, b, slot);
        }
    }

    void work(int w) {
        Own& o = *own_[std::size_t(w)];
        o.scratch = o.own_scratch.get();
        std::uint32_t seen = 0;
        for (;;) {
            batch_.wait([seen](std::uint32_t now) { return now != seen; });
            seen = batch_.load();
            if (quit_.load(std::memory_order_acquire)) return;
            if (w + 1 >= int(seen & 0xff)) continue;
            const std::uint32_t m = current_.load();
            BatchRecord& record = *record_.load();
            record.readers.fetch_add(1);
            const bool same = record.batch.load() == m;
            Batch b{m, same ? record.count : 0, same ? record.gains : ChannelGains{}, same ? record.variant : Variant{}};
            record.readers.fetch_sub(1);
            if (same) take_work(o, b);
        }
    }

    // Ends the threads.
    void stop() {
        quit_.store(true, std::memory_order_release);
        batch_.store((next_batch() << 8));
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
    std::array<std::vector<int>, max_blocks + 1> order_;
    std::vector<std::unique_ptr<Own>> own_;    // the calling thread's is the last
    // The usual time of a try at a group's render and at a quarter-block mix.
    std::atomic<std::int64_t> render_ns_{0}, mix_ns_{0};
    Pace pace_;
    // The batch's number (0 before the first) and the next piece of work of it (in the low half).
    std::atomic<std::uint32_t> current_{0};
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<BatchRecord*> record_{nullptr};
    int active_ = 1;
    int count_ = 0, last_count_ = 0;
    std::vector<std::uint32_t> carried_;
    // Batch numbers (times 256, plus the batch's count of threads), for the threads to wake on.
    WaitCount batch_;
    std::uint32_t batches_ = 0;
    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;
    // The calling thread's view of the piece, which it alone reads.
    const std::vector<Osc*>* osc_ = nullptr;
    const std::vector<Voice*>* voice_ = nullptr;
    Scratch* own_scratch_ = nullptr;
};

}  // namespace

// A batch of blocks rendered ahead: what their control steps left for them, and their mixes.
struct AheadBlocks {
    static constexpr int capacity = 16;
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
    put_frames(e, sc.mix_left, sc.mix_right, frames);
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
