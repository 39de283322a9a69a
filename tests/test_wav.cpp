// The WAV writer: header bytes for fixed-length runs (RIFF, and RF64 past the 32-bit sizes), the
// open-ended header filled in on close, frame bytes, the temporary that replaces a file only at
// the close, and write errors that must not go unnoticed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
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

// Until-end mode: the sizes are not known when the header goes out. The temporary says "no frame
// yet" until its header is brought up to date; close fills in the sizes.
TEST(WavFile, OpenEndedSizesFilledInOnClose) {
    velmor_test::TempDir dir;
    const std::string name = (dir / "open.wav").string();
    auto w = velmor::wav_open(name);
    ASSERT_TRUE(w);
    velmor::wav_write_header(*w, -1);
    for (int k = 0; k < 128; ++k) write_frame(std::int16_t(k), std::int16_t(-k), *w);
    std::fflush(w->stream.get());
    const Bytes before = velmor_test::read_bytes(w->temp_name);
    ASSERT_EQ(before.size(), 44u + 512u);
    EXPECT_EQ(Bytes(before.begin(), before.begin() + 44), riff_header(36, 0));
    EXPECT_FALSE(std::filesystem::exists(name));

    ASSERT_TRUE(velmor::wav_close(*w));
    const Bytes after = velmor_test::read_bytes(name);
    ASSERT_EQ(after.size(), 44u + 512u);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 44), riff_header(548, 512));
    EXPECT_EQ(Bytes(after.begin() + 44, after.end()), Bytes(before.begin() + 44, before.end()));
}

std::vector<std::string> names_in(const velmor_test::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Until the close the name keeps what it had (or stays free); the frames go to a temporary beside
// the file that will be replaced, which then takes the name with the old file's permission bits.
// A link keeps pointing where it did, at the new file.
TEST(WavFile, TemporaryTakesTheNameAtTheClose) {
    struct Case {
        const char* what;
        bool existing;                     // out.wav is there before
        mode_t mode;                       // its permission bits
        bool via_link;                     // written through link.wav -> sub/out.wav
    };
    constexpr Case cases[] = {
        {"new file", false, 0, false},
        {"existing file, mode 640", true, 0640, false},
        {"existing file, mode 604", true, 0604, false},
        {"through a link", true, 0600, true},
        {"through a link to no file yet", false, 0, true},
    };
    const mode_t mask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velmor_test::TempDir dir;
        std::filesystem::create_directory(dir / "sub");
        const std::filesystem::path file = dir / "sub" / "out.wav";
        if (c.existing) {
            velmor_test::write_file(file, "old take");
            ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        }
        if (c.via_link) std::filesystem::create_symlink("sub/out.wav", dir / "link.wav");
        const std::string name = (c.via_link ? dir / "link.wav" : file).string();

        auto w = velmor::wav_open(name);
        ASSERT_TRUE(w);
        velmor::wav_write_header(*w, 1);
        for (int k = 0; k < 128; ++k) write_frame(std::int16_t(k), 7, *w);
        ASSERT_EQ(std::filesystem::path(w->temp_name).parent_path(), file.parent_path());
        EXPECT_TRUE(std::filesystem::exists(w->temp_name));
        if (c.existing) {
            const Bytes old = velmor_test::read_bytes(file);
            EXPECT_EQ(std::string(old.begin(), old.end()), "old take");
        } else {
            EXPECT_FALSE(std::filesystem::exists(file));
        }

        ASSERT_TRUE(velmor::wav_close(*w));
        const Bytes b = velmor_test::read_bytes(file);
        ASSERT_EQ(b.size(), 44u + 512u);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 44), riff_header(548, 512));
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.existing ? c.mode : 0644);
        if (c.via_link) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.wav"));
        }
        const std::vector<std::string> expected =
            c.via_link ? std::vector<std::string>{"link.wav", "sub"} : std::vector<std::string>{"sub"};
        EXPECT_EQ(names_in(dir), expected);
        std::filesystem::remove(dir / "link.wav");
        std::filesystem::remove(file);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "sub")) << "a temporary was left behind";
    }
    umask(mask);
}

// Every wav_sync_frames frames the temporary's header is made to say what the file holds, so that
// a render killed without warning leaves a file that plays to within that much.
TEST(WavFile, TemporaryHeaderFollowsTheFrames) {
    velmor_test::TempDir dir;
    auto w = velmor::wav_open((dir / "long.wav").string());
    ASSERT_TRUE(w);
    velmor::wav_write_header(*w, 10000);
    std::vector<std::int16_t> block(256, 3);
    const std::uint64_t blocks_per_sync = velmor::wav_sync_frames / 128;
    for (std::uint64_t b = 0; b < 2 * blocks_per_sync + 5; ++b) {
        velmor::wav_write_block(block.data(), 128, *w);
        const std::uint64_t written = (b + 1) * 128;
        Bytes head(44);
        std::ifstream in(w->temp_name, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(head.data()), 44));
        const std::uint64_t synced = written / velmor::wav_sync_frames * velmor::wav_sync_frames;
        ASSERT_EQ(le32_at(head, 40), synced * 4) << "after block " << b;
        ASSERT_EQ(le32_at(head, 4), 36 + synced * 4) << "after block " << b;
        ASSERT_GE(std::filesystem::file_size(w->temp_name), 44 + synced * 4)
            << "the header promises frames not yet in the file";
    }
    ASSERT_TRUE(velmor::wav_close(*w));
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
