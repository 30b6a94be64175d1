/*
 * Checks the logger's filter on enable flag, minimum priority and type mask, the plain numbers
 * those settings keep, how long text is cut and wrapped in a colour tag, and that entries come
 * back oldest first. The second half covers the adapter log file: how it cleans a file name, the
 * frame of lines it writes between open and close, and that it stays quiet when the file cannot be
 * opened. TempDocuments points the documents folder at a fresh temporary directory, so each log
 * file lands where the test can read it back.
 */
#include "shared/framework/AdapterLogFile.h"
#include "shared/framework/Logger.h"
#include "tests/fixtures/HostCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// Each case builds a fresh logger, so no entry carries over. One logPrintf call must leave exactly
// one entry when the case passes and none when it fails. Priority 4 passes whatever the flag, mask
// or type, as the first and eighth rows show.
TEST(Logger, FilterMatrix) {
    using P = LogPriority;
    const LogTypeMask all = LogTypeMask::all(), none = LogTypeMask::none();
    struct Case {
        bool enabled;
        LogPriority minPriority;
        LogTypeMask mask;
        int type, priority;
        bool passes;
    };
    // Type numbers with no mask bit (0, 9 and -1) fail at every priority below 4. An unknown
    // number is filtered out rather than matched to some bit.
    const Case cases[] = {
        {false, P::Notice, none, 2, 4, true},                              // priority 4 always passes
        {false, P::Packet, all, 2, 3, false},                              // disabled
        {true, P::Notice, all, 2, 3, true},                                // at the minimum
        {true, P::Notice, all, 2, 2, false},                               // below the minimum
        {true, P::Packet, none.with(LogType::Device), 2, 0, true},         // type bit 2 set
        {true, P::Packet, all.without(LogType::Device), 2, 0, false},      // type bit 2 clear
        {true, P::Packet, all, 9, 3, false},                               // type 9 never passes below 4
        {true, P::Packet, all, 9, 4, true},
        {true, P::Packet, all, 0, 3, false},                               // type 0 is not a mask bit
        {true, P::Packet, none.with(LogType(8)), 8, 1, true},
        {true, P::Packet, all, -1, 3, false},
    };
    for (const auto& c : cases) {
        Logger logger;
        logger.setEnabled(c.enabled);
        logger.setMinimumPriority(c.minPriority);
        logger.setTypeMask(c.mask);
        // Numbers the host may see, named or not: the typed call takes them only when spelt out.
        logPrintf(&logger, LogType(c.type), LogPriority(c.priority), LogColour::Black, "x");
        // The mask is printed as its number, so a failing case shows which bits were set.
        EXPECT_EQ(logger.size(), c.passes ? 1u : 0u)
            << "enabled " << c.enabled << " min " << int(c.minPriority) << " mask " << int(c.mask.bits()) << " type "
            << c.type << " prio " << c.priority;
    }
}

// The host keeps the numbers it always kept: a mask built from the types is the byte of their bits.
TEST(Logger, HostSeesTheSameNumbers) {
    Logger logger;
    logger.setMinimumPriority(LogPriority::Data);
    // minimumPriority and typeMask are read back as plain numbers. The bytes fit type t owning bit
    // t-1: Framework (type 6 in the default-type test) gives 0x20 and Can gives 0x01, so 0x21
    // results. LogType(9) has no bit in a byte and adds nothing.
    logger.setTypeMask(LogTypeMask::none().with(LogType::Can).with(LogType::Framework).with(LogType(9)));
    EXPECT_EQ(logger.minimumPriority, 2);
    EXPECT_EQ(logger.typeMask, 0x21);
    // Taking Device away clears 0x02 from 0xFF. Taking Default away changes nothing here, so the
    // byte is 0xFD.
    logger.setTypeMask(LogTypeMask::all().without(LogType::Device).without(LogType::Default));
    EXPECT_EQ(logger.typeMask, 0xFD);
}

// The 3000 characters come back as 1999 inside the font tags, so the text is cut before it is
// wrapped. Red is stored as colour 6 and Always as priority 4.
TEST(Logger, LongMessageIsCutAndWrapped) {
    Logger logger;
    const std::string long3000(3000, 'a');
    logPrintf(&logger, LogType::Device, LogPriority::Always, LogColour::Red, "%s", long3000.c_str());
    LogEntry e;
    ASSERT_TRUE(logger.takeOldest(e));
    EXPECT_EQ(e.text, "<font color=\"#FF0000\">" + std::string(1999, 'a') + "</font>");
    EXPECT_EQ(e.colour, 6);
    EXPECT_EQ(e.priority, 4);
}

// Numbers off the colour table fall back to black, as 0, 20 and -5 all do. 9 shares 8's colour.
TEST(Logger, Colours) {
    const std::pair<int, const char*> cases[] = {{0, "#000000"},  {1, "#000000"},  {6, "#FF0000"}, {8, "#FF00FF"},
                                                 {9, "#FF00FF"},  {10, "#008000"}, {15, "#0000FF"}, {19, "#b8860b"},
                                                 {20, "#000000"}, {-5, "#000000"}};
    for (const auto& c : cases)
        EXPECT_STREQ(logColourHtml(c.first), c.second) << c.first;
}

// setDefaultType stands in for LogType::Default on the way in. The two Default entries come back
// as type 2 (Device), while the explicit Framework entry keeps 6. drain returns every entry oldest
// first, and unwrap strips the font tag the logger adds.
TEST(Logger, OldestComesOffFirstAndDefaultTypeApplies) {
    Logger logger;
    logger.setDefaultType(LogType::Device);
    logPrintf(&logger, LogType::Default, LogPriority::Always, LogColour::Black, "first");
    logPrintf(&logger, LogType::Framework, LogPriority::Always, LogColour::Black, "second %d", 2);
    logPrintf(&logger, LogType::Default, LogPriority::Always, LogColour::Black, "third");
    const auto entries = logger.drain();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(fixtures::HostCapture::unwrap(entries[0].text), "first");
    EXPECT_EQ(fixtures::HostCapture::unwrap(entries[1].text), "second 2");
    EXPECT_EQ(fixtures::HostCapture::unwrap(entries[2].text), "third");
    EXPECT_EQ(entries[0].type, 2);
    EXPECT_EQ(entries[1].type, 6);
    // Times only need to be non-decreasing, since entries logged within one clock tick may share a
    // time.
    EXPECT_LE(entries[0].time, entries[1].time);
    EXPECT_LE(entries[1].time, entries[2].time);
}

// Entries are pushed straight into the logger's heap out of time order, using its own comparator
// and mutex. drain must still give 1, 3, 5, so the heap order is by time and not by when an entry
// went in.
TEST(Logger, HeapOrderIsByTimeNotInsertion) {
    Logger logger;
    for (double t : {5.0, 1.0, 3.0}) {
        LogEntry e;
        e.time = t;
        Win32MutexLocker lock(logger.mutex);
        logger.entries.push_back(e);
        std::push_heap(logger.entries.begin(), logger.entries.end(), logger.order);
    }
    std::vector<double> times;
    for (const auto& e : logger.drain())
        times.push_back(e.time);
    EXPECT_EQ(times, (std::vector<double>{1.0, 3.0, 5.0}));
}

TEST(Logger, NullLoggerAndFormatTextAreSafe) {
    // A null logger takes the call and does nothing, so callers need no null check of their own.
    logPrintf(nullptr, LogType::Device, LogPriority::Always, LogColour::Black, "nothing happens %d", 1);
    Logger logger;
    // Outside text goes in as an argument, never as the format.
    logPrintf(&logger, LogType::Device, LogPriority::Always, LogColour::Black, "%s", "100% %s %n");
    LogEntry e;
    ASSERT_TRUE(logger.takeOldest(e));
    // The percent signs survive untouched because the text was an argument, not the format.
    EXPECT_EQ(fixtures::HostCapture::unwrap(e.text), "100% %s %n");
}

namespace {
// Swaps XDG_DOCUMENTS_DIR for a fresh mkdtemp directory for the lifetime of one object. The
// destructor puts the old value back, or removes the variable if there was none, then deletes the
// directory with everything the test wrote.
class TempDocuments {
public:
    TempDocuments() {
        char tmpl[] = "/tmp/adapterlogXXXXXX";
        // mkdtemp fills in the X's of tmpl in place. The name is copied into dir before tmpl goes
        // out of scope.
        dir = mkdtemp(tmpl);
        const char* old = std::getenv("XDG_DOCUMENTS_DIR");
        if (old)
            saved = old, hadOld = true;
        setenv("XDG_DOCUMENTS_DIR", dir.c_str(), 1);
    }
    ~TempDocuments() {
        if (hadOld)
            setenv("XDG_DOCUMENTS_DIR", saved.c_str(), 1);
        else
            unsetenv("XDG_DOCUMENTS_DIR");
        std::system(("rm -rf " + dir).c_str());
    }
    std::string dir, saved;
    bool hadOld = false;
};
// Reads a whole file into one string. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

// A space becomes two underscores, while slash, backslash, '?' and '*' each become one. Dots stay,
// so "../" turns into ".._" and the result names a single file with no folder steps.
TEST(AdapterLogFile, NameIsSanitised) {
    const std::pair<const char*, const char*> cases[] = {{"COM 3/a", "COM__3_a"},
                                                         {"a\\b?c*d", "a_b_c_d"},
                                                         {"../../etc/x", ".._.._etc_x"},
                                                         {"plain.txt", "plain.txt"}};
    for (const auto& c : cases)
        EXPECT_EQ(AdapterLogFile::sanitizeName(c.first), c.second);
}

// writeLine before open drops its text, and a second open while one is open is ignored, so the
// first name wins. The destructor closes and writes the closing lines. The file must hold exactly
// five lines: a rule of 80 '#', START, the one written line, ENDE and a rule of 80 '-'.
TEST(AdapterLogFile, WritesStartLinesAndEnd) {
    TempDocuments docs;
    {
        AdapterLogFile log;
        log.writeLine("dropped: nothing open");
        log.open("Savelo_Vantry_Log_COM 3.txt");
        ASSERT_TRUE(log.isOpen());
        // The name given to open is sanitised and placed in the documents folder the environment
        // names.
        EXPECT_EQ(log.path(), docs.dir + "/Savelo_Vantry_Log_COM__3.txt");
        log.open("other.txt"); // ignored while open
        log.writeLine("ATZ");
    } // destructor closes
    const std::string text = readFile(docs.dir + "/Savelo_Vantry_Log_COM__3.txt");
    std::istringstream lines(text);
    std::string l;
    std::vector<std::string> all;
    while (std::getline(lines, l))
        all.push_back(l);
    ASSERT_EQ(all.size(), 5u) << text;
    EXPECT_EQ(all[0], std::string(80, '#'));
    // The first eight characters hold the time, so substr(8) begins at the ": " separator.
    EXPECT_EQ(all[1].substr(8), ": START");
    EXPECT_EQ(all[2].substr(8), ": ATZ");
    EXPECT_EQ(all[3].substr(8), ": ENDE");
    EXPECT_EQ(all[4], std::string(80, '-'));
    // 15 is the eight-character time plus the seven characters of ": START".
    EXPECT_EQ(all[1].size(), 15u); // "%8.3f: " is nine characters before the text
}

// Pointing the documents folder at a path that does not exist makes open fail. The log then
// reports itself closed, and writeLine and close on it must return without effect.
TEST(AdapterLogFile, UnopenableFileHoldsNothing) {
    TempDocuments docs;
    setenv("XDG_DOCUMENTS_DIR", (docs.dir + "/missing/folder").c_str(), 1);
    AdapterLogFile log;
    log.open("x.txt");
    EXPECT_FALSE(log.isOpen());
    log.writeLine("dropped");
    log.close();
}
