/*
 * Opens, configures and drives a POSIX serial port, and supplies the sleep and monotonic clock the
 * protocol times itself with. Opening follows a fixed order: a non-blocking open, an exclusive
 * non-blocking flock, clearing the file flags, setting 115200 baud and raw mode, then a flush of
 * both directions. Each failure is logged, leaves a cause note and closes the descriptor. Reads
 * are timed by the line's VTIME; a shorter wait is got with poll in front of the read.
 */
#include "lirp/platform-posix.h"

#include "logging/cause.h"
#include "logging/log.h"
#include "tovix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// EIO and ENXIO mean the device has gone away.
int result_of_errno(int error) { return error == EIO || error == ENXIO ? result_nodevice : result_error; }

// A failure of an open port ends the exchange; says why.
int port_failure(int error) {
    // Only EIO and ENXIO become result_nodevice and get the unplugged hint; every other errno is
    // result_error.
    int result = result_of_errno(error);
    if (result == result_nodevice)
        tovix_note_cause("the serial port reports the device gone (%s): is it still plugged in?",
                         strerror(error));
    else
        tovix_note_cause("the serial port failed: %s", strerror(error));
    return result;
}

// A failed open leaves no descriptor behind.
int fail_open(int fd) {
    close(fd);
    return result_error;
}

// Serial ports belong to a group (dialout on Debian) whose members may open them.
std::string group_of(const char *path) {
    struct stat info;
    // If the file or its group cannot be looked up, the default group name is used.
    if (stat(path, &info) != 0) return "dialout";
    struct group entry;
    struct group *found = nullptr;
    char buffer[1024];
    // A group entry that does not fit the 1024-byte buffer fails here too and falls back to the
    // default.
    if (getgrgid_r(info.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return "dialout";
    // gr_name points into the local buffer; it is copied into the returned std::string before that
    // buffer goes out of scope.
    return found->gr_name;
}

void note_open_failure(const char *path, int error) {
    if (*path == '\0')
        tovix_note_cause("no port given: write com:/dev/ttyUSB0");
    else if (error == ENOENT)
        tovix_note_cause("no such port %s: is the device plugged in? (ls /dev/ttyUSB* /dev/ttyACM*)", path);
    else if (error == EACCES || error == EPERM) {
        const std::string group = group_of(path);
        tovix_note_cause(
            "permission denied on %s: the user is not in the %s group (sudo usermod -aG %s $USER, "
            "then log in again)",
            path, group.c_str(), group.c_str());
    } else
        tovix_note_cause("cannot open %s: %s", path, strerror(error));
}

// A step of the set-up failed: ENOTTY there means the file is no terminal.
int fail_setup(int fd, const char *path, int error) {
    // tcgetattr or tcsetattr on a file that is no terminal fails with ENOTTY, which gets its own
    // hint.
    if (error == ENOTTY)
        tovix_note_cause("%s is not a serial port", path);
    else
        tovix_note_cause("cannot set up the serial port %s: %s", path, strerror(error));
    return fail_open(fd);
}

void make_raw(struct termios &tio) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXANY | IXOFF | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CRTSCTS);
    // Eight data bits, two stop bits, no parity, no hardware flow control; CLOCAL ignores modem
    // lines and CREAD enables the receiver.
    tio.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
    // VTIME counts tenths of a second, so 500 ms gives 5. With VMIN 0 a read returns as soon as
    // any byte is there, or with 0 bytes once that time passes with none.
    tio.c_cc[VTIME] = lirp_serial_read_wait_msec / 100;
    tio.c_cc[VMIN] = 0;
}

// Readiness count of one wait for writability. poll rather than select: a
// descriptor at or above FD_SETSIZE waits the same way.
int wait_for_write_available(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    // Gives 1 when writable, 0 when the wait ran out and -1 on error.
    return poll(&p, 1, lirp_serial_write_wait_msec);
}

} // namespace

int lirp_serial_port_open(const char *path, int *fd_out) {
    // O_NONBLOCK keeps the open from waiting on modem lines; O_NOCTTY keeps the port from becoming
    // the process's controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        TLOG_E("unable to open port %s: %s", path, strerror(error));
        note_open_failure(path, error);
        return result_error;
    }
    // Another holder makes this open fail at once rather than wait.
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        int error = errno;
        // EWOULDBLOCK is the only flock error taken as the port being held elsewhere; others go
        // through fail_setup.
        if (error == EWOULDBLOCK) {
            TLOG_E("unable to open locked port %s: %s", path, strerror(error));
            tovix_note_cause("%s is held by another process or handle: close it there first (fuser %s shows "
                             "who holds it)",
                             path, path);
            return fail_open(fd);
        }
        TLOG_E("unable to lock a port %s: %s", path, strerror(error));
        return fail_setup(fd, path, error);
    }
    // From here on reads are governed by VMIN/VTIME, not O_NONBLOCK.
    if (fcntl(fd, F_SETFL, 0) != 0) {
        int error = errno;
        TLOG_E("error setting port settings: %s", strerror(error));
        return fail_setup(fd, path, error);
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        int error = errno;
        TLOG_E("error getting port attrs: %s", strerror(error));
        return fail_setup(fd, path, error);
    }
    if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0) {
        int error = errno;
        TLOG_E("error setting port speed: %s", strerror(error));
        return fail_setup(fd, path, error);
    }
    make_raw(tio);
    // TCSAFLUSH applies the settings after pending output is sent and drops pending input.
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
        int error = errno;
        TLOG_E("error setting port attrs: %s", strerror(error));
        return fail_setup(fd, path, error);
    }
    tcflush(fd, TCIOFLUSH);
    *fd_out = fd;
    return result_ok;
}

int lirp_serial_port_close(int fd) {
    if (close(fd) != 0) {
        int error = errno;
        TLOG_E("error closing port: %s", strerror(error));
        return port_failure(error);
    }
    return result_ok;
}

int lirp_serial_port_flush(int fd) {
    if (tcflush(fd, TCIOFLUSH) != 0) {
        int error = errno;
        TLOG_E("serial port flush failed: %s", strerror(error));
        return port_failure(error);
    }
    return result_ok;
}

int lirp_serial_port_discard_input(int fd) {
    if (tcflush(fd, TCIFLUSH) != 0) {
        int error = errno;
        TLOG_E("serial port flush failed: %s", strerror(error));
        return port_failure(error);
    }
    return result_ok;
}

int lirp_read_serial_port_within(int fd, uint8_t *buffer, size_t *size, int wait_msec) {
    // A wait shorter than the line's own waits here, and a hung-up line wakes
    // the poll so that read reports it.
    if (wait_msec < lirp_serial_read_wait_msec) {
        // Example: wait_msec 200 polls up to 200 ms and returns 0 bytes if nothing came; 500 or
        // more skips the poll and lets VTIME time the read. A negative wait_msec makes poll wait
        // without limit, and a poll error other than EINTR falls through to the read.
        struct pollfd p = {fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, wait_msec);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            *size = 0;
            return result_ok;
        }
    }
    return lirp_read_serial_port(fd, buffer, size);
}

int lirp_read_serial_port(int fd, uint8_t *buffer, size_t *size) {
    // After VTIME of silence this gives 0 bytes, which is result_ok with *size 0, not a timeout.
    ssize_t n = read(fd, buffer, *size);
    if (n < 0) {
        int error = errno;
        TLOG_E("serial port read failed: %s", strerror(error));
        return port_failure(error);
    }
    *size = static_cast<size_t>(n);
    return result_ok;
}

int lirp_serial_port_write(int fd, const uint8_t *data, size_t *size) {
    // Only a poll that ran out counts as an absent device; a poll error goes on to the write,
    // which reports its own errno.
    if (wait_for_write_available(fd) == 0) {
        TLOG_E("serial port write failed: resource busy");
        tovix_note_cause("the serial port took no data for %d ms: is the device connected and switched on?",
                         lirp_serial_write_wait_msec);
        return result_nodevice;
    }
    // The write may take fewer bytes than offered; *size tells the caller how many.
    ssize_t n = write(fd, data, *size);
    if (n < 0) {
        int error = errno;
        TLOG_E("serial port write failed: %s", strerror(error));
        return port_failure(error);
    }
    *size = static_cast<size_t>(n);
    return result_ok;
}

void lirp_msec_sleep(unsigned int milliseconds) {
    struct timespec ts;
    // Example: 1500 ms gives tv_sec 1 and tv_nsec 500000000.
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000.0);
    ts.tv_nsec = static_cast<long>(milliseconds * 1000000.0 - ts.tv_sec * 1000000000.0);
    // A signal ends the sleep early and the rest is not slept, since no remainder is kept.
    if (nanosleep(&ts, nullptr) != 0) TLOG_E("nanosleep failed: %s", strerror(errno));
}

int64_t lirp_get_monotonic_msec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 12 s and 345678901 ns give 12345 ms; the sub-millisecond part is dropped.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
