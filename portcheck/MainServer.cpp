/*
 * Serves the port-check protocol on a local socket. readData splits client bytes into lines,
 * processMsg turns them into QUIT or a CHECK of a listed port, and startCheck runs that port's
 * ComCheck in the port's own reused thread. Results return through processComCheckResult, and
 * broadcast sends them to every client. iterate, on the 100 ms timer, answers ERROR for a check
 * past its watchdog and ends the loop on QUIT or idleness once no unanswered check remains.
 */
#include "portcheck/MainServer.h"

#include "platform/PrivateDir.h"
#include "shared/framework/LogText.h"
#include "shared/serial/PortEnumeration.h"

#include <QCoreApplication>
#include <QTimer>
#include <QTimerEvent>

#include <unistd.h>

#include <exception>
#include <set>

namespace {

// At most this many characters of a client's line reach the log, after logText escapes it.
constexpr size_t kLoggedClientText = 64;

// Client text in the log: escaped and cut.
QString clientText(const QByteArray& text) {
    return QString::fromStdString(logText(std::string_view(text.constData(), size_t(text.size())), kLoggedClientText));
}

// A name sent back to a client stays one line.
QByteArray replyName(const std::string& name) {
    QByteArray out;
    for (char c : name)
        out.append((unsigned char)c < 0x20 || c == 0x7F ? '?' : c);
    return out;
}

} // namespace

MainServer::MainServer(const QString& socketPath, ComCheck::PortFactory factory, QObject* parent)
    : QObject(parent), localServer(new QLocalServer(this)), factory_(std::move(factory)) {
    startTimer(kIterateMs, Qt::CoarseTimer);
    localServer->listen(socketPath);
    connect(localServer, &QLocalServer::newConnection, this, &MainServer::newConnection);
    // Runs once the event loop is going, after main has connected sendMsg to the log; emitted in
    // the constructor, the line would find no receiver.
    QTimer::singleShot(0, this, &MainServer::initWhenExecLoopReady);
}

MainServer::~MainServer() {
    for (auto& entry : checkThreads) {
        QThread* thread = entry.second.get();
        CheckRecord& record = records_[entry.first];
        if (thread->isRunning() && record.busy && record.answered) {
            // Hung in the driver: the process ends without it. Thread and check are left behind
            // on purpose, as destroying a running thread would abort.
            new std::shared_ptr<QThread>(entry.second);
            continue;
        }
        // Any other thread has ended or is ending; its ComCheck is deleted only after wait, never
        // while check() may still run in it.
        thread->wait();
        delete record.comCheck;
    }
}

void MainServer::initWhenExecLoopReady() { emit sendMsg("Pipe: " + localServer->fullServerName()); }

void MainServer::timerEvent(QTimerEvent*) { iterate(); }

void MainServer::newConnection() {
    // One signal can stand for several pending connections, so all are taken.
    while (QLocalSocket* socket = localServer->nextPendingConnection()) {
        emit sendMsg("New Connection");
        const auto peer = platform::peerUid(int(socket->socketDescriptor()));
        // A refused peer is logged, as "unknown" when no uid was read, and aborted.
        if (!platform::peerAllowed(peer, ::geteuid())) {
            emit sendMsg(QString("Refused connection of user %1: not our user")
                             .arg(peer ? QString::number(*peer) : QString("unknown")));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (connections.size() >= kMaxClients) {
            emit sendMsg(QString("Refused connection: %1 clients connected already").arg(kMaxClients));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++connectionCounter;
        socket->setObjectName(QString("Connection %1").arg(connectionCounter));
        connect(socket, &QLocalSocket::readyRead, this, &MainServer::readData);
        connect(socket, &QLocalSocket::disconnected, this, &MainServer::disconnected);
        connections.append(socket);
        pending_[socket];
    }
}

void MainServer::readData() {
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    if (!socket || !connections.contains(socket))
        return;
    QByteArray& buffer = pending_[socket];
    buffer.append(socket->readAll());
    // start marks the first unhandled byte; the handled prefix is cut once, after the loop. With
    // "CHECK a\nQU", one line is handled, start becomes 8, and "QU" waits for more bytes.
    int start = 0;
    for (;;) {
        const int end = buffer.indexOf('\n', start);
        if (end < 0)
            break;
        // A line over kMaxLineBytes (256) before its newline drops the client.
        if (end - start > kMaxLineBytes) {
            dropClient(socket, QString("line over %1 bytes").arg(kMaxLineBytes));
            return;
        }
        const QByteArray line = buffer.mid(start, end - start).trimmed();
        start = end + 1;
        emit sendMsg("Rcv Cmd: " + clientText(line));
        processMsg(line, socket);
        // processMsg can drop this client through sendTo, which erases its buffer from pending_,
        // so buffer must not be touched again.
        if (!connections.contains(socket))
            return;
    }
    buffer.remove(0, start);
    // An unended rest over 256 bytes drops the client too, so no buffer grows without bound.
    if (buffer.size() > kMaxLineBytes)
        dropClient(socket, QString("over %1 bytes without a line end").arg(kMaxLineBytes));
}

void MainServer::processMsg(const QByteArray& line, QLocalSocket* from) {
    emit sendMsg(QString("processMsg %1").arg(clientText(line)));
    if (line == "QUIT") {
        quitRequested = true;
        emit sendMsg("QUIT");
        return;
    }
    // Any other line cancels an earlier QUIT.
    quitRequested = false;
    // mid(6) skips "CHECK" and the byte after it: "CHECK COM1" asks for "COM1"; lines of 7 bytes
    // or fewer are ignored.
    if (!line.startsWith("CHECK") || line.size() <= 7)
        return;
    const std::string port = line.mid(6).toStdString();
    if (!portServed(port)) {
        emit sendMsg(QString("Refused CHECK of %1: not a port of this machine").arg(clientText(line.mid(6))));
        // A refused port is answered at once, to the asker alone.
        sendTo(from, replyName(port) + ": ERROR\n");
        return;
    }
    startCheck(port);
}

// Only ports the enumeration lists now (or the placeholder) are opened: never a path, and never a
// name that would keep a thread for nothing. The tty name of an FTDI device counts as listed too
// (it is answered without an open, like the device's own name).
bool MainServer::portServed(const std::string& port) {
    if (port == "__DUMMY__")
        return true;
    try {
        // Either list naming the port is enough; an enumeration that throws refuses the check.
        return serialPortNames(true).count(port) > 0 || serialPortNames(false).count(port) > 0;
    } catch (const std::exception& e) {
        emit sendMsg(QString("Port list unreadable: %1").arg(QString::fromStdString(logText(e.what()))));
        return false;
    }
}

void MainServer::startCheck(const std::string& port) {
    auto found = checkThreads.find(port);
    if (found == checkThreads.end()) {
        // One thread and one ComCheck per port name, made on its first CHECK and reused, so
        // checkThreads only grows.
        auto thread = std::make_shared<QThread>();
        auto* comCheck = new ComCheck(port, factory_);
        // Living in the worker thread, check() runs there when the thread starts, and checkResult
        // reaches processComCheckResult queued in the main thread.
        comCheck->moveToThread(thread.get());
        connect(thread.get(), &QThread::started, comCheck, &ComCheck::check);
        connect(comCheck, &ComCheck::checkResult, this, &MainServer::processComCheckResult);
        found = checkThreads.emplace(port, thread).first;
        records_[port].comCheck = comCheck;
    }
    CheckRecord& record = records_[port];
    QThread* thread = found->second.get();
    if (record.busy) {
        // A check under way answers when it ends; one past the watchdog is answered now.
        if (record.answered)
            broadcast(QString::fromStdString(port) + ": ERROR");
        return;
    }
    // Its result is in: the thread is only ending, and must have ended before it starts again.
    thread->wait();
    // busy and a fresh watchdog are set before start, so iterate times this run from now.
    record.busy = true;
    record.answered = false;
    record.watchdog.stop();
    record.watchdog.start(kWatchdogMs);
    thread->start(QThread::InheritPriority);
}

MainServer::CheckRecord* MainServer::recordOf(QObject* comCheck) {
    for (auto& entry : records_)
        if (entry.second.comCheck == comCheck)
            return &entry.second;
    return nullptr;
}

void MainServer::processComCheckResult(QString result) {
    CheckRecord* record = recordOf(sender());
    // late means the watchdog already sent ERROR for this run, so its result is only logged; both
    // flags are cleared either way, so the next CHECK starts a new run.
    const bool late = record && record->answered;
    if (record) {
        record->busy = false;
        record->answered = false;
    }
    if (late) {
        emit sendMsg("Late result, not sent: " + result);
        return;
    }
    broadcast(result);
}

void MainServer::broadcast(const QString& result) {
    const QByteArray line = result.toUtf8() + "\n";
    // A copy is walked, as sendTo may drop a client from connections.
    for (QLocalSocket* socket : QList<QLocalSocket*>(connections))
        sendTo(socket, line);
    emit sendMsg("RESULT: " + result);
}

void MainServer::sendTo(QLocalSocket* socket, const QByteArray& line) {
    if (!connections.contains(socket))
        return;
    socket->write(line);
    // Past kMaxPendingOutput (64 KiB) unwritten, the client is dropped.
    if (socket->bytesToWrite() > kMaxPendingOutput)
        dropClient(socket, QString("over %1 bytes of results unread").arg(kMaxPendingOutput));
}

void MainServer::dropClient(QLocalSocket* socket, const QString& why) {
    emit sendMsg(QString("Closed %1: %2").arg(socket->objectName(), why));
    const int removed = connections.removeAll(socket);
    pending_.erase(socket);
    // Cut from this server's slots before abort, so this socket's readyRead and disconnected no
    // longer reach readData or disconnected.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    emit sendMsg(QString("Removed %1 Connection from ConnectionList").arg(removed));
}

void MainServer::disconnected() {
    auto* socket = qobject_cast<QLocalSocket*>(sender());
    const int removed = connections.removeAll(socket);
    pending_.erase(socket);
    if (socket)
        socket->deleteLater();
    emit sendMsg(QString("Removed %1 Connection from ConnectionList").arg(removed));
}

// An answered check does not count, so a hung driver call cannot hold off the quit.
bool MainServer::anyCheckRunning() {
    for (auto& entry : records_)
        if (entry.second.busy && !entry.second.answered)
            return true;
    return false;
}

bool MainServer::anyCheckHung() const {
    for (const auto& entry : records_)
        if (entry.second.busy && entry.second.answered)
            return true;
    return false;
}

void MainServer::iterate() {
    // Any client stops the idle timer; without clients the first tick starts it for kIdleEndMs
    // (30000 ms) and a later tick past that requests the quit.
    if (!connections.isEmpty())
        idleTimeout.stop();
    else if (!idleTimeout.isStarted())
        idleTimeout.start(kIdleEndMs);
    else if (idleTimeout.isExpired())
        quitRequested = true;

    // The port's own limit acts only once its test returns; a hung open or close is answered here.
    for (auto& entry : checkThreads) {
        CheckRecord& record = records_[entry.first];
        // A run past kWatchdogMs (10000 ms) is answered ERROR once; answered stops later ticks
        // from answering again and marks its result as late.
        if (record.busy && !record.answered && record.watchdog.isExpired()) {
            record.answered = true;
            emit sendMsg(QString("Check of %1 still running after %2 ms")
                             .arg(QString::fromStdString(logText(entry.first)))
                             .arg(kWatchdogMs));
            broadcast(QString::fromStdString(entry.first) + ": ERROR");
        }
    }

    if (quitRequested && !anyCheckRunning()) {
        // Results are written through the event loop: hand the last ones to the system before it
        // stops, or a client that asked for a check and then QUIT never gets its answer.
        for (QLocalSocket* socket : QList<QLocalSocket*>(connections)) {
            socket->flush();
            if (socket->bytesToWrite() > 0)
                socket->waitForBytesWritten(kFlushOnQuitMs);
        }
        QCoreApplication::quit();
    }
}
