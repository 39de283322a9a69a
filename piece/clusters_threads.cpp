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

// Whether a count that runs on and wraps at 2^32 has reached `target` (within 2^31 of it).
bool reached(std::uint32_t count, std::uint32_t target) { return std::int32_t(count - target) >= 0; }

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

// One block of a batch, as the threads render it: the voices' gains for it, the rows that fired
// in its control step (nothing for a block whose control step has applied them), and where its
// mix goes.
struct BlockWork {
    const float* voice_gain;
    std::span<const RowFiring> fired;
    float* mix_left;
    float* mix_right;
};

// The threads that share a run's blocks, made once with the first batch that uses them. The last
// part is the thread that runs the piece, with the piece's own scratch; the others have threads
// and scratch of their own. Each part takes a contiguous range of voice groups, chosen for every
// batch so that the parts take about as long (the last one less, as it also runs the control steps
// of the next batch), and renders its voices through all the blocks of the batch, keeping what
// each voice sends to a block's mix; the mix then passes from part to part in voice order, piece
// of block by piece of block: part w adds its voices to a piece once part w - 1 has added its own,
// while part w - 1 goes on to the next piece, and to the next block. Each sum thus adds every
// voice in voice order, as one thread does; only the running sums pass from thread to thread, and
// the parts meet at the start and the end of the batch.
//
// How many of the parts take a batch is chosen as the run goes (see Pace): on a machine with other
// work on it a thread that loses its core holds up every part after it, and fewer parts then
// render faster. Parts left out of a batch take no part in it and nothing waits for them.
class RenderThreads {
public:
    RenderThreads(int parts, int voices)
        : parts_(parts), voices_(voices), first_(std::size_t(parts)), end_(std::size_t(parts)),
          voice_time_(std::size_t(voices)), progress_(new Progress[std::size_t(parts)]), pace_(parts) {
        for (int w = 0; w < parts; ++w) {
            for (int buffer = 0; buffer < buffers; ++buffer) shares_.push_back(std::make_unique<Shares>(0));
            scratch_.push_back(w + 1 == parts ? nullptr : std::make_unique<Scratch>());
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
    int voices() const { return voices_; }

    // Starts the blocks of a batch of the piece on `e`; the threads render them until finish,
    // which the calling thread's own share is left to.
    void begin(Engine& e, const ClustersPiece& piece, Scratch& own, const Variant& v, std::span<const BlockWork> blocks) {
        osc_ = piece.osc;
        voice_ = piece.voice;
        gains_ = {piece.left_gain.data(), piece.right_gain.data()};
        active_ = pace_.next(blocks.size());
        share_out();
        for (const BlockWork& b : blocks) {
            std::memset(b.mix_left, 0, sizeof(float) * frames);
            std::memset(b.mix_right, 0, sizeof(float) * frames);
        }
        engine_ = &e;
        own_ = &own;
        variant_ = v;
        blocks_ = blocks;
        // The count of parts goes with the batch's number, so that a thread that wakes late for a
        // batch it has no part in reads nothing else of it.
        ++batches_;
        batch_.store(batches_ << 8 | std::uint32_t(active_));
        begun_ = std::chrono::steady_clock::now();
    }

    // The calling thread's share of the batch begun, then the wait for the others.
    void finish() {
        own_time_ = (std::chrono::steady_clock::now() - begun_).count();
        part(active_ - 1);
        done_target_ += std::uint32_t(active_ - 1);
        const std::uint32_t target = done_target_;
        done_.wait([target](std::uint32_t now) { return reached(now, target); });
        pieces_done_ += std::uint32_t(blocks_.size()) * pieces;
    }

    Osc* last_osc() const { return osc_.back(); }

private:
    void work(int w) {
        std::uint32_t seen = 0;
        for (;;) {
            batch_.wait([seen](std::uint32_t now) { return now != seen; });
            seen = batch_.load();
            if (quit_.load(std::memory_order_acquire)) return;
            if (w + 1 >= int(seen & 0xff)) continue;
            part(w);
            // Only the thread that runs the piece waits for the end of the batch.
            done_.add(1);
        }
    }

    // Voice ranges of about equal work, in steps of eight voices (one vector of the mix). A
    // voice's work is its share of the time its group's render took in the batch before, and the
    // last part's share is less by the time it spent on other things before it started its own
    // (for the first batch, a sounding voice counts as eight quiet ones: a quiet voice only moves
    // its phase and counts on).
    void share_out() {
        constexpr int step = 8;
        const int steps = (voices_ + step - 1) / step;
        cost_.assign(std::size_t(steps), 0.0);
        bool timed = true;
        for (int k = 0; k < voices_; ++k) {
            timed = timed && voice_time_[std::size_t(k)] > 0.0;
            cost_[std::size_t(k / step)] += voice_time_[std::size_t(k)];
            voice_time_[std::size_t(k)] = 0.0;
        }
        const double other = timed ? double(own_time_) : 0.0;
        if (!timed) {
            cost_.assign(std::size_t(steps), 0.0);
            for (int k = 0; k < voices_; ++k) cost_[std::size_t(k / step)] += settled(voice_[std::size_t(k)]->env) ? 1 : 8;
        }
        double total = other;
        for (double c : cost_) total += c;
        int at = 0;
        double sum = 0.0;
        for (int w = 0; w < active_; ++w) {
            first_[std::size_t(w)] = std::min(at * step, voices_);
            // Up to the step boundary nearest this part's share of the whole, taking at least one
            // step and leaving one for each part after it but the last.
            const double target = total * (w + 1) / active_;
            const int last = w + 1 == active_ ? steps : steps - (active_ - 2 - w);
            int taken = 0;
            while (at < last) {
                const double next = sum + cost_[std::size_t(at)];
                if (w + 1 < active_ && taken > 0 && next - target > target - sum) break;
                sum = next;
                ++at;
                ++taken;
                if (w + 1 < active_ && sum >= target) break;
            }
            end_[std::size_t(w)] = std::min(at * step, voices_);
            const std::size_t need = std::size_t(end_[std::size_t(w)] - first_[std::size_t(w)]);
            for (int buffer = 0; buffer < buffers; ++buffer) {
                Shares& sh = *shares_[std::size_t(buffers * w + buffer)];
                if (sh.terms.size() < need) sh.terms.resize(need);
            }
        }
    }

    // Part w's share of the batch. Its voices' terms for a block wait in one of two buffers until
    // the mix has taken them: the part renders a block while the mix of the one before waits for
    // the part ahead of it, and adds the pieces it can between its groups, so that a part held up
    // for a moment holds up the parts after it as little as it can.
    void part(int w) {
        Scratch& sc = w + 1 == active_ ? *own_ : *scratch_[std::size_t(w)];
        const int first = first_[std::size_t(w)], end = end_[std::size_t(w)];
        const int count = int(blocks_.size());
        int mixed = 0;                     // pieces of the batch this part has added
        // Adds the next pieces whose sums the part ahead has passed on (all, with `wait`), up to
        // those of block `upto`.
        auto mix_ready = [&](int upto, bool wait) {
            for (; mixed < upto * pieces; ++mixed) {
                const std::uint32_t piece = pieces_done_ + std::uint32_t(mixed) + 1;
                if (w > 0) {
                    if (wait)
                        progress_[w - 1].done.wait([piece](std::uint32_t now) { return reached(now, piece); });
                    else if (!reached(progress_[w - 1].done.load(), piece))
                        return;
                }
                const BlockWork& b = blocks_[std::size_t(mixed / pieces)];
                variant_.mix(*shares_[std::size_t(buffers * w + (mixed / pieces) % buffers)], mixed % pieces * mix_piece,
                             b.mix_left, b.mix_right);
                progress_[w].done.store(piece);
            }
        };
        for (int n = 0; n < count; ++n) {
            // The buffer of block n - buffers is taken again.
            mix_ready(n - buffers + 1, true);
            const BlockWork& b = blocks_[std::size_t(n)];
            for (const RowFiring& f : b.fired) {
                Voice* voice = f.kind == RowKind::voice && f.voice >= first && f.voice < end
                                   ? voice_[std::size_t(f.voice)] : nullptr;
                Osc* osc = f.row >= first && f.row < end ? osc_[std::size_t(f.row)] : nullptr;
                if (voice || osc) fire_row(f, voice, nullptr, osc);
            }
            Shares& sh = *shares_[std::size_t(buffers * w + n % buffers)];
            sc.table_count = 0;
            sc.register_table_count = 0;
            sh.count = 0;
            // The time the mix takes between voices is not the render's.
            struct Poll {
                decltype(mix_ready)& mix;
                int upto;
                std::chrono::steady_clock::duration spent{};
            } poll{mix_ready, n};
            sh.poll = [](void* p) {
                Poll& poll = *static_cast<Poll*>(p);
                const auto began = std::chrono::steady_clock::now();
                poll.mix(poll.upto, false);
                poll.spent += std::chrono::steady_clock::now() - began;
            };
            sh.poll_with = &poll;
            for (int g = first; g < end; g += lanes) {
                const int voices = std::min(lanes, end - g);
                const auto began = std::chrono::steady_clock::now() - poll.spent;
                variant_.kept(gains_, sc, osc_.data() + g, voice_.data() + g, voices, g, b.voice_gain, &sh);
                for (int j = 0; j < voices; ++j) engine_->tape[std::size_t(g + j)] = sc.last_sample[j];
                const double each = double((std::chrono::steady_clock::now() - poll.spent - began).count()) / voices;
                for (int j = 0; j < voices; ++j) voice_time_[std::size_t(g + j)] += each;
                mix_ready(n, false);
            }
        }
        mix_ready(count, true);
    }

    // Ends the threads.
    void stop() {
        quit_.store(true, std::memory_order_release);
        batch_.store(++batches_ << 8);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    // The pieces of a block that the mix passes from part to part, and the blocks whose terms a
    // part keeps at once.
    static constexpr int pieces = frames / mix_piece;
    static constexpr int buffers = 2;

    const int parts_;
    const int voices_;
    std::vector<int> first_, end_;             // each part's voices, for the batch
    std::vector<double> cost_;
    // Each voice's share of its groups' render times in the batch, and the time the last part
    // spent before its own share, in the clock's ticks: for the next batch's ranges.
    std::vector<double> voice_time_;
    std::int64_t own_time_ = 0;
    std::chrono::steady_clock::time_point begun_;
    std::vector<std::unique_ptr<Shares>> shares_;  // `buffers` for each part
    // How far each part has mixed: pieces counted since the threads were made, modulo 2^32.
    struct alignas(64) Progress {
        WaitCount done;
    };
    std::unique_ptr<Progress[]> progress_;
    std::uint32_t pieces_done_ = 0;
    std::vector<std::unique_ptr<Scratch>> scratch_;
    std::vector<Osc*> osc_;
    std::vector<Voice*> voice_;
    Pace pace_;
    int active_ = 1;                           // the parts of the batch begun, the caller the last
    // The batches begun (times 256, plus the batch's count of parts), and the parts other than the
    // caller's that have finished a batch, both counted since the threads were made.
    WaitCount batch_, done_;
    std::uint32_t batches_ = 0, done_target_ = 0;
    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;
    // The batch's work, set before the start barrier, which hands it to every thread.
    Engine* engine_ = nullptr;
    ChannelGains gains_{};
    Scratch* own_ = nullptr;
    Variant variant_{};
    std::span<const BlockWork> blocks_;
};

}  // namespace

// A batch of blocks rendered ahead: what their control steps left for them, and their mixes.
struct AheadBlocks {
    static constexpr int capacity = 16;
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
    while (count > 0) {
        AheadBlocks& a = s.ahead[s.preparing];
        s.preparing ^= 1;
        for (int b = 0; b < count; ++b)
            a.work[std::size_t(b)] = {a.gains.data() + std::size_t(b) * max_voices, a.fired[std::size_t(b)], a.mix[b][0],
                                      a.mix[b][1]};
        threads.begin(e, p, s.sc, variant(p.widest_code), {a.work.data(), std::size_t(count)});
        p.rendered.blocks += count;
        p.rendered.batched += count;
        // An error reported in the next batch's control steps leaves once the render has finished,
        // so that nothing renders on after the call.
        int next = 0;
        try {
            next = prepare_batch(e, p, blocks, s.ahead[s.preparing]);
        } catch (...) {
            threads.finish();
            throw;
        }
        threads.finish();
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
