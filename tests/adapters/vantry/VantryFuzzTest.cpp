// Random adapter output into the reply reader and the line parsers: nothing may crash, overrun or
// hand on data that is not whole (the sanitizer build watches the memory side).
#include "tests/fixtures/adapters/VantryRig.h"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace PT = Device::PacketType;

// Mostly adapter-like text: hex digits, blanks, CR, LF, prompts, letters, now and then any byte.
std::string randomAnswer(std::mt19937& rng, size_t maxLength) {
    static const std::string alphabet = "0123456789ABCDEF     \r\r\n>?.:SEARCHINGNO DATA7E818DAF1";
    std::uniform_int_distribution<size_t> length(0, maxLength);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<size_t> letter(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::string out(length(rng), ' ');
    for (char& c : out)
        c = pick(rng) < 5 ? char(anyByte(rng)) : alphabet[letter(rng)];
    return out;
}

TEST(VantryFuzz, ParsersTakeAnything) {
    std::mt19937 rng(1234);
    for (int i = 0; i < 5000; ++i) {
        const std::string text = randomAnswer(rng, 300);
        const Vantry::Reply r = Vantry::parseReply(text, i % 2 ? "ati" : "");
        EXPECT_LE(r.raw.size(), text.size());
        for (const auto& line : r.lines) {
            EXPECT_FALSE(line.empty());
            EXPECT_EQ(line.find('\r'), std::string::npos);
            if (const auto bytes = Vantry::hexLine(line)) {
                EXPECT_LE(bytes->size() * 2, line.size());
            } else {
                EXPECT_FALSE(bytes.error().empty()) << line;
            }
            if (const auto frame = Vantry::parseCanLine(line)) {
                EXPECT_GE(frame->frame.size(), 1u);
                EXPECT_LE(frame->frame.size(), 8u);
            } else {
                EXPECT_FALSE(frame.error().empty()) << line;
            }
        }
    }
}

TEST(VantryFuzz, ReplyReaderAndSessionOnRandomOutput) {
    std::mt19937 rng(99);
    fixtures::VantryRig rig;
    rig.core().addStandardEcus();
    rig.connectAndLogin();
    ASSERT_EQ(rig.sm->stateCode, Vantry::CodeDiagnoseSession);
    rig.port.setPeer(nullptr); // from here on the line speaks only noise
    for (int i = 0; i < 60 && rig.sm->stateCode == Vantry::CodeDiagnoseSession; ++i) {
        rig.port.feedPaced(randomAnswer(rng, 2000) + (i % 3 ? ">" : ""), fixtures::FakeComPort::nowNs() + 1000000);
        rig.send(std::string("\x01\x00", 2), 1000 + i);
        rig.sm->activity.start(0); // keep the session from its idle end
    }
    rig.host.collect();
    for (const auto& p : rig.host.connectionPackets(PT::dataFromConnection)) {
        EXPECT_FALSE(p.data.empty());
        EXPECT_LE(p.data.size(), 4095u);
    }
    // Every request was confirmed once and completed once.
    EXPECT_EQ(rig.host.packetsOfType(PT::transmitConfirmationConnection).size(),
              rig.host.packetsOfType(PT::responseComplete).size());
}

TEST(VantryFuzz, CanReassemblyOnRandomFrames) {
    std::mt19937 rng(7);
    fixtures::VantryRig rig;
    rig.core().addStandardEcus();
    rig.connectAndLogin();
    std::uniform_int_distribution<int> byte(0, 255), count(1, 8), ids(0, 2), lines(1, 40);
    for (int i = 0; i < 500; ++i) {
        std::vector<std::string> answer;
        for (int n = lines(rng); n > 0; --n) {
            char text[64];
            int at = std::snprintf(text, sizeof text, "%03X", 0x7E8 + ids(rng));
            int pci = byte(rng);
            if (pci & 1)
                pci = (pci & 0x0F) | (ids(rng) << 4); // mostly frame types 0..2
            at += std::snprintf(text + at, sizeof text - size_t(at), " %02X", pci);
            for (int k = count(rng) - 1; k > 0; --k)
                at += std::snprintf(text + at, sizeof text - size_t(at), " %02X", byte(rng));
            answer.push_back(text);
        }
        rig.sm->processCanReply(answer);
    }
    rig.host.collect();
    for (const auto& p : rig.host.connectionPackets(PT::dataFromConnection))
        EXPECT_FALSE(p.data.empty());
}

} // namespace
