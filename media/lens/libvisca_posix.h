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

// Argument of the title builders.
struct VISCA_TITLE
{
    uint32_t vposition;
    uint32_t hposition;
    uint32_t color;
    uint32_t blink;
    char title[20];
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
#define VISCA_CMDB(name, ...) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera);
#define VISCA_CMD2(name, cat, b1, b2) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t value);
#define VISCA_CMDPT(name, d1, d2)                                                                            \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t pan_speed, uint32_t tilt_speed);
#define VISCA_INQW(name, cat, b1) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint16_t *value);
#define VISCA_INQLOW(name, cat, b1) int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *value);
#include "libvisca_commands.inc"
#undef VISCA_CMD0
#undef VISCA_CMD1
#undef VISCA_CMDN
#undef VISCA_CMDS
#undef VISCA_INQ8
#undef VISCA_INQ16
#undef VISCA_CMDB
#undef VISCA_CMD2
#undef VISCA_CMDPT
#undef VISCA_INQW
#undef VISCA_INQLOW

int VISCA_set_zoom_and_focus_value(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t zoom, uint32_t focus);

// Pan-tilt: 16-bit positions sent as four nibbles each.
int VISCA_set_pantilt_absolute_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t pan_speed,
                                        uint32_t tilt_speed, int pan_position, int tilt_position);
int VISCA_set_pantilt_relative_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t pan_speed,
                                        uint32_t tilt_speed, int pan_position, int tilt_position);
int VISCA_set_pantilt_limit_upright(VISCA_IFACE *iface, VISCA_CAMERA *camera, int pan_limit, int tilt_limit);
int VISCA_set_pantilt_limit_downleft(VISCA_IFACE *iface, VISCA_CAMERA *camera, int pan_limit, int tilt_limit);

// Titles: the parameters, then the 20 characters in two exchanges (the
// result is the sum of both results, so 0 only when both succeeded).
int VISCA_set_title_params(VISCA_IFACE *iface, VISCA_CAMERA *camera, const VISCA_TITLE *title);
int VISCA_set_title(VISCA_IFACE *iface, VISCA_CAMERA *camera, const VISCA_TITLE *title);
// Tens and units of year (its last two digits), month, day, hour and minute.
int VISCA_set_date_time(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t year, uint32_t month, uint32_t day,
                        uint32_t hour, uint32_t minute);
int VISCA_set_spot_ae_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t x_position, uint8_t y_position);
int VISCA_set_register(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t reg_num, uint32_t reg_val);

// Inquiries with more than one value.
int VISCA_get_pantilt_maxspeed(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *max_pan_speed,
                               uint8_t *max_tilt_speed);
int VISCA_get_pantilt_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint16_t *pan_position,
                               uint16_t *tilt_position);
int VISCA_get_register(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t reg_num, uint8_t *reg_val);
int VISCA_get_at_obj_pos(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *xpos, uint8_t *ypos, uint8_t *status);
int VISCA_get_md_obj_pos(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *xpos, uint8_t *ypos, uint8_t *status);
