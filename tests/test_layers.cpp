// The layers of the tree: each folder includes only its own files and those of the layers below
// it, so that the engine knows no kind's file, the kit no piece, and neither the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders a file of each folder may include from, its own among them.
const std::map<std::string, std::set<std::string>> may_include = {
    {"engine", {"engine"}},
    {"kit", {"engine", "kit"}},
    {"piece", {"engine", "kit", "piece"}},
    {"output", {"engine", "kit", "output"}},
    {"capi", {"engine", "kit", "piece", "capi"}},
};

// The folder a quoted include of `file` names, relative to the root: "../engine/x.hpp" from kit/
// and "engine/x.hpp" from anywhere are both "engine"; "x.hpp" is the file's own folder.
std::string folder_of(const std::string& include, const std::string& own) {
    std::string path = include;
    if (path.rfind("../", 0) == 0) path = path.substr(3);
    const std::size_t slash = path.find('/');
    return slash == std::string::npos ? own : path.substr(0, slash);
}

TEST(Layers, NoFolderIncludesALayerAboveIt) {
    const fs::path root = VELMOR_SOURCE_DIR;
    int looked_at = 0;
    for (const auto& [folder, allowed] : may_include) {
        for (const auto& entry : fs::directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".hpp" && ext != ".cpp") continue;
            ++looked_at;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("#include \"", 0) != 0) continue;
                const std::string include = line.substr(10, line.find('"', 10) - 10);
                EXPECT_TRUE(allowed.count(folder_of(include, folder)))
                    << folder << "/" << entry.path().filename().string() << " includes " << include;
            }
        }
    }
    EXPECT_GT(looked_at, 40);
}

}  // namespace
