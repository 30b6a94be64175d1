// Answer tables, responders and the loader, without the device.
#include "plugins/gantry/Emu.h"
#include "plugins/gantry/RecordingContainer.h"
#include "shared/framework/Hex.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/plugins/gantry/GantryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace GantryRecording;
using gantrytest::recordingText;
using gantrytest::TempDir;

namespace {

// Turns listed byte values into a raw string, so b({0x1A, 0x9B}) is the two bytes that toHex
// prints as "1a 9b".
std::string b(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// An Emu whose table is built from the lines for the protocol text.
struct Built {
    // Wraps the lines in a recording with an empty header, reads them back as packets and puts
    // them in time order, then lets setProtocol fill emu.ecu.answers, the same table that
    // answerTexts reads and lookup answers from.
    Built(const std::string& protocol, const std::vector<std::string>& lines) {
        std::vector<PacketRecord> packets = readPackets(recordingText({}, lines));
        sortByTime(packets);
        emu.setProtocol(protocol, packets, emu.ecu.answers);
    }
    std::string answerTexts(const std::string& key) const {
        auto found = emu.ecu.answers.find(key);
        if (found == emu.ecu.answers.end()) return "<none>";
        std::string out;
        for (const auto& a : found->second) out += (out.empty() ? "" : "|") + a.answer + "@" + std::to_string(a.address);
        return out;
    }
    // Asks lookup with raw request bytes and keeps only the answer bytes in hex, dropping
    // addresses; no answer at all gives an empty string.
    std::string answer(const std::string& request) {
        std::string out;
        for (const auto& a : emu.lookup(request)) out += (out.empty() ? "" : "|") + toHex(a.first);
        return out;
    }
    Emu emu;
};

} // namespace

// Trace: the leading "<50 89" has no request and is dropped; "1A 9B" is stored under the
// lower-case key "1a 9b" with its first answer, so the later "7f 1a 78" is ignored; the recorded
// "7f 3e 12" gives way to "7e"; and "82" gets "c2" although it was never recorded.
TEST(AnswerTableTest, Kwp2000KeepsFirstAnswersAndAlwaysAnswersTesterPresent) {
    Built t("KWP2000", {"<50 89", ">1A 9B", "<@16 5A 9B 01", ">3e", "<7f 3e 12", ">1a 9b", "<7f 1a 78", ">22 f1 90",
                        "<@16 62 F1 90 41", "<@17 62 f1 90 42", "<@18 62 f1 90 43", ">10 92", "<7F 10 12"});
    EXPECT_EQ(t.emu.protocolType, 3);
    EXPECT_EQ(t.answerTexts("1a 9b"), "5a 9b 01@16");
    EXPECT_EQ(t.answerTexts("3e"), "7e@-1");
    EXPECT_EQ(t.answerTexts("82"), "c2@-1");
    // All three answers to one request stay, in time order, each with its own address.
    EXPECT_EQ(t.answerTexts("22 f1 90"), "62 f1 90 41@16|62 f1 90 42@17|62 f1 90 43@18");
    EXPECT_EQ(t.answerTexts("10 92"), "7f 10 12@-1"); // the last request is flushed too
    EXPECT_EQ(t.emu.ecu.answers.size(), 5u);            // the answer before any request is dropped
}

// Without tester present entries the ISO9141 table holds only what was recorded, each request
// keyed by its lower-case hex with the answer that followed it.
TEST(AnswerTableTest, Iso9141FlushesWithoutTesterPresentEntries) {
    Built t("ISO9141", {">01 00", "<41 00 be 1f", ">03", "<43 01 33"});
    EXPECT_EQ(t.emu.protocolType, 4);
    EXPECT_EQ(t.answerTexts("01 00"), "41 00 be 1f@-1");
    EXPECT_EQ(t.answerTexts("03"), "43 01 33@-1");
    EXPECT_EQ(t.answerTexts("3e"), "<none>");
    EXPECT_EQ(t.answerTexts("82"), "<none>");
}

// A protocol name setProtocol doesn't know leaves protocolType 0 and an empty table, and lookup
// then answers nothing at all.
TEST(AnswerTableTest, UnknownProtocolBuildsNothing) {
    Built t("CAN-XYZ", {">10 89", "<50 89"});
    EXPECT_EQ(t.emu.protocolType, 0);
    EXPECT_TRUE(t.emu.ecu.answers.empty());
    EXPECT_EQ(t.answer("\x10\x89"), "");
}

// Trace: blocks before any request, and those after each ">09" that follows them, go under "00_0";
// ">00" opens "00_1"; an "<09" answering a ">09" is not stored. When "29 01" repeats, only e7 and
// f4 blocks not yet in its list are appended, so "e7 01 03" and "f4 05" join while the second "e7
// 01 02" and "11 22" don't.
TEST(AnswerTableTest, Kwp1281GroupsIdentificationAndSkipsAcknowledgements) {
    Built t("KWP1281", {"<0f 01 f6 b0", ">09", "<0f 02 f6 b1", ">09", "<09",  // group 00_0
                        ">00", "<0f 03 f6 b2", ">09", "<09",                  // group 00_1
                        ">29 01", "<e7 01 02", ">09", "<09",                   // a value
                        ">05", "<09",
                        ">29 01", "<e7 01 03", "<f4 05", "<e7 01 02", "<11 22", // repeated: new e7/f4 only
                        ">01 02", "<aa", ">01 02", "<bb"});                   // repeated: first wins
    EXPECT_EQ(t.emu.protocolType, 2);
    // Identification blocks are keyed by group name rather than by request bytes.
    EXPECT_EQ(t.answerTexts("00_0"), "0f 01 f6 b0@-1|0f 02 f6 b1@-1");
    EXPECT_EQ(t.answerTexts("00_1"), "0f 03 f6 b2@-1");
    EXPECT_EQ(t.answerTexts("29 01"), "e7 01 02@-1|e7 01 03@-1|f4 05@-1");
    EXPECT_EQ(t.answerTexts("05"), "09@-1"); // an 09 that is the whole answer is kept
    EXPECT_EQ(t.answerTexts("01 02"), "aa@-1");
}

// With only tester present recorded, other requests go to the protocol's responder: KWP2000 and
// UDS give 7f, the request's first byte (00 for an empty request) and 31 or 11 depending on the
// request; ISO9141 answers nothing; KWP1281 answers "0a 00".
TEST(ResponderTest, RequestsWithoutRecordingPerProtocol) {
    struct Case {
        const char* protocol;
        std::string request;
        const char* answer;
    } cases[] = {
        {"KWP2000", b({0x21, 0x05}), "7f 21 31"}, {"UDS", b({0x21, 0x05}), "7f 21 31"},
        {"KWP2000", b({0x10, 0x92}), "7f 10 11"}, {"UDS", b({0x22, 0xf1}), "7f 22 11"},
        {"KWP2000", "", "7f 00 11"},              {"ISO9141", b({0x21, 0x05}), ""},
        {"ISO9141", b({0x10, 0x92}), ""},         {"KWP1281", b({0x21, 0x05}), "0a 00"},
    };
    for (const Case& c : cases) {
        // A fresh Built per case, so no responder state from one case reaches the next.
        Built t(c.protocol, {">3e", "<7e"});
        EXPECT_EQ(t.answer(c.request), c.answer) << c.protocol << " " << toHex(c.request);
    }
}

// Upper-case recorded text comes back as the same bytes, and 3e is answered although this UDS
// recording never sent it.
TEST(ResponderTest, RecordedAnswersComeBackAsBytesInAnyCase) {
    Built t("UDS", {">10 92", "<7F 10 12", ">22 f1 90", "<@16 62 f1 90 41", "<@17 62 f1 90 42"});
    EXPECT_EQ(t.answer(b({0x10, 0x92})), "7f 10 12");
    // lookup returns every recorded answer of the request with its address, in recording order.
    const EmuAnswers two = t.emu.lookup(b({0x22, 0xf1, 0x90}));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], std::make_pair(b({0x62, 0xf1, 0x90, 0x41}), 16));
    EXPECT_EQ(two[1], std::make_pair(b({0x62, 0xf1, 0x90, 0x42}), 17));
    EXPECT_EQ(t.answer(b({0x3e})), "7e");
}

// Trace: 00 starts group 00_0, each 09 gives its next block and then 09 once the group is done;
// the next 00 gives group 00_1, whose recorded 0f 83 comes back as 0f 03 since no group follows.
// After the last group a 00 starts over at 00_0, and a 00 inside a group gives that group's next
// block.
TEST(ResponderTest, Kwp1281WalksIdentificationGroups) {
    Built t("KWP1281", {"<0f 81 f6 b0", ">09", "<0f 02 f6 b1", ">00", "<0f 83 f6 b2"});
    const std::string id = b({0x00}), ack = b({0x09});
    // Group 00_0 has a next group, so its first block keeps bit 7; the last group's loses it.
    const std::pair<std::string, const char*> steps[] = {
        {id, "0f 81 f6 b0"}, {ack, "0f 02 f6 b1"}, {ack, "09"},  {id, "0f 03 f6 b2"},
        {ack, "09"},         {id, "0f 81 f6 b0"},  {id, "0f 02 f6 b1"}, {id, "0f 03 f6 b2"},
    };
    for (size_t i = 0; i < sizeof steps / sizeof *steps; ++i)
        EXPECT_EQ(t.answer(steps[i].first), steps[i].second) << "step " << i;
}

// Trace: with nothing pending 09 gives 09; repeats of 01 02 give aa 01, aa 02, then wrap to aa 01;
// 09 also advances, then ends the answer with 09. The unknown 03 gets 0a 00 and restarts 01 02 at
// aa 01, and 00 does the same after giving block 0f 01.
TEST(ResponderTest, Kwp1281RepeatsMultiBlockAnswersAndAcknowledges) {
    Built t("KWP1281", {"<0f 01", ">01 02", "<aa 01", ">09", "<aa 02", ">09", "<09"});
    const std::string req = b({0x01, 0x02}), ack = b({0x09});
    const std::pair<std::string, const char*> steps[] = {
        {ack, "09"},    {req, "aa 01"}, {req, "aa 02"},         {req, "aa 01"}, {ack, "aa 02"}, {ack, "09"},
        {ack, "09"},    {req, "aa 01"}, {b({0x03}), "0a 00"},   {req, "aa 01"}, {b({0x00}), "0f 01"},
        {req, "aa 01"},
    };
    for (size_t i = 0; i < sizeof steps / sizeof *steps; ++i)
        EXPECT_EQ(t.answer(steps[i].first), steps[i].second) << "step " << i;
}

// With no identification recorded, 00 is answered with 09 each time, and recorded requests still
// work.
TEST(ResponderTest, Kwp1281WithoutIdentificationEndsWithAck) {
    Built t("KWP1281", {">01 02", "<aa 01"});
    EXPECT_EQ(t.answer(b({0x00})), "09");
    EXPECT_EQ(t.answer(b({0x00})), "09");
    EXPECT_EQ(t.answer(b({0x01, 0x02})), "aa 01");
}

class EmuLoadTest : public ::testing::Test {
protected:
    // Writes bytes to a file in the temporary folder and returns its path, replacing any earlier
    // file of that name.
    std::string write(const std::string& name, const std::string& data) {
        gantrytest::writeFile(dir.file(name), data);
        return dir.file(name);
    }
    // Packs recording text the way a .ecx file is read: compressed, then encrypted with the test
    // key under a fresh random IV.
    std::string pack(const std::string& name, const std::string& text) {
        return write(name, encryptContainer(gantrytest::testKey(), compressRecording(text), randomIv()));
    }
    TempDir dir;
};

// The cases show protocol names match in any case, but "iso 9141" in lower case is not taken as
// that transport; OBD-2 gets transport 8 and type 4 from the exact transport text or from keyword
// 08 08 or 9494, and otherwise transport 6 and type 3; an unknown protocol gives zeros and no
// answers.
TEST_F(EmuLoadTest, DecidesProtocolAndTransportFromTheHeader) {
    struct Case {
        const char* protocol;
        const char* transport;
        const char* keyword;
        int32_t protocolId, transportId, protocolType;
    } cases[] = {
        {"KWP2000", "", "EF8F", 3, 6, 3},   {"uds", "", "", 5, 6, 5},           {"KWP1281", "", "018A", 2, 7, 2},
        {"OBD-2", "ISO 9141", "", 4, 8, 4}, {"obd-2", "", "08 08", 4, 8, 4},    {"OBD-2", "", "9494", 4, 8, 4},
        {"OBD-2", "iso 9141", "", 4, 6, 3}, {"OBD-2", "KWP2000", "E98F", 4, 6, 3}, {"CAN", "", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Written as plain, unpacked text under a name without the .ecx suffix, yet answers are
        // still built from it, as the check on emptiness below shows.
        const std::string path = write("rec.xml", recordingText({{"protocol", c.protocol},
                                                                  {"transport_protocol", c.transport},
                                                                  {"keyword", c.keyword}},
                                                                 {">01 00", "<41 00"}));
        Emu emu;
        ASSERT_TRUE(emu.load(path));
        EXPECT_EQ(emu.ecu.protocolId, c.protocolId) << c.protocol << "/" << c.transport << "/" << c.keyword;
        EXPECT_EQ(emu.ecu.transportId, c.transportId) << c.protocol << "/" << c.transport << "/" << c.keyword;
        EXPECT_EQ(emu.protocolType, c.protocolType) << c.protocol << "/" << c.transport << "/" << c.keyword;
        EXPECT_EQ(emu.ecu.answers.empty(), c.protocolType == 0);
        EXPECT_EQ(emu.ecu.info.protocol, c.protocol);
    }
}

// From the header: address "0x01" becomes 1, keyword "08 08" gives key bytes 0x08 and 0x08 and is
// kept as "0808" with the space removed, and OBD-2 with that keyword gives transport 8.
TEST_F(EmuLoadTest, FillsTheRecordFromHeaderTexts) {
    const std::string path = pack("0x01.ecx", recordingText({{"address", "0x01"},
                                                            {"baudrate", "10400"},
                                                            {"keyword", "08 08"},
                                                            {"protocol", "OBD-2"},
                                                            {"description", "Engine"},
                                                            {"partnumber", "123 456 A"},
                                                            {"wsc", "01234"},
                                                            {"coding", "0000403"},
                                                            {"coding_type", "short"}},
                                                           {">01 00", "<@16 41 00 be 1f"}));
    // The .ecx file is decrypted during load, so the key setting must be in place before load is
    // called.
    gantrytest::ScopedKeySetting key(gantrytest::kKeyHex);
    Emu emu;
    ASSERT_TRUE(emu.load(path));
    EXPECT_EQ(emu.loadError(), "");
    const EmulatedEcu& e = emu.ecu;
    EXPECT_EQ(e.bus, (BusId{4, 1}));
    EXPECT_EQ(e.address, 1);
    EXPECT_EQ(e.baudrate, 10400);
    EXPECT_EQ(e.keyByte1, 0x08);
    EXPECT_EQ(e.keyByte2, 0x08);
    EXPECT_EQ(e.connectionParameter, -1);
    EXPECT_EQ(e.protocolId, 4);
    EXPECT_EQ(e.transportId, 8);
    EXPECT_EQ(e.info.keyword, "0808");
    EXPECT_EQ(e.info.partnumber, "123 456 A");
    EXPECT_EQ(e.info.coding_type, "short");
    EXPECT_EQ(toHex(emu.lookup(b({0x01, 0x00})).at(0).first), "41 00 be 1f");
}

// A header field that is there but malformed is left at its default with one log line; the
// packets are kept.
TEST_F(EmuLoadTest, MalformedHeaderFieldsAreSkippedAndSaid) {
    // A baud rate that is negative or beyond a 32-bit int is rejected, as is a keyword that isn't
    // four hex digits once spaces are removed: "08 080" becomes "08080". The & in the last keyword
    // shows up in the log as &amp;.
    struct Case {
        const char* baudrate;
        const char* keyword;
        int32_t baud;
        uint8_t key1, key2;
        const char* logPart; // nullptr: no line
    } cases[] = {
        {"10400", "EF 8F", 10400, 0xef, 0x8f, nullptr},
        {"", "", 0, 0, 0, nullptr}, // missing is no fault
        {"fast", "EF 8F", 0, 0xef, 0x8f, "baudrate \"fast\" is not a decimal number"},
        {"-9600", "EF 8F", 0, 0xef, 0x8f, "baudrate \"-9600\""},
        {"99999999999", "EF 8F", 0, 0xef, 0x8f, "baudrate \"99999999999\""},
        {"10400", "8", 10400, 0, 0, "keyword \"8\" is not four hexadecimal digits"},
        {"10400", "08 080", 10400, 0, 0, "keyword \"08080\""},
        {"10400", "zz01", 10400, 0, 0, "keyword \"zz01\""},
        {"10400", "0&08", 10400, 0, 0, "keyword \"0&amp;08\""},
    };
    gantrytest::ScopedKeySetting key(gantrytest::kKeyHex);
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> header = {{"protocol", "KWP2000"}};
        // An empty case text leaves the field out of the header, which is why that case expects 0
        // and no log line.
        if (*c.baudrate) header.emplace_back("baudrate", c.baudrate);
        if (*c.keyword) header.emplace_back("keyword", c.keyword);
        fixtures::HostCapture host;
        // The logger is enabled and handed to the Emu before load, so the lines load writes reach
        // the capture; collect below gathers them before logTexts is read.
        host.context().logger.setEnabled(true);
        Emu emu;
        emu.setLogger(host.logger());
        ASSERT_TRUE(emu.load(pack("0x10.ecx", recordingText(header, {">1a 9b", "<5a 9b"}))));
        EXPECT_EQ(emu.ecu.baudrate, c.baud) << c.baudrate;
        EXPECT_EQ(emu.ecu.keyByte1, c.key1) << c.keyword;
        EXPECT_EQ(emu.ecu.keyByte2, c.key2) << c.keyword;
        EXPECT_FALSE(emu.ecu.answers.empty());
        host.collect();
        const auto lines = host.logTexts();
        if (!c.logPart) {
            EXPECT_TRUE(lines.empty()) << c.baudrate << "/" << c.keyword << ": " << (lines.empty() ? "" : lines[0]);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.baudrate << "/" << c.keyword;
        EXPECT_NE(lines[0].find("0x10.ecx"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.logPart), std::string::npos) << lines[0];
    }
}

// The flipped case toggles one bit of byte 20 of the container; tooLong re-encrypts compressed
// data whose first four bytes are replaced by 7f ff ff ff, the declared length the last case
// names.
TEST_F(EmuLoadTest, UnusableFilesLeaveAnEmptyRecordAndSayWhy) {
    const std::string text = recordingText({{"protocol", "KWP2000"}, {"baudrate", "10400"}}, {">1a 9b", "<5a 9b"});
    const std::string good = encryptContainer(gantrytest::testKey(), compressRecording(text), randomIv());
    std::string flipped = good;
    flipped[20] = char(flipped[20] ^ 0x40);
    const std::string tooLong =
        encryptContainer(gantrytest::testKey(), std::string("\x7f\xff\xff\xff", 4) + compressRecording(text).substr(4), randomIv());
    struct Case {
        const char* what;
        std::string path;
        std::string key;
        const char* why;
    } cases[] = {
        {"missing file", dir.file("none.ecx"), gantrytest::kKeyHex, "no recording"},
        {"32-byte file", write("a.ecx", good.substr(0, 32)), gantrytest::kKeyHex, "32 bytes"},
        {"flipped bit", write("b.ecx", flipped), gantrytest::kKeyHex, "tag"},
        {"wrong key", write("c.ecx", good), "ffeeddccbbaa99887766554433221100", "tag"},
        {"no key", write("d.ecx", good), "", "GANTRY_RECORDING_KEY"},
        {"declared length over the cap", write("e.ecx", tooLong), gantrytest::kKeyHex, "exceeds the limit"},
    };
    for (const Case& c : cases) {
        gantrytest::ScopedKeySetting key(c.key);
        Emu emu;
        // load returns true even for an unusable file: the failure shows only as an empty table,
        // baud rate -1 and the text of loadError.
        EXPECT_TRUE(emu.load(c.path)) << c.what;
        EXPECT_TRUE(emu.ecu.answers.empty()) << c.what;
        EXPECT_EQ(emu.ecu.baudrate, -1) << c.what;
        EXPECT_NE(emu.loadError().find(c.why), std::string::npos) << c.what << ": " << emu.loadError();
        // Whatever the failure, the error text must not contain the key in hex.
        EXPECT_EQ(emu.loadError().find(gantrytest::kKeyHex), std::string::npos) << c.what;
    }
    gantrytest::ScopedKeySetting key(gantrytest::kKeyHex);
    Emu emu;
    ASSERT_TRUE(emu.load(write("0x10.ECX", good))); // the suffix in any case
    // Three entries: the recorded "1a 9b" plus the "3e" and "82" entries KWP2000 adds.
    EXPECT_EQ(emu.ecu.answers.size(), 3u);
}

// A file one byte over kMaxRecordingFileBytes is refused by its size, with an empty table and an
// error naming the cause.
TEST_F(EmuLoadTest, RefusesFilesOverTheSizeCap) {
    const std::string path = dir.file("big.ecx");
    { std::ofstream(path).put('x'); }
    std::filesystem::resize_file(path, kMaxRecordingFileBytes + 1); // sparse, costs nothing
    gantrytest::ScopedKeySetting key(gantrytest::kKeyHex);
    Emu emu;
    EXPECT_TRUE(emu.load(path));
    EXPECT_TRUE(emu.ecu.answers.empty());
    EXPECT_NE(emu.loadError().find("larger than"), std::string::npos) << emu.loadError();
}
