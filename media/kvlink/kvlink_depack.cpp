// RTSP client library (kvlink): RTP payloads back to whole audio frames.
// G.711, L16 and similar payloads are taken as they are; AAC (RFC 3640,
// AAC-hbr) access units get ADTS headers. The video depacketisers are not
// needed by the back-channel, the only user of this library.
#include "kvlink.h"

#include <cstdlib>
#include <cstring>

namespace {

// ADTS sampling-frequency index table. Only the first 13 entries are valid, and the loops below
// search only those.
constexpr int AdtsSamplingRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};

const char *text_or_empty(const char *t)
{
    return t ? t : "";
}

} // namespace

// The rate follows the first '/' of the rtpmap: "mpeg4-generic/48000/2" gives index 3. No '/'
// assumes 44100, index 4. An unlisted rate gives -1, which callers mask to 15.
int adts_get_sampling_rate_index(const char *rtpmap)
{
    const char *s = std::strchr(text_or_empty(rtpmap), '/');
    long rate = s ? std::strtol(s + 1, nullptr, 10) : 44100;
    for (int i = 0; i < 13; i++)
        if (AdtsSamplingRates[i] == rate)
            return i;
    return -1;
}

// The channel count follows the second '/'. No '/' at all gives 2. A missing or non-numeric count
// gives 0.
int adts_get_chanel_cfg(const char *rtpmap)
{
    const char *s = std::strchr(text_or_empty(rtpmap), '/');
    if (!s)
        return 2;
    s = std::strchr(s + 1, '/');
    if (!s || s[1] < '0' || s[1] > '9')
        return 0;
    return static_cast<int>(std::strtol(s + 1, nullptr, 10) & 0xFF);
}

// The digits after "Profile=" give the profile, defaulting to 1. aac_make_frame keeps only the low
// 2 bits.
int adts_get_profile(const char *fmtp)
{
    const char *p = std::strstr(text_or_empty(fmtp), "Profile=");
    if (!p || p[8] < '0' || p[8] > '9')
        return 1;
    return static_cast<int>(std::strtol(p + 8, nullptr, 10) & 0xFF);
}

int aac_make_frame(rtsp_session_t *st, const char *au_section, unsigned len)
{
    auto *p = reinterpret_cast<const unsigned char *>(au_section);
    if (len < 2)
        return 0;
    // The first 16 bits are the AU-headers length in bits. Each header is 16 bits: a 13-bit size
    // and a 3-bit index. For example, 0x0010 means one AU, and a header of 0x0408 gives 129 bytes.
    const unsigned count = (static_cast<unsigned>(p[0]) << 8 | p[1]) / 16;
    if (count == 0)
        return 0;
    const unsigned hdr = (count + 1) * 2;
    unsigned total = 0;
    for (unsigned i = 0; i < count && 2 + 2 * i + 1 < len; i++)
        total += (static_cast<unsigned>(p[2 + 2 * i]) << 8 | p[3 + 2 * i]) >> 3;
    // A section whose AU sizes do not fit after the headers yields no frame.
    if (hdr > len || total > len - hdr) {
        rtsp_debug(3, "%s : audio size is incorrect(aac).\n", __FILE__);
        return 0;
    }
    const char *rtpmap = st->stream ? st->stream->rtpmap : nullptr;
    const int profile = adts_get_profile(st->stream ? st->stream->mlti_data : nullptr) & 3;
    const int sidx = adts_get_sampling_rate_index(rtpmap) & 0x0F;
    const int ch = adts_get_chanel_cfg(rtpmap) & 7;
    unsigned out = 0, in = hdr;
    for (unsigned i = 0; i < count; i++) {
        const unsigned size = (static_cast<unsigned>(p[2 + 2 * i]) << 8 | p[3 + 2 * i]) >> 3;
        const unsigned fl = size + 7;
        // A section that would overflow the frame buffer yields no frame at all.
        if (out + fl > KVLINK_FRAME_SIZE)
            return 0;
        auto *o = reinterpret_cast<unsigned char *>(st->buff) + out;
        o[0] = 0xFF;
        o[1] = 0xF1;
        // Byte 0xF1 means MPEG-4 with no CRC. This byte holds 2 bits of profile, 4 bits of
        // sampling index and the top channel bit.
        o[2] = static_cast<unsigned char>(profile << 6 | sidx << 2 | ch >> 2);
        o[3] = static_cast<unsigned char>((ch & 3) << 6 | fl >> 11);
        o[4] = static_cast<unsigned char>(fl >> 3);
        // The 13-bit frame length includes the 7-byte header. Buffer fullness is all ones, and
        // 0xFC sets zero extra raw data blocks.
        o[5] = static_cast<unsigned char>((fl & 7) << 5 | 0x1F);
        o[6] = 0xFC;
        std::memcpy(o + 7, p + in, size);
        out += fl;
        in += size;
    }
    return static_cast<int>(out);
}

int rtp_make_frame(rtsp_session_t *st, const char *packet, int packet_len, int header_len)
{
    // Payloads other than AAC are taken whole. AAC fragments gather in a_buff until a packet with
    // the marker bit completes the section. An overflow is logged and the gathered data dropped.
    if (!st->stream || header_len >= packet_len)
        return 0;
    const char *payload = packet + header_len;
    const int len = packet_len - header_len;
    switch (st->stream->sub_type) {
    case KVLINK_SUB_MP4V:
    case KVLINK_SUB_L16:
    case KVLINK_SUB_PCMA:
    case KVLINK_SUB_PCMU:
        std::memcpy(st->buff, payload, static_cast<size_t>(len));
        return len;
    case KVLINK_SUB_AAC: {
        const bool marker = (static_cast<unsigned char>(packet[1]) & 0x80) != 0;
        if (!marker) {
            if (st->b_buff_len + len < KVLINK_AAC_BUFFER) {
                std::memcpy(st->a_buff + st->b_buff_len, payload, static_cast<size_t>(len));
                st->b_buff_len += len;
            } else {
                rtsp_debug(6, "Sample is too big  %d\n", st->b_buff_len + len);
            }
            return 0;
        }
        if (st->b_buff_len == 0)
            return aac_make_frame(st, payload, static_cast<unsigned>(len));
        int r = 0;
        if (st->b_buff_len + len < KVLINK_AAC_BUFFER) {
            std::memcpy(st->a_buff + st->b_buff_len, payload, static_cast<size_t>(len));
            r = aac_make_frame(st, st->a_buff, static_cast<unsigned>(st->b_buff_len + len));
        } else {
            rtsp_debug(6, "Sample is too big  %d\n", st->b_buff_len + len);
        }
        std::memset(st->a_buff, 0, sizeof st->a_buff);
        st->b_buff_len = 0;
        return r;
    }
    default:
        return 0;
    }
}
