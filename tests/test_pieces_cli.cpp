// Choosing a piece with -p= on the real binary: the list of pieces, an unknown name, the sine
// clusters by name exactly as without -p=, and the strings piece with and without its file, with
// refusals that touch no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "piece/pieces.hpp"
#include "support.hpp"

using namespace velmor_test;
namespace fs = std::filesystem;

namespace {

// What -p= prints: a line per piece of the list, in its order, each ending with the piece's
// parameter file, the first with "(the default)" after it.
std::string listed_pieces() {
    std::string out = "pieces (choose one with -p=NAME):\n";
    for (const velmor::PieceDescriptor& p : velmor::pieces()) {
        std::string name = p.name;
        name.resize(std::max<std::size_t>(name.size(), 10), ' ');
        out += "  " + name + " " + p.description + ", from " + p.file_name +
               (&p == velmor::pieces().data() ? " (the default)" : "") + "\n";
    }
    return out;
}

}  // namespace

TEST(Pieces, BarePieceOptionListsThePieces) {
    TempDir dir;
    const RunResult r = run_velmor(dir.path, {"-p=", "-f=out.wav"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listed_pieces());
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

TEST(Pieces, UnknownPieceSaysSoListsThemAndFails) {
    TempDir dir;
    write_file(dir / "vl_param.txt", Params{}.text());
    const RunResult r = run_velmor(dir.path, {"-p=Strings", "-f=out.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "unknown piece \"Strings\"\n" + listed_pieces());
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

TEST(Pieces, ClustersByNameIsThePieceWithoutTheOption) {
    TempDir dir;
    write_file(dir / "vl_param.txt", Params{}.text());
    const RunResult plain = run_velmor(dir.path, {"-f=a.wav", "-s=4"});
    const RunResult named = run_velmor(dir.path, {"-p=clusters", "-f=b.wav", "-s=4"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, plain.out);
    EXPECT_EQ(read_bytes(dir / "a.wav"), read_bytes(dir / "b.wav"));
}

TEST(Pieces, StringsWithoutItsFilePlaysTheDefaults) {
    TempDir dir;
    write_file(dir / "vl_param.txt", "not a cluster file");   // not read by the strings piece
    const RunResult r = run_velmor(dir.path, {"-p=strings", "-f=out.wav", "-s=2"});
    // The defaults last ten minutes.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("...............generative.plucked.strings............."), std::string::npos);
    EXPECT_NE(r.out.find("....parameters.defaults.(no.vl_strings.txt.here)"), std::string::npos);
    EXPECT_EQ(fs::file_size(dir / "out.wav"), 44u + 4u * 128u * std::uint64_t(600 * 344.53125));

    write_file(dir / "vl_strings.txt", "# shorter\nduration = 2\n");
    const RunResult s = run_velmor(dir.path, {"-p=strings", "-f=short.wav", "-s=2"});
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("....parameters.vl_strings.txt...."), std::string::npos);
    EXPECT_EQ(fs::file_size(dir / "short.wav"), 44u + 4u * 128u * std::uint64_t(2 * 344.53125));
}

TEST(Pieces, StringsRefusalsTouchNoFile) {
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"tempo = 72\ntempo = 80\n", "vl_strings.txt: line 2: tempo is given twice (first on line 1)\n"},
        {"sample = missing.wav\n", "vl_strings.txt: sample: \"missing.wav\" could not be opened as a sound file\n"},
        {"ring = 0\n", "vl_strings.txt: line 1: ring must be a number from 0.2 to 30, not \"0\"\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "vl_strings.txt", c.file);
        write_file(dir / "out.wav", "keep me");
        const RunResult r = run_velmor(dir.path, {"-p=strings", "-f=out.wav"});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.out, c.message);
        EXPECT_EQ(read_bytes(dir / "out.wav"), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    }
}

// A sound file beside the parameter file is what the sample player plays: the run differs from
// the built-in bowl's only while a sample window is open and in its echoes. An eight-second piece
// has two sections, each a bar or more; the first window opens as the fade-in (a quarter of the
// piece) ends, the second as the ending (three bars of 144 blocks on) starts.
TEST(Pieces, StringsPlaysTheUsersSample) {
    TempDir dir;
    // A mono 16-bit WAV file of one second of a loud square wave.
    std::string wav = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) wav += char((v >> (8 * k)) & 0xff); };
    auto u16 = [&](std::uint16_t v) { wav += char(v & 0xff); wav += char(v >> 8); };
    const std::uint32_t frames = 44100;
    u32(36 + frames * 2);
    wav += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(44100); u32(88200); u16(2); u16(16);
    wav += "data";
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) u16(std::uint16_t((i / 50) % 2 ? 20000 : -20000));
    write_file(dir / "square.wav", wav);
    write_file(dir / "vl_strings.txt", "duration = 8\n");
    ASSERT_EQ(run_velmor(dir.path, {"-p=strings", "-f=bowl.wav", "-s=3"}).status, 0);
    write_file(dir / "vl_strings.txt", "duration = 8\nsample = square.wav\n");
    const RunResult r = run_velmor(dir.path, {"-p=strings", "-f=square.wav.out", "-s=3"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("....sample.square.wav...."), std::string::npos);
    const auto a = read_bytes(dir / "bowl.wav");
    const auto b = read_bytes(dir / "square.wav.out");
    ASSERT_EQ(a.size(), b.size());
    const std::size_t first = 44 + 4 * std::size_t(2756 / 4 * 128);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + std::ptrdiff_t(first), b.begin()));
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + std::ptrdiff_t(first) + 4 * 44100, b.begin()));
    // After the second window (352 blocks), its echoes (at most 1.5 s) and the DC blocker's tail
    // of them they agree.
    const std::size_t after = 44 + 4 * std::size_t((8 * 144 + 352) * 128 + 44100 * 2.0);
    EXPECT_TRUE(std::equal(a.begin() + std::ptrdiff_t(after), a.end(), b.begin() + std::ptrdiff_t(after)));
}
