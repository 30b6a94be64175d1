#pragma once
// The local server of the port-check program: reads lines from its clients, starts one worker
// thread per port to check it, and sends every result to every client connected at that moment.
// Ends on "QUIT" or after 30000 ms without clients, once no check is running.
#include "portcheck/ComCheck.h"
#include "shared/framework/Timeout.h"

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QThread>

#include <map>
#include <memory>
#include <string>

class MainServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kIterateMs = 100;
    static constexpr int32_t kIdleEndMs = 30000;
    static constexpr int32_t kWatchdogMs = 10000;
    static constexpr int kMaxLineBytes = 256;
    static constexpr int kMaxClients = 16;
    // A client that reads nothing while results keep coming is dropped past this much pending output.
    static constexpr qint64 kMaxPendingOutput = 64 * 1024;
    static constexpr int kFlushOnQuitMs = 200;

    // socketPath: the full path of the socket file (its folder must exist and be private).
    explicit MainServer(const QString& socketPath, ComCheck::PortFactory factory = ComCheck::defaultPortFactory(),
                        QObject* parent = nullptr);
    ~MainServer() override;

    bool isListening() const { return localServer->isListening(); }
    QString listenError() const { return localServer->errorString(); }
    // Worker threads made so far (one per port name served).
    int checkThreadCount() const { return int(checkThreads.size()); }
    // A check still running past the watchdog; such threads are left behind when the program ends.
    bool anyCheckHung() const;

signals:
    void sendMsg(const QString& msg);

public slots:
    void newConnection();
    void readData();
    void disconnected();
    void processComCheckResult(QString result);
    void initWhenExecLoopReady();
    void iterate();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // Main-thread bookkeeping of one port's checks.
    struct CheckRecord {
        ComCheck* comCheck = nullptr;
        Timeout watchdog;
        bool busy = false;     // started, its result not in yet
        bool answered = false; // the watchdog answered ERROR for the check still running
    };

    void processMsg(const QByteArray& line, QLocalSocket* from);
    void startCheck(const std::string& port);
    bool portServed(const std::string& port);
    bool anyCheckRunning();
    void broadcast(const QString& result);
    void sendTo(QLocalSocket* socket, const QByteArray& line);
    void dropClient(QLocalSocket* socket, const QString& why);
    CheckRecord* recordOf(QObject* comCheck);

    QLocalServer* localServer;
    bool quitRequested = false;
    std::map<std::string, std::shared_ptr<QThread>> checkThreads;
    int32_t connectionCounter = 0;
    QList<QLocalSocket*> connections;
    Timeout idleTimeout;

    ComCheck::PortFactory factory_;
    std::map<std::string, CheckRecord> records_;
    std::map<QLocalSocket*, QByteArray> pending_; // unfinished line per client
};
