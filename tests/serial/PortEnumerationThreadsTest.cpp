// The port-check program asks from one thread per port at once: the caches must hold.
#include "shared/serial/PortEnumeration.h"
#include "tests/fixtures/FakeRegistry.h"

#include <gtest/gtest.h>

#include <thread>

// Four threads run 50 rounds each against one registry. A failed check only bumps the atomic
// counter, and the single EXPECT runs after every thread has joined.
TEST(PortEnumerationThreads, ConcurrentQueriesAgree) {
    fixtures::FakeRegistry registry;
    const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\";
    registry.setText("HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\BthModem0", "THB1");
    registry.setText("HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\VCP0", "THF1");
    registry.setText("SYSTEM\\CurrentControlSet\\services\\FTDIBUS\\Enum", "0", "FTDIBUS\\D\\0000");
    registry.setText(enumKey + "FTDIBUS\\D\\0000\\Device Parameters", "PortName", "THF1");
    registry.setText(enumKey + "BTHENUM\\s\\i", "Class", "Ports");
    registry.createKey(enumKey + "BTHENUM\\s\\i\\Control");
    registry.setText(enumKey + "BTHENUM\\s\\i\\Device Parameters", "PortName", "THB1");

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (bluetoothPorts() != std::set<std::string>{"THB1"})
                    ++wrong;
                // t * 100 + i gives each of the 200 calls a name never seen before, so each call
                // refreshes the FTDI set while other threads read it.
                if (!isFtdiComPort("THF1") || isFtdiComPort("THX" + std::to_string(t * 100 + i)))
                    ++wrong;
                // The two entries are THB1 and the FTDI [FTDIBUS\D\0000] entry that replaces THF1.
                if (serialPortNames(true).size() != 2)
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}
