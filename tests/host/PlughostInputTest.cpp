// plughost's own input is bounded: scripts that are folders, devices or endless lines are refused
// with the line they stopped at, and a stream of any length is read one line at a time; requests beyond what a transport carries are refused;
// printed lines of outside data stay short and valid UTF-8; a log file that fails says so once.
#include "host/plughost/Commands.h"
#include "host/plughost/ScriptInput.h"
#include "host/plughost/Words.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/Utf8.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <utility>
#include <vector>

namespace {

// Every run in this file drives the serial test plug-in.
const std::string kSerialPlugin = TEST_PLUGIN_DIR "/libTestSerial.so";

struct RunResult {
    int code;
    std::string out, err;
};

// Puts "run" and the plug-in path before the given arguments, so each test passes only its options
// and script. Both streams are captured along with the exit code.
RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"run", kSerialPlugin};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out, err;
    const int code = plughost::dispatch(all, out, err);
    return {code, out.str(), err.str()};
}

// mkdtemp replaces the XXXXXX in the pattern with a unique folder name. The destructor removes the
// whole tree and ignores any error.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/plughost_input_XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Binary mode writes the text byte for byte. The full path is returned so it can be passed to
    // run directly.
    std::string file(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << text;
        return path_ + "/" + name;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An input that never ends: the same character for ever.
class Endless : public std::streambuf {
public:
    explicit Endless(char c) : c_(c) {}

protected:
    // Each read gets a one-character get area holding c_, so the stream never reaches end of file.
    int_type underflow() override {
        setg(&c_, &c_, &c_ + 1);
        return traits_type::to_int_type(c_);
    }

private:
    char c_;
};

TEST(PlughostInput, ScriptsThatCannotBeReadWholeAreRefused) {
    TempFolder folder;
    // Hex text takes two characters per byte, so this request asks for kMaxRequestBytes + 1 bytes.
    // The error below reports 4095 allowed and 4096 given.
    const std::string bigRequest = "send 1 " + std::string(2 * (plughost::kMaxRequestBytes + 1), 'a') + "\n";
    struct Case {
        const char* what;
        std::string script;
        const char* why;
    } cases[] = {
        {"a folder", folder.path(), "is a folder, not a script"},
        {"a device without line ends", "/dev/zero", "/dev/zero:1: line longer than 1048576 bytes"},
        {"a line too long", folder.file("long.txt", "scan\n" + std::string(plughost::kMaxScriptLineBytes + 1, ' ') + "\n"),
         "long.txt:2: line longer than"},
        {"a bad last line after 17 MiB", folder.file("many.txt", std::string(size_t(17) << 20, '\n') + "open\nfly\n"),
         "many.txt:17825794: unknown step \"fly\""},
        {"a request too long", folder.file("request.txt", "scan\n" + bigRequest),
         "request.txt:2: a request carries at most 4095 bytes, this one 4096"},
        {"missing", folder.path() + "/none.txt", "cannot read"},
    };
    for (const Case& c : cases) {
        const RunResult r = run({c.script});
        EXPECT_EQ(r.code, 2) << c.what;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what << ": nothing ran";
    }
}

// What an unknown step is told: every step there is.
const std::string kSteps = "; steps: scan, open, close, login, send, frame, wait, logout, option, help, ? (help shows "
                           "their forms)";

// The line check on its own: comments and blank lines are skipped, every step keeps its line; a
// refusal helps on: an unknown step is told the steps, a wrong count of arguments the step's form.
// The script check refuses a script by its first bad line, with one line naming it.
TEST(PlughostInput, EveryLineIsCheckedBeforeItRuns) {
    // The 7 passed to checkLine becomes step.line. A blank or comment line gives LineKind::Blank
    // with no words, and surrounding spaces are dropped from a step's words.
    struct Case {
        const char* text;
        plughost::LineKind kind;
        std::vector<std::string> words;
        std::string why;
    } cases[] = {
        {"# a comment", plughost::LineKind::Blank, {}, ""},
        {"   ", plughost::LineKind::Blank, {}, ""},
        {"  send $ 01 00  ", plughost::LineKind::Step, {"send", "$", "01", "00"}, ""},
        {"wait 0x10", plughost::LineKind::Step, {"wait", "0x10"}, ""},
        {"help", plughost::LineKind::Step, {"help"}, ""},
        {"?", plughost::LineKind::Step, {"?"}, ""},
        {"help logout", plughost::LineKind::Step, {"help", "logout"}, ""},
        {"fly 1", plughost::LineKind::Refused, {}, "unknown step \"fly\"" + kSteps},
        {"--help", plughost::LineKind::Refused, {}, "unknown step \"--help\"" + kSteps},
        {"help fly", plughost::LineKind::Refused, {}, "unknown step \"fly\"" + kSteps},
        {"help send 1", plughost::LineKind::Refused, {}, "wrong number of arguments for help; help [STEP]"},
        {"login 4 1", plughost::LineKind::Refused, {},
         "wrong number of arguments for login; login BUSTYPE BUSNUMBER ADDRESS PROTOCOL TRANSPORT [BAUD]"},
        {"send $", plughost::LineKind::Refused, {}, "wrong number of arguments for send; send CONNECTION HEX..."},
        {"close now", plughost::LineKind::Refused, {}, "wrong number of arguments for close; close takes none"},
        {"send x 01", plughost::LineKind::Refused, {}, "not a connection: \"x\""},
        {"send 1 0g", plughost::LineKind::Refused, {}, "not hex bytes"},
        {"wait -5", plughost::LineKind::Refused, {}, "a wait cannot be negative"},
    };
    for (const Case& c : cases) {
        plughost::Step step;
        std::string why;
        EXPECT_EQ(plughost::checkLine(c.text, 7, step, why), c.kind) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
        if (c.kind == plughost::LineKind::Step) {
            EXPECT_EQ(step.words, c.words) << c.text;
            EXPECT_EQ(step.line, 7);
        }
    }

    // A script with a comment, a blank line and padded steps passes checkScript and writes nothing
    // to err.
    std::istringstream good("# a comment\n\nscan\n  send $ 01 00  \nwait 0x10\n");
    std::ostringstream err;
    EXPECT_TRUE(plughost::checkScript(good, "s.txt", err));
    EXPECT_EQ(err.str(), "");
    const std::pair<const char*, std::string> refused[] = {
        {"scan\nfly 1\nwait 1\nfly 2\n", "plughost run: s.txt:2: unknown step \"fly\"" + kSteps + "\n"},
        {"scan\n\n# note\nsend x 01", "plughost run: s.txt:4: not a connection: \"x\"\n"},
    };
    for (const auto& [script, why] : refused) {
        std::istringstream in(script);
        std::ostringstream e;
        EXPECT_FALSE(plughost::checkScript(in, "s.txt", e)) << script;
        EXPECT_EQ(e.str(), why) << script;
    }
}

TEST(PlughostInput, TheLineReaderStopsAnEndlessLineAndNothingElse) {
    {
        Endless source('a');
        std::istream in(&source);
        plughost::ScriptReader reader(in);
        std::string line;
        EXPECT_FALSE(reader.next(line));
        EXPECT_NE(reader.error().find("line longer than 1048576 bytes"), std::string::npos) << reader.error();
        EXPECT_EQ(reader.lineNumber(), 1);
    }
    {
        // Lines without end are no fault: 20 MiB of them, past any limit on the whole.
        Endless source('\n');
        std::istream in(&source);
        plughost::ScriptReader reader(in);
        std::string line;
        // 20 << 20 = 20971520 empty lines. The loop stops early if a read fails or a line is not
        // empty, so an equal lineNumber proves that every line was read without error.
        const int lines = 20 << 20;
        for (int i = 0; i < lines; ++i)
            if (!reader.next(line) || !line.empty()) break;
        EXPECT_EQ(reader.lineNumber(), lines);
        EXPECT_EQ(reader.error(), "");
    }
    // A last line with no newline is still returned, so "one\n\ntwo" gives three lines.
    std::istringstream plain("one\n\ntwo");
    plughost::ScriptReader reader(plain);
    std::string line;
    std::vector<std::string> lines;
    while (reader.next(line)) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two"}));
    EXPECT_EQ(reader.lineNumber(), 3);
    EXPECT_EQ(reader.error(), "");
}

TEST(PlughostInput, PrintedLinesStayShort) {
    TempFolder folder;
    const std::string value(100000, 'v');
    // A 100000-character option value still runs, and every echoed line stays within 400 bytes
    // while keeping the start of the value.
    const RunResult r = run({folder.file("s.txt", "option interface " + value + "\n")});
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 400u) << line.substr(0, 80);
    EXPECT_NE(r.out.find("> option interface vvv"), std::string::npos);

    // printableHex writes lowercase hex pairs separated by spaces. Past kMaxPrintedBytes it cuts
    // the list and gives the total: 4100 here, which is kMaxPrintedBytes + 5. At about three
    // characters per byte, the output stays under the bound checked below.
    EXPECT_EQ(plughost::printableHex("\x01\xff"), "01 ff");
    const std::string big = plughost::printableHex(std::string(plughost::kMaxPrintedBytes + 5, 'A'));
    EXPECT_NE(big.find("... (4100 bytes)"), std::string::npos);
    EXPECT_LT(big.size(), 3 * plughost::kMaxPrintedBytes + 30);
}

using fixtures::validUtf8;

struct ShownCase {
    const char* name;
    std::string text, shown;
};
void PrintTo(const ShownCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "text", c.text, "shown", c.shown);
}

class PlughostPrintable : public ::testing::TestWithParam<ShownCase> {};

TEST_P(PlughostPrintable, OutsideTextIsShownAsValidUtf8ThatReadsBackAsItsBytes) {
    const ShownCase& c = GetParam();
    // printable shows controls, DEL, C1 controls and every byte outside valid UTF-8 as \xNN, and
    // keeps valid multi-byte characters. It doubles a backslash, so an escape in the output always
    // stands for a byte of the input.
    const std::string shown = plughost::printable(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(validUtf8(shown)) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlughostPrintable,
    ::testing::Values(
        ShownCase{"plain text", "open -> true (status 5)", "open -> true (status 5)"},
        ShownCase{"a terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        ShownCase{"NUL, tab, CR and LF", std::string("a\0b\tc\r\n", 7), "a\\x00b\\x09c\\x0d\\x0a"},
        ShownCase{"DEL", "x\x7fy", "x\\x7fy"},
        ShownCase{"a C1 control, valid UTF-8 (CSI)", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        ShownCase{"valid multi-byte text", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\x97 \xc2\xa0",
                  "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x9a\x97 \xc2\xa0"},
        ShownCase{"the highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        ShownCase{"a stray continuation byte", "a\x80z", "a\\x80z"},
        ShownCase{"bytes that never lead", "\xff\xfe\xf5\xc0\xc1", "\\xff\\xfe\\xf5\\xc0\\xc1"},
        ShownCase{"an overlong slash, two bytes", "\xc0\xaf", "\\xc0\\xaf"},
        ShownCase{"an overlong slash, three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        ShownCase{"an overlong slash, four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        ShownCase{"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        ShownCase{"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        ShownCase{"a sequence cut at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        ShownCase{"a sequence cut by a plain byte", "\xf0\x9f\x9a" "A", "\\xf0\\x9f\\x9aA"},
        ShownCase{"a backslash", "C:\\x1b\\", "C:\\\\x1b\\\\"}),
    fixtures::RowName());

TEST(PlughostInput, PrintedTextIsCutBetweenCharacters) {
    // The limit counts characters and adds "..." only when something was cut, so text of exactly
    // three characters is left unchanged.
    EXPECT_EQ(plughost::printable("abcdef", 3), "abc...");
    EXPECT_EQ(plughost::printable("abc", 3), "abc");
    // A character that starts before the cut is shown whole.
    EXPECT_EQ(plughost::printable("ab\xe2\x82\xac" "cd", 3), "ab\xe2\x82\xac...");
    // With the default limit, 300 escape characters are kept. Each is shown as the four characters
    // \x1b, plus "..." at the end: 300 × 4 + 3 = 1203.
    EXPECT_EQ(plughost::printable(std::string(400, '\x1b')).size(), 300u * 4 + 3);
}

TEST(PlughostInput, ALogFileThatFailsSaysSoOnce) {
    TempFolder folder;
    // Writes to /dev/full fail with no space left. The log error is printed once over two open and
    // close rounds, and the run still goes on.
    const RunResult r = run({"--log", "/dev/full", folder.file("s.txt", "scan\nopen\nclose\nscan\nopen\nclose\n")});
    size_t said = 0;
    for (size_t at = r.err.find("cannot write the log to /dev/full"); at != std::string::npos;
         at = r.err.find("cannot write the log to /dev/full", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << r.err;
    EXPECT_NE(r.out.find("open -> true"), std::string::npos) << "the run goes on";
}

} // namespace
