// What `make install` puts down beyond the program and its guide: the manual page that
// `man velmor` shows, the bash completion, and the list of every file, by which `make uninstall`
// removes them all again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "piece/pieces.hpp"
#include "tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::TempDir;

// Standard output of a shell command.
std::string output_of(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string read_text(const fs::path& p) {
    const std::vector<std::uint8_t> b = velmor_test::read_bytes(p);
    return {b.begin(), b.end()};
}

TEST(Install, ManualPageCompletionAndUninstall) {
    TempDir prefix;
    const fs::path build_dir = fs::path(VELMOR_BINARY).parent_path();
    const std::string install = "cmake --install '" + build_dir.string() + "' --prefix '" + prefix.path.string() +
                                "' >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);

    // man finds the page under the prefix, as it does under /usr/local through the PATH.
    ASSERT_TRUE(fs::exists(prefix / "share/man/man1/velmor.1"));
    if (std::system("command -v man >/dev/null && command -v nroff >/dev/null") == 0) {
        const std::string page =
            output_of("MANPATH='" + (prefix / "share/man").string() + "' MANWIDTH=80 man -P cat velmor 2>/dev/null");
        EXPECT_NE(page.find("VELMOR(1)"), std::string::npos) << page;
        for (const char* o : {"-f=FILE", "-j=N", "-c=FILE", "-r=RATE", "--template", "vl_param.txt", "EXIT STATUS"})
            EXPECT_NE(page.find(o), std::string::npos) << o;
    }

    // The completion offers the options and asks the program for the pieces.
    const fs::path completion = prefix / "share/bash-completion/completions/velmor";
    ASSERT_TRUE(fs::exists(completion));
    const auto complete = [&](const std::string& word) {
        return output_of("bash -c 'source \"" + completion.string() + "\"; COMP_WORDS=(\"" +
                         (prefix / "bin/velmor").string() + "\" \"" + word +
                         "\"); COMP_CWORD=1; _velmor; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    };
    std::string every_piece, pieces_with_s;
    for (const velmor::PieceDescriptor& p : velmor::pieces()) {
        every_piece += std::string("-p=") + p.name + "\n";
        if (p.name[0] == 's') pieces_with_s += std::string("-p=") + p.name + "\n";
    }
    EXPECT_EQ(complete("-p="), every_piece);
    EXPECT_EQ(complete("-p=s"), pieces_with_s);
    EXPECT_EQ(complete("--t"), "--template\n--tags=\n");
    EXPECT_EQ(complete("--te"), "--template\n");
    EXPECT_EQ(complete("-b=2"), "-b=24\n");
    EXPECT_EQ(complete("-j"), "-j=\n");
    // In an interactive shell bash hands the words over split at "=" (COMP_WORDBREAKS), with the
    // line as typed, and puts each reply in place of the last word only.
    const auto complete_typed = [&](const std::string& line, const std::string& words, int cword) {
        return output_of("bash -c 'source \"" + completion.string() + "\"; COMP_WORDS=(\"" +
                         (prefix / "bin/velmor").string() + "\" " + words + "); COMP_CWORD=" + std::to_string(cword) +
                         "; COMP_LINE=\"velmor " + line + "\"; COMP_POINT=${#COMP_LINE}; _velmor; " +
                         "printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    };
    std::string names_with_s, rates_after_equals;
    for (const velmor::PieceDescriptor& p : velmor::pieces())
        if (p.name[0] == 's') names_with_s += std::string(p.name) + "\n";
    std::istringstream rates(complete("-r="));
    for (std::string r; std::getline(rates, r);) rates_after_equals += r.substr(2) + "\n";   // "=8000" of "-r=8000"
    EXPECT_EQ(complete_typed("-p=s", "-p = s", 3), names_with_s);
    EXPECT_EQ(complete_typed("-r=48", "-r = 48", 3), "48000\n");
    EXPECT_EQ(complete_typed("-r=", "-r =", 2), rates_after_equals);
    EXPECT_EQ(complete_typed("-j", "-j", 1), "-j=\n");
    EXPECT_EQ(complete("-r=48"), "-r=48000\n");
    // --set= offers the keys of the piece on the line, from its template, the value left to type.
    EXPECT_EQ(complete("--set=sine"), "--set=sinesperblock=\n--set=sineblocks=\n--set=sinelen=\n");
    EXPECT_EQ(complete_typed("-p=strings --set=te", "-p = strings --set = te", 6), "tempo=\n");
    EXPECT_EQ(complete("--fo"), "--forever\n");

    // The list names exactly the files installed; uninstalling leaves the prefix empty.
    const fs::path manifest = prefix / "share/velmor/install_manifest.txt";
    ASSERT_TRUE(fs::exists(manifest));
    std::set<std::string> listed, found;
    std::istringstream lines(read_text(manifest));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) listed.insert(line);
    for (const auto& e : fs::recursive_directory_iterator(prefix.path))
        if (!e.is_directory()) found.insert(e.path().string());
    EXPECT_EQ(listed, found);
    const std::string uninstall = "make -s -C '" VELMOR_SOURCE_DIR "' uninstall PREFIX='" + prefix.path.string() +
                                  "' >/dev/null";
    ASSERT_EQ(std::system(uninstall.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(prefix.path));
    // A second time there is nothing to remove, and it says so.
    EXPECT_NE(std::system((uninstall + " 2>/dev/null").c_str()), 0);
}

// scripts/install-deps on a machine that has nothing: `apt-get` and `id` are stand-ins that
// record what would be installed. `make run` asks for the build tier only.
TEST(Install, RunInstallsOnlyWhatTheProgramNeeds) {
    TempDir stubs;
    velmor_test::write_file(stubs / "apt-get", "#!/bin/bash\necho \"$*\" >> '" + (stubs / "asked").string() + "'\n");
    velmor_test::write_file(stubs / "id", "#!/bin/bash\necho 0\n");
    fs::permissions(stubs / "apt-get", fs::perms::owner_all);
    fs::permissions(stubs / "id", fs::perms::owner_all);
    const auto asked_for = [&](const std::string& scope) {
        fs::remove(stubs / "asked");
        const std::string cmd = "PATH='" + stubs.path.string() + "' /bin/bash '" VELMOR_SOURCE_DIR
                                "/scripts/install-deps' " + scope + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << scope;
        return read_text(stubs / "asked");
    };
    const std::string build = asked_for("build");
    for (const char* p : {"cmake", "g++", "pkg-config", "portaudio19-dev", "libsndfile1-dev", "libsoxr-dev"})
        EXPECT_NE(build.find(p), std::string::npos) << p;
    for (const char* p : {"chromium", "emscripten", "nodejs", "libgtest-dev", "clang", "pulseaudio", "flac", "python3"})
        EXPECT_EQ(build.find(p), std::string::npos) << p;
    const std::string all = asked_for("");
    // (The headers and folders it looks for are this machine's: only programs are missing here.)
    for (const char* p : {"libsoxr-dev", "chromium", "emscripten", "nodejs", "clang", "flac"})
        EXPECT_NE(all.find(p), std::string::npos) << p;

    const std::string plan = output_of("make -n -C '" VELMOR_SOURCE_DIR "' run 2>/dev/null");
    EXPECT_NE(plan.find("install-deps build"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("install-deps\n"), std::string::npos) << plan;
}

}  // namespace
