// The library's WAV writer: what it writes for a short piece, read back through libsndfile, is the
// engine's frames (16-bit as they are, floats divided by 32768, unclipped); a path that cannot be
// written and a file that stops taking data come back as an error, never a crash or a success.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrunix.hpp"
#include "support.hpp"

using namespace kestrunix;
using velmor_test::TempDir;

namespace {

// A 1 kHz sine, left at 1.5 times full scale (past the clip, so the float frames keep what the
// 16-bit ones cut), right at -0.25.
struct Tone {
    void setup(Engine& e) { osc_new(e, {.freq = 1000.0f, .table = &e.sine}); }
    void control_step(Engine&) {}
    void sample_step(Engine& e) { kind<Osc>(e).cursor = osc_step(kind<Osc>(e).cursor); }
    void mix(Engine& e) { put_frame(e, store(double(e.tape[0]) * 1.5), store(double(e.tape[0]) * -0.25)); }
};

// The frames of `blocks` blocks of the tone on an engine of its own, in both forms.
struct Frames {
    std::vector<std::int16_t> ints;
    std::vector<float> floats;
    bool block(Engine& e, std::int64_t) {
        ints.insert(ints.end(), block_samples_of(e).begin(), block_samples_of(e).end());
        floats.insert(floats.end(), block_floats_of(e).begin(), block_floats_of(e).end());
        return true;
    }
};

Frames tone_frames(std::int64_t blocks) {
    auto e = std::make_unique<Engine>(3);
    Tone tone;
    Frames f;
    run_piece(*e, piece_of(tone), RunLength{.blocks = blocks}, f);
    return f;
}

// A WAV file as libsndfile reads it.
struct ReadBack {
    SF_INFO info{};
    std::vector<std::int16_t> ints;
    std::vector<float> floats;
    std::string error;
};

ReadBack read_back(const std::filesystem::path& path) {
    ReadBack r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (!f) {
        r.error = sf_strerror(nullptr);
        return r;
    }
    const std::size_t n = std::size_t(r.info.frames) * std::size_t(r.info.channels);
    if ((r.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        r.floats.resize(n);
        if (sf_readf_float(f, r.floats.data(), r.info.frames) != r.info.frames) r.error = "short read";
    } else {
        r.ints.resize(n);
        if (sf_readf_short(f, r.ints.data(), r.info.frames) != r.info.frames) r.error = "short read";
    }
    sf_close(f);
    return r;
}

struct FormatCase {
    WavFormat format;
    int sndfile_subtype;
};
constexpr FormatCase format_cases[] = {{WavFormat::pcm16, SF_FORMAT_PCM_16}, {WavFormat::float32, SF_FORMAT_FLOAT}};

TEST(WavWriter, RenderedPieceReadsBackAsTheEnginesFrames) {
    constexpr std::int64_t blocks = 5;
    const Frames want = tone_frames(blocks);
    float peak = 0.0f;
    for (float v : want.floats) peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 32768.0f) << "the tone should pass the clip, or the float file shows nothing the 16-bit one does not";

    TempDir dir;
    for (const FormatCase& c : format_cases) {
        SCOPED_TRACE(c.sndfile_subtype);
        const std::filesystem::path path = dir / "tone.wav";
        auto e = std::make_unique<Engine>(3);
        Tone tone;
        std::string error = "untouched";
        ASSERT_TRUE(render_to_wav(*e, piece_of(tone), RunLength{.blocks = blocks}, path, c.format, &error));
        EXPECT_EQ(error, "untouched");

        const ReadBack r = read_back(path);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.info.samplerate, 44100);
        EXPECT_EQ(r.info.channels, 2);
        EXPECT_EQ(r.info.format, SF_FORMAT_WAV | c.sndfile_subtype);
        ASSERT_EQ(r.info.frames, blocks * 128);
        if (c.format == WavFormat::pcm16) {
            EXPECT_EQ(r.ints, want.ints);
        } else {
            ASSERT_EQ(r.floats.size(), want.floats.size());
            for (std::size_t k = 0; k < r.floats.size(); ++k)
                ASSERT_EQ(r.floats[k], want.floats[k] / 32768.0f) << "sample " << k;
        }
    }
}

TEST(WavWriter, WritesBlockByBlockAndRefusesWritesAfterClosing) {
    TempDir dir;
    const std::filesystem::path path = dir / "blocks.wav";
    auto e = std::make_unique<Engine>(3);
    Tone tone;
    const Piece piece = piece_of(tone);
    piece_setup(*e, piece);
    WavWriter out{path, WavFormat::pcm16};
    ASSERT_TRUE(out.ok()) << out.error();
    for (int b = 0; b < 3; ++b) {
        run_block(*e, piece);
        ASSERT_TRUE(out.write(*e));
    }
    EXPECT_EQ(out.frames(), 3 * 128);
    ASSERT_TRUE(out.close()) << out.error();
    EXPECT_TRUE(out.close());

    EXPECT_FALSE(out.write(*e));
    EXPECT_FALSE(out.ok());
    EXPECT_NE(out.error().find(path.string()), std::string::npos) << out.error();
    EXPECT_EQ(read_back(path).ints, tone_frames(3).ints);
}

TEST(WavWriter, PathThatCannotBeWrittenIsAnErrorAndBuildsNothing) {
    TempDir dir;
    const struct {
        const char* what;
        std::filesystem::path path;
    } cases[] = {{"a folder that does not exist", dir / "missing" / "x.wav"}, {"a folder", dir.path}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = std::make_unique<Engine>(3);
        WavWriter out{c.path};
        EXPECT_FALSE(out.ok());
        EXPECT_NE(out.error().find(c.path.string()), std::string::npos) << out.error();
        EXPECT_FALSE(out.write(*e));
        EXPECT_FALSE(out.close());

        Tone tone;
        std::string error;
        EXPECT_FALSE(render_to_wav(*e, piece_of(tone), RunLength{.blocks = 2}, c.path, WavFormat::float32, &error));
        EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
        EXPECT_EQ(kind<Osc>(*e).count, -1) << "the piece was set up for a file that could not be made";
        EXPECT_EQ(e->blocks_done, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// A file that stops growing (here a size limit on the process, as a full disk would) ends the run
// at the block it did not take, with the reason, in a child process that carries the limit.
TEST(WavWriter, FileThatStopsTakingDataEndsTheRunWithAnError) {
    TempDir dir;
    const std::filesystem::path path = dir / "limited.wav";
    constexpr rlim_t limit = 20000;                     // bytes: the header and 39 blocks, in part
    constexpr std::int64_t fitting_blocks = (limit - 44) / 512;  // 44 header bytes, 512 per block
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        auto e = std::make_unique<Engine>(3);
        Tone tone;
        std::string error;
        const bool written = render_to_wav(*e, piece_of(tone), RunLength{.blocks = 100}, path, WavFormat::pcm16, &error);
        int status = 0;
        if (written) status |= 1;
        if (error.find(path.string()) == std::string::npos) status |= 2;
        if (e->blocks_done != fitting_blocks + 1) status |= 4;
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    const int got = WEXITSTATUS(status);
    EXPECT_FALSE(got & 1) << "render_to_wav said the file was written";
    EXPECT_FALSE(got & 2) << "the error does not name the file";
    EXPECT_FALSE(got & 4) << "the run did not stop at the first block the file refused";
}

}  // namespace
