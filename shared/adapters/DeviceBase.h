#pragma once
// The glue between a device class and its device machine, written once: the device derives from
// DeviceBase<Foo> (which owns the machine for its whole life and hands the host's slots to it), the
// machine from Machine<Foo::States> (Foo's states by their roles, shared/adapters/StateSet.h). What
// differs between devices is declared:
//
// - whether status 4 (an adapter waiting for an update) counts as open: the OpenStatus the device's
//   constructor gives its base;
// - the machine's hooks, every one declared once below (MachineCore, KlineLine) and written in the
//   machine with `override`: a misspelt one does not compile ("marked 'override', but does not
//   override"), nor does a machine that leaves out a required one (Machine's checks name it).
//
// scan() stays the device's own (its USB ids and what a probe copies into the hardware info).
// docs/adding-a-device.md walks through a device built this way.
#include "shared/adapters/AdapterLoss.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/adapters/DeviceSlots.h"
#include "shared/adapters/StateSet.h"
#include "shared/framework/Hardware.h"

#include <boost/statechart/event_base.hpp>
#include <boost/statechart/state_machine.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

namespace DeviceMachine {

// What the device base and the shared states reach of a machine without knowing its type, and the
// hooks a machine declares.
class MachineCore : public Core {
public:
    using Core::Core;

    virtual void initiate() = 0;
    virtual void process_event(const sc::event_base& ev) = 0;
    virtual void terminate() = 0;

    // Required hooks.
    // The probe of Disconnected's scan: true when the adapter answered. Called unguarded: wrap the
    // probe in guardFindHardware.
    virtual bool findHardware() = 0;
    // Hardware::setCanFilter: the identifiers the CAN stack wants to hear. Every machine says what
    // its adapter does with them (a device without a CAN bus, or without a filter, an empty body).
    virtual void setCanFilter(const std::set<int32_t>& canIds) = 0;

    // Hooks with a default, what a machine without one gets.
    // The host's cancelLogin, which may come from another thread. By default it only raises the
    // flag a running K-line login polls and never touches the machine.
    virtual void cancelLogin() { setCancelFlag(1); }
    // Hardware::flushBusQueue: a transport wants its queued frames out now. By default they wait
    // for the CAN mode's next turn.
    virtual void flushBusQueue() {}
    // Before a probe and before an open: false skips the probe.
    virtual bool reinitialise() { return true; }
    // Each runs in the state's entry, before the pattern's status word.
    virtual void onDisconnected() {}
    virtual void onDetected() {}
    virtual void onConnected() {}
    // Detected's EvOpen with an UpdateRequired state: true enters it (a device may set the hint here).
    virtual bool needsUpdate() { return updateRequired(); }
    // Just before a CAN-mode login goes to the CAN stack (an interface command it needs).
    virtual void beforeCanLogin() {}
    // What stands in the parentheses of a mode's iterate-failure line ("Foo (%s): Disconnected ...").
    virtual const char* iterateLogWhere() const { return connName(); }

    // A failure of the port that the machine met on the host's thread (a read that failed, a write
    // the port refused): while connected that is the adapter lost, named once in the shared shape,
    // and EvClose takes the machine to Disconnected once the current reaction is done. Outside
    // Connected it says nothing: a probe on a dead port simply finds nothing.
    void noteLoss(const char* why) {
        if (loss.note(*this, why))
            postClose();
    }
    // Armed by the shared Connected entry, disarmed by Disconnected and Detected.
    AdapterLoss loss;

protected:
    virtual void postClose() = 0;
};

// The hook of a machine whose K-line mode drives the K-line machine on the device's own line
// (CableKlineMode): the machine derives from this beside Machine.
class KlineLine {
public:
    virtual ~KlineLine() = default;
    // How the K-line mode makes its K-line machine.
    virtual KlineOptions klineOptions() const = 0;
};

// The device machine's base: the statechart machine of States::Machine, entered at
// States::Disconnected, and the pattern's members. The machine's own initiate, process_event and
// terminate are the statechart's, reachable through MachineCore too.
template <class States>
class Machine : public sc::state_machine<typename States::Machine, typename States::Disconnected>,
                public MachineCore {
public:
    Machine(Plugin::HardwareSerial* device, zelq::ComPort* port, const std::string& logName)
        : MachineCore(device, port, logName) {
        static_assert(checked(), "");
    }

    // Each checks the machine and its states first: a translation unit that starts or drives the
    // machine then stops at a wrong state set or a missing hook before the statechart's own errors.
    void initiate() final {
        static_assert(checked(), "");
        Statechart::initiate();
    }
    void process_event(const sc::event_base& ev) final {
        static_assert(checked(), "");
        Statechart::process_event(ev);
    }
    void terminate() final {
        static_assert(checked(), "");
        Statechart::terminate();
    }

protected:
    void postClose() final { Statechart::post_event(Events::EvClose()); }

private:
    using Statechart = sc::state_machine<typename States::Machine, typename States::Disconnected>;

    static constexpr bool checked() {
        using Self = typename States::Machine;
        static_assert(std::is_base_of<Machine, Self>::value,
                      "the state set's Machine is not the machine built on this set (Machine<States>)");
        static_assert(checkStateSet<States>(), "");
        static_assert(!std::is_same<decltype(&Self::findHardware), bool (MachineCore::*)()>::value,
                      "the machine leaves out the hook `bool findHardware() override`: the probe of a scan");
        static_assert(!std::is_same<decltype(&Self::setCanFilter),
                                    void (MachineCore::*)(const std::set<int32_t>&)>::value,
                      "the machine leaves out the hook `void setCanFilter(const std::set<int32_t>& ids) override`: "
                      "what its adapter does with the CAN stack's filter (an empty body where it has none)");
        return true;
    }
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
    // The machine's cancelLogin hook.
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

// The base of a device class Foo whose machine is Foo::Sm (a Machine<Foo::States>).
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
