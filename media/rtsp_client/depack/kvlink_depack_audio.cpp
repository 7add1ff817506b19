// Audio depacketisers: AAC (mpeg4-generic, LATM) to ADTS frames and AMR to
// storage-format frames; and H.263 (RFC 4629) with its start code restored.
#include "kvlink_depack_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

using kvlink_depack_detail::log;

// Indexed by the 4-bit sampling-frequency index written into ADTS headers;
// adts_get_sampling_rate_index searches it by rate.
const int AdtsSamplingRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};
const int AdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                           16000, 12000, 11025, 8000,  7350,  0,     0,     0};

namespace
{
// AMR-NB speech frame sizes by frame type (octet-aligned): -1 not allowed, 0 no data.
constexpr int kAmrFrameSize[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};
// The 13-bit frame length of an ADTS header counts the header too.
constexpr size_t kAdtsMaxFrame = 0x1fff;
constexpr size_t kAdtsHeader = 7;

// The decimal number at p, or -1 when no digit is there.
long number_at(const char *p)
{
    if (!p || !std::isdigit(static_cast<unsigned char>(*p)))
        return -1;
    return std::strtol(p, nullptr, 10);
}

struct AdtsParams {
    int profile, index, channels;
};

// The ADTS fields of the stream; false (logged) when its rate has no ADTS index.
bool adts_params(const kvlink_depack_t *d, AdtsParams *a)
{
    a->index = adts_get_sampling_rate_index(d->rtpmap);
    if (a->index < 0) {
        log(3, "ERROR: sampling rate of '%s' has no ADTS index\n", d->rtpmap ? d->rtpmap : "");
        return false;
    }
    // Profile and channels are masked to the 2 and 3 bits their ADTS fields hold, so large values
    // wrap instead of spilling into neighbouring fields: a Profile of 5 gives 1.
    a->profile = adts_get_profile(d->mlti_data) & 3;
    a->channels = adts_get_chanel_cfg(d->rtpmap) & 7;
    return true;
}

void put_adts(unsigned char *h, const AdtsParams &a, size_t frame_len)
{
    // 0xff 0xf1 is the 12-bit sync word followed by MPEG-4, layer 0 and protection absent, so no
    // CRC follows the 7 bytes.
    h[0] = 0xff;
    h[1] = 0xf1;
    h[2] = static_cast<unsigned char>(a.profile << 6 | a.index << 2 | a.channels >> 2);
    // The 13-bit frame length is split over three bytes: bits 12-11 here, 10-3 in h[4], 2-0 at the
    // top of h[5]. For a 100-byte unit, frame_len 107 gives low bits 0 here, h[4] 13 and h[5]
    // 0x7f.
    h[3] = static_cast<unsigned char>((a.channels & 3) << 6 | frame_len >> 11);
    h[4] = static_cast<unsigned char>(frame_len >> 3);
    // The low 5 bits of h[5] and the top 6 of h[6] set buffer fullness to all ones; the last 2
    // bits of h[6] announce one raw data block.
    h[5] = static_cast<unsigned char>((frame_len & 7) << 5 | 0x1f);
    h[6] = 0xfc;
}

unsigned be16(const unsigned char *p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}
} // namespace

int adts_get_sampling_rate_index(const char *rtpmap)
{
    // Without a rtpmap or a slash the rate defaults to 44,100 Hz (index 4); a slash not followed
    // by a digit gives -1.
    long rate = 44100;
    if (const char *slash = rtpmap ? std::strchr(rtpmap, '/') : nullptr)
        rate = number_at(slash + 1);
    // Rejecting rates of 0 and below keeps the zero entries 13 to 15 of the table from matching.
    if (rate <= 0)
        return -1;
    for (int i = 0; i < 16; i++)
        if (AdtsSamplingRates[i] == rate)
            return i;
    return -1;
}

int adts_get_chanel_cfg(const char *rtpmap)
{
    const char *slash = rtpmap ? std::strchr(rtpmap, '/') : nullptr;
    if (!slash)
        return 2;
    slash = std::strchr(slash + 1, '/');
    long n = slash ? number_at(slash + 1) : -1;
    return n < 0 ? 0 : static_cast<int>(n > 255 ? 255 : n);
}

int adts_get_profile(const char *fmtp)
{
    const char *p = fmtp ? std::strstr(fmtp, "Profile=") : nullptr;
    long n = p ? number_at(p + 8) : -1;
    return n < 0 ? 1 : static_cast<int>(n > 255 ? 255 : n);
}

int aac_make_frame(kvlink_depack_t *d, const char *au_section, unsigned len)
{
    if (!d || !au_section || len < 2)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(au_section);
    // Each AU header is taken as 16 bits (a 13-bit size and a 3-bit index), so the AU-headers
    // length in bits divided by 16 is the count. For example, 0x0020 gives 2 headers, and with the
    // 2-byte length field the section takes hdr = 6 bytes.
    const size_t count = be16(p) / 16;
    if (count == 0)
        return 0;
    const size_t hdr = (count + 1) * 2;
    size_t total = 0;
    if (hdr <= len)
        for (size_t i = 0; i < count; i++)
            total += be16(p + 2 + 2 * i) >> 3;
    // All announced access units must lie within the packet. The sizes are summed only once hdr is
    // known to fit, so len - hdr cannot wrap.
    if (hdr > len || total > len - hdr) {
        log(3, "%s : audio size is incorrect(aac).\n", __FILE__);
        return 0;
    }
    AdtsParams a;
    if (!adts_params(d, &a))
        return 0;
    size_t out = 0;
    const unsigned char *au = p + hdr;
    for (size_t i = 0; i < count; i++) {
        const size_t size = be16(p + 2 + 2 * i) >> 3;
        const unsigned char *unit = au;
        au += size;
        // A unit too large for the 13-bit length is skipped, but au has already advanced past it,
        // so the later units stay aligned.
        if (size + kAdtsHeader > kAdtsMaxFrame) {
            log(3, "ERROR: AAC access unit of %zu bytes does not fit an ADTS frame\n", size);
            continue;
        }
        // Overflowing buff drops the whole packet rather than delivering the units before it.
        if (out + kAdtsHeader + size > d->buff_size) {
            log(3, "ERROR: AAC frame size is too big %zu:%zu\n", out + kAdtsHeader + size, d->buff_size);
            return 0;
        }
        put_adts(reinterpret_cast<unsigned char *>(d->buff) + out, a, size + kAdtsHeader);
        std::memcpy(d->buff + out + kAdtsHeader, unit, size);
        out += kAdtsHeader + size;
    }
    return static_cast<int>(out);
}

// Collects the packets of fragmented access units ("mpeg4-generic"): a packet
// without the RTP marker is kept in a_buff; the packet with the marker completes
// the collection. Every fragment carries its own AU-header section announcing the
// whole unit, so only the first packet's section is kept and the later ones add
// their data. A collection that lost a piece (it did not fit) is dropped whole:
// b_buff_len is then -1 until the marker.
int kvlink_depack_detail::aac_collect(kvlink_depack_t *d, const char *payload, int len, int marker)
{
    if (len <= 0)
        return 0;
    // With nothing collected, a packet carrying the marker is treated as holding whole units and
    // converted directly.
    if (d->b_buff_len == 0 && marker)
        return aac_make_frame(d, payload, static_cast<unsigned>(len));
    const char *data = payload;
    size_t n = static_cast<size_t>(len);
    if (d->b_buff_len > 0) { // a continuation: its data only
        const auto *p = reinterpret_cast<const unsigned char *>(payload);
        // A continuation's AU-headers length is in bits, rounded up to bytes: 16 bits skip 2 + 2 =
        // 4 bytes. A packet under 2 bytes gets hdr n + 1, so it counts as malformed.
        size_t hdr = n >= 2 ? 2 + (be16(p) + 7) / 8 : n + 1;
        if (hdr > n) {
            log(3, "%s : audio size is incorrect(aac).\n", __FILE__);
            d->b_buff_len = -1;
        } else {
            data += hdr;
            n -= hdr;
        }
    }
    // The >= test keeps at least one byte of a_buff unused. An overflow marks the collection lost
    // instead of storing part of it.
    if (d->b_buff_len >= 0 && static_cast<size_t>(d->b_buff_len) + n >= d->a_buff_size) {
        log(6, "Sample is too big  %d\n", d->b_buff_len + static_cast<int>(n));
        d->b_buff_len = -1;
    }
    if (d->b_buff_len >= 0) {
        std::memcpy(d->a_buff + d->b_buff_len, data, n);
        d->b_buff_len += static_cast<int>(n);
    }
    // Until the marker nothing is delivered; a lost collection (b_buff_len -1) copies nothing in
    // the meantime.
    if (!marker)
        return 0;
    int r = 0;
    if (d->b_buff_len > 0)
        r = aac_make_frame(d, d->a_buff, static_cast<unsigned>(d->b_buff_len));
    else
        log(3, "ERROR: AAC access unit lost a fragment; dropped\n");
    std::memset(d->a_buff, 0, d->a_buff_size);
    d->b_buff_len = 0;
    return r;
}

int aacp_make_frame(kvlink_depack_t *d, const char *payload, int len)
{
    if (!d || !payload || len <= 0)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(payload);
    size_t n = static_cast<size_t>(len);
    size_t pos = 0, size = 0;
    // The LATM length is the sum of the bytes up to and including the first one that is not 0xff:
    // ff ff 10 gives 255 + 255 + 16 = 526, with the unit starting at pos 3.
    while (pos < n && p[pos] == 0xff)
        size += p[pos++];
    if (pos >= n)
        return 0;
    size += p[pos++];
    if (size >= n || size > n - pos) {
        log(3, "%s : audio size is incorrect(latm).\n", __FILE__);
        return 0;
    }
    AdtsParams a;
    if (!adts_params(d, &a))
        return 0;
    if (size + kAdtsHeader > kAdtsMaxFrame || size + kAdtsHeader > d->buff_size) {
        log(3, "ERROR: LATM payload of %zu bytes does not fit an ADTS frame\n", size);
        return 0;
    }
    put_adts(reinterpret_cast<unsigned char *>(d->buff), a, size + kAdtsHeader);
    std::memcpy(d->buff + kAdtsHeader, p + pos, size);
    return static_cast<int>(size + kAdtsHeader);
}

int h263_make_frame(kvlink_depack_t *d, const char *payload, int len)
{
    if (!d || !payload || len < 2)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(payload);
    const size_t n = static_cast<size_t>(len);
    // PLEN is the 6 bits spanning the low bit of p[0] and the top 5 of p[1]. The header adds one
    // byte when the V bit 0x02 is set, then PLEN bytes of extra picture header.
    const size_t plen = static_cast<size_t>((p[0] & 1) << 5 | p[1] >> 3);
    const size_t hdr = 2 + ((p[0] & 0x02) ? 1 : 0) + plen;
    if (hdr > n) {
        log(3, "ERROR: H.263 payload header (%zu bytes) exceeds the packet (%zu)\n", hdr, n);
        return 0;
    }
    // The P bit 0x04 means the two zero bytes of the start code were left out of the packet, so
    // they are written back before the data.
    const size_t zeros = (p[0] & 0x04) ? 2 : 0;
    const size_t data = n - hdr;
    if (zeros + data > d->buff_size) {
        log(3, "ERROR: H.263 payload size is too big %zu:%zu\n", zeros + data, d->buff_size);
        return 0;
    }
    std::memset(d->buff, 0, zeros);
    std::memcpy(d->buff + zeros, p + hdr, data);
    return static_cast<int>(zeros + data);
}

int amr_make_frame(kvlink_depack_t *d, const char *payload, int len)
{
    if (!d || !payload || len < 2)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(payload);
    const size_t n = static_cast<size_t>(len);
    // Byte 0 is the codec mode request; table-of-contents entries follow while their F bit 0x80
    // says another comes after.
    size_t toc_end = 1;
    while (toc_end < n && (p[toc_end] & 0x80))
        toc_end++;
    if (toc_end >= n) {
        log(3, "ERROR: AMR table of contents runs past the packet\n");
        return 0;
    }
    toc_end++; // the last entry, F bit clear
    // Speech data starts right after the last entry. For example, a CMR byte followed by one entry
    // 0x3c (frame type 7) puts data at byte 2, with a 31-byte frame.
    size_t data = toc_end, out = 0;
    for (size_t i = 1; i < toc_end; i++) {
        const int size = kAmrFrameSize[(p[i] >> 3) & 0x0f];
        // A frame type with no size, or data shorter than announced, ends the packet and keeps the
        // frames already written. Frame type 15 gives a one-byte frame with no data.
        if (size < 0 || static_cast<size_t>(size) > n - data)
            break;
        if (out + 1 + static_cast<size_t>(size) > d->buff_size) {
            log(3, "ERROR: AMR frame size is too big %zu:%zu\n", out + 1 + size, d->buff_size);
            return 0;
        }
        // The storage-format header keeps the frame type and quality bits of the entry and clears
        // F and the padding bits.
        d->buff[out] = static_cast<char>(p[i] & 0x7c);
        std::memcpy(d->buff + out + 1, p + data, static_cast<size_t>(size));
        out += 1 + static_cast<size_t>(size);
        data += static_cast<size_t>(size);
    }
    return static_cast<int>(out);
}
