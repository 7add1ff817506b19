// Parsers of the replies of serial camera modules: a VISCA block camera and an
// HVR ICD thermal core. Pure functions over a received packet (no I/O), shared
// by the transports and the simulated modules.
#pragma once
#include <cstddef>
#include <cstdint>

// VISCA reply kinds (upper nibble of byte 1).
enum
{
    VISCA_REPLY_ADDRESS = 0x30,
    VISCA_REPLY_ACK = 0x40,
    VISCA_REPLY_COMPLETION = 0x50,
    VISCA_REPLY_ERROR = 0x60,
};

// Error codes carried by a VISCA error reply (byte 2).
enum
{
    VISCA_ERR_LENGTH = 0x01,
    VISCA_ERR_SYNTAX = 0x02,
    VISCA_ERR_BUFFER_FULL = 0x03,
    VISCA_ERR_CANCELLED = 0x04,
    VISCA_ERR_NO_SOCKET = 0x05,
    VISCA_ERR_NOT_EXECUTABLE = 0x41,
};

struct VISCA_REPLY
{
    int sender;          // camera address in the address byte (bits 4-6)
    int kind;            // VISCA_REPLY_*
    int socket;          // low nibble of byte 1
    const uint8_t *data; // bytes between byte 1 and the terminator
    size_t data_len;
    int error; // byte 2 of an error reply, else 0
};

// Parses one VISCA packet (address byte, kind, data, terminator 0xFF). Returns 0,
// or -1 for a packet that is not a well-formed reply: too short, no terminator,
// a terminator inside, an address byte without bit 7, an unknown kind, an
// acknowledge with data or an error reply without its code.
int VISCA_parse_reply(const uint8_t *buf, size_t len, VISCA_REPLY *out);

// A 16-bit value sent as four nibbles, most significant first; -1 when a byte
// holds more than a nibble.
int VISCA_nibbles_to_u16(const uint8_t *four);

// HVR ICD frames: 02 01 06 code d0..d7 checksum 03, checksum = XOR of bytes 1..11.
constexpr size_t HVR_ICD_FRAME_LEN = 14;
constexpr uint8_t HVR_ICD_STX = 0x02;
constexpr uint8_t HVR_ICD_ETX = 0x03;

struct HVR_ICD_REPLY
{
    uint8_t code;
    uint8_t data[8];
};

uint8_t HVR_ICD_checksum(const uint8_t *frame); // XOR of bytes 1 to 11 of a frame

// Whether the byte just stored ends an HVR ICD reply of len bytes: a frame that
// starts with 02 ends at an 03 from its 14th byte on (a data byte or checksum of
// 03 does not cut it), anything else at the first 03.
bool HVR_ICD_reply_ends(const uint8_t *buf, size_t len);

// Parses one HVR ICD frame. 0, or -1 when the length, the fixed bytes, the
// checksum or the end byte are wrong.
int HVR_ICD_parse_reply(const uint8_t *buf, size_t len, HVR_ICD_REPLY *out);
