#pragma once
// One port's check, run in that port's own worker thread each time the thread starts: can the port
// be opened and used? A port found OK stays OK for the life of the process.
#include "shared/framework/Timeout.h"
#include "shared/framework/ComPort.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class ComCheck : public QObject {
    Q_OBJECT
public:
    // Makes the port object a test opens (a zelq::ComPortWin32 by default; tests give their own).
    using PortFactory = std::function<std::unique_ptr<zelq::ComPort>()>;
    static PortFactory defaultPortFactory();

    enum : int32_t { NotDecided = 0, Ok = 2, Error = 3 };
    static constexpr int32_t kLimitMs = 10000;

    ComCheck(std::string portName, PortFactory factory, QObject* parent = nullptr);

    std::string portName;
    int32_t state = NotDecided;
    Timeout limit;

public slots:
    void check();

signals:
    void checkResult(QString result);

private:
    void openTest();

    PortFactory factory_;
};
