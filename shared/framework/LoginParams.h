#pragma once
// The login request (44 bytes) and the login result (72 bytes), copied byte for byte.
#include "shared/framework/BusId.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct LoginParams {
    BusId bus{1, -1};
    int32_t address = -1;
    int32_t baudrate = -1;    // -1: the device chooses
    int32_t protocol = 1;     // Device::Protocol
    int32_t transport = 1;    // Device::TransportProtocol
    uint8_t flag = 0;
    uint8_t uuid[16];         // fresh random version-4 id for every default-constructed record
    uint8_t alignment[3] = {0, 0, 0};

    LoginParams();
    std::string uuidText() const;
};
static_assert(sizeof(LoginParams) == 44, "LoginParams is 44 bytes");
static_assert(offsetof(LoginParams, bus) == 0 && offsetof(LoginParams, address) == 8 &&
                  offsetof(LoginParams, baudrate) == 12 && offsetof(LoginParams, protocol) == 16 &&
                  offsetof(LoginParams, transport) == 20 && offsetof(LoginParams, flag) == 24 &&
                  offsetof(LoginParams, uuid) == 25 && offsetof(LoginParams, alignment) == 41,
              "LoginParams offsets");

namespace Device {

// Result states (offset 48).
namespace LoginState {
enum : int32_t { InProgress = 2, LoggedIn = 3, Failed = 4, Cancelled = 5 };
}

// Failure reasons (offset 52): the one table every device and stack uses.
namespace FailureReason {
enum : int32_t {
    NoReason = 0,
    LoginRunning = 1,
    CanConnectionsOpen = 3,
    AlreadyInDiagnoseSession = 4,
    KLineDisconnected = 5,
    BusNotServed = 6,
    AddressAlreadyConnected = 7,
    InterfaceLoginFailed = 8,
    CanOnlyCable = 9,
    BusRefused = 11,
    NoAddressForEcu = 12, // the CAN transport has none: above 255, no identifiers, not in its table
    InvertedAddressMissing = 13,
    AirbagLoginLocked = 14
};
}
// What a failure reason means; empty for a number without one.
std::string failureReasonMeaning(int32_t reason);

namespace Parameter {
namespace Data {

struct LoginCommandResult {
    LoginParams params;
    int32_t sessionNumber = 0;     // 0 from the K-line stack, the emulator and failures; 4 from CAN transports
    int32_t state = 4;             // Device::LoginState
    int32_t reason = 0;            // Device::FailureReason
    int32_t baudrate = -1;         // of the established connection
    int32_t connectionId = -1;     // filled when the state is 3
    int32_t connectionParameter = -1;
    uint8_t loginFlag = 0;         // KWP2000: 1 = diagnostic session already open
    uint8_t keyByte1 = 0;
    uint8_t keyByte2 = 0;
    uint8_t alignment = 0;

    LoginCommandResult() = default;
    explicit LoginCommandResult(const LoginParams& request) : params(request) {}
};
static_assert(sizeof(LoginCommandResult) == 72, "LoginCommandResult is 72 bytes");
static_assert(offsetof(LoginCommandResult, sessionNumber) == 44 && offsetof(LoginCommandResult, state) == 48 &&
                  offsetof(LoginCommandResult, reason) == 52 && offsetof(LoginCommandResult, baudrate) == 56 &&
                  offsetof(LoginCommandResult, connectionId) == 60 &&
                  offsetof(LoginCommandResult, connectionParameter) == 64 &&
                  offsetof(LoginCommandResult, loginFlag) == 68 && offsetof(LoginCommandResult, keyByte1) == 69 &&
                  offsetof(LoginCommandResult, keyByte2) == 70 && offsetof(LoginCommandResult, alignment) == 71,
              "LoginCommandResult offsets");

} // namespace Data
} // namespace Parameter
} // namespace Device

using Device::Parameter::Data::LoginCommandResult;
