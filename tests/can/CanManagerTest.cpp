// The manager and the connection machine against scripted transports: the race, routing, the sweep,
// saved results and the CAN filter.
#include "shared/can/CanManager.h"
#include "shared/can/SmCanConnection.h"
#include "tests/fixtures/can/CanHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A transport whose every move the test makes by hand.
struct ScriptedTransport : Can::Transport {
    // The journal is the fixture's vector, held by reference, so every transport of every machine
    // appends to one shared record that the tests compare in order.
    ScriptedTransport(const TransportContext& c, int32_t code, std::string name, std::vector<std::string>& journal)
        : context(c), code(code), name(std::move(name)), journal(journal) {}

    // Only Disconnected is set here; every later state comes from the test calling login, fail,
    // connect or drop by hand.
    void start() override { state = Can::StateCode::Disconnected; }
    void stop() override { journal.push_back("stop " + name); }
    // The result and request id are kept so that connect can later report this login to the
    // hardware under the request that started it.
    void login(const LoginParams& p, int32_t id) override {
        res = LoginCommandResult(p);
        requestId = id;
        state = Can::StateCode::LoggingIn;
    }
    void logout() override { ++logouts; }
    void iterate() override { ++iterations; }
    // Only the transport's name is recorded, so a test can read which transports saw a frame and
    // in what order.
    void onFrame(const Plugin::CanPacket&) override { journal.push_back(name); }
    int32_t stateCode() const override { return state; }
    const LoginCommandResult& result() const override { return res; }
    int32_t connectionId() const override { return connection; }
    const std::set<int32_t>& rxIds() const override { return ids; }

    // Writing its code into the shared transportCode slot is how a transport marks itself as the
    // one that won the race.
    void claim() { *context.transportCode = code; }
    // The bus defaults to CAN 1; AllFailedResultCarriesTheRequestedBus expects the saved result to
    // show the requested bus, not this one.
    void fail(int32_t reason, BusId bus = BusId(BusId::Can, 1)) {
        state = Can::StateCode::LoginFailed;
        res.state = 4;
        res.reason = reason;
        res.params.bus = bus;
    }
    // The transport claims before reporting, and the value loginCommandResult returns becomes the
    // connection id that logout and findConnection are called with.
    void connect() {
        claim();
        res.state = 3;
        res.params.protocol = 5;
        state = Can::StateCode::Connected;
        connection = context.hardware->loginCommandResult(res, requestId);
    }
    void drop() { state = Can::StateCode::Disconnected; }
    // Raising filterChanged is what asks the manager to rebuild the CAN filter on a later tick.
    void setIds(std::set<int32_t> s) {
        ids = std::move(s);
        *context.filterChanged = 1;
    }

    TransportContext context;
    int32_t code;
    std::string name;
    std::vector<std::string>& journal;
    int32_t state = 0;
    LoginCommandResult res;
    int32_t requestId = -1;
    int32_t connection = -1;
    std::set<int32_t> ids;
    int iterations = 0;
    int logouts = 0;
};

// The three transports a machine was built with; the pointers are taken from the unique_ptrs
// handed to the manager.
struct Trio {
    ScriptedTransport* iso = nullptr;
    ScriptedTransport* tp20 = nullptr;
    ScriptedTransport* tp16 = nullptr;
};

struct ManagerFixture : ::testing::Test {
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::CanTestDevice device{host};
    std::vector<std::string> journal;
    std::vector<Trio> made;   // one per connection machine, in creation order
    // This is declared after journal and made because factory() captures this and its lambdas
    // write into both.
    Can::Manager manager{&device, 1, factory()};

    Can::TransportFactory factory() {
        Can::TransportFactory f;
        // The iso maker pushes a new Trio and the other two fill made.back(), so each machine must
        // create its ISO-TP transport first.
        auto make = [this](int32_t code, const char* name, ScriptedTransport* Trio::*slot) {
            return [this, code, name, slot](const TransportContext& c) {
                auto t = std::make_unique<ScriptedTransport>(c, code, name, journal);
                if (slot == &Trio::iso)
                    made.push_back({});
                made.back().*slot = t.get();
                return std::unique_ptr<Can::Transport>(std::move(t));
            };
        };
        f.isoTp = make(Can::TransportCode::IsoTp, "iso", &Trio::iso);
        f.tp20 = make(Can::TransportCode::Tp20, "tp20", &Trio::tp20);
        f.tp16 = make(Can::TransportCode::Tp16, "tp16", &Trio::tp16);
        return f;
    }

    // BusId(Any, -1) is the default, so a login with no bus leaves the choice of bus open.
    void login(int32_t address, int32_t requestId, BusId bus = BusId(BusId::Any, -1)) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        manager.login(p, requestId);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i)
            manager.iterate();
    }
    int filterUpdates() const { return int(device.filterCalls.size()); }
};

TEST_F(ManagerFixture, FailedLoginIsSavedAndRemovedOnlyByTheSweep) {
    login(0x01, 7);
    ticks(4);
    made[0].iso->fail(0);
    made[0].tp20->fail(0);
    made[0].tp16->fail(0);
    ticks(1);                                   // tick 5: the machine ends in LoginFailed
    EXPECT_EQ(manager.connectionList()[0]->stateCode(), Can::StateCode::LoginFailed);
    // The count is 4 + 1 + 122 = 127 ticks: the machine has failed, yet nothing is saved and it
    // still exists.
    ticks(122);                                 // up to tick 127
    EXPECT_FALSE(manager.savedLoginResult(7));
    EXPECT_TRUE(manager.hasConnections());
    const int updatesBefore = filterUpdates();
    made[0].iso->setIds({0x7E8});               // a flagged change the sweep tick must not act on
    journal.clear();
    ticks(1);                                   // tick 128: the sweep
    ASSERT_TRUE(manager.savedLoginResult(7));
    EXPECT_EQ(manager.savedLoginResult(7)->state, 4);
    EXPECT_FALSE(manager.hasConnections());
    // The filter change flagged just before the sweep led to no filter update on that tick.
    EXPECT_EQ(filterUpdates(), updatesBefore);
    // The removed machine stopped its transports, in construction order.
    EXPECT_EQ(journal, (std::vector<std::string>{"stop iso", "stop tp20", "stop tp16"}));
}

// After 1 + 127 = 128 ticks the success is saved under 7, and the machine's requestId becomes -1.
TEST_F(ManagerFixture, SuccessIsSavedOnceThenUnderMinusOne) {
    login(0x01, 7);
    made[0].iso->connect();
    ticks(1);
    EXPECT_EQ(manager.connectionList()[0]->stateCode(), Can::StateCode::Connected);
    EXPECT_TRUE(manager.isConnected(0x01));
    EXPECT_FALSE(manager.isConnected(made[0].iso->connection + 100));
    ticks(127);
    ASSERT_TRUE(manager.savedLoginResult(7));
    EXPECT_EQ(manager.savedLoginResult(7)->state, 3);
    EXPECT_EQ(manager.connectionList()[0]->requestId, -1);
    // The host saw one login result: the transport's own.
    EXPECT_EQ(host.loginResults().size(), 1u);

    // Because requestId is already -1, the machine removed 128 ticks after the drop saves its
    // result under -1.
    made[0].iso->drop();
    ticks(1);
    EXPECT_EQ(manager.connectionList()[0]->stateCode(), Can::StateCode::Disconnected);
    ticks(127);
    EXPECT_FALSE(manager.hasConnections());
    EXPECT_TRUE(manager.savedLoginResult(-1));
}

// Before any transport claims, a frame reaches all three, in the order tp20, tp16, iso.
TEST_F(ManagerFixture, FramesReachAllTransportsUntilOneClaims) {
    login(0x01, 7);
    manager.onReceive(Plugin::CanPacket(0x7E8, "x"));
    EXPECT_EQ(journal, (std::vector<std::string>{"tp20", "tp16", "iso"}));
    journal.clear();
    made[0].iso->connect();
    // Once iso has claimed, onReceive returns true and only iso gets frames, both before the next
    // tick and after it.
    EXPECT_TRUE(manager.onReceive(Plugin::CanPacket(0x7E8, "x")));
    ticks(1);
    manager.onReceive(Plugin::CanPacket(0x7E8, "y"));
    EXPECT_EQ(journal, (std::vector<std::string>{"iso", "iso"}));
}

TEST_F(ManagerFixture, LogoutReachesOnlyTheWinner) {
    login(0x01, 7);
    made[0].tp20->connect();
    ticks(1);
    manager.logout(made[0].tp20->connection);
    // Logging out of an unknown connection id must not reach any transport.
    manager.logout(999);
    EXPECT_EQ(made[0].tp20->logouts, 1);
    EXPECT_EQ(made[0].iso->logouts, 0);
    EXPECT_EQ(made[0].tp16->logouts, 0);
    EXPECT_EQ(device.findConnection(made[0].tp20->connection)->transportFlag, 0);
}

// Only tp20 gives a reason, 12, and that reason is saved; the bus in the result is still the
// requested Any.
TEST_F(ManagerFixture, AllFailedResultCarriesTheRequestedBus) {
    login(0x01, 7, BusId(BusId::Any, -1));
    made[0].iso->fail(0);
    made[0].tp20->fail(12, BusId(BusId::Can, 1));
    made[0].tp16->fail(0);
    ticks(128);
    ASSERT_TRUE(manager.savedLoginResult(7));
    EXPECT_EQ(manager.savedLoginResult(7)->params.bus, BusId(BusId::Any, -1));
    EXPECT_EQ(manager.savedLoginResult(7)->reason, 12);
}

TEST_F(ManagerFixture, ReasonComesFromTheTransportThatClaimedAndFailed) {
    login(0x01, 7);
    made[0].tp16->claim();
    // Once tp16 has claimed, the other two failing leaves the machine in LoggingIn until the
    // claimer itself fails.
    made[0].tp20->fail(0);      // gave up because TP 1.6 claimed
    made[0].iso->fail(0);
    ticks(1);
    EXPECT_EQ(manager.connectionList()[0]->stateCode(), Can::StateCode::LoggingIn);
    made[0].tp16->fail(12);
    ticks(127);
    ASSERT_TRUE(manager.savedLoginResult(7));
    EXPECT_EQ(manager.savedLoginResult(7)->reason, 12);
}

// A login on a foreign bus gets its failed result saved at once, and no machine is created.
TEST_F(ManagerFixture, ForeignBusLoginIsAnsweredWithReason11) {
    login(0x01, 7, BusId(BusId::KLine, 1));
    EXPECT_FALSE(manager.hasConnections());
    ASSERT_TRUE(manager.savedLoginResult(7));
    EXPECT_EQ(manager.savedLoginResult(7)->state, 4);
    EXPECT_EQ(manager.savedLoginResult(7)->reason, 11);
    EXPECT_FALSE(manager.savedLoginResult(8));
}

// Only 11-bit ids reach the filter: 0x7FF stays, while 0x800 and 0x1234567 are dropped, and the
// log prints them in lowercase hex.
TEST_F(ManagerFixture, FilterTakesElevenBitIdsAndSaysNoFilters) {
    login(0x01, 7);
    made[0].iso->setIds({0x7E8, 0x7FF});
    made[0].tp20->setIds({0x800, 0x1234567});
    ticks(1);
    ASSERT_FALSE(device.filterCalls.empty());
    EXPECT_EQ(device.filterCalls.back(), (std::set<int32_t>{0x7E8, 0x7FF}));
    EXPECT_TRUE(host.logContains("Can::Manager CAN-Filter-Update: 7e8, 7ff"));
    made[0].iso->setIds({});
    made[0].tp20->setIds({});
    ticks(1);
    EXPECT_EQ(device.filterCalls.back(), std::set<int32_t>{});
    EXPECT_TRUE(host.logContains("Can::Manager CAN-Filter-Update: no Filters"));
}

// With two machines flagged in the same tick, the filter is rebuilt once per tick, so the second
// rebuild shows both ids.
TEST_F(ManagerFixture, OneRebuildPerFlaggedConnection) {
    login(0x01, 7);
    login(0x02, 8);
    ticks(2);                                   // the logins' own flags are spent
    const int before = filterUpdates();
    made[0].iso->setIds({0x7E8});
    made[1].iso->setIds({0x7E9});
    ticks(1);
    EXPECT_EQ(filterUpdates(), before + 1);
    ticks(1);
    EXPECT_EQ(filterUpdates(), before + 2);
    EXPECT_EQ(device.filterCalls.back(), (std::set<int32_t>{0x7E8, 0x7E9}));
    ticks(3);
    EXPECT_EQ(filterUpdates(), before + 2);     // nothing flagged, nothing rebuilt
}

} // namespace
