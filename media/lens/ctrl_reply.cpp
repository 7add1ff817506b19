/*
 * Checks and splits replies of the two camera protocols without doing any I/O. A VISCA packet is
 * checked for framing and kind, then returned as a view into the caller's buffer. An HVR ICD frame
 * is checked byte by byte and by its checksum, and its code and data are copied out.
 */
#include "ctrl_reply.h"

int VISCA_parse_reply(const uint8_t *buf, size_t len, VISCA_REPLY *out)
{
    if (!buf || !out || len < 3 || buf[len - 1] != 0xFF || !(buf[0] & 0x80))
        return -1;
    // Only the last byte may be 0xFF. An earlier one means that two packets, or a cut one, ran
    // together.
    for (size_t i = 0; i + 1 < len; ++i)
        if (buf[i] == 0xFF)
            return -1;
    VISCA_REPLY r{};
    r.sender = (buf[0] >> 4) & 0x07;
    r.kind = buf[1] & 0xF0;
    r.socket = buf[1] & 0x0F;
    r.data = buf + 2;
    // data points into buf, so the result is valid only as long as the caller's buffer is.
    // data_len leaves out the address, kind and terminator bytes, so a len of 5 gives 2.
    r.data_len = len - 3;
    switch (r.kind)
    {
    case VISCA_REPLY_ADDRESS:
    case VISCA_REPLY_COMPLETION:
        break;
    case VISCA_REPLY_ACK:
        if (r.data_len != 0)
            return -1;
        break;
    case VISCA_REPLY_ERROR:
        if (r.data_len != 1)
            return -1;
        r.error = buf[2];
        break;
    default:
        return -1;
    }
    *out = r;
    return 0;
}

int VISCA_nibbles_to_u16(const uint8_t *four)
{
    int v = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (four[i] > 0x0F)
            return -1;
        v = (v << 4) | four[i];
    }
    return v;
}

uint8_t HVR_ICD_checksum(const uint8_t *frame)
{
    uint8_t x = 0;
    for (int i = 1; i <= 11; ++i)
        x ^= frame[i];
    return x;
}

int HVR_ICD_parse_reply(const uint8_t *buf, size_t len, HVR_ICD_REPLY *out)
{
    if (!buf || !out || len != HVR_ICD_FRAME_LEN)
        return -1;
    if (buf[0] != HVR_ICD_STX || buf[1] != 0x01 || buf[2] != 0x06 || buf[13] != HVR_ICD_ETX)
        return -1;
    if (HVR_ICD_checksum(buf) != buf[12])
        return -1;
    out->code = buf[3];
    for (int i = 0; i < 8; ++i)
        out->data[i] = buf[4 + i];
    return 0;
}

bool HVR_ICD_reply_ends(const uint8_t *buf, size_t len)
{
    if (len == 0 || buf[len - 1] != HVR_ICD_ETX)
        return false;
    return buf[0] != HVR_ICD_STX || len >= HVR_ICD_FRAME_LEN;
}
