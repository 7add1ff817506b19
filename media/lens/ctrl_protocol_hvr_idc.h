// The serial control protocol of the HVR ICD thermal cores: fixed 14-byte
// packets 02 01 06 code d0..d7 checksum 03 (checksum = XOR of bytes 1 to 11),
// a serial transport that traces every packet in hex on standard output, one
// function per core command, and a driver for up to two cores (video inputs 0
// and 1). Results: 0 or -1.
//
// A core acknowledges a command with a frame that carries the command's code;
// a frame with another code is its refusal. The command functions only send;
// HVR_ICD_check_reply reads and judges the answer.
#pragma once
#include <cstdint>
#include <termios.h>

constexpr int HVR_ICD_INPUT_BUFFER_SIZE = 1024;

struct HVR_ICD_PACKET
{
    uint8_t bytes[32];
    uint32_t length;
};

struct HVR_ICD_IFACE
{
    int port_fd;
    struct termios options;
    uint8_t ibuf[HVR_ICD_INPUT_BUFFER_SIZE];
    int bytes;
    int reply_wait_limit; // milliseconds per byte of a reply; 0 or below waits without a bound
    int reply_wait_counter;
};

// ---- driver ----
int ctrl_protocol_hvr_icd_open_dev(int index, const char *path, int baud);
int ctrl_protocol_hvr_icd_1ref_NUC(int index);
// The interface record of an input (for tools and tests), or null.
HVR_ICD_IFACE *ctrl_protocol_hvr_icd_iface(int index);

// ---- transport and packets ----
int HVR_ICD_open_serial(HVR_ICD_IFACE *iface, const char *path, int baud);
int HVR_ICD_close_serial(HVR_ICD_IFACE *iface);
void _HVR_ICD_open_packet(HVR_ICD_PACKET *packet);
void _HVR_ICD_append_byte(HVR_ICD_PACKET *packet, uint8_t byte);
void _HVR_ICD_close_packet(HVR_ICD_PACKET *packet);
int _HVR_ICD_write_packet_data(HVR_ICD_IFACE *iface, HVR_ICD_PACKET *packet);
// Receives one reply into the input buffer: a frame that starts with 02 ends at
// the first 03 from its 14th byte on (a data byte or checksum of 03 does not end
// it), anything else at the first 03. 0, or -1 on time-out, read error or a
// reply that fills the buffer without an end byte.
int _HVR_ICD_get_packet(HVR_ICD_IFACE *iface);
// Receives the answer to the command with the given code: 0 for its
// acknowledge; -1 for no answer, a malformed frame (length, fixed bytes,
// checksum) or a refusal, each logged.
int HVR_ICD_check_reply(HVR_ICD_IFACE *iface, uint8_t code);

// ---- commands (hvr_icd_commands.inc); data arguments send their low 8 bits ----
#define HVR_FIX(name, code, ...) int name(HVR_ICD_IFACE *iface);
#define HVR_V(name, code, pos, ...) int name(HVR_ICD_IFACE *iface, int v);
#define HVR_AB(name, code, pos_a, pos_b, ...) int name(HVR_ICD_IFACE *iface, int a, int b);
#include "hvr_icd_commands.inc"
#undef HVR_FIX
#undef HVR_V
#undef HVR_AB
