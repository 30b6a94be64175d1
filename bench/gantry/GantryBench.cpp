// Emulator throughput and login cost, on the real clock. A worker answers no sooner than about
// 100 ms after a request was queued, like a slow ECU, so one connection manages about ten requests
// a second; what these show is whether many connections at once keep that pace (one lock on the
// connections map, one thread each) and what loading a large recording costs at login.
#include "host/HostContext.h"
#include "plugins/gantry/Gantry.h"
#include "plugins/gantry/RecordingContainer.h"
#include "plugins/gantry/RecordingText.h"
#include "platform/Time.h"
#include "shared/framework/Payloads.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace {

const char* const kKeyHex = "00112233445566778899aabbccddeeff";

// A KWP2000 recording with the given number of packets (request and answer pairs).
std::string recording(int packets) {
    std::string text = "<recording><ecu><protocol>KWP2000</protocol><baudrate>10400</baudrate>"
                       "<keyword>EF 8F</keyword></ecu>\n";
    char line[256];
    for (int i = 0; i < packets; ++i) {
        if (i % 2 == 0)
            std::snprintf(line, sizeof line,
                          "<packet direction=\"to_ecu\"><time_s>%.3f</time_s><raw>22 %02x %02x</raw></packet>\n",
                          i * 0.01, (i / 2) >> 8 & 0xFF, (i / 2) & 0xFF);
        else
            std::snprintf(line, sizeof line,
                          "<packet direction=\"from_ecu\"><source_address>16</source_address><time_s>%.3f</time_s>"
                          "<raw>62 %02x %02x 01 02 03 04</raw></packet>\n",
                          i * 0.01, (i / 2) >> 8 & 0xFF, (i / 2) & 0xFF);
        text += line;
    }
    return text + "</recording>\n";
}

class Rig {
public:
    Rig() {
        setenv("GANTRY_RECORDING_KEY", kKeyHex, 1);
        base_ = (std::filesystem::temp_directory_path() / ("gantry-bench-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(base_ + "/emu");
        context_.basePath = base_;
        device_.reset(new Gantry(&context_.startTime, &context_.exitFlag, context_.basePath, &context_.responseQueue,
                                 &context_.logger, 0));
    }
    ~Rig() {
        device_.reset();
        std::filesystem::remove_all(base_);
    }
    void addRecording(int address, const std::string& text) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%02x.ecx", address & 0xFF);
        const auto key = GantryRecording::RecordingKey::fromHex(kKeyHex);
        const std::string data = GantryRecording::encryptContainer(key, GantryRecording::compressRecording(text),
                                                                   GantryRecording::randomIv());
        std::ofstream(base_ + "/emu/" + name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
    int32_t login(int address) {
        LoginParams params;
        params.address = address;
        device_->login(params, 1);
        int32_t connection = -1;
        for (const auto& p : context_.takePackets())
            if (const auto* r = boost::any_cast<LoginCommandResult>(&p.data)) connection = r->connectionId;
        return connection;
    }
    Gantry& device() { return *device_; }
    // Waits until every id in the set has its response-complete notice.
    void awaitCompletion(std::set<int32_t>& pending) {
        while (!pending.empty()) {
            for (const auto& p : context_.takePackets())
                if (p.type == Device::PacketType::responseComplete) pending.erase(p.id);
            context_.takeLogEntries();
            platform::sleepMs(1);
        }
    }

private:
    host::HostContext context_;
    std::string base_;
    std::unique_ptr<Gantry> device_;
};

void BM_RequestsThroughConnections(benchmark::State& state) {
    const int connections = int(state.range(0));
    Rig rig;
    std::vector<int32_t> ids;
    for (int i = 0; i < connections; ++i) {
        // Addresses repeat every 256; one recording per address.
        if (i < 256) rig.addRecording(i, recording(20));
        ids.push_back(rig.login(i));
    }
    std::set<int32_t> warm = {-4}; // the diagnostic session every KWP2000 connection opens first
    std::set<int32_t> pending;
    for (size_t i = 0; i < ids.size(); ++i) pending.insert(-4);
    int32_t requestId = 1;
    rig.awaitCompletion(warm);
    for (auto _ : state) {
        for (int32_t connection : ids) {
            Device::Packet packet(Device::PacketType::writeConnection,
                                  Device::Parameter::Data::ConnectionPacket(connection, 0.0, std::string("\x22\x00\x03", 3), -1));
            packet.id = ++requestId;
            pending.insert(packet.id);
            rig.device().writeConnectionQueue(packet, false);
        }
        pending.erase(-4);
        rig.awaitCompletion(pending);
    }
    state.SetItemsProcessed(state.iterations() * connections);
    state.counters["connections"] = connections;
}
BENCHMARK(BM_RequestsThroughConnections)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoginWithRecording(benchmark::State& state) {
    Rig rig;
    rig.addRecording(0x10, recording(int(state.range(0))));
    for (auto _ : state) {
        const int32_t connection = rig.login(0x10);
        if (connection < 0) {
            state.SkipWithError("login failed");
            break;
        }
        state.PauseTiming();
        rig.device().logout(connection);
        state.ResumeTiming();
    }
    state.counters["packets"] = double(state.range(0));
}
BENCHMARK(BM_LoginWithRecording)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

// Reading the packets of a recording text, per megabyte: a sound recording, and texts built from
// the patterns that stall a backtracking search (packets that open and never close, one packet
// holding only <time_s> tags). All should cost the same per byte, whatever the size.
namespace {

std::string repeatedTo(const std::string& piece, size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

std::string parseText(int kind, size_t bytes) {
    switch (kind) {
    case 0:
        return repeatedTo("<packet direction=\"to_ecu\"><time_s>1.25</time_s><raw>22 f1 90</raw></packet>\n"
                          "<packet direction=\"from_ecu\"><source_address>16</source_address><time_s>1.5</time_s>"
                          "<raw>62 f1 90 57 56 57 5a 5a 5a</raw></packet>\n",
                          bytes);
    case 1:
        return repeatedTo("<packet direction=\"to_ecu\"><time_s>", bytes);
    case 2:
        return repeatedTo("<packet direction=\"to_ecu\"><time_s>", bytes) +
               "<packet direction=\"to_ecu\"><time_s>1</time_s><raw>10</raw></packet>";
    default:
        return "<packet direction=\"to_ecu\">" + repeatedTo("<time_s>", bytes) + "<raw>10</raw></packet>";
    }
}

} // namespace

static void BM_RecordingParse(benchmark::State& state) {
    const size_t bytes = size_t(state.range(1)) << 20;
    const std::string text = parseText(int(state.range(0)), bytes);
    for (auto _ : state) {
        std::vector<std::string> problems;
        benchmark::DoNotOptimize(GantryRecording::readPackets(text, &problems));
        benchmark::DoNotOptimize(GantryRecording::headerValue(text, "baudrate"));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    static const char* const kinds[] = {"sound recording", "open packets", "open packets, one closed",
                                        "one packet of time tags"};
    state.SetLabel(kinds[state.range(0)]);
}
BENCHMARK(BM_RecordingParse)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 16, 256}})
    ->ArgNames({"kind", "MB"})
    ->Unit(benchmark::kMillisecond);
