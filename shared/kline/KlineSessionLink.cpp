// The session machines as the protocol dispatcher creates them: bound to the K-line machine.
#include "shared/kline/KlineSession.h"
#include "shared/kline/SmIso9141.h"
#include "shared/kline/SmKkl.h"
#include "shared/kline/SmKwp1281.h"
#include "shared/kline/SmKwp2000.h"
#include "shared/kline/SessionMachine.h"

#include "shared/framework/Hardware.h"

// The link stores addresses of the K-line machine's members, not copies, so it must not outlive
// that machine.
SessionLink SessionLink::of(SmKkl::Sm* kline) {
    SessionLink link;
    link.hardware = kline->hardware();
    link.port = kline->port();
    link.logger = kline->logger();
    link.io = kline->io();
    link.protocolId = &kline->loginResult.params.protocol;
    link.loginBaudrate = &kline->loginResult.baudrate;
    link.connectionId = &kline->connectionId;
    link.connection = &kline->connection;
    link.status = &kline->hardware()->status;
    link.byteTimeMs = &kline->byteTimeMs;
    // The lambda captures the machine pointer by value and forwards each byte write to the
    // machine's own writeByte.
    link.writeByte = [kline](const char* byte, bool expectEcho, int delayMs) {
        return kline->writeByte(byte, expectEcho, delayMs);
    };
    return link;
}

// Each machine delegates to its SessionLink constructor, so all three are bound to the machine in
// the same way.
SmKwp2000::Sm::Sm(SmKkl::Sm* kline) : Sm(SessionLink::of(kline)) {}
SmIso9141::Sm::Sm(SmKkl::Sm* kline) : Sm(SessionLink::of(kline)) {}
SmKwp1281::Sm::Sm(SmKkl::Sm* kline) : Sm(SessionLink::of(kline)) {}

// Each factory call builds a new adapter. Only ISO 9141 gets the closable adapter, so requestClose
// reaches its machine; for the other two it is the base no-op.
SmIo::SessionFactories sessionMachineFactories() {
    SmIo::SessionFactories f;
    f.kwp1281 = [](SmKkl::Sm* kline) -> std::unique_ptr<SmIo::SessionMachine> {
        return std::make_unique<SmIo::StatechartSession<SmKwp1281::Sm, SmKwp1281::EvIterate>>(kline);
    };
    f.kwp2000 = [](SmKkl::Sm* kline) -> std::unique_ptr<SmIo::SessionMachine> {
        return std::make_unique<SmIo::StatechartSession<SmKwp2000::Sm, SmKwp2000::EvIterate>>(kline);
    };
    f.iso9141 = [](SmKkl::Sm* kline) -> std::unique_ptr<SmIo::SessionMachine> {
        return std::make_unique<SmIo::ClosableStatechartSession<SmIso9141::Sm, SmIso9141::EvIterate>>(kline);
    };
    return f;
}
