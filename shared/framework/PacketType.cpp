/*
 * Turns a packet type number into its name for logs and hands out the process-wide packet
 * sequence; the table of names is indexed by the number itself, so its order follows the
 * PacketType enum.
 */
#include "shared/framework/PacketType.h"

#include <atomic>

#include "shared/framework/Packet.h"

namespace {
// Position is the type number: adding or moving a name here without the same change in the enum
// mislabels every later type.
const char* const kNames[] = {
    "none", "loginCommand", "logoutCommand", "loginCancelCommand", "writeBus", "writeConnection",
    "deleteFromConnectionQueue", "hardwareScan", "getHardwareInfo", "getTiming", "getHardwareStatus", "getBusInfo",
    "getBusStatus", "getCanInfo", "setEmulatorPluginAllowed", "setEmulatorPluginDisallowed", "setDebugMsgEnabled",
    "setDebugMsgDisabled", "setDebugMsgMinPriority", "setDebugMsgTypeMask", "setBusTiming", "setConnectionTiming",
    "ecuSessionId", "setCanMask", "setCanFilter", "setCanMode", "setEmulatedEcu", "setEmulatedEcuVector",
    "setUserlogFilename", "xmlCommand", "setLanguage", "setHardwarePreselectionOptions",
    "resetHardwarePreselectionOptions", "getHardwarePreselectionOptionsInfo", "resetLoginLockKLineVagAirbag",
    "startFirmwareUpdate", "pluginsLoaded", "debugMsg", "loggedOut", "hardwareMsg", "timingList", "hardwareInfo",
    "hardwareStatus", "canInfo", "busInfo", "busStatus", "loginCommandResult", "dataFromBus", "dataFromConnection",
    "transmitConfirmationConnection", "transmitConfirmationBusPacket", "responseComplete", "ok", "error",
    "logInfoEcuSession", "logInfoDiagnoseSession", "logInfoSaveloSession", "logMsgEcuSession",
    "logAdapterMsgEcuSession", "logMsgDiagnoseSession", "logMsgSaveloSession", "logMsgCan",
    "hardwarePreselectionOptionsInfo", "firmwareUpdateStatus", "unplugAndReattach",
    "parameterCount", // in the table, never returned
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 66, "65 types and the count entry");

std::atomic<int32_t> packetCounter{0};
} // namespace

std::string packetTypeName(int32_t type) {
    // 64 is unplugAndReattach; 65, parameterCount, stays unnamed although its entry exists.
    if (type < 0 || type > 64)
        return std::string();
    return kNames[type];
}

// The atomic pre-increment returns the new value, so the counter's 0 start gives 1 first and
// packets built on different threads still get distinct numbers.
int32_t Device::nextPacketSequence() { return ++packetCounter; }
