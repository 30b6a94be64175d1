#pragma once
// Base of every device class: the host's call interface (virtual operations in slot order), the
// device description the host reads, the connections and bus channels, and the packet writers.
#include "platform/Win32Mutex.h"
#include "shared/framework/BusId.h"
#include "shared/framework/CanPacket.h"
#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/HardwareInfo.h"
#include "shared/framework/LoginParams.h"
#include "shared/framework/Object.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/EmulatedEcu.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelq {
class ComPort;
}

namespace Plugin {

// CAN identifiers of one ECU address, filled by the host; the first pair counts.
struct CanIdEntry {
    std::list<std::pair<int32_t, int32_t>> ids; // (request identifier, response identifier)
};

class Hardware : public Object {
public:
    Hardware(const int64_t* hostStartTime, const ExitFlag* exitFlag, const std::string& basePath,
             HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    ~Hardware() override;

    // Virtual operations after those of Object, in slot order.
    virtual void login(const LoginParams& params, int32_t requestId);
    virtual void cancelLogin(int32_t requestId);
    virtual void logout(int32_t connectionId);
    virtual void reservedHook1(int32_t, int32_t, int32_t) {}
    virtual void reservedHook2(int32_t, int32_t, int32_t) {}
    virtual void iterate();
    virtual bool scan();
    virtual bool open();
    virtual bool openEmulator();
    virtual void close();
    // Fills each option's current value from the option values (or its default) and sends
    // one hardwarePreselectionOptionsInfo packet with the request id.
    virtual void getHardwarePreselectionOptionsInfo(int32_t requestId);
    virtual void flushBusQueue();
    virtual void setCanFilter(const std::set<int32_t>& canIds);
    virtual void applyHardwarePreselectionOptions();

    // Capabilities and tables.
    void addBaudrate(const BusId& bus, int32_t baud);
    // Protocol 6 (raw) creates or replaces the bus's channel; others join the bus's protocol list.
    void addProtocol(const BusId& bus, int32_t protocol);
    int32_t lookupModuleAddress(const std::pair<int32_t, int32_t>& key) const;
    // Packets in the bus's queue; -1 for a bus without a channel.
    int32_t busQueueSize(const BusId& bus) const;

    // Connections. The map is read by the K-line I/O thread and the emulator's workers while the
    // host's thread adds to it: touch `connections` only under connectionsMutex, or use these.
    boost::shared_ptr<ConnectionInfo> findConnection(int32_t connectionId) const;
    void removeConnection(int32_t connectionId);
    std::map<int32_t, boost::shared_ptr<ConnectionInfo>> connectionsSnapshot() const;

    // Packet writers.
    int32_t loginCommandResult(const LoginCommandResult& result, int32_t requestId);
    int32_t registerConnection(const LoginCommandResult& result);
    void loggedOut(int32_t connectionId);
    void dataFromConnection(int32_t connectionId, const std::string& data, int32_t address);
    void dataFromConnectionWithId(int32_t id, int32_t connectionId, const std::string& data, int32_t address);
    void transmitConfirmationConnection(int32_t connectionId, const std::string& data, int32_t address);
    void responseComplete(int32_t id, int32_t connectionId);
    void writeConnectionResponse(int32_t id, int32_t type, int32_t connectionId, const std::string& data,
                                 int32_t address);
    void dataFromBus(const CanPacket& frame, int32_t channel, int32_t id);
    void logAdapterMsgEcuSession(int32_t connectionId, uint8_t direction, const std::string& secondText,
                                 const std::string& text);
    void logMsgDiagnoseSession(const std::string& text);
    void logMsgCan(const Device::Parameter::Data::LogMsgCan& record);
    void writeResponse(int32_t connectionId, const Device::Packet& packet);

    // Request path. A payload of the wrong type throws boost::bad_any_cast and queues nothing.
    void writeConnectionQueue(const Device::Packet& packet, bool urgent);
    void writeConnection(int32_t connectionId, const std::string& data);
    void writeBusQueue(const Device::Packet& packet);
    // `outcome`, when given, hears once what became of the frame (canPacketWritten); a frame that
    // no queue takes hears false at once.
    void writeCanPacket(int32_t channel, const CanPacket& frame, CanWriteOutcome outcome = CanWriteOutcome());
    bool readCanPacket(int32_t channel, CanPacket& out, int32_t& id);
    // The device's word on the frame it took last from bus {6, channel} with readCanPacket: written
    // to its adapter, or not. Every device that takes frames says it for each one, so the CAN stack
    // confirms only what went out. A frame taken and never spoken for counts as not written once
    // the next one is taken.
    void canPacketWritten(int32_t channel, bool written);
    // Runs the device's write of the frame it took last (`write` answers whether it went out) and
    // says so; an exception counts as not written and goes on to the caller.
    template <class Write>
    bool writeTakenCanPacket(int32_t channel, Write&& write) {
        bool written = false;
        try {
            written = write();
        } catch (...) {
            canPacketWritten(channel, false);
            throw;
        }
        canPacketWritten(channel, written);
        return written;
    }

    // Fields after those of Object, in this order.
    std::map<int32_t, CanIdEntry> canIdTable;
    std::map<std::string, std::string> optionValues;
    std::string optionSetName;
    std::list<HardwarePreselectionOption> options;
    Device::HardwareInfo hardwareInfo;
    std::set<int32_t> acceptedUsbIds;
    std::atomic<int32_t> status{Device::HardwareStatus::Disconnected}; // read by plug-in threads
    int32_t reservedInt = 0;
    std::map<std::pair<int32_t, int32_t>, int32_t> moduleAddresses;
    std::map<int32_t, boost::shared_ptr<ConnectionInfo>> connections;
    std::map<BusId, BusChannel> buses;
    std::vector<EmulatedEcu> emulatedEcus;
    uint8_t emulatorScanFlag = 0;
    int32_t deviceType = 4;
    uint8_t airbagLoginLock = 0;
    uint8_t pic18f248Workaround = 0;
    int32_t initialStatus;
    mutable Win32Mutex connectionsMutex;

private:
    // Outcome watches of queued frames, by packet sequence; and per channel the sequence of the
    // frame taken last, until the device has spoken for it.
    struct PendingWrite {
        int32_t channel;
        CanWriteOutcome outcome;
    };
    CanWriteOutcome takeWatch(int32_t sequence);
    void dropWatches(int32_t channel);
    std::map<int32_t, PendingWrite> pendingWrites_;
    std::map<int32_t, int32_t> lastTaken_;
    mutable Win32Mutex writesMutex_;
    // Connections already reported logged out (under connectionsMutex): the host hears it once,
    // even when its own logout comes after the device has ended the connection.
    std::set<int32_t> loggedOut_;
};

// Devices on a serial port (every plug-in but the emulator).
class HardwareSerial : public Hardware {
public:
    HardwareSerial(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
                   const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    ~HardwareSerial() override;

    zelq::ComPort* port; // owned by the host; may be null
};

// The emulator's base: no port.
class HardwareUsb : public Hardware {
public:
    HardwareUsb(const int64_t* hostStartTime, const ExitFlag* exitFlag, const std::string& basePath,
                HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    ~HardwareUsb() override;
};

} // namespace Plugin
