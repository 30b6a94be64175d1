// plughost --help against the README's plughost section: every step of the README's step table and
// every option the section names is in the help, and every step and run option the help lists is in
// the README, so neither can gain a verb the other does not know.
#include "host/plughost/Commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string readme() {
    std::ifstream in(README_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// From its heading to the next one.
std::string section(const std::string& text, const std::string& heading) {
    const size_t start = text.find("\n## " + heading);
    if (start == std::string::npos)
        return std::string();
    const size_t end = text.find("\n## ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> optionsIn(const std::string& text) {
    std::set<std::string> found;
    static const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

// The first word of each code span in the first cell of the step table's rows.
std::set<std::string> readmeSteps(const std::string& text) {
    std::set<std::string> steps;
    std::istringstream lines(text);
    static const std::regex span("`([a-z]+)[^`]*`");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) != 0)
            continue;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (auto it = std::sregex_iterator(cell.begin(), cell.end(), span); it != std::sregex_iterator(); ++it)
            steps.insert((*it)[1].str());
    }
    return steps;
}

std::string help(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    EXPECT_EQ(plughost::dispatch(argv, out, err), 0) << err.str();
    return out.str();
}

TEST(PlughostHelp, ListsEveryStepAndOptionTheReadmeDoes) {
    const std::string plughostSection = section(readme(), "Driving a plug-in with plughost");
    ASSERT_FALSE(plughostSection.empty()) << "no plughost section in " << README_FILE;
    const std::string top = help({"--help"});
    const size_t runAt = top.find("plughost run ");
    ASSERT_NE(runAt, std::string::npos) << top;
    const std::string runPart = top.substr(runAt, top.find("\n  plughost ", runAt + 1) - runAt);

    // The step names of the help, from its list "host steps (scan, open, ...)".
    std::string list = runPart.substr(runPart.find("host steps (") + 12);
    list = std::regex_replace(list.substr(0, list.find(')')), std::regex("[\\s,]+"), " ");
    std::set<std::string> helpSteps;
    std::istringstream names(list);
    for (std::string name; names >> name;)
        if (std::regex_match(name, std::regex("[a-z]+"))) // "?", help's other name, has no row of its own
            helpSteps.insert(name);

    const std::set<std::string> steps = readmeSteps(plughostSection);
    ASSERT_FALSE(steps.empty()) << plughostSection;
    EXPECT_EQ(steps, helpSteps) << top;
    const std::string runHelp = help({"run", "--help"});
    const std::string stepTable = runHelp.substr(runHelp.find("script steps"));
    for (const auto& step : steps)
        EXPECT_TRUE(std::regex_search(stepTable, std::regex("\\n  (\\w+ \\| )*" + step + "\\b")))
            << step << " has no row in plughost run --help\n" << runHelp;

    const std::set<std::string> readmeOptions = optionsIn(plughostSection);
    for (const auto& option : readmeOptions)
        EXPECT_NE(top.find(option), std::string::npos) << option << " is in the README, not in plughost --help";
    for (const auto& option : optionsIn(runPart))
        EXPECT_TRUE(readmeOptions.count(option)) << option << " is in plughost --help, not in the README";
}

} // namespace
