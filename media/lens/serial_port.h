// The serial ports of the camera modules: opening and configuring a port as
// the device does it (raw 8N1, no flow control, reads that return at once) and
// reading one reply packet with a bound in real time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <termios.h>

// Opens the device path (through the device root) with O_RDWR | O_NOCTTY and
// configures it: 19200, 38400, 57600 and 115200 select those rates, any other
// value 9600; CS8, CLOCAL, CREAD, no parity, one stop bit, no flow control; raw
// input and output; VMIN 0, VTIME 0. Stores the applied settings in *tio.
// Returns the descriptor, or -1 (nothing is logged).
int SERIAL_open(const char *path, int baud, struct termios *tio);

// Speed constant for a baud rate, as SERIAL_open chooses it.
speed_t SERIAL_speed(int baud);

// Discards the input that is waiting (stale replies of an earlier exchange).
void SERIAL_drain(int fd);

// Reads one packet into buf, a byte at a time, until end(buf, len) says the
// byte just stored ends it. Waits at most wait_ms for the first byte and for
// each further byte (a wait_ms of 0 or below waits without a bound). Returns the
// packet's length; -1 on a read error or when the wait runs out; -2 when cap
// bytes arrive without an end (the bytes are discarded).
int SERIAL_read_packet(int fd, uint8_t *buf, size_t cap, int wait_ms,
                       bool (*end)(const uint8_t *buf, size_t len));
