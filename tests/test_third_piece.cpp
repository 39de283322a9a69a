// A third piece added through its own files and one line of the list: the build of the program
// with the tests' tone (tests/tone/) lists it, names it in --help, writes its template, reads its
// parameter file by its own name and renders it; the completion and the example scripts find it
// by asking that program. What the real pieces show there is the real program's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "piece/pieces.hpp"
#include "tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::TempDir;
using velmor_test::write_file;

const std::string tone_binary = VELMOR_TONE_BINARY;
const std::string real_binary = VELMOR_BINARY;
const fs::path source_dir = VELMOR_SOURCE_DIR;

struct Shell {
    int status = -1;
    std::string out;
};

// A shell command's exit status and standard output.
Shell shell(const std::string& command) {
    Shell r;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// `binary` with `args` in `dir`, standard error left out.
Shell velmor_in(const fs::path& dir, const std::string& binary, const std::string& args) {
    return shell("cd " + quoted(dir.string()) + " && " + quoted(binary) + " " + args + " 2>/dev/null");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Periods of the left channel of a WAV file (upward zero crossings), and whether the right
// channel is the same throughout.
struct Tone {
    std::size_t bytes = 0;
    int cycles = 0;
    bool both_alike = true;
};

Tone tone_of(const fs::path& wav) {
    const std::vector<std::uint8_t> b = velmor_test::read_bytes(wav);
    Tone t;
    t.bytes = b.size();
    if (b.size() < 44) return t;
    const std::size_t frames = (b.size() - 44) / 4;
    for (std::size_t f = 0; f < frames; ++f) {
        const int left = velmor_test::sample_at(b, f, 0);
        if (left != velmor_test::sample_at(b, f, 1)) t.both_alike = false;
        if (f > 0 && velmor_test::sample_at(b, f - 1, 0) < 0 && left >= 0) ++t.cycles;
    }
    return t;
}

// 344 blocks of 128 frames, each of four bytes, after the 44-byte header.
constexpr std::size_t tone_bytes = 44 + 344 * 128 * 4;

const std::string tone_line = "  tone       a single sine tone, from vl_tone.txt\n";

TEST(ThirdPiece, ListedAfterTheRealOnesAndNotTheDefault) {
    TempDir dir;
    const Shell real = velmor_in(dir.path, real_binary, "-p=");
    const Shell tone = velmor_in(dir.path, tone_binary, "-p=");
    ASSERT_EQ(real.status, 0);
    EXPECT_EQ(tone.status, 0);
    EXPECT_EQ(tone.out, real.out + tone_line);
    const Shell unknown = velmor_in(dir.path, tone_binary, "-p=Tone");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "unknown piece \"Tone\"\n" + real.out + tone_line);
}

// The lines of the help's entry that begins with `start`: it goes on while lines begin with
// `rest` (or, with `rest` empty, up to the blank line).
std::vector<std::string> entry(const std::vector<std::string>& help, const std::string& start, const std::string& rest) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < help.size(); ++k) {
        if (help[k].rfind(start, 0) != 0) continue;
        lines.push_back(help[k]);
        for (++k; k < help.size() && !help[k].empty() && (rest.empty() || help[k].rfind(rest, 0) == 0); ++k)
            lines.push_back(help[k]);
        break;
    }
    return lines;
}

// An entry's words on one line.
std::string unwrapped(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

TEST(ThirdPiece, HelpNamesItWhereItNamesThePieces) {
    TempDir dir;
    const std::vector<std::string> real = lines_of(velmor_in(dir.path, real_binary, "--help").out);
    const std::vector<std::string> tone = lines_of(velmor_in(dir.path, tone_binary, "--help").out);
    const std::string indent(16, ' ');
    const auto choose = entry(tone, "  -p=PIECE", indent);
    const auto parameters = entry(tone, "  -c=FILE", indent);
    const auto files = entry(tone, "Parameter files:", "");
    const std::string first = velmor::pieces().front().name;
    const velmor::PieceDescriptor& last = velmor::pieces().back();

    const std::string c = unwrapped(choose), p = unwrapped(parameters), f = unwrapped(files);
    EXPECT_EQ(c.rfind("-p=PIECE the piece: " + first + " (the default), ", 0), 0u) << c;
    EXPECT_TRUE(ends_with(c, std::string(", ") + last.name + " or tone; -p= lists them")) << c;
    EXPECT_TRUE(ends_with(p, std::string(", ") + last.file_name + " (" + last.name + ") or vl_tone.txt (tone) in this folder"))
        << p;
    EXPECT_TRUE(ends_with(f, ", vl_tone.txt (one number, the pitch in Hz) for the tone piece, read from the folder "
                             "velmor runs in unless -c= names one.")) << f;
    for (const velmor::PieceDescriptor& piece : velmor::pieces()) {
        EXPECT_NE(c.find(std::string(" ") + piece.name + " "), std::string::npos) << piece.name;
        EXPECT_NE(p.find(std::string(piece.file_name) + " (" + piece.name + ")"), std::string::npos) << piece.name;
        EXPECT_NE(f.find(std::string(piece.file_name) + " (" + piece.file_layout + ") for " + piece.prose_name),
                  std::string::npos) << piece.name;
    }

    // Filled as the fixed lines are: no line longer than 78 columns, none that would have
    // taken the next line's first word.
    for (const auto* lines : {&choose, &parameters, &files}) {
        ASSERT_FALSE(lines->empty());
        for (std::size_t k = 0; k < lines->size(); ++k) {
            EXPECT_LE((*lines)[k].size(), 78u) << (*lines)[k];
            if (k + 1 == lines->size()) continue;
            const std::string next = (*lines)[k + 1].substr((*lines)[k + 1].find_first_not_of(' '));
            EXPECT_GT((*lines)[k].size() + 1 + next.substr(0, next.find(' ')).size(), 78u) << (*lines)[k];
        }
    }

    // Everything else is the real program's help.
    auto without = [&](std::vector<std::string> help) {
        for (const auto& [start, rest] : {std::pair{"  -p=PIECE", indent}, {"  -c=FILE", indent}, {"Parameter files:", ""}}) {
            const std::size_t n = entry(help, start, rest).size();
            for (std::size_t k = 0; k < help.size(); ++k)
                if (help[k].rfind(start, 0) == 0) {
                    help.erase(help.begin() + std::ptrdiff_t(k), help.begin() + std::ptrdiff_t(k + n));
                    break;
                }
        }
        return help;
    };
    EXPECT_EQ(without(tone), without(real));
}

// The tone reads its own file by its own name, -c= in place of it, its template, or nothing.
TEST(ThirdPiece, ReadsItsOwnFileAndRenders) {
    struct Case {
        const char* what;
        const char* file;                  // the file vl_tone.txt, or none
        const char* args;
        int cycles;                        // periods in 344 blocks
    };
    const Case cases[] = {
        {"no file: the defaults", nullptr, "-p=tone", 440},
        {"its own file", "882\n", "-p=tone", 880},
        {"another file named by -c=", nullptr, "-p=tone -c=high.txt", 880},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.file) write_file(dir / "vl_tone.txt", c.file);
        write_file(dir / "high.txt", "882");
        const Shell r = velmor_in(dir.path, tone_binary, std::string(c.args) + " -s=1 -f=out.wav");
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_NE(r.out.find(".a.test.tone."), std::string::npos) << c.what << ": the banner names it";
        const Tone t = tone_of(dir / "out.wav");
        EXPECT_EQ(t.bytes, tone_bytes) << c.what;
        EXPECT_EQ(t.cycles, c.cycles) << c.what;
        EXPECT_TRUE(t.both_alike) << c.what;
    }

    // The template is a file that plays as the defaults do.
    TempDir dir;
    const Shell written = velmor_in(dir.path, tone_binary, "-p=tone --template");
    EXPECT_EQ(written.status, 0);
    ASSERT_EQ(velmor_in(dir.path, tone_binary, "-p=tone -s=1 -f=defaults.wav").status, 0);
    write_file(dir / "vl_tone.txt", written.out);
    ASSERT_EQ(velmor_in(dir.path, tone_binary, "-p=tone -s=1 -f=template.wav").status, 0);
    EXPECT_EQ(velmor_test::read_bytes(dir / "template.wav"), velmor_test::read_bytes(dir / "defaults.wav"));

    // A refusal names the file read and writes nothing.
    write_file(dir / "vl_tone.txt", "loud");
    write_file(dir / "mine.txt", "5");
    const Shell own = velmor_in(dir.path, tone_binary, "-p=tone -f=refused.wav");
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.out, "vl_tone.txt: the pitch must be a number of Hz from 20 to 20000\n");
    const Shell other = velmor_in(dir.path, tone_binary, "-p=tone -c=mine.txt -f=refused.wav");
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "mine.txt: the pitch must be a number of Hz from 20 to 20000\n");
    EXPECT_FALSE(fs::exists(dir / "refused.wav"));
}

TEST(ThirdPiece, CompletionAsksTheProgram) {
    const auto complete = [](const std::string& word) {
        return shell("bash -c 'source " + quoted((source_dir / "scripts/velmor-completion.bash").string()) +
                     "; COMP_WORDS=(" + tone_binary + " \"" + word + "\"); COMP_CWORD=1; _velmor; "
                     "printf \"%s\\n\" \"${COMPREPLY[@]}\"'").out;
    };
    std::string every;
    for (const velmor::PieceDescriptor& p : velmor::pieces()) every += std::string("-p=") + p.name + "\n";
    EXPECT_EQ(complete("-p="), every + "-p=tone\n");
    EXPECT_EQ(complete("-p=to"), "-p=tone\n");
}

// Examples of the default piece and of the tone in a folder of their own, beside one in a folder
// that is no piece's.
struct Examples {
    TempDir dir;
    fs::path folder = dir / "examples";
    Examples() {
        fs::create_directories(folder / "tone");
        fs::create_directories(folder / "misc");
        write_file(folder / "quiet.txt", velmor_test::Params{}.text());
        write_file(folder / "tone/high.txt", "882\n");
        write_file(folder / "misc/odd.txt", "882\n");
    }
    Shell script(const std::string& name, const std::string& args) const {
        return shell("cd " + quoted(dir.path.string()) + " && VELMOR=" + quoted(tone_binary) + " VELMOR_EXAMPLES=" +
                     quoted(folder.string()) + " " + quoted((source_dir / "scripts" / name).string()) + " " + args +
                     " 2>&1");
    }
};

TEST(ThirdPiece, RenderExampleFindsItsExamples) {
    const Examples e;
    const Shell usage = e.script("render-example", "");
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.out.find("(examples: quiet tone/high)"), std::string::npos) << usage.out;

    // Each as the program renders its file for its piece.
    struct Case {
        const char* name;
        const char* wav;
        const char* direct;                // the program's own arguments for the same file
    };
    const Case cases[] = {
        {"tone/high", "tone-high.wav", "-p=tone -c=examples/tone/high.txt"},
        {"quiet", "quiet.wav", "-c=examples/quiet.txt"},
    };
    for (const Case& c : cases) {
        const Shell rendered = e.script("render-example", std::string(c.name) + " -s=5");
        ASSERT_EQ(rendered.status, 0) << rendered.out;
        const Shell direct = velmor_in(e.dir.path, tone_binary, std::string(c.direct) + " -s=5 -f=direct.wav");
        ASSERT_EQ(direct.status, 0);
        EXPECT_EQ(rendered.out, direct.out) << c.name;
        const auto bytes = velmor_test::read_bytes(e.dir / c.wav);
        EXPECT_GT(bytes.size(), 44u) << c.name;
        EXPECT_EQ(bytes, velmor_test::read_bytes(e.dir / "direct.wav")) << c.name;
    }
    for (const char* name : {"misc/odd", "tone/low", "tone/high/x"}) {
        const Shell refused = e.script("render-example", name);
        EXPECT_EQ(refused.status, 1) << name;
        EXPECT_EQ(refused.out.rfind(std::string("no example named '") + name + "'", 0), 0u) << refused.out;
    }
}

TEST(ThirdPiece, SpectrogramsDrawItsExamples) {
    const Examples e;
    const Shell listed = e.script("spectrograms", "--list");
    EXPECT_EQ(listed.status, 0) << listed.out;
    const std::vector<std::string> lines = lines_of(listed.out);
    const std::string ex = e.folder.string();
    for (const std::string& want : {"docs/quiet.png: velmor -c=" + ex + "/quiet.txt -s=1",
                                    "docs/tone-high.png: velmor -p=tone -c=" + ex + "/tone/high.txt -s=1"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << " in\n" << listed.out;
    EXPECT_EQ(listed.out.find("misc"), std::string::npos) << listed.out;
}

}  // namespace
