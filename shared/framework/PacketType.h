#pragma once
// The 65 numbered message types shared by host and plug-ins.
#include <cstdint>
#include <string>

namespace Device {
namespace PacketType {
enum : int32_t {
    none = 0, loginCommand, logoutCommand, loginCancelCommand, writeBus, writeConnection,
    deleteFromConnectionQueue, hardwareScan, getHardwareInfo, getTiming, getHardwareStatus, getBusInfo,
    getBusStatus, getCanInfo, setEmulatorPluginAllowed, setEmulatorPluginDisallowed, setDebugMsgEnabled,
    setDebugMsgDisabled, setDebugMsgMinPriority, setDebugMsgTypeMask, setBusTiming, setConnectionTiming,
    ecuSessionId, setCanMask, setCanFilter, setCanMode, setEmulatedEcu, setEmulatedEcuVector,
    setUserlogFilename, xmlCommand, setLanguage, setHardwarePreselectionOptions,
    resetHardwarePreselectionOptions, getHardwarePreselectionOptionsInfo, resetLoginLockKLineVagAirbag,
    startFirmwareUpdate, pluginsLoaded, debugMsg, loggedOut, hardwareMsg, timingList, hardwareInfo,
    hardwareStatus, canInfo, busInfo, busStatus, loginCommandResult, dataFromBus, dataFromConnection,
    transmitConfirmationConnection, transmitConfirmationBusPacket, responseComplete, ok, error,
    logInfoEcuSession, logInfoDiagnoseSession, logInfoSaveloSession, logMsgEcuSession,
    logAdapterMsgEcuSession, logMsgDiagnoseSession, logMsgSaveloSession, logMsgCan,
    hardwarePreselectionOptionsInfo, firmwareUpdateStatus, unplugAndReattach,
    parameterCount // never a type of its own
};
} // namespace PacketType
} // namespace Device

// The type's name; the empty text for any number outside 0..64.
std::string packetTypeName(int32_t type);
