// The WAV writer: header bytes for fixed-length runs (RIFF, and RF64 past the 32-bit sizes), the
// open-ended header filled in on close, frame bytes, and write errors that must not go unnoticed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "output/wav.hpp"
#include "tests/support.hpp"

namespace {

// One frame through the block writer.
void write_frame(std::int16_t left, std::int16_t right, velmor::WavFile& w) {
    const std::int16_t frame[2] = {left, right};
    velmor::wav_write_block(frame, 1, w);
}

using Bytes = std::vector<std::uint8_t>;

void add_text(Bytes& b, const char* four) {
    for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(four[k]));
}
void add_le(Bytes& b, std::uint64_t v, int size) {
    for (int k = 0; k < size; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
}

// "fmt " chunk of 16-bit stereo PCM at 44100 Hz, then the "data" tag.
void add_format(Bytes& b) {
    add_text(b, "fmt ");
    b.insert(b.end(), {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 16, 0});
    add_text(b, "data");
}

Bytes riff_header(std::uint32_t riff_size, std::uint32_t data_size) {
    Bytes b;
    add_text(b, "RIFF");
    add_le(b, riff_size, 4);
    add_text(b, "WAVE");
    add_format(b);
    add_le(b, data_size, 4);
    return b;
}

TEST(WavHeader, FixedLengthRuns) {
    struct Case { std::int32_t blocks; std::uint32_t riff; std::uint32_t data; };
    constexpr Case cases[] = {
        {0, 36, 0},
        {1, 548, 512},
        {-5, 36, 0},                               // renders no block
        {-2147483647 - 1, 36, 0},
        {3445, 36 + 3445 * 512, 3445 * 512},
        {8388607, 4294966820u, 4294966784u},       // the last count whose sizes fit 32 bits
    };
    for (const Case& c : cases) {
        const Bytes h = velmor::wav_header_bytes(c.blocks);
        EXPECT_EQ(h, riff_header(c.riff, c.data)) << c.blocks << " blocks";
        EXPECT_EQ(h.size(), 44u);
    }
}

TEST(WavHeader, OpenEndedRunHasPlaceholderSizes) {
    EXPECT_EQ(velmor::wav_header_bytes(-1), riff_header(0xFFFFFFFF, 0xFFFFFFFF));
}

// RF64: a ds64 chunk after "WAVE" carries the 64-bit sizes; the 32-bit fields hold 0xFFFFFFFF.
TEST(WavHeader, RunsPastTheRiffLimitAreRf64) {
    struct Case { std::int32_t blocks; std::uint64_t frames; };
    constexpr Case cases[] = {{8388608, 1073741824ull}, {2147483647, 274877906816ull}};
    for (const Case& c : cases) {
        const std::uint64_t data = c.frames * 4;
        Bytes want;
        add_text(want, "RF64");
        add_le(want, 0xFFFFFFFF, 4);
        add_text(want, "WAVE");
        add_text(want, "ds64");
        add_le(want, 28, 4);
        add_le(want, 80 + data - 8, 8);           // file length less 8
        add_le(want, data, 8);
        add_le(want, c.frames, 8);
        add_le(want, 0, 4);                       // no table of further sizes
        add_format(want);
        add_le(want, 0xFFFFFFFF, 4);
        EXPECT_EQ(velmor::wav_header_bytes(c.blocks), want) << c.blocks << " blocks";
    }
}

std::uint32_t le32_at(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

TEST(WavFile, FramesAreLittleEndianLeftFirst) {
    velmor_test::TempDir dir;
    const std::string name = (dir / "frames.wav").string();
    velmor_test::write_file(name, std::string(5000, 'x'));   // an existing file is replaced
    auto w = velmor::wav_open(name);
    ASSERT_TRUE(w);
    velmor::wav_write_header(*w, 0);
    write_frame(-1, 256, *w);
    write_frame(-32768, 32767, *w);
    write_frame(0, 0, *w);
    ASSERT_TRUE(velmor::wav_close(*w));
    const Bytes b = velmor_test::read_bytes(name);
    ASSERT_EQ(b.size(), 44u + 12u);
    const Bytes frames(b.begin() + 44, b.end());
    EXPECT_EQ(frames, (Bytes{0xFF, 0xFF, 0x00, 0x01, 0x00, 0x80, 0xFF, 0x7F, 0, 0, 0, 0}));
}

// Until-end mode: the sizes are not known when the header goes out; close fills them in.
TEST(WavFile, OpenEndedSizesFilledInOnClose) {
    velmor_test::TempDir dir;
    const std::string name = (dir / "open.wav").string();
    auto w = velmor::wav_open(name);
    ASSERT_TRUE(w);
    velmor::wav_write_header(*w, -1);
    for (int k = 0; k < 128; ++k) write_frame(std::int16_t(k), std::int16_t(-k), *w);
    std::fflush(w->stream.get());
    const Bytes before = velmor_test::read_bytes(name);
    ASSERT_EQ(before.size(), 44u + 512u);
    EXPECT_EQ(le32_at(before, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32_at(before, 40), 0xFFFFFFFFu);

    ASSERT_TRUE(velmor::wav_close(*w));
    const Bytes after = velmor_test::read_bytes(name);
    ASSERT_EQ(after.size(), 44u + 512u);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 44), riff_header(548, 512));
    EXPECT_EQ(Bytes(after.begin() + 44, after.end()), Bytes(before.begin() + 44, before.end()));
}

// A run stopped before its promised length says how much it really holds.
TEST(WavFile, ShortRunSizesCorrectedOnClose) {
    velmor_test::TempDir dir;
    const std::string name = (dir / "short.wav").string();
    auto w = velmor::wav_open(name);
    ASSERT_TRUE(w);
    velmor::wav_write_header(*w, 2);
    write_frame(1, 2, *w);
    ASSERT_TRUE(velmor::wav_close(*w));
    const Bytes b = velmor_test::read_bytes(name);
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 44), riff_header(40, 4));
}

TEST(WavFile, PipeKeepsPlaceholderSizes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    velmor::WavFile w;
    w.stream.reset(fdopen(fds[1], "wb"));
    w.name = "pipe";
    ASSERT_TRUE(w.stream);
    velmor::wav_write_header(w, -1);
    write_frame(3, -3, w);
    EXPECT_TRUE(velmor::wav_close(w));   // not seekable is not an error
    Bytes got(100);
    const ssize_t n = read(fds[0], got.data(), got.size());
    close(fds[0]);
    ASSERT_EQ(n, 48);
    got.resize(44);
    EXPECT_EQ(got, riff_header(0xFFFFFFFF, 0xFFFFFFFF));
}

TEST(WavFile, CannotOpenAFolder) {
    velmor_test::TempDir dir;
    EXPECT_FALSE(velmor::wav_open(dir.path.string()));
    EXPECT_FALSE(velmor::wav_open((dir / "missing" / "x.wav").string()));
    EXPECT_FALSE(velmor::wav_open(""));
}

// /dev/full accepts the open and fails every write with ENOSPC once the buffer goes out.
TEST(WavFile, WriteErrorsAreReported) {
    for (std::int32_t blocks : {-1, 0, 1}) {
        auto w = velmor::wav_open("/dev/full");
        ASSERT_TRUE(w);
        velmor::wav_write_header(*w, blocks);
        for (int k = 0; k < 128 * (blocks > 0 ? blocks : 0); ++k) write_frame(1, 1, *w);
        EXPECT_FALSE(velmor::wav_close(*w)) << blocks << " blocks";
        EXPECT_EQ(w->error, ENOSPC) << blocks << " blocks";
    }

    auto w = velmor::wav_open("/dev/full");
    ASSERT_TRUE(w);
    velmor::wav_write_header(*w, 100);
    int blocks_until_noticed = 0;
    while (velmor::wav_check(*w) && blocks_until_noticed < 100) {
        for (int k = 0; k < 128; ++k) write_frame(1, 1, *w);
        ++blocks_until_noticed;
    }
    EXPECT_LT(blocks_until_noticed, 100);   // noticed while running, not only at the end
    EXPECT_EQ(w->error, ENOSPC);
    EXPECT_FALSE(velmor::wav_close(*w));
}

}  // namespace
