#pragma once
// The CAN-mode rules of the cable devices whose CAN connections run in the CAN stack.
//
// A device machine leaves its connected state (close, scan, keep-alive loss, an error) while a CAN
// login it handed to the CAN stack may still be open. That login must still get exactly one answer:
// a failed result the stack has kept is reported; a login still running is answered failed
// (reason 0) and the stack is replaced, so it cannot answer a second time later; a login the
// stack already reported as logged in needs nothing.
#include "shared/adapters/DeviceBase.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/can/CanManager.h"
#include "shared/framework/Hardware.h"

#include <boost/statechart/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace DeviceMachine {

// True once the CAN stack's connection for that login is up: its transport has answered the host.
bool canLoginConnected(const Can::Manager& manager, int32_t requestId);

void settlePendingCanLogin(Plugin::Hardware& device, std::unique_ptr<Can::Manager>& manager,
                           const LoginParams& params, int32_t& pendingRequestId, int channel = 1);

// A connection of the CAN stack that has not ended: logging in or connected. An ended one stays in
// the stack's list until its next sweep, a K-line login right after a logout must not count it.
bool hasOpenCanConnections(const Can::Manager& manager);

// A connection of the CAN stack is up under that id. An id no connection holds (one that has ended,
// an old one from before a reconnect) has nothing left to end.
bool holdsCanConnection(const Can::Manager& manager, int32_t connectionId);

// The device gives its CAN connections up (its adapter is lost, or it is closed or scanned anew):
// the transports release them as the stack goes, each with its loggedOut, and a fresh stack serves
// the adapter when it is back. Settle a pending login first (settlePendingCanLogin).
void giveUpCanConnections(Plugin::Hardware& device, std::unique_ptr<Can::Manager>& manager, int channel = 1);

// The refusals of a login in CAN mode: a connection to that address is up (7), another login runs
// (1). True when the login was answered.
bool refuseCanLogin(Core& core, const Can::Manager& manager, const LoginParams& params, int32_t requestId);

// Where a login in CAN mode goes, after the refusals above: CAN or "any bus" to the CAN stack (kept
// as the core's pending login; the caller posts EvIterate so its result is followed), the K-line
// to the caller's K-line mode unless CAN connections are open (3), any other bus nowhere (6).
// beforeCanStack runs just before a login goes to the CAN stack (an interface command it needs).
enum class CanModeLogin { Answered, CanStack, Kline };
CanModeLogin routeCanModeLogin(Core& core, Can::Manager& manager, const LoginParams& params, int32_t requestId,
                               const std::function<void()>& beforeCanStack = std::function<void()>());

// One turn of the pending CAN login (the core's pending params and request id): a login whose
// connection is up is no longer pending; a failed one the stack kept is reported, except a failed
// "any bus" login, which the K-line gets once: its request comes back (bus {4,1}) to be posted.
std::optional<Events::EvLogin> followPendingCanLogin(Core& core, Can::Manager& manager);

// A logout in CAN mode: the CAN stack ends the connection, and the next tick follows it at once; an
// id no connection holds is answered at once.
template <class State>
boost::statechart::result canModeLogout(State& state, Plugin::Hardware& device, Can::Manager& manager,
                                        int32_t connectionId) {
    if (!holdsCanConnection(manager, connectionId)) {
        device.loggedOut(connectionId);
        return state.discard_event();
    }
    manager.logout(connectionId);
    state.post_event(Events::EvIterate());
    return state.discard_event();
}

// The transmit confirmation (type 50) of a frame written to the bus.
void confirmBusTransmit(Plugin::Hardware& device, const Plugin::CanPacket& frame, int32_t packetId);

// How a device's adapter carries the frames the host queued for bus {6,1}: the machine of a
// device that writes them straight to its line declares these and calls drainBusQueue.
class BusQueueWriter {
public:
    virtual ~BusQueueWriter() = default;
    // The adapter's bytes for the frame; nothing for one it cannot carry (neither sent nor confirmed).
    virtual std::optional<std::string> encodeBusFrame(const Plugin::CanPacket& frame) = 0;
    // True when the bytes went out.
    virtual bool writeBusFrame(const std::string& bytes) = 0;
    // The frame went out: its confirmation (confirmBusTransmit) and the device's line for it.
    virtual void busFrameSent(const Plugin::CanPacket& frame, int32_t packetId) = 0;
};

// Every frame queued for bus {6,1}, in order: encoded, written and confirmed; one the line refused
// is not confirmed ("<logName> <connection>: CAN TX failed, not confirmed: <id> <data>", unless the
// adapter was named lost: that is why). The CAN stack hears of each frame whether it was written
// (Plugin::Hardware::canPacketWritten).
void drainBusQueue(MachineCore& core, BusQueueWriter& writer);

} // namespace DeviceMachine
