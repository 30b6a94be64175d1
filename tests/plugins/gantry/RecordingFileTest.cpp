// Recording files: key setting, encrypted container, compression, text expressions, file names.
#include "plugins/gantry/RecordingContainer.h"
#include "plugins/gantry/RecordingKey.h"
#include "plugins/gantry/RecordingText.h"
#include "tests/plugins/gantry/GantryTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

using namespace GantryRecording;
using gantrytest::TempDir;

namespace {

// A fixed IV makes packed containers identical from run to run; the container keeps the IV in its
// first 16 bytes.
const std::string kIv = "0123456789abcdef";

// The text is compressed first and then encrypted; unpacked undoes the two steps in the reverse
// order.
std::string packed(const std::string& text) { return encryptContainer(gantrytest::testKey(), compressRecording(text), kIv); }

// On failure it returns marker text instead of the recording, so an EXPECT_EQ on the result shows
// which stage refused; why, when given, receives the reason.
std::string unpacked(const std::string& container, std::string* why = nullptr) {
    std::string plain, text;
    if (!decryptContainer(gantrytest::testKey(), container, plain, why)) return "<decrypt failed>";
    if (!uncompressRecording(plain, text, why)) return "<uncompress failed>";
    return text;
}

} // namespace

// A key is hex pairs, with blanks allowed between them, and only 32 or 64 digits (16 or 32 bytes)
// pass. 30 digits (15 bytes) and 48 digits (24 bytes) are whole bytes of a refused size, 31 digits
// leave half a byte, and one non-hex digit refuses the whole key.
TEST(RecordingKeyTest, ParsesOnlyWholeKeysOfSixteenOrThirtyTwoBytes) {
    struct Case {
        std::string text;
        size_t size; // 0: refused
    } cases[] = {
        {"00112233445566778899aabbccddeeff", 16},
        {"00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", 16},
        {std::string(64, 'a'), 32},
        {std::string(30, 'a'), 0},
        {std::string(48, 'a'), 0},
        {std::string(31, 'a'), 0},
        {"0011223344556677889aabbccddeeffg", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        std::string why;
        RecordingKey key = RecordingKey::fromHex(c.text, &why);
        EXPECT_EQ(key.size(), c.size) << c.text;
        // Only a refused key must come with a reason.
        if (!c.size) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

// The reason must name the setting, and a bad value such as secretsecret must not appear in it; a
// good setting yields a 16-byte key.
TEST(RecordingKeyTest, SettingMissingOrBadSaysWhyWithoutTheValue) {
    {
        gantrytest::ScopedKeySetting unset("");
        std::string why;
        EXPECT_TRUE(RecordingKey::fromSetting(&why).empty());
        EXPECT_NE(why.find(kKeySetting), std::string::npos);
    }
    {
        gantrytest::ScopedKeySetting bad("secretsecret");
        std::string why;
        EXPECT_TRUE(RecordingKey::fromSetting(&why).empty());
        EXPECT_EQ(why.find("secretsecret"), std::string::npos) << why;
    }
    gantrytest::ScopedKeySetting good(gantrytest::kKeyHex);
    EXPECT_EQ(RecordingKey::fromSetting().size(), 16u);
}

// A one-byte plain text gives 33 bytes: 16 of IV, 1 of ciphertext and a 16-byte tag, so the
// ciphertext is as long as the plain text.
TEST(RecordingContainerTest, RoundTripsAndAcceptsOneCiphertextByte) {
    EXPECT_EQ(unpacked(packed("<packet/>")), "<packet/>");

    std::string plain;
    const std::string one = encryptContainer(gantrytest::testKey(), "x", kIv);
    ASSERT_EQ(one.size(), 33u);
    ASSERT_TRUE(decryptContainer(gantrytest::testKey(), one, plain));
    EXPECT_EQ(plain, "x");

    // 64 hex digits give a 32-byte key, the other accepted size.
    const RecordingKey key256 = RecordingKey::fromHex(std::string(64, '7'));
    ASSERT_TRUE(decryptContainer(key256, encryptContainer(key256, "abc", kIv), plain));
    EXPECT_EQ(plain, "abc");
}

TEST(RecordingContainerTest, RefusesEveryFlippedBitShortFileAndWrongKey) {
    const std::string good = packed("<recording>some text</recording>");
    std::string plain, why;
    // One flipped bit in the IV (also the additional data), the ciphertext and the tag.
    for (size_t at : {size_t(0), size_t(15), size_t(16), good.size() - 17, good.size() - 16, good.size() - 1}) {
        std::string bad = good;
        bad[at] = char(bad[at] ^ 0x01);
        EXPECT_FALSE(decryptContainer(gantrytest::testKey(), bad, plain, &why)) << "byte " << at;
        EXPECT_TRUE(plain.empty());
    }
    // 32 bytes is an IV and a tag with no ciphertext, one byte short of the smallest container,
    // and the reason must state that size.
    EXPECT_FALSE(decryptContainer(gantrytest::testKey(), good.substr(0, 32), plain, &why));
    EXPECT_NE(why.find("32 bytes"), std::string::npos) << why;
    EXPECT_FALSE(decryptContainer(gantrytest::testKey(), std::string(), plain));

    // A wrong key is reported as a tag mismatch; an empty key and a five-byte key are refused as
    // well.
    const RecordingKey other = RecordingKey::fromHex("ffeeddccbbaa99887766554433221100");
    EXPECT_FALSE(decryptContainer(other, good, plain, &why));
    EXPECT_NE(why.find("tag"), std::string::npos) << why;
    EXPECT_FALSE(decryptContainer(RecordingKey(), good, plain));
    EXPECT_FALSE(decryptContainer(RecordingKey::fromBytes("short"), good, plain));
}

// The compressed form begins with the text length as a 4-byte number, which withDeclared
// overwrites. Uncompressing must refuse a declared length above the limit, and one that differs
// from what the stream yields.
TEST(RecordingCompressionTest, ChecksDeclaredLengthAgainstBoundAndOutput) {
    const std::string text(5000, 'q');
    const std::string good = compressRecording(text);
    std::string out, why;
    ASSERT_TRUE(uncompressRecording(good, out, &why)) << why;
    EXPECT_EQ(out, text);

    // The bytes go in most significant first; for example, 5001 is written as 00 00 13 89.
    auto withDeclared = [&](uint32_t n) {
        std::string p = good;
        p[0] = char(n >> 24);
        p[1] = char(n >> 16);
        p[2] = char(n >> 8);
        p[3] = char(n);
        return p;
    };
    // good declares 5000, so a limit of 4999 refuses it although the data is sound. The no-stream
    // case keeps only the 4-byte header, and the garbage case declares 5 but follows with bytes
    // that are no compressed stream.
    struct Case {
        const char* what;
        std::string data;
        size_t limit;
    } cases[] = {
        {"declared above the limit", withDeclared(0xFFFFFFFFu), kMaxRecordingTextBytes},
        {"declared above a small limit", good, 4999},
        {"declared longer than the output", withDeclared(5001), kMaxRecordingTextBytes},
        {"declared shorter than the output", withDeclared(4999), kMaxRecordingTextBytes},
        {"truncated stream", good.substr(0, good.size() - 3), kMaxRecordingTextBytes},
        {"no stream", good.substr(0, 4), kMaxRecordingTextBytes},
        {"no header", "ab", kMaxRecordingTextBytes},
        {"garbage stream", std::string("\0\0\0\x05hello", 9), kMaxRecordingTextBytes},
    };
    // After a refusal, out must be empty rather than partly filled, and why must not be empty.
    for (const Case& c : cases) {
        why.clear();
        EXPECT_FALSE(uncompressRecording(c.data, out, &why, c.limit)) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    // Empty text must round-trip, so a declared length of zero is valid.
    ASSERT_TRUE(uncompressRecording(compressRecording(""), out));
    EXPECT_TRUE(out.empty());
}

// The packing tool's cross-check: an independent writer and reader (python3 with the
// cryptography module and zlib) agree with our container in both directions.
class IndependentWriterTest : public ::testing::Test {
protected:
    // Skipping in SetUp marks the tests skipped, not failed, where python3 lacks the module. The
    // key member puts the key in the environment that std::system's children inherit.
    void SetUp() override {
        if (std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3 with the cryptography module is not installed";
    }
    static int run(const std::string& command) { return std::system(command.c_str()); }
    TempDir dir;
    gantrytest::ScopedKeySetting key{gantrytest::kKeyHex};
    const std::string tool = std::string("/usr/bin/python3 ") + GANTRY_TEST_DIR + "/recording_tool.py";
};

// The tool's pack output must decrypt and uncompress with our reader to exactly the input text.
TEST_F(IndependentWriterTest, ItsContainerIsAccepted) {
    const std::string text = "<packet direction=\"to_ecu\"><time_s>1.0</time_s><raw>10 89</raw></packet>\n";
    gantrytest::writeFile(dir.file("in.xml"), text);
    ASSERT_EQ(run(tool + " pack " + dir.file("in.xml") + " " + dir.file("0x10.ecx")), 0);
    EXPECT_EQ(unpacked(gantrytest::readFile(dir.file("0x10.ecx"))), text);
}

// In the other direction, emupack's container unpacked by the tool must give back the input byte
// for byte.
TEST_F(IndependentWriterTest, ItReadsWhatEmupackWrites) {
    const std::string text = gantrytest::recordingText({{"protocol", "KWP2000"}}, {">1a 9b", "<5a 9b"});
    gantrytest::writeFile(dir.file("in.xml"), text);
    ASSERT_EQ(run(std::string(EMUPACK_PATH) + " " + dir.file("in.xml") + " " + dir.file("out.ecx") + " >/dev/null"), 0);
    const std::string first = gantrytest::readFile(dir.file("out.ecx"));
    ASSERT_EQ(run(tool + " unpack " + dir.file("out.ecx") + " " + dir.file("back.xml")), 0);
    EXPECT_EQ(gantrytest::readFile(dir.file("back.xml")), text);
    // A fresh IV on every run.
    ASSERT_EQ(run(std::string(EMUPACK_PATH) + " " + dir.file("in.xml") + " " + dir.file("out.ecx") + " >/dev/null"), 0);
    // Two packings of the same input must differ in their first 16 bytes, the IV, so the IV
    // depends neither on the text nor on the key alone.
    EXPECT_NE(gantrytest::readFile(dir.file("out.ecx")).substr(0, 16), first.substr(0, 16));
}

// Both failures must give a nonzero exit, and neither may create the output file.
TEST(EmupackTest, RefusesMissingKeyAndMissingInput) {
    TempDir dir;
    gantrytest::writeFile(dir.file("in.xml"), "text");
    {
        gantrytest::ScopedKeySetting unset("");
        EXPECT_NE(std::system((std::string(EMUPACK_PATH) + " " + dir.file("in.xml") + " " + dir.file("o.ecx") + " 2>/dev/null").c_str()), 0);
    }
    gantrytest::ScopedKeySetting key(gantrytest::kKeyHex);
    EXPECT_NE(std::system((std::string(EMUPACK_PATH) + " " + dir.file("none.xml") + " " + dir.file("o.ecx") + " 2>/dev/null").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.ecx")));
}

// emupack refuses what would lose the text or what the emulator could not play, and then leaves
// the input byte for byte as it was, the output as it was (or missing), and no temporary file.
TEST(EmupackTest, RefusesWhatCannotBecomeARecording) {
    // sound is a valid recording, so the cases that use it can fail only because of how the paths
    // relate.
    gantrytest::ScopedKeySetting key(gantrytest::kKeyHex);
    const std::string sound = gantrytest::recordingText({{"protocol", "KWP2000"}}, {">1a 9b", "<5a 9b"});
    // A mebibyte filled from a fixed arithmetic pattern gives the same binary bytes on every run.
    std::string random(1 << 20, '\0');
    for (size_t i = 0; i < random.size(); ++i) random[i] = char((i * 2654435761u) >> 13);
    struct Case {
        const char* what;
        // make builds the case's files inside the folder it is given and returns the input and
        // output paths.
        std::function<std::pair<std::string, std::string>(const TempDir&)> make; // input, output
        const char* why;
    } cases[] = {
        {"output is the input",
         [&](const TempDir& d) {
             gantrytest::writeFile(d.file("in.xml"), sound);
             return std::make_pair(d.file("in.xml"), d.file("in.xml"));
         },
         "is the input file itself"},
        {"output is a hard link to the input",
         [&](const TempDir& d) {
             gantrytest::writeFile(d.file("in.xml"), sound);
             std::filesystem::create_hard_link(d.file("in.xml"), d.file("link.ecx"));
             return std::make_pair(d.file("in.xml"), d.file("link.ecx"));
         },
         "is the input file itself"},
        {"output is a symbolic link to the input",
         [&](const TempDir& d) {
             gantrytest::writeFile(d.file("in.xml"), sound);
             std::filesystem::create_symlink(d.file("in.xml"), d.file("sym.ecx"));
             return std::make_pair(d.file("in.xml"), d.file("sym.ecx"));
         },
         "is the input file itself"},
        {"the input through a linked folder",
         [&](const TempDir& d) {
             gantrytest::writeFile(d.file("in.xml"), sound);
             // again links to the folder itself, so again/in.xml names the input by another path
             // text; refusing it takes a comparison of the files, not of the strings.
             std::filesystem::create_directory_symlink(d.path(), d.file("again"));
             return std::make_pair(d.file("in.xml"), d.file("again/in.xml"));
         },
         "is the input file itself"},
        {"a folder as input",
         [&](const TempDir& d) {
             std::filesystem::create_directory(d.file("folder"));
             return std::make_pair(d.file("folder"), d.file("out.ecx"));
         },
         "is a folder"},
        {"a device as input", [&](const TempDir& d) { return std::make_pair(std::string("/dev/zero"), d.file("out.ecx")); },
         "is not a regular file"},
        {"an empty input",
         [&](const TempDir& d) {
             gantrytest::writeFile(d.file("in.xml"), "");
             return std::make_pair(d.file("in.xml"), d.file("out.ecx"));
         },
         "is empty"},
        {"random bytes",
         [&](const TempDir& d) {
             gantrytest::writeFile(d.file("in.xml"), random);
             return std::make_pair(d.file("in.xml"), d.file("out.ecx"));
         },
         "holds no recorded packet"},
        {"text that is no recording",
         [&](const TempDir& d) {
             gantrytest::writeFile(d.file("in.xml"), "<html><body>hello</body></html>\n");
             return std::make_pair(d.file("in.xml"), d.file("out.ecx"));
         },
         "holds no recorded packet"},
        {"only unsound packets",
         [&](const TempDir& d) {
             // "5a 9" has a one-digit byte, so the only packet is skipped and none is left.
             gantrytest::writeFile(d.file("in.xml"), "<packet direction=\"to_ecu\"><time_s>1</time_s><raw>5a 9</raw></packet>");
             return std::make_pair(d.file("in.xml"), d.file("out.ecx"));
         },
         "not two-digit hexadecimal"},
        {"an existing output stays when packing fails",
         [&](const TempDir& d) {
             // "no packets" fails packing, so the old output must stay exactly as it was.
             gantrytest::writeFile(d.file("in.xml"), "no packets");
             gantrytest::writeFile(d.file("out.ecx"), "the old container");
             return std::make_pair(d.file("in.xml"), d.file("out.ecx"));
         },
         "holds no recorded packet"},
    };
    // Each case gets its own folder. The content of every regular file is recorded by name before
    // and after the run, and other entries as empty text, so any changed, new or vanished entry
    // shows up as a difference.
    for (const Case& c : cases) {
        TempDir dir;
        const auto [input, output] = c.make(dir);
        std::map<std::string, std::string> before;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            before[e.path().filename().string()] = e.is_regular_file() ? gantrytest::readFile(e.path().string()) : "";
        // The error capture sits beside the folder rather than in it, so it stays out of the
        // snapshot; it is deleted once read.
        const std::string errors = dir.path() + ".stderr";
        // The paths are single-quoted for the shell that std::system starts.
        const int rc = std::system((std::string(EMUPACK_PATH) + " '" + input + "' '" + output + "' >/dev/null 2>'" +
                                    errors + "'")
                                       .c_str());
        const std::string said = gantrytest::readFile(errors);
        std::remove(errors.c_str());
        EXPECT_NE(rc, 0) << c.what;
        // Matching the reason text shows that each case failed for its own reason and not for an
        // earlier check.
        EXPECT_NE(said.find(c.why), std::string::npos) << c.what << ": " << said;
        std::map<std::string, std::string> after;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            after[e.path().filename().string()] = e.is_regular_file() ? gantrytest::readFile(e.path().string()) : "";
        EXPECT_EQ(after, before) << c.what;
    }
}

// The skipped packet is reported on standard error, yet the run succeeds and replaces the old
// output. The container holds the whole input text, the skipped packet included, so packing stores
// the text itself and not the packets it parsed.
TEST(EmupackTest, PacksASoundRecordingAndSaysWhatItSkipped) {
    gantrytest::ScopedKeySetting key(gantrytest::kKeyHex);
    TempDir dir;
    const std::string text = gantrytest::recordingText({{"protocol", "KWP2000"}}, {">1a 9b", "<5a 9b"}) +
                             "<packet direction=\"to_ecu\"><time_s>9</time_s><raw>5a 9</raw></packet>";
    gantrytest::writeFile(dir.file("in.xml"), text);
    gantrytest::writeFile(dir.file("out.ecx"), "old");
    const std::string errors = dir.file("stderr");
    ASSERT_EQ(std::system((std::string(EMUPACK_PATH) + " " + dir.file("in.xml") + " " + dir.file("out.ecx") +
                           " >/dev/null 2>" + errors)
                              .c_str()),
              0);
    EXPECT_NE(gantrytest::readFile(errors).find("\"5a 9\" are not two-digit"), std::string::npos);
    EXPECT_EQ(unpacked(gantrytest::readFile(dir.file("out.ecx"))), text);
    EXPECT_EQ(gantrytest::readFile(dir.file("in.xml")), text);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 3u) << "input, output and the captured errors; no temporary file";
}

// Each packet's text is its direction and raw bytes joined by a blank, with the digits kept in
// their case. Elements other than time_s, source_address and raw are ignored. A non-decimal source
// address reads as -1, as a missing one does. The last element, with an unknown direction and no
// time, is not read, which leaves three packets of four.
TEST(RecordingTextTest, ReadsPacketsWithSourceAddressAndTime) {
    const std::string text =
        "<log>\n"
        "<packet direction=\"to_ecu\"><time_s>1.5</time_s><raw>1a 9b</raw></packet>\n"
        "<packet direction=\"from_ecu\">\n  <source_address>16</source_address>\n  <time_s>1.75</time_s>\n"
        "  <other>x</other><raw>5A 9B 01</raw>\n</packet>\n"
        "<packet direction=\"from_ecu\"><source_address>x1</source_address><time_s>2</time_s><raw>7f</raw> </packet>"
        "<packet direction=\"broken\"><raw>00</raw></packet>"
        "</log>";
    const std::vector<PacketRecord> p = readPackets(text);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].text, "to_ecu 1a 9b");
    EXPECT_EQ(p[0].sourceAddress, -1);
    EXPECT_FLOAT_EQ(p[0].time, 1.5f);
    EXPECT_EQ(p[1].text, "from_ecu 5A 9B 01");
    EXPECT_EQ(p[1].sourceAddress, 16);
    EXPECT_FLOAT_EQ(p[1].time, 1.75f);
    EXPECT_EQ(p[2].sourceAddress, -1); // not a decimal number
}

// A packet element that is not sound is skipped with a line saying why; its neighbours are read
// as they stand, never merged with it.
TEST(RecordingTextTest, UnsoundPacketsAreSkippedAndSaid) {
    const std::string good = "<packet direction=\"to_ecu\"><time_s>1</time_s><raw>10 89</raw></packet>";
    const std::string after = "<packet direction=\"from_ecu\"><time_s>2</time_s><raw>50 89</raw></packet>";
    // time after raw and text after raw are both reported as no <raw>, so raw must come after the
    // time and be followed only by blanks before the packet closes.
    struct Case {
        const char* what;
        std::string middle;
        const char* why; // nullptr: read, not skipped
    } cases[] = {
        {"odd raw", "<packet direction=\"to_ecu\"><time_s>1.5</time_s><raw>5a 9</raw></packet>", "\"5a 9\" are not two-digit"},
        {"joined bytes", "<packet direction=\"to_ecu\"><time_s>1.5</time_s><raw>5a9b</raw></packet>", "not two-digit"},
        {"not hex", "<packet direction=\"to_ecu\"><time_s>1.5</time_s><raw>zz</raw></packet>", "not two-digit"},
        {"no time", "<packet direction=\"to_ecu\"><raw>5a</raw></packet>", "no <time_s>"},
        {"time after raw", "<packet direction=\"to_ecu\"><raw>5a</raw><time_s>1</time_s></packet>", "no <raw>"},
        {"text after raw", "<packet direction=\"to_ecu\"><time_s>1</time_s><raw>5a</raw>x</packet>", "no <raw>"},
        {"no raw", "<packet direction=\"to_ecu\"><time_s>1</time_s></packet>", "no <raw>"},
        {"direction unclosed", "<packet direction=\"to_ecu><time_s>1</time_s><raw>5a</raw></packet>", "closing quote"},
        {"not closed", "<packet direction=\"to_ecu\"><time_s>1</time_s><raw>5a</raw>", "next one opens"},
        {"blanks and lines in raw", "<packet direction=\"to_ecu\"><time_s>1.5</time_s><raw>\n 5a  9B\t</raw>\n</packet>", nullptr},
        {"empty direction", "<packet direction=\"\"><time_s>1.5</time_s><raw>5a</raw></packet>", nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> problems;
        // good and after frame every case and must be read unchanged, whatever the middle holds.
        const auto p = readPackets("<log>" + good + "\n" + c.middle + "\n" + after + "</log>", &problems);
        ASSERT_EQ(p.size(), c.why ? 2u : 3u) << c.what;
        EXPECT_EQ(p.front().text, "to_ecu 10 89") << c.what;
        EXPECT_EQ(p.back().text, "from_ecu 50 89") << c.what;
        if (!c.why) {
            EXPECT_TRUE(problems.empty()) << c.what << ": " << problems[0];
            continue;
        }
        ASSERT_EQ(problems.size(), 1u) << c.what;
        EXPECT_NE(problems[0].find(c.why), std::string::npos) << c.what << ": " << problems[0];
        // The reported offset is where the middle packet starts: 5 bytes of "<log>", then good,
        // then one newline.
        EXPECT_NE(problems[0].find("byte " + std::to_string(5 + good.size() + 1)), std::string::npos) << problems[0];
    }
}

// Texts that made a backtracking search run for minutes: each is read in one pass.
TEST(RecordingTextTest, PathologicalTextsAreReadInOnePass) {
    // repeated appends whole pieces until the text is at least bytes long, so each text ends
    // slightly past 2 MiB.
    auto repeated = [](const std::string& piece, size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += piece;
        return out;
    };
    const std::string good = "<packet direction=\"to_ecu\"><time_s>1</time_s><raw>10 89</raw></packet>";
    const size_t size = size_t(2) << 20;
    // In the then-one-good-packet and open-directions cases, the unfinished openings give ten
    // reports and one count line, 11 in all, and the good packet at the end is still read. In the
    // raws case the last raw is taken without a problem. For many sound packets every copy counts,
    // the one that runs past size included, hence the +1 when size is not a whole multiple of the
    // packet length.
    struct Case {
        const char* what;
        std::string text;
        size_t packets;
        size_t problems;
    } cases[] = {
        {"open packets and times", repeated("<packet direction=\"to_ecu\"><time_s>", size), 0, 1},
        {"then one good packet", repeated("<packet direction=\"to_ecu\"><time_s>", size) + good, 1, 11},
        {"open directions", repeated("<packet direction=\"", size) + good, 1, 11},
        {"times in one packet", "<packet direction=\"to_ecu\">" + repeated("<time_s>", size) + "<raw>10</raw></packet>", 0, 1},
        {"raws in one packet",
         "<packet direction=\"to_ecu\"><time_s>1</time_s>" + repeated("<raw>", size) + "<raw>10</raw></packet>", 1, 0},
        {"many sound packets", repeated(good, size), size / good.size() + 1, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> problems;
        EXPECT_EQ(readPackets(c.text, &problems).size(), c.packets) << c.what;
        EXPECT_EQ(problems.size(), c.problems) << c.what;
        EXPECT_LE(problems.size(), 11u) << "the first ten, then a count";
    }
    // Unclosed names and openings with no closing tag must be passed over to reach the one
    // complete element at the end. A name followed by an attribute that never closes gives empty
    // text.
    const std::string headers = repeated("<baudrate", size) + repeated("<baudrate>", size) + "<baudrate>10400</baudrate>";
    EXPECT_EQ(headerValue(headers, "baudrate"), "10400");
    EXPECT_EQ(headerValue(repeated("<keyword x", size), "keyword"), "");
}

TEST(RecordingTextTest, SortIsStableByTime) {
    // The times 2, 1, 2, 0.5 and 2 sort to d (0.5), b (1), then a, c and e, the three at 2 kept in
    // their input order.
    std::vector<PacketRecord> p = {{2.0f, "a", -1}, {1.0f, "b", -1}, {2.0f, "c", -1}, {0.5f, "d", -1}, {2.0f, "e", -1}};
    sortByTime(p);
    std::string order;
    for (const auto& r : p) order += r.text;
    EXPECT_EQ(order, "dbace");
}

// Attributes on the opening tag are allowed, the first of repeated elements wins, and a name must
// match whole, so coding does not find coding_type. A name that is absent gives empty text.
TEST(RecordingTextTest, HeaderValuesAllowAttributesAndTakeTheFirst) {
    const std::string text =
        "<ecu><protocol type=\"x\">KWP2000</protocol><protocol>UDS</protocol>"
        "<coding_type>long</coding_type><coding>0001</coding><address>0x10</address></ecu>";
    EXPECT_EQ(headerValue(text, "protocol"), "KWP2000");
    EXPECT_EQ(headerValue(text, "coding"), "0001");
    EXPECT_EQ(headerValue(text, "coding_type"), "long");
    EXPECT_EQ(headerValue(text, "wsc"), "");
}

TEST(RecordingTextTest, FileNamesAndCaseInsensitiveLookup) {
    // Only the address's low byte is used, as two lowercase hex digits: 0x1A5 gives a5 and -1
    // gives ff.
    EXPECT_EQ(recordingFileName(0x0A), "0x0a.ecx");
    EXPECT_EQ(recordingFileName(0x1A5), "0xa5.ecx");
    EXPECT_EQ(recordingFileName(1), "0x01.ecx");
    EXPECT_EQ(recordingFileName(-1), "0xff.ecx");
    // The extension is matched regardless of case.
    EXPECT_TRUE(isContainerName("/a/0x10.ECX"));
    EXPECT_FALSE(isContainerName("/a/0x10.xml"));

    TempDir dir;
    gantrytest::writeFile(dir.file("0x1F.ECX"), "x");
    std::filesystem::create_directory(dir.file("0x20.ecx"));
    // The lookup ignores case but returns the name as it is on disk. It skips folders, and a
    // missing folder gives empty text rather than an error.
    EXPECT_EQ(findFileIgnoringCase(dir.path(), "0x1f.ecx"), dir.file("0x1F.ECX"));
    EXPECT_EQ(findFileIgnoringCase(dir.path(), "0x20.ecx"), ""); // a folder is no recording
    EXPECT_EQ(findFileIgnoringCase(dir.path(), "0x21.ecx"), "");
    EXPECT_EQ(findFileIgnoringCase(dir.file("missing"), "0x21.ecx"), "");
}
