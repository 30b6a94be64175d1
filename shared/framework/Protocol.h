#pragma once
// Protocol and transport numbers, their names, and the K-line lookups (key bytes, module addresses).
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Device {

namespace Protocol {
enum : int32_t { None = 0, Autodetect = 1, Kwp1281 = 2, Kwp2000 = 3, Obd2 = 4, Uds = 5, Raw = 6 };
}

namespace TransportProtocol {
enum : int32_t {
    None = 0, Any = 1, Tp20Kwp2000 = 2, Tp16Kwp2000 = 3, Tp16Kwp1281 = 4, IsoTp = 5, Kwp2000 = 6,
    Kwp1281 = 7, Iso9141 = 8
};
}

// The device status word.
namespace HardwareStatus {
enum : int32_t { Constructed = 0, Disconnected = 1, Detected = 3, PortOpen = 4, Alive = 5, EmulatorReady = 6 };
}

} // namespace Device

std::string protocolName(int32_t protocol);
std::string transportProtocolName(int32_t transport);

// (protocol, transport) of a K-line ECU's key bytes; (0, 0) when not recognised.
void keyBytesToProtocol(uint8_t kb1, uint8_t kb2, uint8_t address, int32_t& protocol, int32_t& transport);

// Low seven bits of value, bit 7 set to give odd (or even) parity over the eight bits.
uint8_t addParityBit(int32_t value, bool odd);

// (module number, 3) -> K-line address for a KWP2000 login, -1 where the module has none.
using ModuleAddressMap = std::map<std::pair<int32_t, int32_t>, int32_t>;
const ModuleAddressMap& moduleAddressTable();

// Whether `answer` answers `request` on a connection of `protocol`. KWP2000, OBD2 and UDS mark an
// answer with the request's service id: + 0x40 when positive, 7F followed by it when negative. Where
// a positive answer also repeats bytes of its request (a sub-function, a data or local identifier, a
// PID, a block counter), it answers only when they match, so a late answer to another identifier is
// not taken. The other protocols carry no such mark, so every answer counts there, and so does any
// answer to an empty request.
bool answersRequest(int32_t protocol, const std::string& request, const std::string& answer);
// The same where the transport is known: an OBD2 connection whose transport carries KWP2000 (the K-line
// KWP2000 transport, TP 2.0, TP 1.6) takes KWP2000's rules too; over ISO-TP or ISO 9141 OBD's alone.
bool answersRequest(int32_t protocol, int32_t transport, const std::string& request, const std::string& answer);

// KWP1281 numbers the blocks of both sides in one sequence: the tester's block n is answered by the
// ECU's block n + 1, which the tester's next block n + 2 follows. How the counter of a received ECU
// block stands to the one expected next and to that of the ECU's last block (-1: none yet). The
// counter, not the time a block comes, says whether it answers the tester's block: the counter
// space is split in half around the one expected, so that a block that lags is never taken for one
// that leads.
enum class Kwp1281Turn {
    First,    // no block received before: the counter starts here
    InTurn,   // the one expected
    Previous, // the ECU's last block again: it did not take the tester's block, or sends a copy; never
              // the answer to a block of the tester
    Behind,   // older than the one expected by 1 to 127 (a copy of an earlier block, one that crossed
              // the tester's): never the answer; dropped, and the wait for the expected one goes on
    Jump,     // ahead of the one expected by 1 to 128 (blocks of the ECU's were lost): logged, taken
              // and delivered
};
Kwp1281Turn kwp1281Turn(int expected, int previous, uint8_t received);

// A request the stack sends without waiting for an answer, so it gets no response-complete: a UDS
// tester-present with its positive answer suppressed (3E 80), or one whose "no answer expected"
// field (`reserved2` of the connection packet) is set.
bool expectsNoAnswer(int32_t protocol, const std::string& request, int32_t noAnswerField);
