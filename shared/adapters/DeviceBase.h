#pragma once
// The glue between a device class and its device machine, written once: the device derives from
// DeviceBase<Foo> (which owns the machine for its whole life and hands the host's slots to it), the
// machine from Machine<Foo::Sm, Foo::Disconnected>. What differs between devices is declared:
//
// - whether status 4 (an adapter waiting for an update) counts as open: the OpenStatus the device's
//   constructor gives its base;
// - what the adapter does with the CAN stack's filter: the machine's `setCanFilter` (required);
// - whether a transport's flush drains the bus queue at once: the machine's `flushBusQueue`
//   (by default the frames wait for the mode's next turn);
// - the state hooks of DeviceMachine::Core, each overridden with `override`.
//
// scan() stays the device's own (its USB ids and what a probe copies into the hardware info).
// docs/adding-a-device.md walks through a device built this way.
#include "shared/adapters/DeviceMachine.h"
#include "shared/adapters/DeviceSlots.h"
#include "shared/framework/Hardware.h"

#include <boost/statechart/event_base.hpp>
#include <boost/statechart/state_machine.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace DeviceMachine {

// What the device base reaches of its machine without knowing its type.
class MachineCore : public Core {
public:
    using Core::Core;

    virtual void initiate() = 0;
    virtual void process_event(const sc::event_base& ev) = 0;
    virtual void terminate() = 0;

    // Hardware::setCanFilter: the identifiers the CAN stack wants to hear. Every machine says what
    // its adapter does with them (a device without a CAN bus, or without a filter, says nothing).
    virtual void setCanFilter(const std::set<int32_t>& canIds) = 0;
    // Hardware::flushBusQueue: a transport wants its queued frames out now. By default they wait
    // for the CAN mode's next turn.
    virtual void flushBusQueue() {}
};

// The device machine's base: the statechart machine and the pattern's members. The machine's own
// initiate, process_event and terminate are the statechart's, reachable through MachineCore too.
template <class Self, class InitialState>
class Machine : public sc::state_machine<Self, InitialState>, public MachineCore {
public:
    Machine(Plugin::HardwareSerial* device, zelq::ComPort* port, const std::string& logName)
        : MachineCore(device, port, logName) {}

    void initiate() final { Statechart::initiate(); }
    void process_event(const sc::event_base& ev) final { Statechart::process_event(ev); }
    void terminate() final { Statechart::terminate(); }

private:
    using Statechart = sc::state_machine<Self, InitialState>;
};

// Which statuses open() reports as open: Alive (5), or also PortOpen (4: the adapter is there and
// waits for an update).
enum class OpenStatus { AliveOnly, AliveOrUpdateRequired };

// The host's slots, handed to the machine (shared/adapters/DeviceSlots.h says what each does
// without one). Not used alone: a device derives from DeviceBase.
class HostSlots : public Plugin::HardwareSerial, public EventNames {
public:
    HostSlots(OpenStatus openStatus, const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
              const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    // Closes the machine, so its exit actions run, and deletes it.
    ~HostSlots() override;
    HostSlots(const HostSlots&) = delete;
    HostSlots& operator=(const HostSlots&) = delete;

    void login(const LoginParams& params, int32_t requestId) override;
    // Only the flag a running K-line login polls; this may come from another thread.
    void cancelLogin(int32_t requestId) override;
    void logout(int32_t connectionId) override;
    void iterate() override;
    bool open() override;
    void close() override;
    void flushBusQueue() override;
    void setCanFilter(const std::set<int32_t>& canIds) override;

protected:
    MachineCore* machineCore() const { return machine_.get(); }
    void adopt(std::unique_ptr<MachineCore> machine) { machine_ = std::move(machine); }

private:
    const OpenStatus openStatus_;
    std::unique_ptr<MachineCore> machine_;
};

// The base of a device class Foo whose machine is Foo::Sm (a Machine<Foo::Sm, ...>).
template <class Self>
class DeviceBase : public HostSlots {
public:
    using HostSlots::HostSlots;

    // The machine; null when the host gave no port or making it failed.
    auto* machine() const { return static_cast<typename Self::Sm*>(machineCore()); }

protected:
    // Makes and starts Foo::Sm(this, args...); when that throws there is no machine and the log
    // says why ("<name> <connection>: EXCEPTION: (...)"). Call it last in Foo's constructor.
    template <class... Args>
    void startMachine(const char* name, Args&&... args) {
        adopt(DeviceMachine::startMachine<typename Self::Sm>(static_cast<Self&>(*this), name,
                                                               std::forward<Args>(args)...));
    }
};

} // namespace DeviceMachine
