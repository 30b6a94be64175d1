// The tty line over termios2, so any baud rate reaches the driver (10400, 549921, 12345678).
// <termios.h> cannot be mixed with <asm/termbits.h>; this file uses only the kernel's own names.
#include "platform/SerialLine.h"

#include "platform/Sysfs.h"
#include "platform/Time.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Guards folderSetting, which serialDeviceFolder and setSerialDeviceFolder read and write from any
// thread.
std::mutex folderMutex;
// The folder that open joins port names to; setSerialDeviceFolder replaces an empty setting with
// "/dev" and strips trailing slashes.
std::string folderSetting = "/dev";

std::string errnoText(int error) { return std::strerror(error); }

// Subtracts field by field, so errors() reports counts since the baseline taken at open or at
// clearErrors.
SerialErrorCounters operator-(const SerialErrorCounters& a, const SerialErrorCounters& b) {
    SerialErrorCounters d;
    d.frame = a.frame - b.frame;
    d.overrun = a.overrun - b.overrun;
    d.parity = a.parity - b.parity;
    d.breaks = a.breaks - b.breaks;
    d.bufferOverrun = a.bufferOverrun - b.bufferOverrun;
    return d;
}

// A tty line owned through fd_: open or openPath checks the device and hands it to openDevice,
// which locks it and makes it raw. Later setters work on that descriptor. Open failures and
// setBaud throw; the other calls answer false, 0 or -1 and leave the reason in lastError_.
class TtyLine : public SerialLine {
public:
    // Closing here also drops the exclusive mode and the flock, so a destroyed line frees the port
    // for others.
    ~TtyLine() override { close(); }

    void open(const std::string& name) override {
        if (fd_ >= 0)
            fail("already open");
        // The name is refused if empty or if it holds "/", ".." or NUL, so it alone cannot step
        // out of the folder.
        std::string why = checkSerialPortName(name);
        if (!why.empty())
            fail(why);
        const std::string folder = serialDeviceFolder();
        // The folder is resolved too, because the device path is compared only after its own links
        // are resolved.
        const std::string realFolder = realPath(folder);
        if (realFolder.empty())
            fail("device folder " + folder + " not found");
        const std::string path = folder + "/" + name;

        // Check before opening: opening a FIFO or a regular file must not even be tried, and a
        // link that leads out of the device folder is refused.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            failErrno(errno);
        if (!S_ISCHR(st.st_mode))
            fail("not a character device");
        const std::string target = realPath(path);
        // With realFolder "/dev" the prefix is "/dev/", so a target such as "/devices/x" fails the
        // comparison; a folder that resolves to "/" is used as it stands, avoiding "//".
        const std::string prefix = realFolder == "/" ? realFolder : realFolder + "/";
        if (target.empty() || target.compare(0, prefix.size(), prefix) != 0)
            fail("outside the device folder");
        openDevice(target, name);
    }

    // Takes any path; resolveSerialDevicePath vets it, and the sysfs name is the last part of the
    // resolved target, e.g. "/dev/ttyUSB0" gives "ttyUSB0".
    void openPath(const std::string& resolvedPath) override {
        if (fd_ >= 0)
            fail("already open");
        std::string why;
        const std::string target = resolveSerialDevicePath(resolvedPath, why);
        if (target.empty())
            fail(why);
        openDevice(target, target.substr(target.find_last_of('/') + 1));
    }

    // target: the checked path of a character device; sysfsName: its entry in the tty class.
    void openDevice(const std::string& target, const std::string& sysfsName) {
        // No O_CREAT: a name that does not exist stays so.
        int fd = ::open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            failErrno(errno);
        struct stat opened {};
        // The opened descriptor is checked again, since the path may have changed between the
        // earlier stat and this open.
        if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || !::isatty(fd)) {
            ::close(fd);
            fail("not a serial device");
        }
        // flock keeps out every other opener that plays by the rules (root included); TIOCEXCL
        // keeps out the rest that are not root.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // errno is saved before close, which may overwrite it.
            int e = errno;
            ::close(fd);
            // EWOULDBLOCK from a non-blocking flock means another descriptor already holds the
            // lock.
            fail(e == EWOULDBLOCK ? std::string("in use by another program") : errnoText(e));
        }
        if (::ioctl(fd, TIOCEXCL) != 0) {
            int e = errno;
            ::close(fd);
            failErrno(e);
        }
        // The current settings are read and edited rather than built from zero, so the baud rate
        // and any bits not cleared here survive.
        struct termios2 tio {};
        if (::ioctl(fd, TCGETS2, &tio) != 0) {
            int e = errno;
            ::close(fd);
            failErrno(e);
        }
        // Raw: no echo, no line editing, no translation, no flow control; reads return at once.
        tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
        tio.c_oflag &= ~OPOST;
        tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL;
        // With VMIN and VTIME both 0 and O_NONBLOCK, a read returns whatever is buffered, possibly
        // nothing, without waiting.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (::ioctl(fd, TCSETS2, &tio) != 0) {
            int e = errno;
            ::close(fd);
            failErrno(e);
        }
        // fd_ is set only after every step has succeeded, so a failed open leaves the object
        // closed and reusable.
        fd_ = fd;
        name_ = sysfsName;
        lastError_.clear();
        // lowerLatency reads name_ and fd_, so it must come after they are assigned.
        lowerLatency();
        // The counters already run up on this port are taken as zero for this session.
        baseline_ = rawCounters();
    }

    bool isOpen() const override { return fd_ >= 0; }

    // Closing a line that is not open does nothing; the exclusive mode and the lock are released
    // before the descriptor goes.
    void close() override {
        if (fd_ < 0)
            return;
        ::ioctl(fd_, TIOCNXCL);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }

    void setBaud(int baud) override {
        if (fd_ < 0)
            fail("not open");
        if (baud <= 0)
            fail("invalid baud rate");
        struct termios2 tio {};
        if (::ioctl(fd_, TCGETS2, &tio) != 0)
            failErrno(errno);
        // Clears both the output speed field and the input one shifted up by IBSHIFT; BOTHER makes
        // the driver take the exact rates from c_ispeed and c_ospeed, e.g. 10400.
        tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
        tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        tio.c_ispeed = speed_t(baud);
        tio.c_ospeed = speed_t(baud);
        if (::ioctl(fd_, TCSETS2, &tio) != 0)
            failErrno(errno);
    }

    // Answers the output speed, or 0 when closed or when the query fails.
    int readBaud() override {
        if (fd_ < 0)
            return 0;
        struct termios2 tio {};
        if (::ioctl(fd_, TCGETS2, &tio) != 0) {
            lastError_ = errnoText(errno);
            return 0;
        }
        return int(tio.c_ospeed);
    }

    // Data bits other than 5, 6 or 7 become 8, e.g. 9 sets CS8. Stop bits 15 (one and a half) set
    // CSTOPB; any value other than 1, 2 or 15 leaves the current stop bit setting.
    bool setFraming(int dataBits, SerialParity parity, int stopBits) override {
        if (fd_ < 0)
            return false;
        struct termios2 tio {};
        if (!call(::ioctl(fd_, TCGETS2, &tio)))
            return false;
        tio.c_cflag &= ~CSIZE;
        switch (dataBits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
        }
        tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
        tio.c_iflag &= ~INPCK;
        switch (parity) {
        case SerialParity::None: break;
        case SerialParity::Even: tio.c_cflag |= PARENB; break;
        case SerialParity::Odd: tio.c_cflag |= PARENB | PARODD; break;
        case SerialParity::Mark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case SerialParity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
        }
        // Input parity checking is enabled only when a parity bit is sent.
        if (parity != SerialParity::None)
            tio.c_iflag |= INPCK;
        // Termios knows one or two stop bits; a UART sends one and a half for two at 5 data bits.
        if (stopBits == 1)
            tio.c_cflag &= ~CSTOPB;
        else if (stopBits == 2 || stopBits == 15)
            tio.c_cflag |= CSTOPB;
        // All changes go to the driver in one call, so none of them applies if this fails.
        return call(::ioctl(fd_, TCSETS2, &tio));
    }

    bool setHardwareFlowControl(bool on) override {
        if (fd_ < 0)
            return false;
        struct termios2 tio {};
        if (!call(::ioctl(fd_, TCGETS2, &tio)))
            return false;
        if (on)
            tio.c_cflag |= CRTSCTS;
        else
            tio.c_cflag &= ~CRTSCTS;
        return call(::ioctl(fd_, TCSETS2, &tio));
    }

    bool setBreak(bool on) override { return fd_ >= 0 && call(::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK)); }

    bool setDtr(bool on) override { return modemLine(TIOCM_DTR, on); }
    bool setRts(bool on) override { return modemLine(TIOCM_RTS, on); }

    // Discards both the unread input and the unsent output.
    bool purge() override { return fd_ >= 0 && call(::ioctl(fd_, TCFLSH, TCIOFLUSH)); }

    // Answers the count read, 0 when nothing is waiting, or -1 when closed, for a negative max, on
    // a hang-up or on an error; EINTR is retried.
    int read(uint8_t* buffer, int max) override {
        if (fd_ < 0 || max < 0)
            return -1;
        if (max == 0)
            return 0;
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size_t(max));
            if (n > 0)
                return int(n);
            if (n == 0) {
                // Raw reads answer 0 both for "nothing there" and for a line that is gone
                // (cable unplugged, far end closed); only the latter shows as a hang-up.
                pollfd p{fd_, POLLIN, 0};
                // A zero timeout only samples the flags, so this never waits.
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                    lastError_ = "line hung up";
                    return -1;
                }
                return 0;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            lastError_ = errnoText(errno);
            return -1;
        }
    }

    // Returns the bytes written, short when a wait for room times out or the line closes; -1 only
    // if an error comes before any byte. The timeout restarts after each progress, so the whole
    // call may last longer than timeoutMs; a negative timeout means no waiting.
    int write(const uint8_t* bytes, int count, int timeoutMs) override {
        if (fd_ < 0 || count < 0)
            return -1;
        int done = 0;
        while (done < count) {
            ssize_t n = ::write(fd_, bytes + done, size_t(count - done));
            if (n > 0) {
                done += int(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                lastError_ = errnoText(errno);
                return done > 0 ? done : -1;
            }
            // The driver's buffer is full: wait for room, at most timeoutMs without progress.
            pollfd p{fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
            if (r < 0 && errno == EINTR)
                continue;
            // A poll error other than EINTR is also reported as "line closed".
            if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                lastError_ = r == 0 ? "write timeout" : "line closed";
                break;
            }
        }
        return done;
    }

    SerialErrorCounters errors() override { return rawCounters() - baseline_; }
    void clearErrors() override { baseline_ = rawCounters(); }

    std::string lastError() const override { return lastError_; }

private:
    // Records the reason before throwing, so lastError() matches the exception text.
    [[noreturn]] void fail(const std::string& why) {
        lastError_ = why;
        throw std::runtime_error(why);
    }
    [[noreturn]] void failErrno(int error) { fail(errnoText(error)); }

    // Turns an ioctl result into a bool, keeping the errno text on failure.
    bool call(int result) {
        if (result == 0)
            return true;
        lastError_ = errnoText(errno);
        return false;
    }

    bool modemLine(int bit, bool on) {
        if (fd_ < 0)
            return false;
        // The ioctl takes a pointer to the bit mask, so the bit is copied into a local.
        int bits = bit;
        return call(::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits));
    }

    // Leaves the counters default-constructed when closed or when the driver does not support
    // TIOCGICOUNT.
    SerialErrorCounters rawCounters() {
        SerialErrorCounters c;
        struct serial_icounter_struct ic {};
        if (fd_ >= 0 && ::ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
            c.frame = uint32_t(ic.frame);
            c.overrun = uint32_t(ic.overrun);
            c.parity = uint32_t(ic.parity);
            c.breaks = uint32_t(ic.brk);
            c.bufferOverrun = uint32_t(ic.buf_overrun);
        }
        return c;
    }

    // USB serial adapters hold received bytes up to their latency timer (16 ms by default) before
    // sending them on; the K-line timings need them at once. Best effort: the driver or the
    // permissions may not allow it.
    void lowerLatency() {
        // name_ selects the tty class entry in sysfs; writing "1" sets the adapter's latency timer
        // to 1.
        const std::string attribute = sysfsRoot() + "/class/tty/" + name_ + "/device/latency_timer";
        int fd = ::open(attribute.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            ssize_t written = ::write(fd, "1", 1);
            (void)written;
            ::close(fd);
        }
        struct serial_struct ss {};
        // A second, separate request to the driver; its failure is ignored like the sysfs write.
        if (::ioctl(fd_, TIOCGSERIAL, &ss) == 0) {
            ss.flags |= ASYNC_LOW_LATENCY;
            ::ioctl(fd_, TIOCSSERIAL, &ss);
        }
    }

    // -1 whenever the line is closed; every method checks it first.
    int fd_ = -1;
    std::string name_;
    std::string lastError_;
    // Counter values at open or at the last clearErrors.
    SerialErrorCounters baseline_;
};

} // namespace

std::unique_ptr<SerialLine> makeTtyLine() { return std::make_unique<TtyLine>(); }

std::string serialDeviceFolder() {
    std::lock_guard<std::mutex> lock(folderMutex);
    return folderSetting;
}

// Examples: "/dev//" is stored as "/dev", "/" stays "/", and "" becomes "/dev".
void setSerialDeviceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(folderMutex);
    folderSetting = folder.empty() ? std::string("/dev") : folder;
    while (folderSetting.size() > 1 && folderSetting.back() == '/')
        folderSetting.pop_back();
}

// An empty answer means the name is acceptable; otherwise the answer is the reason.
std::string checkSerialPortName(const std::string& name) {
    if (name.empty())
        return "empty port name";
    if (name.find('/') != std::string::npos)
        return "port name contains \"/\"";
    if (name.find("..") != std::string::npos)
        return "port name contains \"..\"";
    if (name.find('\0') != std::string::npos)
        return "port name contains a NUL character";
    return std::string();
}

// Returns the resolved path of a tty character device, or an empty string with the reason in why.
std::string resolveSerialDevicePath(const std::string& path, std::string& why) {
    why.clear();
    if (path.empty()) {
        why = "empty port name";
        return std::string();
    }
    if (path.find('\0') != std::string::npos) {
        why = "port name contains a NUL character";
        return std::string();
    }
    // Cleared so that a realPath failure that sets no errno is reported as ENOENT.
    errno = 0;
    const std::string target = realPath(path);
    if (target.empty()) {
        why = errnoText(errno ? errno : ENOENT);
        return std::string();
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        why = errnoText(errno);
        return std::string();
    }
    // The cases are split only to give a clearer reason; block devices and other kinds fall to the
    // last one.
    if (S_ISDIR(st.st_mode))
        why = "a directory, not a serial device";
    else if (S_ISREG(st.st_mode))
        why = "a regular file, not a serial device";
    else if (S_ISFIFO(st.st_mode))
        why = "a FIFO, not a serial device";
    else if (S_ISSOCK(st.st_mode))
        why = "a socket, not a serial device";
    else if (!S_ISCHR(st.st_mode))
        why = "not a character device";
    if (!why.empty())
        return std::string();
    // Only a character device gets this far: the open neither blocks on a FIFO nor creates a file.
    const int fd = ::open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errnoText(errno);
        return std::string();
    }
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    if (!tty) {
        why = "not a tty";
        return std::string();
    }
    return target;
}

} // namespace platform
