/*
 * Implements a VISCA camera link over a POSIX serial descriptor. Packets are built byte by byte,
 * given the address header and terminator, and written; packets are then read until the reply that
 * belongs to them arrives. Every builder sends through exchange or _VISCA_send_packet_with_reply,
 * both of which end in _VISCA_get_reply. When a builder decodes inquiry data, ibuf and bytes
 * therefore hold the reply that was just accepted. The iface carries the state shared by sending
 * and receiving: the inquiry flag of the packet in flight, the reply-wait limit and the last error
 * code. Exchanges on one iface cannot overlap, because each one overwrites that state.
 */
#include "libvisca_posix.h"

#include "ctrl_reply.h"
#include "qx_log.h"
#include "serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
constexpr const char *kSource = "libvisca_posix";

// A VISCA packet ends at the 0xFF just stored. VISCA_parse_reply later rejects any packet that
// holds an earlier 0xFF.
bool visca_end(const uint8_t *buf, size_t len)
{
    return buf[len - 1] == 0xFF;
}

// Sends the low 16 bits of v as four nibble bytes, most significant first: 0x1234 becomes 01 02 03
// 04. Bits above 15 are dropped.
void append_nibbles(VISCA_PACKET *p, uint32_t v)
{
    _VISCA_append_byte(p, static_cast<uint8_t>((v >> 12) & 0x0F));
    _VISCA_append_byte(p, static_cast<uint8_t>((v >> 8) & 0x0F));
    _VISCA_append_byte(p, static_cast<uint8_t>((v >> 4) & 0x0F));
    _VISCA_append_byte(p, static_cast<uint8_t>(v & 0x0F));
}

// Puts the given bytes after the reserved header byte and runs a full send-and-reply exchange. The
// result is VISCA_SUCCESS only once this camera's own completion arrives.
int exchange(VISCA_IFACE *iface, VISCA_CAMERA *camera, std::initializer_list<uint8_t> bytes)
{
    VISCA_PACKET p;
    _VISCA_init_packet(&p);
    for (uint8_t b : bytes)
        _VISCA_append_byte(&p, b);
    return _VISCA_send_packet_with_reply(iface, camera, &p);
}

// The data of the completion in the input buffer, once it holds at least n bytes.
const uint8_t *completion_data(const VISCA_IFACE *iface, int n)
{
    // A completion is the header, the kind, n data bytes and the terminator, so it needs at least
    // 3 + n bytes; n = 4 needs 7. The pointer aims into ibuf and stays valid only until the next
    // packet is read.
    return iface->bytes >= 3 + n ? iface->ibuf + 2 : nullptr;
}

// Sends an inquiry; the data of its completion (at least n bytes) or null.
const uint8_t *inquire(VISCA_IFACE *iface, VISCA_CAMERA *camera, std::initializer_list<uint8_t> bytes, int n)
{
    if (exchange(iface, camera, bytes) != VISCA_SUCCESS)
        return nullptr;
    return completion_data(iface, n);
}

// Appends pan, then tilt, as four nibbles each. A negative int wraps through the uint32_t cast, so
// -1 is sent as 0F 0F 0F 0F.
int send_with_positions(VISCA_IFACE *iface, VISCA_CAMERA *camera, std::initializer_list<uint8_t> head, int pan,
                        int tilt)
{
    VISCA_PACKET p;
    _VISCA_init_packet(&p);
    for (uint8_t b : head)
        _VISCA_append_byte(&p, b);
    append_nibbles(&p, static_cast<uint32_t>(pan));
    append_nibbles(&p, static_cast<uint32_t>(tilt));
    return _VISCA_send_packet_with_reply(iface, camera, &p);
}

// which selects the inquiry. The first two data bytes are passed through whole, and only the low
// nibble of the third is kept as status.
int object_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t which, uint8_t *xpos, uint8_t *ypos,
                    uint8_t *status)
{
    const uint8_t *d = inquire(iface, camera, {0x09, 0x07, which}, 3);
    if (!d)
        return VISCA_FAILURE;
    *xpos = d[0];
    *ypos = d[1];
    *status = d[2] & 0x0F;
    return VISCA_SUCCESS;
}

// Sends one half of a title, with half as the selector byte. Exactly ten chars are copied, so
// chars must hold ten readable bytes, whatever NULs they contain.
int title_exchange(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t half, const char *chars)
{
    VISCA_PACKET p;
    _VISCA_init_packet(&p);
    for (uint8_t b : std::initializer_list<uint8_t>{0x01, 0x04, 0x73, half})
        _VISCA_append_byte(&p, b);
    for (int i = 0; i < 10; ++i)
        _VISCA_append_byte(&p, static_cast<uint8_t>(chars[i]));
    return _VISCA_send_packet_with_reply(iface, camera, &p);
}
} // namespace

// ---- transport ----

int VISCA_open_serial(VISCA_IFACE *iface, const char *device_name, int baud)
{
    // SERIAL_open also fills iface->options. On failure port_fd is set to -1, so
    // VISCA_close_serial reports the port as not open.
    int fd = SERIAL_open(device_name, baud, &iface->options);
    if (fd < 0)
    {
        std::fprintf(stderr, "(%s): cannot open serial device %s\n", kSource, device_name ? device_name : "");
        iface->port_fd = -1;
        return VISCA_FAILURE;
    }
    // The controller's address 0 goes into the high bits of every header byte that
    // _VISCA_send_packet builds.
    iface->address = 0;
    iface->port_fd = fd;
    return VISCA_SUCCESS;
}

int VISCA_close_serial(VISCA_IFACE *iface)
{
    // port_fd -1 marks a closed port, so a second close returns VISCA_FAILURE instead of closing
    // that descriptor number again.
    if (iface->port_fd == -1)
        return VISCA_FAILURE;
    close(iface->port_fd);
    iface->port_fd = -1;
    return VISCA_SUCCESS;
}

// *buffer_size is both in and out: the capacity on entry and the number of bytes read on return.
// The read asks for no more than FIONREAD reports as waiting. A failed ioctl, nothing pending or a
// failed read all leave 0.
int VISCA_unread_bytes(VISCA_IFACE *iface, uint8_t *buffer, uint32_t *buffer_size)
{
    int pending = 0;
    if (ioctl(iface->port_fd, FIONREAD, &pending) < 0 || pending <= 0)
    {
        *buffer_size = 0;
        return VISCA_SUCCESS;
    }
    uint32_t want =
        static_cast<uint32_t>(pending) < *buffer_size ? static_cast<uint32_t>(pending) : *buffer_size;
    ssize_t n = read(iface->port_fd, buffer, want);
    *buffer_size = n > 0 ? static_cast<uint32_t>(n) : 0;
    return VISCA_FAILURE;
}

int VISCA_usleep(uint32_t useconds)
{
    return usleep(useconds);
}

void _VISCA_init_packet(VISCA_PACKET *packet)
{
    std::memset(packet, 0, sizeof *packet);
    // Byte 0 is left for the header that _VISCA_send_packet writes from the addresses, so builders
    // start appending at byte 1.
    packet->length = 1; // byte 0 is the header
}

void _VISCA_append_byte(VISCA_PACKET *packet, uint8_t byte)
{
    // Bytes beyond the 32-byte array are dropped silently. _VISCA_send_packet then refuses a full
    // packet, since the terminator would not fit.
    if (packet->length < sizeof packet->bytes)
        packet->bytes[packet->length++] = byte;
}

int _VISCA_write_packet_data(VISCA_IFACE *iface, VISCA_CAMERA *, VISCA_PACKET *packet)
{
    ssize_t n;
    // The write is repeated only when a signal interrupted it. A short write counts as failure,
    // and the rest is not resent.
    do
        n = write(iface->port_fd, packet->bytes, packet->length);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(packet->length) ? VISCA_SUCCESS : VISCA_FAILURE;
}

int _VISCA_send_packet(VISCA_IFACE *iface, VISCA_CAMERA *camera, VISCA_PACKET *packet)
{
    // Addresses have three bits and broadcast is a flag, so larger values would spill into other
    // bits of the header.
    if (iface->address > 7 || camera->address > 7 || iface->broadcast > 1)
    {
        std::fprintf(stderr, "(%s): Invalid header parameters\n", kSource);
        std::fprintf(stderr, " %d %d %d   \n", iface->address, camera->address, iface->broadcast);
        return VISCA_FAILURE;
    }
    if (packet->length >= sizeof packet->bytes)
        return VISCA_FAILURE; // no room for the terminator
    // For example, a broadcast from address 0 gives 0x88, and address 0 sending to camera 1 gives
    // 0x81.
    if (iface->broadcast)
        packet->bytes[0] = static_cast<uint8_t>(0x88 | (iface->address << 4));
    else
        packet->bytes[0] = static_cast<uint8_t>(0x80 | (iface->address << 4) | camera->address);
    // Inquiries (command byte 0x09) get no acknowledge. _VISCA_get_reply uses this flag to decide
    // which completion socket to accept.
    iface->inquiry = packet->length > 1 && packet->bytes[1] == 0x09;
    _VISCA_append_byte(packet, 0xFF);
    // A reply that came after its exchange gave up must not answer this one.
    SERIAL_drain(iface->port_fd);
    return _VISCA_write_packet_data(iface, camera, packet);
}

namespace
{
int get_packet_within(VISCA_IFACE *iface, int wait_ms)
{
    // reply_wait_counter holds the wait limit only while the read runs and is cleared afterwards.
    iface->reply_wait_counter = wait_ms;
    int n = SERIAL_read_packet(iface->port_fd, iface->ibuf, sizeof iface->ibuf, wait_ms, visca_end);
    iface->reply_wait_counter = 0;
    if (n == -2)
        LOG_ERR("reply of %zu bytes without terminator discarded", sizeof iface->ibuf);
    // Any failure, -2 included, sets bytes to 0, so completion_data and the builders cannot decode
    // an older reply left in ibuf.
    if (n < 0)
    {
        iface->bytes = 0;
        return VISCA_FAILURE;
    }
    iface->bytes = n;
    return VISCA_SUCCESS;
}
} // namespace

int _VISCA_get_packet(VISCA_IFACE *iface)
{
    // Reads one raw packet with the plain limit, without the completion factor and without parsing
    // it.
    return get_packet_within(iface, iface->reply_wait_limit);
}

int _VISCA_get_reply(VISCA_IFACE *iface, VISCA_CAMERA *camera)
{
    // A command is acknowledged with a socket number and completed (or refused)
    // on that socket; an inquiry is answered at once. Replies of other cameras,
    // address replies and the late replies of earlier commands are skipped.
    int socket = -1;
    iface->error = 0;
    // At most VISCA_MAX_STRAY_PACKETS + 1 packets are read, which is 17. Malformed, foreign and
    // unmatched packets all count, and running out fails the exchange even if the completion would
    // still come.
    for (int i = 0; i <= VISCA_MAX_STRAY_PACKETS; ++i)
    {
        int wait = iface->reply_wait_limit;
        // After the acknowledge the wait grows by the factor, so a 100 ms limit becomes 800 ms. A
        // limit of 0 or below stays unbounded and is not multiplied.
        if (socket >= 0 && wait > 0)
            wait *= VISCA_COMPLETION_WAIT_FACTOR;
        if (get_packet_within(iface, wait) != VISCA_SUCCESS)
            return VISCA_FAILURE;
        VISCA_REPLY r;
        if (VISCA_parse_reply(iface->ibuf, static_cast<size_t>(iface->bytes), &r) != 0)
        {
            LOG_WARN("malformed VISCA reply (%d bytes) skipped", iface->bytes);
            continue;
        }
        // type records the kind of the last well-formed packet, even one from another camera that
        // is then skipped.
        iface->type = r.kind;
        // sender comes from bits 4 to 6 of the reply header, so camera 1 answering with 0x90
        // matches address 1.
        if (r.sender != camera->address)
            continue;
        switch (r.kind)
        {
        case VISCA_REPLY_ACK:
            // An acknowledge to an inquiry is ignored. For a command it names the socket whose
            // completion ends the wait, and a later acknowledge replaces it.
            if (!iface->inquiry)
                socket = r.socket;
            break;
        case VISCA_REPLY_COMPLETION:
            // Before any acknowledge, socket is -1, which no 4-bit socket equals, so a command
            // cannot end on a stray completion. An inquiry ends only on a completion on socket 0.
            if (iface->inquiry ? r.socket == 0 : r.socket == socket)
                return VISCA_SUCCESS;
            break;
        case VISCA_REPLY_ERROR:
            // Errors on socket 0 answer the packet itself (syntax, length,
            // buffer full); others belong to the command on their socket.
            if (r.socket == 0 || r.socket == socket)
            {
                // error stays set after the failure for the caller. It was cleared at the start,
                // so 0 means the failure was not an error reply.
                iface->error = r.error;
                return VISCA_FAILURE;
            }
            break;
        default:
            break;
        }
    }
    return VISCA_FAILURE;
}

int _VISCA_send_packet_with_reply(VISCA_IFACE *iface, VISCA_CAMERA *camera, VISCA_PACKET *packet)
{
    if (_VISCA_send_packet(iface, camera, packet) != VISCA_SUCCESS)
        return VISCA_FAILURE;
    return _VISCA_get_reply(iface, camera);
}

// ---- special builders ----

int VISCA_set_address(VISCA_IFACE *iface, int *camera_num)
{
    // broadcast_cam is only zeroed to pass the address check; with broadcast set, its address does
    // not enter the header.
    VISCA_CAMERA broadcast_cam{};
    VISCA_PACKET p;
    _VISCA_init_packet(&p);
    _VISCA_append_byte(&p, 0x30);
    _VISCA_append_byte(&p, 0x01);
    // broadcast is set just for this send and restored before any return, so later packets go to
    // single cameras again.
    int saved = iface->broadcast;
    iface->broadcast = 1;
    int rc = _VISCA_send_packet(iface, &broadcast_cam, &p);
    iface->broadcast = saved;
    // The answer is one raw packet read by _VISCA_get_packet rather than matched by
    // _VISCA_get_reply, so socket and sender rules do not apply to it.
    if (rc != VISCA_SUCCESS || _VISCA_get_packet(iface) != VISCA_SUCCESS)
        return VISCA_FAILURE;
    // The reply must be a whole number of 4-byte packets. The byte before the last terminator,
    // minus one, is taken: 88 30 02 FF gives 1. Results of 0 or above 7 fail.
    if (iface->bytes % 4 != 0)
        return VISCA_FAILURE;
    *camera_num = iface->ibuf[iface->bytes - 2] - 1;
    return *camera_num == 0 || *camera_num > 7 ? VISCA_FAILURE : VISCA_SUCCESS;
}

int VISCA_clear(VISCA_IFACE *iface, VISCA_CAMERA *camera)
{
    return exchange(iface, camera, {0x01, 0x00, 0x01});
}

int VISCA_get_camera_info(VISCA_IFACE *iface, VISCA_CAMERA *camera)
{
    VISCA_PACKET p;
    _VISCA_init_packet(&p);
    // The header comes from the camera address alone, and the terminator is appended by hand,
    // bypassing _VISCA_send_packet. The iface address and broadcast flag are ignored, so the
    // inquiry flag and the drain are set here instead.
    p.bytes[0] = static_cast<uint8_t>(0x80 | (camera->address & 0x07));
    for (uint8_t b : {0x09, 0x00, 0x02, 0xFF})
        _VISCA_append_byte(&p, b);
    iface->inquiry = 1;
    SERIAL_drain(iface->port_fd);
    if (_VISCA_write_packet_data(iface, camera, &p) != VISCA_SUCCESS ||
        _VISCA_get_reply(iface, camera) != VISCA_SUCCESS)
        return VISCA_FAILURE;
    // Exactly ten bytes are accepted: header, kind, then vendor, model and ROM version as two
    // bytes each, high byte first, then the socket count and the terminator.
    if (iface->bytes != 10)
        return VISCA_FAILURE;
    const uint8_t *b = iface->ibuf;
    camera->vendor = (b[2] << 8) + b[3];
    camera->model = (b[4] << 8) + b[5];
    camera->rom_version = (b[6] << 8) + b[7];
    camera->socket_num = b[8];
    return VISCA_SUCCESS;
}

int VISCA_set_menu(VISCA_IFACE *iface, VISCA_CAMERA *camera, int on)
{
    // Any value other than 1 sends 0x02.
    return exchange(iface, camera, {0x01, 0x04, 0xDF, static_cast<uint8_t>(on == 1 ? 0x01 : 0x02)});
}

int VISCA_set_zoom_and_focus_value(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t zoom, uint32_t focus)
{
    VISCA_PACKET p;
    _VISCA_init_packet(&p);
    for (uint8_t b : {0x01, 0x04, 0x47})
        _VISCA_append_byte(&p, b);
    // Zoom and focus follow as four nibbles each, giving 11 bytes before the terminator.
    append_nibbles(&p, zoom);
    append_nibbles(&p, focus);
    return _VISCA_send_packet_with_reply(iface, camera, &p);
}

int VISCA_set_pantilt_absolute_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t pan_speed,
                                        uint32_t tilt_speed, int pan_position, int tilt_position)
{
    return send_with_positions(iface, camera,
                               {0x01, 0x06, 0x02, static_cast<uint8_t>(pan_speed), static_cast<uint8_t>(tilt_speed)},
                               pan_position, tilt_position);
}

int VISCA_set_pantilt_relative_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t pan_speed,
                                        uint32_t tilt_speed, int pan_position, int tilt_position)
{
    return send_with_positions(iface, camera,
                               {0x01, 0x06, 0x03, static_cast<uint8_t>(pan_speed), static_cast<uint8_t>(tilt_speed)},
                               pan_position, tilt_position);
}

int VISCA_set_pantilt_limit_upright(VISCA_IFACE *iface, VISCA_CAMERA *camera, int pan_limit, int tilt_limit)
{
    return send_with_positions(iface, camera, {0x01, 0x06, 0x07, 0x00, 0x01}, pan_limit, tilt_limit);
}

int VISCA_set_pantilt_limit_downleft(VISCA_IFACE *iface, VISCA_CAMERA *camera, int pan_limit, int tilt_limit)
{
    return send_with_positions(iface, camera, {0x01, 0x06, 0x07, 0x00, 0x00}, pan_limit, tilt_limit);
}

int VISCA_set_title_params(VISCA_IFACE *iface, VISCA_CAMERA *camera, const VISCA_TITLE *title)
{
    if (!title)
        return VISCA_FAILURE;
    // Only the low byte of each parameter is sent, and the six trailing bytes are always zero.
    return exchange(iface, camera,
                    {0x01, 0x04, 0x73, 0x00, static_cast<uint8_t>(title->vposition),
                     static_cast<uint8_t>(title->hposition), static_cast<uint8_t>(title->color),
                     static_cast<uint8_t>(title->blink), 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
}

int VISCA_set_title(VISCA_IFACE *iface, VISCA_CAMERA *camera, const VISCA_TITLE *title)
{
    if (!title)
        return VISCA_FAILURE;
    // Both halves are sent even if the first fails. With VISCA_FAILURE at 255, the sum is 0 only
    // when both succeed, 255 for one failure and 510 for two.
    int first = title_exchange(iface, camera, 0x01, title->title);
    int second = title_exchange(iface, camera, 0x02, title->title + 10);
    return first + second;
}

int VISCA_set_date_time(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t year, uint32_t month, uint32_t day,
                        uint32_t hour, uint32_t minute)
{
    VISCA_PACKET p;
    _VISCA_init_packet(&p);
    for (uint8_t b : {0x01, 0x04, 0x70})
        _VISCA_append_byte(&p, b);
    // Each value is sent as its tens digit, then its units digit; higher digits are dropped. So 45
    // gives 04 05, and 123 gives 02 03.
    for (uint32_t v : {year, month, day, hour, minute})
    {
        _VISCA_append_byte(&p, static_cast<uint8_t>((v / 10) % 10));
        _VISCA_append_byte(&p, static_cast<uint8_t>(v % 10));
    }
    return _VISCA_send_packet_with_reply(iface, camera, &p);
}

int VISCA_set_spot_ae_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t x_position, uint8_t y_position)
{
    // Each position byte becomes two nibbles, high first: 0x3A is sent as 03 0A.
    return exchange(iface, camera,
                    {0x01, 0x04, 0x29, static_cast<uint8_t>(x_position >> 4), static_cast<uint8_t>(x_position & 0x0F),
                     static_cast<uint8_t>(y_position >> 4), static_cast<uint8_t>(y_position & 0x0F)});
}

int VISCA_set_register(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t reg_num, uint32_t reg_val)
{
    // reg_num goes out as one byte. Only the low eight bits of reg_val are sent, as two nibbles.
    return exchange(iface, camera,
                    {0x01, 0x04, 0x24, static_cast<uint8_t>(reg_num), static_cast<uint8_t>((reg_val >> 4) & 0x0F),
                     static_cast<uint8_t>(reg_val & 0x0F)});
}

int VISCA_get_pantilt_maxspeed(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *max_pan_speed,
                               uint8_t *max_tilt_speed)
{
    const uint8_t *d = inquire(iface, camera, {0x09, 0x06, 0x11}, 2);
    if (!d)
        return VISCA_FAILURE;
    *max_pan_speed = d[0];
    *max_tilt_speed = d[1];
    return VISCA_SUCCESS;
}

int VISCA_get_pantilt_position(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint16_t *pan_position,
                               uint16_t *tilt_position)
{
    const uint8_t *d = inquire(iface, camera, {0x09, 0x06, 0x12}, 8);
    if (!d)
        return VISCA_FAILURE;
    // Each position is four nibbles, masked to their low four bits and read high first. The tilt
    // nibbles start four bytes after the pan ones.
    auto word = [](const uint8_t *n)
    { return static_cast<uint16_t>((n[0] & 0x0F) << 12 | (n[1] & 0x0F) << 8 | (n[2] & 0x0F) << 4 | (n[3] & 0x0F)); };
    *pan_position = word(d);
    *tilt_position = word(d + 4);
    return VISCA_SUCCESS;
}

int VISCA_get_register(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t reg_num, uint8_t *reg_val)
{
    const uint8_t *d = inquire(iface, camera, {0x09, 0x04, 0x24, static_cast<uint8_t>(reg_num)}, 2);
    if (!d)
        return VISCA_FAILURE;
    *reg_val = static_cast<uint8_t>(d[0] * 16 + d[1]);
    return VISCA_SUCCESS;
}

int VISCA_get_at_obj_pos(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *xpos, uint8_t *ypos, uint8_t *status)
{
    return object_position(iface, camera, 0x20, xpos, ypos, status);
}

int VISCA_get_md_obj_pos(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *xpos, uint8_t *ypos, uint8_t *status)
{
    return object_position(iface, camera, 0x21, xpos, ypos, status);
}

// ---- builders of the table ----

#define VISCA_CMD0(name, cat, b1, b2)                                                                        \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera)                                                       \
    {                                                                                                        \
        return exchange(iface, camera, {0x01, cat, b1, b2});                                                 \
    }
// The table builders below are expanded once for each entry of libvisca_commands.inc, and the
// header expands the same file into declarations. VISCA_CMD1 sends value as one byte, keeping only
// its low eight bits.
#define VISCA_CMD1(name, cat, b1)                                                                            \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t value)                                       \
    {                                                                                                        \
        return exchange(iface, camera, {0x01, cat, b1, static_cast<uint8_t>(value)});                        \
    }
// The value goes out as four nibbles, so only its low 16 bits count.
#define VISCA_CMDN(name, cat, b1)                                                                            \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t value)                                       \
    {                                                                                                        \
        VISCA_PACKET p;                                                                                      \
        _VISCA_init_packet(&p);                                                                              \
        for (uint8_t b : {0x01, cat, b1})                                                                    \
            _VISCA_append_byte(&p, b);                                                                       \
        append_nibbles(&p, value);                                                                           \
        return _VISCA_send_packet_with_reply(iface, camera, &p);                                             \
    }
// Speed is cut to three bits and merged into base: base 0x20 with speed 5 gives 0x25, and speed 9
// gives 0x21.
#define VISCA_CMDS(name, cat, b1, base)                                                                      \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t speed)                                       \
    {                                                                                                        \
        return exchange(iface, camera, {0x01, cat, b1, static_cast<uint8_t>(base | (speed & 0x07))});        \
    }
// One data byte, passed through unchanged.
#define VISCA_INQ8(name, cat, b1)                                                                            \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *value)                                       \
    {                                                                                                        \
        if (exchange(iface, camera, {0x09, cat, b1}) != VISCA_SUCCESS)                                       \
            return VISCA_FAILURE;                                                                            \
        const uint8_t *d = completion_data(iface, 1);                                                        \
        if (!d)                                                                                              \
            return VISCA_FAILURE;                                                                            \
        *value = d[0];                                                                                       \
        return VISCA_SUCCESS;                                                                                \
    }
// Four data bytes read as nibbles, most significant first: 01 02 03 04 gives 0x1234.
#define VISCA_INQ16(name, cat, b1)                                                                           \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint16_t *value)                                      \
    {                                                                                                        \
        if (exchange(iface, camera, {0x09, cat, b1}) != VISCA_SUCCESS)                                       \
            return VISCA_FAILURE;                                                                            \
        const uint8_t *d = completion_data(iface, 4);                                                        \
        if (!d)                                                                                              \
            return VISCA_FAILURE;                                                                            \
        *value = static_cast<uint16_t>((d[0] << 12) + (d[1] << 8) + (d[2] << 4) + d[3]);                     \
        return VISCA_SUCCESS;                                                                                \
    }
// The entry gives the whole packet body, for commands that fit none of the fixed shapes.
#define VISCA_CMDB(name, ...)                                                                                \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera)                                                       \
    {                                                                                                        \
        return exchange(iface, camera, {__VA_ARGS__});                                                       \
    }
// Like VISCA_CMD1, with one more fixed byte before the value.
#define VISCA_CMD2(name, cat, b1, b2)                                                                        \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t value)                                       \
    {                                                                                                        \
        return exchange(iface, camera, {0x01, cat, b1, b2, static_cast<uint8_t>(value)});                   \
    }
// Pan-tilt drive: both speeds as single bytes, then the entry's two direction bytes.
#define VISCA_CMDPT(name, d1, d2)                                                                            \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint32_t pan_speed, uint32_t tilt_speed)              \
    {                                                                                                        \
        return exchange(iface, camera,                                                                       \
                        {0x01, 0x06, 0x01, static_cast<uint8_t>(pan_speed), static_cast<uint8_t>(tilt_speed), \
                         d1, d2});                                                                           \
    }
// Two whole data bytes, high first: 01 02 gives 0x0102.
#define VISCA_INQW(name, cat, b1)                                                                            \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint16_t *value)                                      \
    {                                                                                                        \
        const uint8_t *d = inquire(iface, camera, {0x09, cat, b1}, 2);                                       \
        if (!d)                                                                                              \
            return VISCA_FAILURE;                                                                            \
        *value = static_cast<uint16_t>(d[0] * 256 + d[1]);                                                   \
        return VISCA_SUCCESS;                                                                                \
    }
// Keeps only the low nibble of the second data byte. The first byte counts toward the length check
// and is otherwise ignored.
#define VISCA_INQLOW(name, cat, b1)                                                                          \
    int name(VISCA_IFACE *iface, VISCA_CAMERA *camera, uint8_t *value)                                       \
    {                                                                                                        \
        const uint8_t *d = inquire(iface, camera, {0x09, cat, b1}, 2);                                       \
        if (!d)                                                                                              \
            return VISCA_FAILURE;                                                                            \
        *value = static_cast<uint8_t>(d[1] & 0x0F);                                                          \
        return VISCA_SUCCESS;                                                                                \
    }
#include "libvisca_commands.inc"
