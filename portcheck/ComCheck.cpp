/*
 * Tests one serial port and reports it: unless the port already passed, it is opened, sent a
 * space, read once, given a break (except on Bluetooth ports) and closed, and the check emits
 * "<name>: OK" or "<name>: ERROR".
 */
#include "portcheck/ComCheck.h"

#include "shared/serial/ComPortWin32.h"
#include "shared/serial/PortEnumeration.h"

#include <QThread>

#include <exception>

ComCheck::PortFactory ComCheck::defaultPortFactory() {
    return [] { return std::unique_ptr<zelq::ComPort>(new zelq::ComPortWin32()); };
}

ComCheck::ComCheck(std::string name, PortFactory factory, QObject* parent)
    : QObject(parent), portName(std::move(name)), factory_(factory ? std::move(factory) : defaultPortFactory()) {}

void ComCheck::check() {
    // Once Ok, later checks skip the test and just report OK again.
    if (state != Ok) {
        state = NotDecided;
        limit.stop();
        limit.start(kLimitMs);
        try {
            const int kind = classifyPortName(portName);
            // FTDI devices and the placeholder are not opened here.
            if (kind != 1 && kind != 4)
                openTest();
        } catch (const std::exception&) {
            state = Error;
        }
        // A test that finishes without throwing but outlasts kLimitMs still counts as Error.
        state = (state == Error || limit.isExpired()) ? Error : Ok;
    }
    emit checkResult(QString::fromStdString(portName) + ": " + (state == Ok ? "OK" : "ERROR"));
    // The thread ends, so the next CHECK can start it again.
    QThread::currentThread()->quit();
}

void ComCheck::openTest() {
    std::unique_ptr<zelq::ComPort> port = factory_();
    port->name = portName;
    port->open();
    const char space = 0x20;
    port->writeByte(&space, false, 0);
    uint8_t answer = 0;
    port->readByteAfter(&answer, 0);
    if (port->portType() != zelq::ComPort::BluetoothPort) {
        port->setBreak();
        port->clearBreak();
    }
    port->close();
}
