// Serial port access and the clocks the transports time their waits with.
// Every failure is logged once and returned as a result code.
#pragma once

#include <cstddef>
#include <cstdint>

// The line's own wait: a read returns after this long without data (VTIME,
// in steps of 100 ms).
constexpr int lirp_serial_read_wait_msec = 500;
// A write waits this long for the port to take data.
constexpr int lirp_serial_write_wait_msec = 500;

// Opens and exclusively locks the port, raw 115200 baud 8N2, reads return
// after lirp_serial_read_wait_msec without data.
int lirp_serial_port_open(const char *path, int *fd);
int lirp_serial_port_close(int fd);
// Discards unread input and unsent output.
int lirp_serial_port_flush(int fd);
// Discards unread input only.
int lirp_serial_port_discard_input(int fd);
// One read; *size becomes the count read, 0 after lirp_serial_read_wait_msec of silence.
int lirp_read_serial_port(int fd, uint8_t *buffer, size_t *size);
// The same, giving up after wait_msec of silence when that is shorter.
int lirp_read_serial_port_within(int fd, uint8_t *buffer, size_t *size, int wait_msec);
// Waits up to lirp_serial_write_wait_msec for writability, then one write;
// *size becomes the count written.
int lirp_serial_port_write(int fd, const uint8_t *data, size_t *size);

void lirp_msec_sleep(unsigned int milliseconds);
// Milliseconds of a clock that never steps: every protocol time limit is
// measured with it, so setting the wall clock neither stretches nor cuts a wait.
int64_t lirp_get_monotonic_msec();
