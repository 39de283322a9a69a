// The velmor binary as people coming from other command-line audio tools use it: unknown
// options refused with the option meant, --help and --version, -q, -c=FILE, --template, the output
// format chosen by the extension, -f=- for a pipe and -r= for another sample rate. Wherever none
// of these options is given, standard output and the exit status stay as they were.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "piece/pieces.hpp"
#include "tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::FullResult;
using velmor_test::Params;
using velmor_test::TempDir;

std::string read_text(const fs::path& p) {
    const std::vector<std::uint8_t> b = velmor_test::read_bytes(p);
    return {b.begin(), b.end()};
}

// A folder holding a short clusters piece (one second).
struct Folder {
    TempDir dir;
    Folder() { velmor_test::write_file(dir / "vl_param.txt", Params{}.text()); }
    FullResult run(const std::vector<std::string>& args) { return velmor_test::run_velmor_full(dir.path, args); }
    FullResult run_with(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        return velmor_test::run_velmor_full(dir.path, args, env);
    }
};

// What libsndfile decodes from a file: its rate, channels and interleaved 16-bit samples.
struct Decoded {
    int rate = 0, channels = 0;
    std::vector<std::int16_t> samples;
};

Decoded decode(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    Decoded d;
    if (!f) return d;
    d.rate = info.samplerate;
    d.channels = info.channels;
    d.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
    d.samples.resize(std::size_t(sf_readf_short(f, d.samples.data(), info.frames)) * std::size_t(info.channels));
    sf_close(f);
    return d;
}

// The 16-bit samples of a 44-byte-header WAV file, read byte by byte without libsndfile.
std::vector<std::int16_t> wav_samples(const fs::path& p) {
    const std::vector<std::uint8_t> b = velmor_test::read_bytes(p);
    std::vector<std::int16_t> s;
    for (std::size_t at = 44; at + 1 < b.size(); at += 2) s.push_back(std::int16_t(std::uint16_t(b[at] | (b[at + 1] << 8))));
    return s;
}

bool have_command(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// An argument that begins with "-" and is no option stops the run before anything renders: one
// line naming it, with the option it may have been meant as, then the usage text and status 1.
TEST(UnknownOptions, AreRefusedBeforeTheRunWithASuggestion) {
    Folder plain;
    const std::string usage = velmor_test::run_velmor(plain.dir.path, {"-h"}).out;
    struct Case { std::vector<std::string> args; std::string line; };
    const Case cases[] = {
        {{"--seed=5", "-f=out.wav"}, "velmor: unknown option '--seed=5': did you mean -s=5?\n"},
        {{"--seed", "5", "-f=out.wav"}, "velmor: unknown option '--seed': did you mean -s=5?\n"},
        {{"-s5", "-f=out.wav"}, "velmor: unknown option '-s5': did you mean -s=5?\n"},
        {{"-F=out.wav"}, "velmor: unknown option '-F=out.wav': did you mean -f=out.wav?\n"},
        {{"-f", "out.wav"}, "velmor: unknown option '-f': did you mean -f=out.wav?\n"},
        {{"-f=out.wav", "--quiet"}, "velmor: unknown option '--quiet': did you mean -q?\n"},
        {{"--jobs=4", "-f=out.wav"}, "velmor: unknown option '--jobs=4': did you mean -j=4?\n"},
        {{"-L", "-f=out.wav"}, "velmor: unknown option '-L': did you mean -l?\n"},
        {{"-v"}, "velmor: unknown option '-v': did you mean --version?\n"},
        {{"-x", "-f=out.wav"}, "velmor: unknown option '-x' (see velmor --help)\n"},
        {{"-", "-f=out.wav"}, "velmor: unknown option '-' (see velmor --help)\n"},
        {{"--verbose", "-f=out.wav"}, "velmor: unknown option '--verbose' (see velmor --help)\n"},
        // read in order: -h before it ends the reading, as ever; after it, not
        {{"-s=3", "-x", "-h"}, "velmor: unknown option '-x' (see velmor --help)\n"},
    };
    for (const Case& c : cases) {
        Folder f;
        const FullResult r = f.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.line + usage) << c.args[0];
        EXPECT_TRUE(r.err.empty()) << c.args[0];
        EXPECT_FALSE(fs::exists(f.dir / "out.wav")) << c.args[0];
    }
    // A quiet run refuses on standard error, its standard output empty.
    Folder f;
    const FullResult quiet = f.run({"-q", "--seed=5", "-f=out.wav"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_TRUE(quiet.out.empty());
    EXPECT_EQ(quiet.err, "velmor: unknown option '--seed=5': did you mean -s=5?\n" + usage);
    // -h first still gives the usage text, whatever follows.
    EXPECT_EQ(f.run({"-h", "-x"}).status, 0);
}

TEST(Help, FullHelpAndVersionsExitZeroWithoutAParameterFile) {
    TempDir empty;
    const FullResult help = velmor_test::run_velmor_full(empty.path, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.err.empty());
    for (const char* o : {"-f=FILE", "-l", "-s=N", "-p=PIECE", "-c=FILE", "-r=RATE", "-q", "--template", "-h",
                          "--help", "--version", "vl_param.txt", "vl_strings.txt", "Exit statuses", "readme.txt",
                          "man velmor"})
        EXPECT_NE(help.out.find(o), std::string::npos) << o;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

    // The library's version as its build declares it.
    const std::string package = read_text(fs::path(VELMOR_SOURCE_DIR) / "cmake/KestrunixPackage.cmake");
    const std::string marker = "set(KESTRUNIX_VERSION ";
    const std::size_t at = package.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string declared = package.substr(at + marker.size(), package.find(')', at) - at - marker.size());
    const FullResult version = velmor_test::run_velmor_full(empty.path, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find("libsndfile")), "velmor 1.00\nKestrunix " + declared + "\n");
    EXPECT_NE(version.out.find("libsndfile-"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(empty.path));
}

TEST(Quiet, NothingOnStandardOutputMessagesOnStandardError) {
    Folder loud, quiet;
    ASSERT_EQ(loud.run({"-s=4", "-f=out.wav"}).status, 0);
    const FullResult q = quiet.run({"-q", "-s=4", "-f=out.wav"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(velmor_test::read_bytes(quiet.dir / "out.wav"), velmor_test::read_bytes(loud.dir / "out.wav"));

    // Refusals keep their text and status, on standard error.
    struct Case { std::vector<std::string> args; int status; std::string err_start; };
    const Case cases[] = {
        {{"-q", "-p=nope"}, 1, "unknown piece \"nope\"\n"},
        {{"-q", "-s=x"}, 1, "the seed of -s= must be a whole number from 0 to 4294967295\n"},
        {{"-q", "-f=no/such/folder.wav"}, 1, "file no/such/folder.wav could not be opened.\n"},
        {{"-q", "-c=missing.txt"}, 1, "could not open missing.txt: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const FullResult r = quiet.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.args[1];
    }
    // Live output that cannot be opened (a sound configuration that names no file) is told on
    // standard error too, and the file is still written.
    const FullResult live = quiet.run_with({"-q", "-l", "-s=4", "-f=live.wav"},
                                           {"ALSA_CONFIG_PATH=" + (quiet.dir / "no-such.conf").string()});
    EXPECT_EQ(live.status, 0);
    EXPECT_EQ(live.out, "");
    EXPECT_EQ(live.err, "live output could not be opened: the sound library aborted while opening the device\n");
    EXPECT_EQ(velmor_test::read_bytes(quiet.dir / "live.wav"), velmor_test::read_bytes(loud.dir / "out.wav"));

    TempDir none;
    const FullResult missing = velmor_test::run_velmor_full(none.path, {"-q", "-f=x.wav"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "could not open vl_param.txt, make sure it is in this directory...\n");
}

TEST(ParameterFile, NamedWithDashC) {
    Folder f;
    ASSERT_EQ(f.run({"-s=6", "-f=here.wav"}).status, 0);
    TempDir other;
    fs::create_directory(other / "set");
    velmor_test::write_file(other / "set/mine.txt", Params{}.text());
    const FullResult r = velmor_test::run_velmor_full(other.path, {"-c=set/mine.txt", "-s=6", "-f=there.wav"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(velmor_test::read_bytes(other / "there.wav"), velmor_test::read_bytes(f.dir / "here.wav"));

    // A refusal names the file read, and a file named but missing is refused for either piece.
    Params bad;
    bad.sineblocks = "0";
    velmor_test::write_file(other / "bad.txt", bad.text());
    const FullResult refused = velmor_test::run_velmor_full(other.path, {"-c=bad.txt", "-f=x.wav"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "bad.txt: sineblocks= must be at least 1\n");
    const FullResult strings = velmor_test::run_velmor_full(other.path, {"-p=strings", "-c=none.txt", "-f=x.wav"});
    EXPECT_EQ(strings.status, 1);
    EXPECT_EQ(strings.out, "could not open none.txt: No such file or directory\n");
    velmor_test::write_file(other / "s.txt", "tempi = 3\n");
    const FullResult strings_bad = velmor_test::run_velmor_full(other.path, {"-p=strings", "-c=s.txt", "-f=x.wav"});
    EXPECT_EQ(strings_bad.status, 1);
    EXPECT_EQ(strings_bad.out.substr(0, 14), "s.txt: line 1:");
    EXPECT_FALSE(fs::exists(other / "x.wav"));
}

TEST(Template, EachPieceWritesAValidFileWithItsShippedValues) {
    const fs::path source = VELMOR_SOURCE_DIR;
    TempDir dir;
    const FullResult clusters = velmor_test::run_velmor_full(dir.path, {"--template"});
    EXPECT_EQ(clusters.status, 0);
    // The nine entries first, exactly the shipped ones, then the explanations of every key.
    std::istringstream tokens(clusters.out), shipped(read_text(source / "vl_param.txt"));
    for (std::string want; shipped >> want;) {
        std::string got;
        tokens >> got;
        EXPECT_EQ(got, want);
        const std::string key = want.substr(0, want.find('=') + 1);
        EXPECT_NE(clusters.out.find("  " + key), std::string::npos) << key << " is not explained";
    }
    EXPECT_EQ(velmor_test::run_velmor_full(dir.path, {"-p=clusters", "--template"}).out, clusters.out);

    const FullResult strings = velmor_test::run_velmor_full(dir.path, {"-p=strings", "--template"});
    EXPECT_EQ(strings.status, 0);
    EXPECT_EQ(strings.out, read_text(source / "vl_strings.txt"));
    EXPECT_TRUE(fs::is_empty(dir.path));

    // Each reads back as its piece's file; the clusters one renders as the shipped file does.
    for (const velmor::PieceDescriptor& p : velmor::pieces()) {
        const velmor::LoadResult loaded = p.load(std::string_view(p.template_text));
        EXPECT_TRUE(std::holds_alternative<velmor::LoadedPiece>(loaded)) << p.name;
    }
    velmor_test::write_file(dir / "vl_param.txt", read_text(source / "vl_param.txt"));
    velmor_test::write_file(dir / "mine.txt", clusters.out);
    ASSERT_EQ(velmor_test::run_velmor_full(dir.path, {"-s=2", "-f=shipped.wav"}).status, 0);
    ASSERT_EQ(velmor_test::run_velmor_full(dir.path, {"-c=mine.txt", "-s=2", "-f=mine.wav"}).status, 0);
    EXPECT_EQ(velmor_test::read_bytes(dir / "mine.wav"), velmor_test::read_bytes(dir / "shipped.wav"));
    // An unknown piece is still refused.
    EXPECT_EQ(velmor_test::run_velmor_full(dir.path, {"-p=nope", "--template"}).status, 1);
}

TEST(Formats, TheExtensionChoosesAndLosslessKeepsEverySample) {
    Folder f;
    ASSERT_EQ(f.run({"-s=8", "-f=ref.wav"}).status, 0);
    const std::vector<std::int16_t> ref = wav_samples(f.dir / "ref.wav");
    ASSERT_EQ(ref.size(), std::size_t(344) * 128 * 2);
    struct Case { const char* name; int format; int rate; bool lossless; };
    const Case cases[] = {
        {"a.flac", SF_FORMAT_FLAC, 44100, true},
        {"b.FLAC", SF_FORMAT_FLAC, 44100, true},
        {"c.ogg", SF_FORMAT_OGG, 44100, false},
        {"d.opus", SF_FORMAT_OGG, 48000, false},
    };
    for (const Case& c : cases) {
        const FullResult r = f.run({"-s=8", std::string("-f=") + c.name});
        ASSERT_EQ(r.status, 0) << c.name << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
        SF_INFO info{};
        SNDFILE* s = sf_open((f.dir / c.name).c_str(), SFM_READ, &info);
        ASSERT_NE(s, nullptr) << c.name;
        sf_close(s);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.format) << c.name;
        EXPECT_EQ(info.samplerate, c.rate) << c.name;
        const Decoded d = decode(f.dir / c.name);
        EXPECT_EQ(d.channels, 2);
        if (c.lossless) {
            EXPECT_EQ(d.samples, ref) << c.name;
        } else {
            // A lossy file lasts as long, to within the codec's padding of a few milliseconds.
            const double seconds = double(d.samples.size() / 2) / d.rate;
            EXPECT_NEAR(seconds, double(ref.size() / 2) / 44100, 0.03) << c.name;
        }
    }
    // An independent decoder agrees with libsndfile.
    if (have_command("flac")) {
        const std::string cmd = "cd '" + f.dir.path.string() + "' && flac -s -d -f -o dec.wav a.flac";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(wav_samples(f.dir / "dec.wav"), ref);
    }
    // No temporary is left beside the files.
    for (const auto& e : fs::directory_iterator(f.dir.path)) EXPECT_EQ(e.path().filename().string()[0] == '.', false) << e.path();
}

TEST(Formats, OtherNamesStayWavAndUnwritableFoldersAreRefused) {
    Folder f;
    ASSERT_EQ(f.run({"-s=8", "-f=ref.wav"}).status, 0);
    for (const char* name : {"song.mp3", "song.aiff", "noextension", "take.2"}) {
        const FullResult r = f.run({"-s=8", std::string("-f=") + name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(velmor_test::read_bytes(f.dir / name), velmor_test::read_bytes(f.dir / "ref.wav")) << name;
        const bool audio_like = std::string(name).find("song") == 0;
        EXPECT_EQ(r.err, audio_like ? "velmor: writing " + std::string(name) +
                                          " as WAV (the formats are .wav, .flac, .ogg, .opus)\n"
                                    : "")
            << name;
    }
    const FullResult r = f.run({"-s=8", "-f=nowhere/x.flac"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, 37), "file nowhere/x.flac could not be open");
}

TEST(Pipe, DashFWritesTheWavStreamAndTheConsoleGoesToStandardError) {
    Folder f;
    const FullResult file = f.run({"-s=9", "-f=ref.wav"});
    ASSERT_EQ(file.status, 0);
    const FullResult piped = f.run({"-s=9", "-f=-"});
    EXPECT_EQ(piped.status, 0);
    const std::vector<std::uint8_t> ref = velmor_test::read_bytes(f.dir / "ref.wav");
    EXPECT_EQ(std::vector<std::uint8_t>(piped.out.begin(), piped.out.end()), ref);
    // The console on standard error, which is not a terminal here: as lines, without the 100
    // blank lines and the carriage returns, with the same report.
    EXPECT_EQ(piped.err.find('\r'), std::string::npos);
    EXPECT_EQ(piped.err.find("\n\n\n"), std::string::npos);
    const std::string report = "            ....cluster....sine frequencies....relative volume....\n";
    ASSERT_NE(file.out.find(report), std::string::npos);
    const std::size_t from = file.out.find(report);
    const std::string report_block = file.out.substr(from, file.out.find("\n\n", from) - from);
    EXPECT_NE(piped.err.find(report_block), std::string::npos);
    EXPECT_EQ(f.run({"-q", "-s=9", "-f=-"}).err, "");
    EXPECT_EQ(f.run({"-s=9", "-f=-", "-r=48000"}).status, 1);

    // Through a shell pipe into an independent encoder, back to the same samples.
    if (have_command("flac")) {
        const std::string cmd = "cd '" + f.dir.path.string() + "' && '" VELMOR_BINARY
                                "' -s=9 -f=- 2>/dev/null | flac -s -f -o piped.flac - && flac -s -d -f -o back.wav piped.flac";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(wav_samples(f.dir / "back.wav"), wav_samples(f.dir / "ref.wav"));
    }
}

TEST(SampleRate, DashRResamplesToTheRateAndLength) {
    Folder f;
    ASSERT_EQ(f.run({"-s=10", "-f=ref.wav"}).status, 0);
    const std::size_t frames = wav_samples(f.dir / "ref.wav").size() / 2;
    ASSERT_EQ(f.run({"-s=10", "-r=44100", "-f=same.wav"}).status, 0);
    EXPECT_EQ(velmor_test::read_bytes(f.dir / "same.wav"), velmor_test::read_bytes(f.dir / "ref.wav"));
    for (int rate : {48000, 22050, 96000}) {
        const std::string name = "r" + std::to_string(rate) + ".flac";
        ASSERT_EQ(f.run({"-s=10", "-r=" + std::to_string(rate), "-f=" + name}).status, 0);
        const Decoded d = decode(f.dir / name);
        EXPECT_EQ(d.rate, rate);
        const double want = double(frames) * rate / 44100.0;
        EXPECT_NEAR(double(d.samples.size() / 2), want, 1.0) << rate;
        // Still the piece: as loud as at 44100 Hz, to within a few per cent.
        double a = 0, b = 0;
        for (std::int16_t v : wav_samples(f.dir / "ref.wav")) a += double(v) * v;
        for (std::int16_t v : d.samples) b += double(v) * v;
        EXPECT_NEAR(std::sqrt(b / d.samples.size()) / std::sqrt(a / (2 * frames)), 1.0, 0.05) << rate;
    }
    ASSERT_EQ(f.run({"-s=10", "-r=48000", "-f=w48.wav"}).status, 0);
    EXPECT_EQ(decode(f.dir / "w48.wav").rate, 48000);
    for (const char* bad : {"-r=44000", "-r=", "-r=48k"}) {
        const FullResult r = f.run({bad, "-f=x.wav"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out.substr(0, 28), "the rate of -r= must be one ") << bad;
    }
    EXPECT_FALSE(fs::exists(f.dir / "x.wav"));
}

}  // namespace
