/*
 * Opens and configures serial ports as raw 8N1 lines without flow control, and reads reply packets
 * from them. SERIAL_open comes first and returns the descriptor the other calls take. SERIAL_drain
 * then discards stale input before a request. SERIAL_read_packet collects the reply one byte at a
 * time, waiting with poll because the port is set up so that read never blocks.
 */
#include "serial_port.h"

#include "devroot.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

speed_t SERIAL_speed(int baud)
{
    switch (baud)
    {
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

int SERIAL_open(const char *path, int baud, struct termios *tio)
{
    if (!path || !tio)
        return -1;
    int fd = DEV_open(path, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    speed_t speed = SERIAL_speed(baud);
    // Clearing the file status flags removes any O_NONBLOCK, so VMIN and VTIME alone decide how
    // read behaves. tcgetattr fills *tio, so only the flags listed below change.
    if (fcntl(fd, F_SETFL, 0) < 0 || tcgetattr(fd, tio) < 0)
    {
        close(fd);
        return -1;
    }
    tio->c_cflag &= ~(CRTSCTS | PARENB | CSTOPB);
    tio->c_cflag |= CLOCAL | CREAD | CS8;
    tio->c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | IGNCR | INLCR | IGNBRK | BRKINT | PARMRK | ISTRIP);
    tio->c_iflag |= IGNPAR;
    tio->c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHONL);
    tio->c_oflag &= ~(OPOST | ONLCR);
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = 0;
    cfsetispeed(tio, speed);
    cfsetospeed(tio, speed);
    if (tcsetattr(fd, TCSANOW, tio) < 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

void SERIAL_drain(int fd)
{
    uint8_t junk[256];
    struct pollfd p = {fd, POLLIN, 0};
    // A zero timeout makes poll report only input that is already queued. The loop stops once none
    // is left or a read fails.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
        if (read(fd, junk, sizeof junk) <= 0)
            break;
}

namespace
{
// Waits until a byte can be read; 1, 0 on time-out, -1 on error.
int wait_byte(int fd, int wait_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;)
    {
        // A wait_ms of 0 or below becomes -1, which poll treats as no bound. After EINTR the full
        // wait starts again.
        int rc = poll(&p, 1, wait_ms > 0 ? wait_ms : -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (rc == 0)
            return 0;
        return (p.revents & POLLIN) ? 1 : -1;
    }
}
} // namespace

int SERIAL_read_packet(int fd, uint8_t *buf, size_t cap, int wait_ms, bool (*end)(const uint8_t *, size_t))
{
    size_t len = 0;
    while (len < cap)
    {
        int w = wait_byte(fd, wait_ms);
        if (w <= 0)
            return -1;
        // Reading one byte at a time lets end() judge each byte, and leaves the bytes of any
        // following packet in the driver.
        ssize_t n = read(fd, buf + len, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return -1; // readable yet nothing delivered: the line hung up
        ++len;
        if (end(buf, len))
            return static_cast<int>(len);
    }
    return -2;
}
