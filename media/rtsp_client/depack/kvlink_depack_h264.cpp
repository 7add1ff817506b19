// H.264 (RTP packetization mode 1: single NAL unit, STAP-A, FU-A) to Annex-B.
#include "kvlink_depack_internal.h"

#include <cstring>

using kvlink_depack_detail::log;

namespace
{
constexpr unsigned char kStartCode[4] = {0, 0, 0, 1};

// Writes a start code and n bytes at out; false when they do not fit.
bool put_unit(kvlink_depack_t *d, size_t out, const unsigned char *nal, size_t n)
{
    if (out > d->buff_size || n + 4 > d->buff_size - out)
        return false;
    std::memcpy(d->buff + out, kStartCode, 4);
    std::memcpy(d->buff + out + 4, nal, n);
    return true;
}

// Appends a fragment to the NAL unit under assembly; false when it does not fit.
bool append(kvlink_depack_t *d, const unsigned char *p, size_t n)
{
    size_t have = static_cast<size_t>(d->buffer_len);
    if (have > d->buff_size || n > d->buff_size - have)
        return false;
    std::memcpy(d->buff + have, p, n);
    return true;
}
} // namespace

int h264_make_frame(kvlink_depack_t *d, const char *payload, unsigned len)
{
    if (!d || !payload || len == 0)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(payload);
    int type = p[0] & 0x1f;
    log(10, "h264_make_frame nalu_type(%d)\n", type);
    // A unit that lost packets is never finished from the fragments after the gap.
    if (d->discontinuity || d->buffer_len < 0)
        d->buffer_len = 0;

    if (type >= 1 && type <= 12) {
        // A whole NAL unit: a fragmented unit still under assembly lost its end.
        d->buffer_len = 0;
        if (!put_unit(d, 0, p, len)) {
            log(3, "ERROR: SINGLE NAL SIZE is too big %d:%d\n", static_cast<int>(len) + 4,
                static_cast<int>(d->buff_size));
            return 0;
        }
        return static_cast<int>(len) + 4;
    }
    if (type == 24) { // STAP-A
        d->buffer_len = 0;
        size_t out = 0;
        size_t pos = 1;
        while (pos + 1 < len) {
            size_t size = static_cast<size_t>(p[pos]) << 8 | p[pos + 1];
            pos += 2;
            if (size > len - pos) {
                log(3, "ERROR: STAP-A unit size %zu exceeds the packet (%zu bytes left)\n", size, len - pos);
                return 0;
            }
            if (size == 0)
                continue;
            if (!put_unit(d, out, p + pos, size)) {
                if (out == 0)
                    log(3, "ERROR: STAP-A SIZE is too big %d:%d\n", static_cast<int>(size) + 4,
                        static_cast<int>(d->buff_size));
                else
                    log(3, "ERROR: STAP-A- SIZE is too big %d:%d\n", static_cast<int>(out + size) + 4,
                        static_cast<int>(d->buff_size));
            } else
                out += size + 4;
            pos += size;
        }
        return static_cast<int>(out);
    }
    if (type == 28) { // FU-A
        if (len < 2)
            return 0;
        const unsigned char fu = p[1];
        const size_t frag = len - 2;
        if (fu & 0x80) { // start
            const unsigned char nal = static_cast<unsigned char>((p[0] & 0xe0) | (fu & 0x1f));
            d->buffer_len = 0;
            if (frag + 5 > d->buff_size) {
                log(3, "ERROR: NAL SIZE is too big %d:%d\n", static_cast<int>(frag) + 5,
                    static_cast<int>(d->buff_size));
                return 0;
            }
            std::memcpy(d->buff, kStartCode, 4);
            d->buff[4] = static_cast<char>(nal);
            std::memcpy(d->buff + 5, p + 2, frag);
            d->buffer_len = static_cast<int>(len) + 3;
            return 0;
        }
        if (d->buffer_len == 0)
            return 0; // no start fragment: the unit is dropped
        if (!(fu & 0x40)) { // middle
            if (!append(d, p + 2, frag)) {
                log(3, "ERROR: HEADER2 SIZE is too big %d:%d\n", d->buffer_len + static_cast<int>(frag),
                    static_cast<int>(d->buff_size));
                d->buffer_len = 0; // the whole unit is dropped, not delivered with a hole
                return 0;
            }
            d->buffer_len += static_cast<int>(frag);
            return 0;
        }
        // end
        if (!append(d, p + 2, frag)) {
            log(3, "ERROR: HEADER SIZE is too big %d:%d\n", d->buffer_len + static_cast<int>(frag),
                static_cast<int>(d->buff_size));
            d->buffer_len = 0;
            return 0;
        }
        int r = d->buffer_len + static_cast<int>(frag);
        d->buffer_len = 0;
        return r;
    }
    return 0;
}
