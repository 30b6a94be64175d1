// The load watch that real-clock plughost tests skip by: it counts a run as held back when a thread
// of the test waited for a processor, or when the machine stalled on I/O, memory or processors
// (the kernel's pressure-stall totals), each by its own bound; a machine without those counts is
// watched by the threads' waits alone. Driven here by a fake machine on its own clock.
#include "tests/fixtures/MachineLoad.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// What the watch reads, as a test writes it.
struct FakeMachine {
    double nowMs = 5000;
    std::map<long, int64_t> waitsNs{{101, 0}, {102, 0}};
    std::map<std::string, int64_t> stallsUs{{"cpu", 0}, {"io", 0}, {"memory", 0}};

    fixtures::LoadSources sources() {
        return {[this] { return waitsNs; }, [this] { return stallsUs; }, [] { return 3L; }, [this] { return nowMs; }};
    }
};

// Some looks in a row, each everyMs after the one before, with these stalls since it (ms).
struct Looks {
    int count;
    double everyMs;
    double io = 0, memory = 0, cpu = 0, threadWait = 0;
};

void PrintTo(const Looks& l, std::ostream* os) {
    fixtures::printRow(os, "count", l.count, "everyMs", l.everyMs, "io", l.io, "memory", l.memory, "cpu", l.cpu,
                       "threadWait", l.threadWait);
}

struct WatchCase {
    const char* name;
    std::vector<Looks> run;
    bool busy;
    std::string reasonHas;   // for a busy run
    bool pressureThere = true;
};

void PrintTo(const WatchCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "run", c.run, "busy", c.busy, "reasonHas", c.reasonHas, "pressureThere",
                       c.pressureThere);
}

class LoadWatchOnAFakeMachine : public ::testing::TestWithParam<WatchCase> {};

TEST_P(LoadWatchOnAFakeMachine, CountsTheStallsThatHoldARealClockPeerBack) {
    const WatchCase& c = GetParam();
    FakeMachine machine;
    if (!c.pressureThere) machine.stallsUs.clear();
    fixtures::LoadWatch watch(machine.sources());
    for (const Looks& looks : c.run)
        for (int i = 0; i < looks.count; ++i) {
            machine.nowMs += looks.everyMs;
            if (c.pressureThere) {
                machine.stallsUs["io"] += int64_t(looks.io * 1000);
                machine.stallsUs["memory"] += int64_t(looks.memory * 1000);
                machine.stallsUs["cpu"] += int64_t(looks.cpu * 1000);
            }
            machine.waitsNs[102] += int64_t(looks.threadWait * 1e6);
            watch.look();
        }
    EXPECT_EQ(watch.wasTooBusy(), c.busy) << watch.skipReason();
    const std::string why = watch.skipReason();
    EXPECT_EQ(why.rfind("the run failed while ", 0), 0u) << why;
    EXPECT_NE(why.find("which says nothing about the code"), std::string::npos) << why;
    if (!c.reasonHas.empty()) {
        EXPECT_NE(why.find(c.reasonHas), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadWatchOnAFakeMachine,
    ::testing::Values(
        WatchCase{"an idle machine", {{100, 10}}, false, "in a run of 1000 ms"},
        WatchCase{"a few short I/O waits", {{100, 10, 0.1}}, false, ""},
        WatchCase{"an I/O stall of 30 ms at once", {{50, 10}, {3, 10, 10}, {47, 10}}, true,
                  "the machine was stalled on I/O 30 ms (30 ms at once)"},
        // Under half of each look: no stretch, but a fifth of the run.
        WatchCase{"memory stalls over the run", {{100, 10, 0, 2}}, true, "stalled on memory 200 ms (0 ms at once)"},
        WatchCase{"memory stalls of 10 ms at a time", {{10, 100, 0, 1}, {1, 10, 0, 10}, {10, 100, 0, 1}}, false, ""},
        WatchCase{"processors as busy as on any loaded machine", {{100, 10, 0, 0, 4.4}}, false, ""},
        WatchCase{"processors stalled most of the run", {{100, 10, 0, 0, 6}}, true,
                  "stalled on a processor (any task of the machine) 600 ms"},
        WatchCase{"processors stalled solidly for 60 ms", {{50, 10, 0, 0, 3}, {6, 10, 0, 0, 10}, {44, 10, 0, 0, 3}},
                  true, "(60 ms at once)"},
        WatchCase{"I/O and memory stalled together", {{50, 10}, {3, 10, 10, 10}, {47, 10}}, true,
                  "stalled on I/O 30 ms (30 ms at once), on memory 30 ms (30 ms at once)"},
        WatchCase{"a thread held back 25 ms at once", {{50, 10}, {1, 10, 0, 0, 0, 25}, {49, 10}}, true,
                  "a thread of this test waited 25 ms for a processor (25 ms at once"},
        WatchCase{"a thread held back a little, often", {{100, 10, 0, 0, 0, 0.5}}, false, ""},
        // A count that starts again says nothing of the time between.
        WatchCase{"a stall count that went backwards", {{10, 10, 0.5}, {1, 10, -1000}, {10, 10}}, false, ""},
        WatchCase{"no pressure counts on this kernel", {{100, 10}}, false,
                  "(the kernel keeps no pressure-stall counts here)", false},
        WatchCase{"no pressure counts, a thread held back", {{50, 10}, {1, 10, 0, 0, 0, 40}, {49, 10}}, true,
                  "waited 40 ms for a processor", false}),
    fixtures::RowName());

TEST(LoadWatch, ReadsTheSomeTotalOfAPressureFile) {
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"some avg10=1.14 avg60=0.48 avg300=0.21 total=9158788\nfull avg10=0.00 avg60=0.03 avg300=0.02 total=6613851\n",
         9158788},
        {"some avg10=43.99 avg60=35.19 avg300=20.19 total=152796389\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         152796389},
        {"", std::nullopt},
        {"full avg10=0.00 avg60=0.00 avg300=0.00 total=5\n", std::nullopt},
        {"some avg10=1.14 avg60=0.48 avg300=0.21\n", std::nullopt},
        {"some avg10=1.14 avg60=0.48 avg300=0.21 total=many\n", std::nullopt},
    };
    for (const auto& [text, total] : cases) EXPECT_EQ(fixtures::pressureSomeTotalUs(text), total) << text;

    // A kernel that has some of the files, or files that say nothing.
    const std::string folder = std::filesystem::temp_directory_path() / ("pressure-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/io") << "some avg10=0.00 avg60=0.00 avg300=0.00 total=1234\nfull avg10=0.00 total=12\n";
    std::ofstream(folder + "/cpu") << "";
    const auto totals = fixtures::kernelStallTotalsUs(folder);
    EXPECT_EQ(totals, (std::map<std::string, int64_t>{{"io", 1234}}));
    EXPECT_TRUE(fixtures::kernelStallTotalsUs(folder + "/none").empty());
    std::filesystem::remove_all(folder);
}

} // namespace
