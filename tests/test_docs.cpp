// The user guide (readme.txt), the front page (README.md), the manual page, the usage text and
// the shipped parameter files must agree with each other and with the program: the same options,
// the nine keys in file order, every example accepted and rendered, the pieces those of the list.
// Durations in seconds, sizes in bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "piece/pieces.hpp"
#include "tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::TempDir;

const fs::path source_dir = VELMOR_SOURCE_DIR;

constexpr std::array<const char*, 9> keys = {
    "basefreq=", "offsetratio=", "duration=", "variability=", "sinesperblock=",
    "sineblocks=", "sinelen=", "phasespread=", "voltilt=",
};

const std::set<std::string> options = {"-f=", "-h", "-j=", "-l", "-p=", "-s=", "-c=", "-r=", "-q", "--template", "--help", "--version",
                                    "-b=", "--quality=", "--tags=", "--set=", "--forever"};

std::string read_text(const fs::path& p) {
    const std::vector<std::uint8_t> b = velmor_test::read_bytes(p);
    return {b.begin(), b.end()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> tokens;
    std::istringstream in(text);
    for (std::string t; in >> t;) tokens.push_back(t);
    return tokens;
}

// "-f=filename" and "-f=FILE" both name the option "-f=".
std::string option_name(const std::string& word) {
    const std::size_t eq = word.find('=');
    return eq == std::string::npos ? word : word.substr(0, eq + 1);
}

// readme.txt: the lines of its OPTIONS section that begin with "  -", up to the next heading.
std::set<std::string> options_in_readme_txt(const std::string& text) {
    std::set<std::string> found;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        const bool heading = !line.empty() && line[0] != ' ' &&
                             std::none_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (heading) inside = line == "OPTIONS";
        else if (inside && line.rfind("  -", 0) == 0) found.insert(option_name(tokens_of(line)[0]));
    }
    return found;
}

// README.md: the rows of the options table in its "## Command line" section.
std::set<std::string> options_in_readme_md(const std::string& text) {
    std::set<std::string> found;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("## ", 0) == 0) inside = line == "## Command line";
        else if (inside && line.rfind("| `-", 0) == 0) {
            const std::size_t end = line.find('`', 3);
            found.insert(option_name(line.substr(3, end - 3)));
        }
    }
    return found;
}

// The text with every line's leading blanks removed, so that an indented block can be found.
std::string unindented(const std::string& text) {
    std::string out;
    for (const std::string& line : lines_of(text)) {
        const std::size_t first = line.find_first_not_of(' ');
        out += (first == std::string::npos ? "" : line.substr(first)) + "\n";
    }
    return out;
}

constexpr const char* guides[] = {"README.md", "readme.txt"};

TEST(Guides, BothDocumentExactlyTheOptionsTheProgramTakes) {
    EXPECT_EQ(options_in_readme_txt(read_text(source_dir / "readme.txt")), options);
    EXPECT_EQ(options_in_readme_md(read_text(source_dir / "README.md")), options);
}

// The manual page's OPTIONS section: its ".B -x" and ".BI -x= ARG" entries, each after a ".TP".
std::set<std::string> options_in_manual_page(const std::string& text) {
    std::set<std::string> found;
    bool inside = false, entry = false;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind(".SH ", 0) == 0) inside = line == ".SH OPTIONS";
        else if (inside && line == ".TP") entry = true;
        else if (inside && entry && (line.rfind(".B ", 0) == 0 || line.rfind(".BI ", 0) == 0)) {
            std::string word = tokens_of(line)[1], plain;
            for (char c : word)
                if (c != '\\') plain += c;
            found.insert(option_name(plain));
            entry = false;
        }
    }
    return found;
}

// The completion's word list of options, in the branch that offers them.
std::set<std::string> options_in_completion(const std::string& text) {
    std::set<std::string> found;
    for (const std::string& line : lines_of(text)) {
        const std::size_t at = line.find("compgen -W \"-f=");
        if (at == std::string::npos) continue;
        const std::size_t end = line.find('"', at + 12);
        for (const std::string& w : tokens_of(line.substr(at + 12, end - at - 12))) found.insert(w);
    }
    return found;
}

TEST(Guides, TheManualPageAndTheCompletionNameEveryOption) {
    EXPECT_EQ(options_in_manual_page(read_text(source_dir / "docs/velmor.1")), options);
    EXPECT_EQ(options_in_completion(read_text(source_dir / "scripts/velmor-completion.bash")), options);
}

// --help lists exactly the options that both guides document.
TEST(Guides, FullHelpNamesEveryDocumentedOption) {
    TempDir dir;
    const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"--help"});
    EXPECT_EQ(r.status, 0);
    std::set<std::string> named;
    for (const std::string& line : lines_of(r.out))
        if (line.rfind("  -", 0) == 0) named.insert(option_name(tokens_of(line)[0]));
    EXPECT_EQ(named, options);
}

TEST(Guides, UsageTextNamesOnlyDocumentedOptionsAndPointsToTheGuide) {
    TempDir dir;
    const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-h"});
    EXPECT_EQ(r.status, 0);
    const std::set<std::string> documented = options_in_readme_txt(read_text(source_dir / "readme.txt"));
    std::set<std::string> named;
    for (const std::string& word : tokens_of(r.out))
        if (word.size() > 1 && word[0] == '-') named.insert(option_name(word));
    EXPECT_FALSE(named.empty());
    for (const std::string& o : named) EXPECT_TRUE(documented.count(o)) << o << " is not in readme.txt";
    EXPECT_NE(r.out.find("see readme.txt"), std::string::npos);
}

// The front page says how many of the kit's kinds the strings piece plays: as many as its report
// lists under "units".
TEST(Guides, CountTheKindsTheStringsPiecePlays) {
    TempDir dir;
    velmor_test::write_file(dir / "vl_strings.txt", "duration = 1\n");
    const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-p=strings", "-s=1"});
    ASSERT_EQ(r.status, 0);
    const std::size_t from = r.out.find("....units..");
    const std::size_t to = r.out.find("....step.", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string units = r.out.substr(from, to - from);
    // Each kind is a name, a dot and its count: "pluck.8".
    std::set<std::string> kinds;
    std::string word;
    for (std::size_t k = 0; k <= units.size(); ++k) {
        const char c = k < units.size() ? units[k] : ' ';
        if ((c >= 'a' && c <= 'z') || c == '_') {
            word += c;
        } else {
            if (c == '.' && k + 1 < units.size() && units[k + 1] >= '0' && units[k + 1] <= '9' && !word.empty()) kinds.insert(word);
            word.clear();
        }
    }
    const std::string readme = read_text(source_dir / "README.md");
    const std::size_t said = readme.find(" of the kit's kinds");
    ASSERT_NE(said, std::string::npos);
    const std::size_t number = readme.rfind("plays ", said);
    ASSERT_NE(number, std::string::npos);
    EXPECT_EQ(readme.substr(number + 6, said - number - 6), std::to_string(kinds.size()));
}

// As the guides say: the report's columns hold from 0 to 10000 Hz (a line of 66 characters), and a
// frequency below 0 pushes the rest of its line to the right by as many places as it has digits
// before its decimal point.
TEST(Guides, ReportColumnsAsDescribedForNegativeFrequencies) {
    struct Case { const char* basefreq; const char* offsetratio; std::vector<std::size_t> widths; };
    const Case cases[] = {
        {"300", "0.5", {66, 66}},     // 300 and 450 Hz
        {"-300", "-0.5", {69, 69}},   // -300 and -150 Hz
        {"-5", "9", {67, 68}},        // -5 and -50 Hz
        {"2", "-2", {66, 67}},        // 2 and -2 Hz
    };
    for (const Case& c : cases) {
        TempDir dir;
        velmor_test::Params p;
        p.basefreq = c.basefreq;
        p.offsetratio = c.offsetratio;
        p.duration = "0.1";
        velmor_test::write_file(dir / "vl_param.txt", p.text());
        const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-s=1"});
        ASSERT_EQ(r.status, 0);
        std::vector<std::size_t> widths;
        for (const std::string& line : lines_of(r.out))
            if (line.rfind("            ....0...", 0) == 0 || line.rfind("            ....1...", 0) == 0)
                widths.push_back(line.size());
        EXPECT_EQ(widths, c.widths) << c.basefreq;
    }
}

// Both guides say that "-s=007" is seed 7 and that the banner shows the seed of the run.
TEST(Guides, DocumentedSeedSpellingIsAccepted) {
    TempDir dir;
    velmor_test::Params p;
    p.duration = "0.1";
    velmor_test::write_file(dir / "vl_param.txt", p.text());
    const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-s=007", "-f=out.wav"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("...............seed.7......"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "out.wav"));
}

TEST(Guides, NameTheNineKeysInFileOrderAndShowTheShippedFile) {
    const std::string shipped = read_text(source_dir / "vl_param.txt");
    for (const char* guide : guides) {
        const std::string text = read_text(source_dir / guide);
        std::size_t last = 0;
        for (const char* key : keys) {
            const std::size_t at = text.find(key);
            ASSERT_NE(at, std::string::npos) << guide << " never names " << key;
            EXPECT_GT(at, last) << guide << " names " << key << " out of order";
            last = at;
        }
        EXPECT_NE(unindented(text).find(shipped), std::string::npos)
            << guide << " does not show the shipped vl_param.txt as it is";
    }
}

TEST(Guides, PlainTextGuideFitsATerminal) {
    const std::vector<std::string> lines = lines_of(read_text(source_dir / "readme.txt"));
    ASSERT_GT(lines.size(), 100u);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        EXPECT_LE(lines[n].size(), 80u) << "readme.txt line " << n + 1;
        for (char c : lines[n]) EXPECT_TRUE(c >= ' ' && c <= '~') << "readme.txt line " << n + 1;
    }
}

// The build installs the program with its guide beside it, where "see readme.txt" leads.
TEST(Guides, InstallPutsTheGuideAndExamplesBesideTheProgram) {
    TempDir prefix;
    const fs::path build_dir = fs::path(VELMOR_BINARY).parent_path();
    const std::string command = "cmake --install '" + build_dir.string() + "' --prefix '" +
                                prefix.path.string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const fs::path program = prefix / "bin/velmor";
    ASSERT_TRUE(fs::exists(program));
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    const fs::path doc = prefix / "share/doc/velmor";
    // The installed guide names the prefix it was installed under where the source names
    // /usr/local, and every such path exists.
    std::string want = read_text(source_dir / "readme.txt");
    ASSERT_NE(want.find("/usr/local/"), std::string::npos);
    for (std::size_t at; (at = want.find("/usr/local/")) != std::string::npos;)
        want.replace(at, 11, prefix.path.string() + "/");
    const std::string installed = read_text(doc / "readme.txt");
    EXPECT_EQ(installed, want);
    for (const std::string& word : tokens_of(installed)) {
        if (word.rfind(prefix.path.string(), 0) == 0) {
            EXPECT_TRUE(fs::exists(word)) << word;
        }
    }
    EXPECT_EQ(read_text(doc / "vl_param.txt"), read_text(source_dir / "vl_param.txt"));
    EXPECT_EQ(read_text(doc / "vl_strings.txt"), read_text(source_dir / "vl_strings.txt"));
    for (const auto& e : fs::recursive_directory_iterator(source_dir / "examples")) {
        if (e.is_regular_file()) {
            EXPECT_EQ(read_text(doc / fs::relative(e.path(), source_dir)), read_text(e.path())) << e.path();
        }
    }
}

// The manual page leaves the pieces to `velmor -p=`: the pieces it names in its examples are in
// the list, and of the parameter files it names only the default piece's, as that one's.
TEST(ManualPage, LeavesTheListOfPiecesToTheProgram) {
    const std::string page = read_text(source_dir / "docs/velmor.1");
    const std::span<const velmor::PieceDescriptor> list = velmor::pieces();
    EXPECT_NE(page.find("\n.B velmor \\-p=\n"), std::string::npos) << "the page does not point to velmor -p=";
    const std::string option = "\\-p=";
    for (std::size_t at = page.find(option); at != std::string::npos; at = page.find(option, at + 1)) {
        std::size_t end = at + option.size();
        while (end < page.size() && page[end] >= 'a' && page[end] <= 'z') ++end;
        const std::string name = page.substr(at + option.size(), end - at - option.size());
        if (!name.empty()) {
            EXPECT_NE(velmor::find_piece(name), nullptr) << "-p=" << name << " is no piece of the list";
        }
    }
    std::set<std::string> files;
    for (const std::string& word : tokens_of(page))
        if (word.size() > 4 && word.compare(word.size() - 4, 4, ".txt") == 0) files.insert(word);
    const std::string first = list.front().file_name;
    EXPECT_EQ(files, (std::set<std::string>{first, "mine.txt", "share/doc/velmor/readme.txt"}));
    EXPECT_NE(page.find("\n.I " + first + "\nThe parameter file of the default piece"), std::string::npos);
}

std::vector<std::string> example_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(source_dir / "examples"))
        if (e.path().extension() == ".txt") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Examples, FolderShowsTheRangeOfThePiece) { EXPECT_GE(example_names().size(), 4u); }

// Every shipped piece: the shipped vl_param.txt ("vl_param") and each file in examples/.
class Piece : public testing::TestWithParam<std::string> {
protected:
    bool shipped() const { return GetParam() == "vl_param"; }
    fs::path file() const {
        return shipped() ? source_dir / "vl_param.txt" : source_dir / "examples" / (GetParam() + ".txt");
    }
};

// The program skips each key without reading it, so only this check sees a misspelt or
// misplaced key in a shipped file.
TEST_P(Piece, HoldsTheNineKeysInOrder) {
    const std::vector<std::string> t = tokens_of(read_text(file()));
    ASSERT_GE(t.size(), keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(t[k].rfind(keys[k], 0), 0u) << t[k];
}

TEST_P(Piece, IsShownInBothGuides) {
    const std::string md = read_text(source_dir / "README.md");
    const std::string picture = "docs/" + GetParam() + ".png";
    EXPECT_NE(md.find("](" + picture + ")"), std::string::npos) << "README.md does not show " << picture;
    const std::vector<std::uint8_t> png = velmor_test::read_bytes(source_dir / picture);
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ASSERT_GE(png.size(), 1000u) << picture;
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin())) << picture;
    if (!shipped()) {
        EXPECT_NE(md.find("](examples/" + GetParam() + ".txt)"), std::string::npos);
        EXPECT_NE(read_text(source_dir / "readme.txt").find(GetParam() + ".txt"), std::string::npos);
    }
}

// The whole piece, as shipped, keeps within what the sequencer and the fades can count: fewer than
// 32768 notes, fades of four notes within 16 bits of control blocks, at most 1024 sines.
TEST_P(Piece, FullLengthPlanFitsItsCounters) {
    const std::vector<std::string> t = tokens_of(read_text(file()));
    ASSERT_GE(t.size(), keys.size());
    auto text = [&](int k) { return t[k].c_str() + std::string(keys[k]).size(); };
    auto value = [&](int k) { return std::strtod(text(k), nullptr); };
    const double duration = value(2);
    const long sines = std::strtol(text(4), nullptr, 10) * std::strtol(text(5), nullptr, 10);
    const long note_blocks = long(value(6) * 44100.0 / 128.0);
    EXPECT_GT(duration, 0.0);
    EXPECT_GE(sines, 1);
    EXPECT_LE(sines, 1024);
    EXPECT_GE(note_blocks, 1);
    EXPECT_LE(4 * note_blocks, 65535);
    EXPECT_LT(std::ceil(duration / (double(note_blocks) * double(float(128.0 / 44100.0)))), 32768.0);
}

// Rendered for two seconds (the duration rewritten, the rest as shipped): accepted, a file of
// exactly 689 blocks, sound in it, and no heavy clipping in the first swells, the loudest moments.
TEST_P(Piece, RendersWhenShortened) {
    std::vector<std::string> t = tokens_of(read_text(file()));
    ASSERT_GE(t.size(), keys.size());
    t[2] = "duration=2";
    std::string text;
    for (std::size_t k = 0; k < keys.size(); ++k) text += t[k] + "\n";
    TempDir dir;
    velmor_test::write_file(dir / "vl_param.txt", text);
    const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-f=out.wav", "-s=1"});
    ASSERT_EQ(r.status, 0) << r.out;

    const std::vector<std::uint8_t> wav = velmor_test::read_bytes(dir / "out.wav");
    const std::size_t blocks = std::size_t(2.0 * 44100.0 / 128.0);   // 689.06 truncated
    ASSERT_EQ(wav.size(), 44 + blocks * 512);
    const std::size_t frames = blocks * 128;
    std::size_t sounding = 0, at_full_scale = 0;
    for (std::size_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < 2; ++ch) {
            const int s = velmor_test::sample_at(wav, f, ch);
            if (s != 0) ++sounding;
            if (s >= 32767 || s <= -32767) ++at_full_scale;
        }
    EXPECT_GT(sounding, frames / 2);
    EXPECT_LE(at_full_scale, 2 * frames / 10000) << "more than 0.01% of the samples clip";
}

std::string param_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

std::vector<std::string> piece_names() {
    std::vector<std::string> names = example_names();
    names.insert(names.begin(), "vl_param");
    return names;
}

INSTANTIATE_TEST_SUITE_P(Shipped, Piece, testing::ValuesIn(piece_names()), param_name);

}  // namespace
