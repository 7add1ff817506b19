// A small VISCA library: the serial transport for a VISCA camera on a POSIX
// serial port and one builder per command or inquiry used by the lens control.
// All functions return VISCA_SUCCESS (0) or VISCA_FAILURE (255).
//
// Replies: a command is answered by an acknowledge carrying a socket number
// and then by the completion (or an error) for that socket; an inquiry by a
// completion with the data. An exchange waits for the completion of its own
// command (replies for other sockets are stale and skipped) and an error reply
// fails it. Every wait for a packet is bounded by the reply-wait limit, counted
// in milliseconds (after the acknowledge, VISCA_COMPLETION_WAIT_FACTOR times it).
#pragma once
#include <cstdint>
#include <termios.h>

constexpr int VISCA_SUCCESS = 0;
constexpr int VISCA_FAILURE = 255;
constexpr int VISCA_INPUT_BUFFER_SIZE = 1024;
constexpr int VISCA_MAX_STRAY_PACKETS = 16; // foreign replies skipped in one exchange
// Once a command is acknowledged, its completion may take as long as the
// movement: the wait for it is this many times the reply-wait limit.
constexpr int VISCA_COMPLETION_WAIT_FACTOR = 8;

struct VISCA_PACKET
{
    uint8_t bytes[32];
    uint32_t length;
};

struct VISCA_IFACE
{
    int port_fd;
    struct termios options;
    int address;
    int broadcast;
    uint8_t ibuf[VISCA_INPUT_BUFFER_SIZE];
    int bytes;
    int type;
    int reply_wait_limit; // milliseconds per packet; 0 or below waits without a bound
    int reply_wait_counter;
    int error;   // error code of the last error reply, 0 if none
    int inquiry; // the packet in flight is an inquiry (answered without an acknowledge)
};

struct VISCA_CAMERA
{
    int address;
    uint32_t vendor;
    uint32_t model;
    uint32_t rom_version;
    uint32_t socket_num;
};

// ---- transport ----
int VISCA_open_serial(VISCA_IFACE *iface, const char *device_name, int baud);
int VISCA_close_serial(VISCA_IFACE *iface);
int VISCA_unread_bytes(VISCA_IFACE *iface, uint8_t *buffer, uint32_t *buffer_size);
int VISCA_usleep(uint32_t useconds);
void _VISCA_init_packet(VISCA_PACKET *packet);
void _VISCA_append_byte(VISCA_PACKET *packet, uint8_t byte);
int _VISCA_write_packet_data(VISCA_IFACE *iface, VISCA_CAMERA *camera, VISCA_PACKET *packet);
int _VISCA_send_packet(VISCA_IFACE *iface, VISCA_CAMERA *camera, VISCA_PACKET *packet);
int _VISCA_get_packet(VISCA_IFACE *iface);
int _VISCA_get_reply(VISCA_IFACE *iface, VISCA_CAMERA *camera);
int _VISCA_send_packet_with_reply(VISCA_IFACE *iface, VISCA_CAMERA *camera, VISCA_PACKET *packet);

// ---- special builders ----
int VISCA_set_address(VISCA_IFACE *iface, int *camera_num);
int VISCA_clear(VISCA_IFACE *iface, VISCA_CAMERA *camera);
int VISCA_get_camera_info(VISCA_IFACE *iface, VISCA_CAMERA *camera);
int VISCA_set_menu(VISCA_IFACE *iface, VISCA_CAMERA *camera, int on);

// ---- builders of the table (libvisca_commands.inc) ----
#define VISCA_CMD0(name, cat, b1, b2) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera);
#define VISCA_CMD1(name, cat, b1) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t value);
#define VISCA_CMDN(name, cat, b1) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t value);
#define VISCA_CMDS(name, cat, b1, base) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t speed);
#define VISCA_INQ8(name, cat, b1) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *value);
#define VISCA_INQ16(name, cat, b1) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint16_t *value);
#include "libvisca_commands.inc"
#undef VISCA_CMD0
#undef VISCA_CMD1
#undef VISCA_CMDN
#undef VISCA_CMDS
#undef VISCA_INQ8
#undef VISCA_INQ16

int VISCA_set_zoom_and_focus_value(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t zoom, uint32_t focus);
