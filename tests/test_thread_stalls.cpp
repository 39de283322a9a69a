// The sine-cluster piece shared among threads, one or more of which are held as if they had lost
// their cores, each at a piece of work it has taken, until another thread has done that piece:
// the render goes on without them, and every block is the one thread's, byte for byte. The hold
// ends only once the piece is done elsewhere, so the other threads are shown to do it (and, under
// ThreadSanitizer, that the held thread reads nothing that has been taken again when it wakes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "piece/clusters.hpp"
#include "piece/pieces.hpp"
#include "support.hpp"

namespace {

// Holds the threads it names at every `every`-th piece of work each takes, until that piece has
// been done by another thread.
struct Hold {
    std::uint32_t threads_held = 0;        // a bit per thread
    int every = 1;
    std::atomic<int> taken[32] = {};
    std::atomic<int> held{0};

    static void at(void* with, const velmor::ClustersPiece::TakenWork& t) {
        Hold& h = *static_cast<Hold*>(with);
        if (t.thread >= 32 || !(h.threads_held >> t.thread & 1u)) return;
        if (h.taken[t.thread].fetch_add(1) % h.every != 0) return;
        h.held.fetch_add(1);
        while (!t.done(t.work)) std::this_thread::yield();
    }
};

struct Rendered {
    std::vector<std::int16_t> blocks;
    std::int64_t done_again = 0;
};

Rendered render(const std::string& text, std::uint32_t seed, unsigned threads, Hold* hold) {
    velmor::LoadResult r = velmor::load_clusters(text);
    if (!std::holds_alternative<velmor::LoadedPiece>(r)) {
        ADD_FAILURE() << std::get<std::string>(r);
        return {};
    }
    velmor::LoadedPiece& loaded = std::get<velmor::LoadedPiece>(r);
    auto& piece = *static_cast<velmor::ClustersPiece*>(loaded.record.get());
    piece.threads = threads;
    if (hold) {
        piece.on_taken = &Hold::at;
        piece.on_taken_with = hold;
    }
    auto e = std::make_unique<kestrunix::Engine>(seed);
    struct Collect {
        Rendered& out;
        bool block(kestrunix::Engine& en, std::int64_t) {
            out.blocks.insert(out.blocks.end(), en.out_block.begin(), en.out_block.end());
            return true;
        }
    };
    Rendered out;
    Collect collect{out};
    kestrunix::run_piece(*e, loaded.piece, loaded.length, collect);
    out.done_again = piece.rendered.done_again;
    return out;
}

std::string piece_text(const char* duration, const char* per_cluster, const char* clusters, const char* sinelen) {
    velmor_test::Params p;
    p.duration = duration;
    p.sinesperblock = per_cluster;
    p.sineblocks = clusters;
    p.sinelen = sinelen;
    p.variability = "3";
    p.voltilt = "0.8";
    return p.text();
}

TEST(ThreadStalls, HeldThreadsHoldNoOneAndTheBytesStay) {
    struct Case {
        const char* name;
        std::string text;
        unsigned threads;
        std::uint32_t threads_held;
        int every;
    };
    const Case cases[] = {
        // The one other thread held at every third piece: the calling thread does those alone.
        {"1024 voices, 2 threads, the other held", piece_text("1", "32", "32", "0.2"), 2, 0b1, 3},
        {"1024 voices, 4 threads, one held", piece_text("1", "32", "32", "0.05"), 4, 0b10, 5},
        {"1024 voices, 8 threads, all but the caller held", piece_text("0.7", "32", "32", "0.2"), 8, 0b1111111, 4},
        // Ranges of uneven sizes and a partial last group; notes that restart every few blocks.
        {"100 voices, 3 threads, one held", piece_text("1.5", "20", "5", "0.01"), 3, 0b1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rendered want = render(c.text, 7, 1, nullptr);
        ASSERT_GT(want.blocks.size(), 256u * 40);
        // A thread named may wake only after the others have taken every piece of a short
        // batch (on a loaded machine it may miss all of them): the render is tried again until
        // it has been held at least once, every try giving the one thread's bytes.
        int held = 0;
        for (int attempt = 0; attempt < 20 && held == 0; ++attempt) {
            Hold hold;
            hold.threads_held = c.threads_held;
            hold.every = c.every;
            const Rendered got = render(c.text, 7, c.threads, &hold);
            held = hold.held.load();
            // Every held piece was done by another thread, or the hold would not have ended.
            EXPECT_GE(got.done_again, held);
            EXPECT_TRUE(got.blocks == want.blocks);
        }
        EXPECT_GT(held, 0);
    }
}

// A thread held at its first piece until that piece is done elsewhere, then kept a while longer
// inside its try: the render must not return while it is there, since the engine it reads may be
// freed as soon as the render returns (the program frees it before the piece). Were the render to
// return, the held thread would see it within the wait; it waits in vain when the render is right.
struct Linger {
    std::atomic<bool> returned{false};
    std::atomic<int> held{0};
    std::atomic<bool> saw_return{false};

    static void at(void* with, const velmor::ClustersPiece::TakenWork& t) {
        Linger& l = *static_cast<Linger*>(with);
        if (t.thread != 0 || l.held.fetch_add(1) != 0) return;
        while (!t.done(t.work)) std::this_thread::yield();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!l.returned.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (l.returned.load()) l.saw_return.store(true);
    }
};

TEST(ThreadStalls, TheRenderReturnsOnlyWhenNoThreadIsStillInIt) {
    velmor::LoadResult r = velmor::load_clusters(piece_text("0.2", "32", "32", "0.2"));
    ASSERT_TRUE(std::holds_alternative<velmor::LoadedPiece>(r));
    velmor::LoadedPiece& loaded = std::get<velmor::LoadedPiece>(r);
    auto& piece = *static_cast<velmor::ClustersPiece*>(loaded.record.get());
    piece.threads = 2;
    Linger linger;
    piece.on_taken = &Linger::at;
    piece.on_taken_with = &linger;
    auto e = std::make_unique<kestrunix::Engine>(7u);
    struct Keep {
        bool block(kestrunix::Engine&, std::int64_t) { return true; }
    } keep;
    kestrunix::run_piece(*e, loaded.piece, loaded.length, keep);
    linger.returned.store(true);
    e.reset();                // as the program does: the engine goes first,
    loaded.record.reset();    // then the piece, with its threads
    EXPECT_GT(linger.held.load(), 0);
    EXPECT_FALSE(linger.saw_return.load());
}

}  // namespace
