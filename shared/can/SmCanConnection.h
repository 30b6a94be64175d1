#pragma once
// One requested ECU connection: races the three CAN transports on a login, keeps the first one that
// connects and then drives only that one.
#include "shared/can/TransportMachine.h"

#include <memory>

namespace Plugin {
class Hardware;
}

namespace SmCanConnection {

using Can::EvFault;
using Can::EvIterate;
using Can::EvLogin;
using Can::EvLogout;

struct Disconnected;
struct LoggingIn;
struct LoginFailed;
struct Connected;
struct ConnectedIsoTp;
struct ConnectedTp20;
struct ConnectedTp16;

class Sm : public boost::statechart::state_machine<Sm, Disconnected> {
public:
    Sm(Plugin::Hardware* hardware, int32_t channel,
       const Can::TransportFactory& factory = Can::TransportFactory::standard());
    ~Sm();
    Sm(const Sm&) = delete;
    Sm& operator=(const Sm&) = delete;

    // The machine's events, for callers that do not see its states.
    void start();
    void stop();
    void login(const LoginParams& params, int32_t requestId);
    void logout();
    void iterate();

    int32_t stateCode() const { return stateCode_; }
    // The transport that has claimed the connection, or null while none has.
    Can::Transport* winner() const;
    // The transports in the order frames reach them while none has claimed the connection.
    Can::Transport& isoTpTransport() const { return *isoTp; }
    Can::Transport& tp20Transport() const { return *tp20; }
    Can::Transport& tp16Transport() const { return *tp16; }

    void logException(const char* where, const char* what);

    Plugin::Hardware* hardware;
    int32_t channel;
    int32_t connectionId = -1;
    LoginParams request;
    LoginCommandResult result;
    int32_t requestId = -1;
    int32_t stateCode_ = 0;
    int32_t transportCode = 0;
    int32_t filterChanged = 0;
    bool refused = false;   // the login never reached the transports

private:
    std::unique_ptr<Can::Transport> isoTp;
    std::unique_ptr<Can::Transport> tp20;
    std::unique_ptr<Can::Transport> tp16;
};

} // namespace SmCanConnection
