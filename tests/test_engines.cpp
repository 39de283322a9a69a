// Many engines in one process: engines stepped block by block in turn on one thread, and engines
// running at once on threads of their own, each render exactly the bytes that the same piece and
// seed render on an engine alone. The pieces are the real ones, read from their shipped parameter
// files with a shorter duration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "piece/pieces.hpp"
#include "support.hpp"

namespace {

using kestrunix::Engine;

std::string shipped(const char* name) {
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `text` with the value of `key` replaced, in either file's form ("key=value", "key = value").
std::string with_value(const std::string& text, const std::string& key, const std::string& value) {
    std::size_t line = 0;
    while (line < text.size()) {
        const std::size_t eq = text.find_first_not_of(" \t", line + key.size());
        if (text.compare(line, key.size(), key) == 0 && eq != std::string::npos && text[eq] == '=') {
            const std::size_t from = text.find_first_not_of(" \t", eq + 1);
            const std::size_t to = std::min(text.find_first_of(" \t\n#", from), text.size());
            return text.substr(0, from) + value + text.substr(to);
        }
        line = std::min(text.find('\n', line), text.size()) + 1;
    }
    ADD_FAILURE() << "no value of " << key << " to replace";
    return text;
}

// One piece as a test plays it: which piece, its parameter file's text, the engine's seed.
struct Job {
    std::string label;
    const char* piece;
    std::string text;
    std::uint32_t seed;
    const char* file_name;                 // the parameter file the program reads
};

Job clusters_short(std::uint32_t seed) {
    return {"clusters 3 s, seed " + std::to_string(seed), "clusters",
            with_value(shipped("vl_param.txt"), "duration", "3"), seed, "vl_param.txt"};
}

Job clusters_1024(std::uint32_t seed) {
    std::string text = with_value(shipped("vl_param.txt"), "duration", "1");
    text = with_value(text, "sinesperblock", "32");
    text = with_value(text, "sineblocks", "32");
    return {"clusters of 1024 voices 1 s, seed " + std::to_string(seed), "clusters", text, seed, "vl_param.txt"};
}

Job strings_20(std::uint32_t seed) {
    return {"strings 20 s, seed " + std::to_string(seed), "strings",
            with_value(shipped("vl_strings.txt"), "duration", "20"), seed, "vl_strings.txt"};
}

// Every 16-bit sample of every block, in order.
using Render = std::vector<std::int16_t>;

void append_block(Render& out, const Engine& e) { out.insert(out.end(), e.out_block.begin(), e.out_block.end()); }

velmor::LoadedPiece load(const Job& job) {
    const velmor::PieceDescriptor* d = velmor::find_piece(job.piece);
    if (!d) {
        ADD_FAILURE() << "no piece named " << job.piece;
        return {};
    }
    velmor::LoadResult r = d->load(std::string_view(job.text));
    if (const std::string* refused = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << job.label << ": " << *refused;
        return {};
    }
    velmor::LoadedPiece loaded = std::get<velmor::LoadedPiece>(std::move(r));
    EXPECT_FALSE(loaded.length.until_ended) << job.label;
    EXPECT_GT(loaded.length.blocks, 0) << job.label;
    return loaded;
}

// The job on an engine alone, through the library's whole-piece run.
Render solo(const Job& job) {
    velmor::LoadedPiece loaded = load(job);
    if (!loaded.piece.self) return {};
    auto e = std::make_unique<Engine>(job.seed);
    struct Collect {
        Render out;
        bool block(Engine& en, std::int64_t) {
            append_block(out, en);
            return true;
        }
    } collect;
    const std::int64_t blocks = kestrunix::run_piece(*e, loaded.piece, loaded.length, collect);
    EXPECT_EQ(blocks, loaded.length.blocks) << job.label;
    return std::move(collect.out);
}

// A job being played block by block on an engine of its own, beside others.
struct Playing {
    const Job& job;
    velmor::LoadedPiece loaded = load(job);
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(job.seed);
    Render out;

    // `threads`: how many threads share the piece's render (where the piece can be shared).
    Playing(const Job& j, unsigned threads = 1) : job(j) {
        if (loaded.use_threads) loaded.use_threads(loaded.record.get(), threads);
        if (loaded.piece.self) kestrunix::piece_setup(*engine, loaded.piece);
    }
    bool done() const { return !loaded.piece.self || engine->blocks_done >= loaded.length.blocks; }
    void block() {
        kestrunix::run_block(*engine, loaded.piece);
        append_block(out, *engine);
    }
    // The rest of the run through the library's run loop, which renders a piece that can take
    // them in batches of blocks, its threads rendering one while the next one's control steps run.
    void rest() {
        kestrunix::PieceRun run{loaded.piece, loaded.length, engine->blocks_done};
        struct Collect {
            Render& out;
            bool block(Engine& en, std::int64_t) {
                append_block(out, en);
                return true;
            }
        } collect{out};
        kestrunix::run_blocks(*engine, run, INT64_MAX, collect);
    }
};

// The same samples as the run alone; otherwise where the first difference is.
::testing::AssertionResult same_render(const Render& got, const Render& alone) {
    if (alone.empty()) return ::testing::AssertionFailure() << "the run alone rendered nothing";
    const std::size_t n = std::min(got.size(), alone.size());
    for (std::size_t i = 0; i < n; ++i)
        if (got[i] != alone[i])
            return ::testing::AssertionFailure()
                   << "block " << i / kestrunix::block_samples << " sample " << i % kestrunix::block_samples << ": "
                   << got[i] << ", alone " << alone[i];
    if (got.size() != alone.size())
        return ::testing::AssertionFailure() << got.size() << " samples, alone " << alone.size();
    return ::testing::AssertionSuccess();
}

bool sounds(const Render& r) {
    for (std::int16_t s : r)
        if (s != 0) return true;
    return false;
}

// The seed reaches the sound: otherwise two engines of different seeds agreeing would prove little.
TEST(SoloRuns, SoundAndDependOnTheSeed) {
    const std::pair<Job, Job> pairs[] = {{clusters_short(1), clusters_short(2)}, {strings_20(1), strings_20(2)}};
    for (const auto& [a, b] : pairs) {
        const Render ra = solo(a), rb = solo(b);
        EXPECT_TRUE(sounds(ra)) << a.label;
        EXPECT_TRUE(sounds(rb)) << b.label;
        EXPECT_EQ(ra.size(), rb.size());
        EXPECT_TRUE(ra != rb) << a.label << " and " << b.label << " render the same";
    }
}

// The samples of the WAV file that the program writes for the job, in a process of its own.
Render program_run(const Job& job) {
    velmor_test::TempDir dir;
    velmor_test::write_file(dir / job.file_name, job.text);
    const velmor_test::RunResult r = velmor_test::run_velmor(
        dir.path, {"-f=out.wav", "-s=" + std::to_string(job.seed), std::string("-p=") + job.piece});
    EXPECT_EQ(r.status, 0) << job.label << "\n" << r.out;
    const std::vector<std::uint8_t> wav = velmor_test::read_bytes(dir / "out.wav");
    Render out;
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        out.push_back(std::int16_t(std::uint16_t(wav[at] | (wav[at + 1] << 8))));
    return out;
}

// The solo run of these tests is the program's own run, in a process that made no other engine.
TEST(SoloRuns, AreTheProgramsRun) {
    for (const Job& job : {clusters_short(4), strings_20(4)})
        EXPECT_TRUE(same_render(solo(job), program_run(job))) << job.label;
}

struct InTurn {
    const char* name;
    Job first, second;
};
void PrintTo(const InTurn& c, std::ostream* os) { *os << c.first.label << " beside " << c.second.label; }

class TwoEnginesInTurn : public ::testing::TestWithParam<InTurn> {};

// Block by block in turn on one thread; once the shorter piece is over the other plays on alone.
TEST_P(TwoEnginesInTurn, EachRendersItsSoloBytes) {
    const InTurn& c = GetParam();
    Playing a(c.first), b(c.second);
    while (!a.done() || !b.done()) {
        if (!a.done()) a.block();
        if (!b.done()) b.block();
    }
    EXPECT_TRUE(same_render(a.out, solo(c.first))) << c.first.label;
    EXPECT_TRUE(same_render(b.out, solo(c.second))) << c.second.label;
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, TwoEnginesInTurn,
    ::testing::Values(InTurn{"ClustersTwoSeeds", clusters_short(1), clusters_short(2)},
                      InTurn{"ClustersSameSeed", clusters_short(7), clusters_short(7)},
                      InTurn{"Clusters1024Voices", clusters_1024(1), clusters_1024(2)},
                      InTurn{"StringsTwoSeeds", strings_20(1), strings_20(2)},
                      InTurn{"ClustersAndStrings", clusters_short(3), strings_20(3)}),
    [](const ::testing::TestParamInfo<InTurn>& info) { return std::string(info.param.name); });

// Each engine on a thread of its own, all of them let go at once; every thread loads its own
// piece, makes its own engine and plays it to the end.
TEST(EnginesOnThreads, EachRendersItsSoloBytes) {
    const std::vector<Job> jobs = {clusters_short(1), clusters_short(1),  clusters_short(2),
                                   clusters_1024(5),  strings_20(1),      strings_20(2)};
    std::vector<Render> rendered(jobs.size());
    std::latch go(std::ptrdiff_t(jobs.size()));
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < jobs.size(); ++k)
            threads.emplace_back([&, k] {
                Playing p(jobs[k]);
                go.arrive_and_wait();
                while (!p.done()) p.block();
                rendered[k] = std::move(p.out);
            });
    }
    for (std::size_t k = 0; k < jobs.size(); ++k)
        EXPECT_TRUE(same_render(rendered[k], solo(jobs[k]))) << jobs[k].label << " (thread " << k << ")";
}

// Engines on threads of their own whose pieces share their render among threads too, block by
// block or in batches: every engine's bytes are still those of its run alone on one thread.
TEST(EnginesOnThreads, SharedRendersGiveTheSoloBytes) {
    struct Shared {
        Job job;
        unsigned threads;
        bool batches;
    };
    const std::vector<Shared> jobs = {{clusters_1024(3), 3, false}, {clusters_1024(4), 4, true},
                                      {clusters_1024(7), 2, true},  {clusters_short(5), 2, false},
                                      {strings_20(6), 3, true}};
    std::vector<Render> rendered(jobs.size());
    std::latch go(std::ptrdiff_t(jobs.size()));
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < jobs.size(); ++k)
            threads.emplace_back([&, k] {
                Playing p(jobs[k].job, jobs[k].threads);
                go.arrive_and_wait();
                if (jobs[k].batches) {
                    p.block();     // one block alone first, so that the batches start in mid-run
                    p.rest();
                } else {
                    while (!p.done()) p.block();
                }
                rendered[k] = std::move(p.out);
            });
    }
    for (std::size_t k = 0; k < jobs.size(); ++k)
        EXPECT_TRUE(same_render(rendered[k], solo(jobs[k].job)))
            << jobs[k].job.label << " on " << jobs[k].threads << " threads" << (jobs[k].batches ? ", in batches" : "");
}

}  // namespace
