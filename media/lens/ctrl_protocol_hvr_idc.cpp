/*
 * Drives up to two HVR ICD cores over serial lines, each through one global interface record that
 * holds its descriptor, termios settings, reply buffer and reply wait limit. A command function
 * generated from hvr_icd_commands.inc calls send_cmd, which fills eight data bytes and builds the
 * packet. open_packet writes the header, then the code and data are appended, and close_packet
 * adds the checksum and end byte before the packet is printed and written. Reading the answer is a
 * separate call, HVR_ICD_check_reply. open_dev must succeed for an index first; otherwise its
 * descriptor is -1 and every write fails.
 */
#include "ctrl_protocol_hvr_idc.h"

#include "ctrl_reply.h"
#include "qx_log.h"
#include "serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <unistd.h>

namespace
{
// Both start at descriptor -1, so the close in the first open_dev does nothing.
HVR_ICD_IFACE g_iface[2] = {{.port_fd = -1}, {.port_fd = -1}};
constexpr int kReplyWaitLimit = 1000; // ms

// One command packet: code, the fixed data bytes, then arguments at their data positions.
int send_cmd(HVR_ICD_IFACE *iface, uint8_t code, std::initializer_list<int> fixed,
             std::initializer_list<std::pair<int, int>> args = {})
{
    // Fixed bytes fill d0 upward; each argument then overwrites its position. With fixed {0x01},
    // position 2 and v = 300, d becomes 01 00 2C 00 00 00 00 00.
    uint8_t d[8] = {};
    int i = 0;
    for (int b : fixed)
        d[i++] = static_cast<uint8_t>(b);
    for (auto [pos, value] : args)
        d[pos] = static_cast<uint8_t>(value & 0xFF);
    HVR_ICD_PACKET p;
    // Three header bytes, code, eight data bytes, checksum and end byte make 14 bytes.
    _HVR_ICD_open_packet(&p);
    _HVR_ICD_append_byte(&p, code);
    for (uint8_t b : d)
        _HVR_ICD_append_byte(&p, b);
    _HVR_ICD_close_packet(&p);
    return _HVR_ICD_write_packet_data(iface, &p);
}
} // namespace

// ---- driver ----

int ctrl_protocol_hvr_icd_open_dev(int index, const char *path, int baud)
{
    if (index < 0 || index > 1)
        return -1;
    HVR_ICD_close_serial(&g_iface[index]); // opened again: the old descriptor goes
    if (HVR_ICD_open_serial(&g_iface[index], path, baud) != 0)
    {
        LOG_ERR("unable to open serial device %s", path ? path : "");
        return -1;
    }
    // Set only after a successful open.
    g_iface[index].reply_wait_limit = kReplyWaitLimit;
    return 0;
}

int ctrl_protocol_hvr_icd_1ref_NUC(int index)
{
    if (index < 0 || index > 1)
        return -1;
    if (HVR_ICD_AppSetting_1ref_NUC(&g_iface[index]) != 0)
    {
        LOG_ERR("HVR_ICD_AppSetting_1ref_NUC fail");
        return -1;
    }
    return 0;
}

HVR_ICD_IFACE *ctrl_protocol_hvr_icd_iface(int index)
{
    return index == 0 || index == 1 ? &g_iface[index] : nullptr;
}

// ---- transport ----

int HVR_ICD_open_serial(HVR_ICD_IFACE *iface, const char *path, int baud)
{
    // The descriptor is stored even when negative; the result is only 0 or -1.
    int fd = SERIAL_open(path, baud, &iface->options);
    iface->port_fd = fd;
    return fd < 0 ? -1 : 0;
}

int HVR_ICD_close_serial(HVR_ICD_IFACE *iface)
{
    // Returns -1 when no port is open.
    if (iface->port_fd == -1)
        return -1;
    close(iface->port_fd);
    iface->port_fd = -1;
    return 0;
}

void _HVR_ICD_open_packet(HVR_ICD_PACKET *packet)
{
    std::memset(packet, 0, sizeof *packet);
    packet->bytes[0] = HVR_ICD_STX;
    packet->bytes[1] = 0x01;
    packet->bytes[2] = 0x06;
    packet->length = 3;
}

void _HVR_ICD_append_byte(HVR_ICD_PACKET *packet, uint8_t byte)
{
    // Bytes beyond the 32-byte array are dropped without notice; a 14-byte packet fits.
    if (packet->length < sizeof packet->bytes)
        packet->bytes[packet->length++] = byte;
}

void _HVR_ICD_close_packet(HVR_ICD_PACKET *packet)
{
    // Must run after the code and data are appended, since the checksum covers them.
    uint8_t x = HVR_ICD_checksum(packet->bytes);
    _HVR_ICD_append_byte(packet, x);
    _HVR_ICD_append_byte(packet, HVR_ICD_ETX);
}

int _HVR_ICD_write_packet_data(HVR_ICD_IFACE *iface, HVR_ICD_PACKET *packet)
{
    // Room for "SEND : " and three characters per array byte; the loop stops 3 short of the end to
    // keep space for the terminator.
    char line[8 + 3 * sizeof packet->bytes + 2];
    int off = std::snprintf(line, sizeof line, "SEND : ");
    for (uint32_t i = 0; i < packet->length && off < static_cast<int>(sizeof line) - 3; ++i)
        off += std::snprintf(line + off, sizeof line - off, "%02X ", packet->bytes[i]);
    std::printf("%s\n", line);
    std::fflush(stdout);
    ssize_t n;
    // Only interrupted writes are retried; a short write returns -1.
    do
        n = write(iface->port_fd, packet->bytes, packet->length);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(packet->length) ? 0 : -1;
}

int _HVR_ICD_get_packet(HVR_ICD_IFACE *iface)
{
    // The counter holds the limit while the read runs and is 0 afterwards.
    iface->reply_wait_counter = iface->reply_wait_limit;
    int n = SERIAL_read_packet(iface->port_fd, iface->ibuf, sizeof iface->ibuf, iface->reply_wait_limit,
                               HVR_ICD_reply_ends);
    iface->reply_wait_counter = 0;
    if (n < 0)
    {
        // Only -2 is logged here; a time-out or read error returns -1, and HVR_ICD_check_reply
        // logs its own message.
        if (n == -2)
            LOG_ERR("reply of %zu bytes without end byte discarded", sizeof iface->ibuf);
        iface->bytes = 0;
        return -1;
    }
    iface->bytes = n;
    char line[8 + 3 * 64 + 4];
    int off = std::snprintf(line, sizeof line, "RECV : ");
    // The trace omits the frame's last byte and stops once the line fills, after about 64 bytes.
    for (int i = 0; i + 1 < n && off < static_cast<int>(sizeof line) - 4; ++i)
        off += std::snprintf(line + off, sizeof line - off, "%02X ", iface->ibuf[i]);
    std::printf("%s\n", line);
    std::fflush(stdout);
    return 0;
}

int HVR_ICD_check_reply(HVR_ICD_IFACE *iface, uint8_t code)
{
    if (_HVR_ICD_get_packet(iface) != 0)
    {
        LOG_ERR("no reply to command 0x%02X", code);
        return -1;
    }
    HVR_ICD_REPLY r;
    if (HVR_ICD_parse_reply(iface->ibuf, static_cast<size_t>(iface->bytes), &r) != 0)
    {
        LOG_ERR("malformed reply to command 0x%02X (%d bytes)", code, iface->bytes);
        return -1;
    }
    // A frame that is well formed but carries another code is the core's refusal.
    if (r.code != code)
    {
        LOG_ERR("command 0x%02X refused (reply code 0x%02X)", code, r.code);
        return -1;
    }
    return 0;
}

// ---- commands ----

#define HVR_FIX(name, code, ...)                                                                             \
    int name(HVR_ICD_IFACE *iface)                                                                           \
    {                                                                                                        \
        return send_cmd(iface, code, {__VA_ARGS__});                                                         \
    }
#define HVR_V(name, code, pos, ...)                                                                          \
    int name(HVR_ICD_IFACE *iface, int v)                                                                    \
    {                                                                                                        \
        return send_cmd(iface, code, {__VA_ARGS__}, {{pos, v}});                                             \
    }
#define HVR_AB(name, code, pos_a, pos_b, ...)                                                                \
    int name(HVR_ICD_IFACE *iface, int a, int b)                                                             \
    {                                                                                                        \
        return send_cmd(iface, code, {__VA_ARGS__}, {{pos_a, a}, {pos_b, b}});                               \
    }
#include "hvr_icd_commands.inc"
