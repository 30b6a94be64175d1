// The layers point one way: platform <- framework <- serial <- kline <- can <- adapters <- plug-ins,
// and host <- framework, serial. Every #include of every source is checked against what its
// folder may use, so a cycle between folders cannot come back unnoticed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Folder -> the folders its sources may include (itself always).
const std::map<std::string, std::set<std::string>>& allowed() {
    // Keys are paths under SOURCE_ROOT. Plugins have no row here because the plugin test checks
    // each plugin folder on its own. A folder missing from this table is never scanned. A folder's
    // includes of itself are let through by the check, so no row needs to list its own name.
    static const std::map<std::string, std::set<std::string>> table = {
        {"platform", {}},
        {"shared/framework", {"platform"}},
        {"shared/serial", {"platform", "shared/framework"}},
        {"shared/kline", {"platform", "shared/framework", "shared/serial"}},
        // TP 1.6 carries KWP2000 frames: the CAN stack uses the K-line stack's codec (never the reverse).
        {"shared/can", {"platform", "shared/framework", "shared/serial", "shared/kline"}},
        {"shared/adapters", {"platform", "shared/framework", "shared/serial", "shared/kline", "shared/can"}},
        {"host", {"platform", "shared/framework", "shared/serial"}},
        {"portcheck", {"platform", "shared/framework", "shared/serial"}},
    };
    return table;
}

// The project folder an include names: "shared/kline/SmKkl.h" -> "shared/kline", "platform/Time.h" ->
// "platform"; "" for anything outside the project.
std::string folderOf(const std::string& include) {
    // An include with no slash has no folder and is skipped by both checks, for example "Local.h"
    // or a header next to the source.
    const size_t first = include.find('/');
    if (first == std::string::npos)
        return std::string();
    const std::string top = include.substr(0, first);
    // Any other first component counts as outside the project, so "gtest/gtest.h" gives "".
    static const std::set<std::string> projectRoots = {"platform", "shared", "host", "plugins", "portcheck", "tests"};
    if (!projectRoots.count(top))
        return std::string();
    // Under shared and plugins the second component names the layer, so "plugins/marrow/Marrow.h"
    // gives "plugins/marrow". A bare "shared/X.h" with no second slash gives "". Elsewhere the top
    // folder alone is the layer, so "host/plughost/Words.h" gives "host".
    if (top == "shared" || top == "plugins") {
        const size_t second = include.find('/', first + 1);
        return second == std::string::npos ? std::string() : include.substr(0, second);
    }
    return top;
}

// One quoted include: the source holding it (relative to SOURCE_ROOT), the path written between
// the quotes, and its line counted from 1.
struct Include {
    std::string file, target;
    int line;
};

std::vector<Include> includesUnder(const std::string& folder) {
    std::vector<Include> out;
    const fs::path root = fs::path(SOURCE_ROOT) / folder;
    // A folder that does not exist yields no includes, so its row passes with nothing checked.
    if (!fs::exists(root))
        return out;
    // Only quoted includes match, so angle-bracket library headers never reach the check. Spaces
    // are allowed before and after '#', so an indented include inside an #if is still seen. A line
    // starting with "//" does not match.
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        // Only .h and .cpp files are read. Sources with any other extension escape the check.
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp"))
            continue;
        std::ifstream in(entry.path());
        int n = 0;
        for (std::string text; std::getline(in, text);) {
            ++n;
            std::smatch m;
            if (std::regex_search(text, m, include))
                out.push_back({fs::relative(entry.path(), SOURCE_ROOT).string(), m[1].str(), n});
        }
    }
    return out;
}

TEST(Layers, EveryFolderIncludesOnlyTheLayersBelowIt) {
    // ADD_FAILURE rather than an assertion, so one run reports every stray include in every
    // folder, not just the first.
    for (const auto& [folder, below] : allowed()) {
        const auto includes = includesUnder(folder);
        for (const Include& inc : includes) {
            const std::string target = folderOf(inc.target);
            if (target.empty() || target == folder || below.count(target))
                continue;
            ADD_FAILURE() << inc.file << ":" << inc.line << " includes " << inc.target << ", but " << folder
                          << " may not use " << target;
        }
    }
}

TEST(Layers, PluginsUseTheSharedLibraryAndNeverEachOther) {
    const fs::path plugins = fs::path(SOURCE_ROOT) / "plugins";
    // The loop below would report nothing without the plugins folder, so its absence is a failure
    // of its own.
    ASSERT_TRUE(fs::exists(plugins));
    for (const auto& dir : fs::directory_iterator(plugins)) {
        if (!dir.is_directory())
            continue;
        // Built in the same "plugins/<name>" form folderOf returns, so a plugin's includes of its
        // own headers compare equal to self.
        const std::string self = "plugins/" + dir.path().filename().string();
        for (const Include& inc : includesUnder(self)) {
            const std::string target = folderOf(inc.target);
            // A plugin may reach platform and any shared/ folder. An include of host, portcheck,
            // tests or another plugin fails.
            EXPECT_TRUE(target.empty() || target == self || target == "platform" || target.rfind("shared/", 0) == 0)
                << inc.file << ":" << inc.line << " includes " << inc.target;
        }
    }
}

// Pins folderOf's cutting rules, including the cases that must come out "" and so are never
// checked.
TEST(Layers, TheFolderOfAnInclude) {
    EXPECT_EQ(folderOf("shared/kline/SmKkl.h"), "shared/kline");
    EXPECT_EQ(folderOf("platform/Time.h"), "platform");
    EXPECT_EQ(folderOf("plugins/marrow/Marrow.h"), "plugins/marrow");
    EXPECT_EQ(folderOf("host/plughost/Words.h"), "host");
    EXPECT_EQ(folderOf("tests/fixtures/PtyPair.h"), "tests");
    EXPECT_EQ(folderOf("gtest/gtest.h"), "");
    EXPECT_EQ(folderOf("Local.h"), "");
}

} // namespace
