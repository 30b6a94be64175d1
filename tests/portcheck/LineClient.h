#pragma once
// A client of the port-check socket written from the line protocol alone: a plain Unix stream
// socket, lines ending in "\n", waits on the real clock (the default limits only catch a server
// that does not answer at all).
#include <optional>
#include <string>

namespace portchecktest {

class LineClient {
public:
    explicit LineClient(const std::string& socketPath);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes);
    void sendLine(const std::string& line) { send(line + "\n"); }
    // The next line, without its "\n"; nothing on timeout or when the server closed the socket.
    std::optional<std::string> readLine(int timeoutMs = 30000);
    // The next line other than the "__DUMMY__: OK" that joining clients cause.
    std::optional<std::string> nextResult(int timeoutMs = 30000);
    // True when no result (joins aside) arrives for ms.
    bool silentFor(int ms);
    // True when the server closes the connection within timeoutMs.
    bool closedByServer(int timeoutMs = 30000);
    // Sends "CHECK __DUMMY__" and waits for its result: the server then surely counts this client.
    bool join();
    void close();

private:
    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
};

} // namespace portchecktest
