// RTP depacketisers of the kvlink RTSP client library.
//
// They turn the payloads of the RTP packets of one stream back into whole frames
// in the session's output buffer `buff`, in the form a decoder or file writer
// expects: H.264 in Annex-B form (00 00 00 01 before every NAL unit), AAC with
// 7-byte ADTS headers, H.263 with its start code restored, AMR in storage-format
// frames, JPEG files (RFC 2435) and MPEG-4 video frames.
//
// The session record (`rtsp_session_t`) belongs to the receive side of the
// library; the depacketisers use only these fields of it:
//   char buff[N]        the output frame
//   buffer_len          bytes of an H.264 frame under assembly in buff
//   char a_buff[M]      AAC payloads being collected, b_buff_len their bytes
//   char frame[K]       JPEG / MPEG-4 frame under assembly, frame_cur_pos its bytes
//   discontinuity       1 when the last packet did not follow its predecessor
//   stream              the stream description: sub_type, rtpmap, mlti_data
// The `rtp_make_frame` ... functions below are templates over the session type,
// so the receive side calls them with its own record:
//   int n = rtp_make_frame(session, packet, packet_len, header_len, packet);
// Each of them copies these fields into a kvlink_depack_t, runs the depacketiser
// and writes the changed fields back. Buffer sizes come from the arrays themselves.
//
// Every depacketiser checks the length fields of a packet against the bytes it
// has, and bounds what it copies by its buffer: a unit that does not fit is
// dropped with an error line, never delivered cut short or padded with old bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Codec codes of a stream (sub_type of the stream description).
enum {
    KVLINK_SUB_MP4V_ES = 0,
    KVLINK_SUB_H264 = 1,
    KVLINK_SUB_MPEG4_GENERIC = 2,
    KVLINK_SUB_MP4A_LATM = 3,
    KVLINK_SUB_QCELP = 4,
    KVLINK_SUB_EVRC = 5,
    KVLINK_SUB_H263_1998 = 6,
    KVLINK_SUB_AMR = 7,
    KVLINK_SUB_L16 = 8,
    KVLINK_SUB_PCMA = 9,
    KVLINK_SUB_PCMU_WB = 10,
    KVLINK_SUB_MJPEG = 11,
};

// The 16 sampling frequencies of the MPEG-4 audio sampling-frequency index
// (96,000 down to 7,350, then three zero entries).
extern const int AdtsSamplingRates[16];
extern const int AdtsRates[16];

// ADTS fields from the stream description texts.
// Sampling index from the rtpmap text ("97 MPEG4-GENERIC/16000/1" -> 8); 44,100 Hz
// when the text names no rate; -1 for a rate that is not in the table.
int adts_get_sampling_rate_index(const char *rtpmap);
// Channel count after the second "/" of the rtpmap text: 2 without any "/", 0 when
// no number follows.
int adts_get_chanel_cfg(const char *rtpmap);
// The number after "Profile=" in the fmtp text, 1 when none.
int adts_get_profile(const char *fmtp);

// Log sink of the depacketisers: (level, printf format, ...). The client library
// points it at its logger; by default lines of level 3 and below go to stderr.
typedef int (*kvlink_depack_log_fn)(int level, const char *fmt, ...);
void kvlink_depack_set_logger(kvlink_depack_log_fn fn);

// The depacketiser state of one stream: pointers to the session's buffers with
// their sizes, and copies of its counters and stream fields.
struct kvlink_depack_t {
    char *buff;
    size_t buff_size;
    char *a_buff;
    size_t a_buff_size;
    char *frame;
    size_t frame_size;
    int buffer_len;
    int b_buff_len;
    int frame_cur_pos;
    int discontinuity;
    int sub_type;
    const char *rtpmap;    // "96 H264/90000", may be NULL
    const char *mlti_data; // fmtp text, may be NULL
};

// The whole RTP packet (packet_len bytes, header_len of them header); `header` is
// the RTP header the marker bit is read from (normally the packet itself).
// Returns the length of a complete frame in buff, or 0 while none is complete.
int rtp_make_frame(kvlink_depack_t *d, const char *packet, int packet_len, int header_len,
                   const char *header);
int h264_make_frame(kvlink_depack_t *d, const char *payload, unsigned len);
// `au_section`: AU-headers length, AU headers and access units of one or more packets.
int aac_make_frame(kvlink_depack_t *d, const char *au_section, unsigned len);
int aacp_make_frame(kvlink_depack_t *d, const char *payload, int len);
int h263_make_frame(kvlink_depack_t *d, const char *payload, int len);
int amr_make_frame(kvlink_depack_t *d, const char *payload, int len);
// JPEG (RFC 2435) and MPEG-4 video assembly: `marker` is the RTP marker of the
// packet, which ends a frame. The dispatcher does not call them for their sub_types.
int mjpeg_make_frame(kvlink_depack_t *d, const char *payload, int len, int marker);
int mpeg4_ev_make_frame(kvlink_depack_t *d, const char *payload, int len, int marker);

namespace kvlink_depack_detail
{
template <class T> struct is_depack : std::is_same<std::remove_cv_t<T>, kvlink_depack_t> {};

template <class S> kvlink_depack_t view(S *s)
{
    kvlink_depack_t d{};
    d.buff = s->buff;
    d.buff_size = sizeof(s->buff);
    d.a_buff = s->a_buff;
    d.a_buff_size = sizeof(s->a_buff);
    d.frame = s->frame;
    d.frame_size = sizeof(s->frame);
    d.buffer_len = static_cast<int>(s->buffer_len);
    d.b_buff_len = static_cast<int>(s->b_buff_len);
    d.frame_cur_pos = static_cast<int>(s->frame_cur_pos);
    d.discontinuity = static_cast<int>(s->discontinuity);
    if (s->stream) {
        d.sub_type = s->stream->sub_type;
        d.rtpmap = s->stream->rtpmap;
        d.mlti_data = s->stream->mlti_data;
    } else
        d.sub_type = -1;
    return d;
}

template <class S> void store(S *s, const kvlink_depack_t &d)
{
    s->buffer_len = static_cast<decltype(s->buffer_len)>(d.buffer_len);
    s->b_buff_len = static_cast<decltype(s->b_buff_len)>(d.b_buff_len);
    s->frame_cur_pos = static_cast<decltype(s->frame_cur_pos)>(d.frame_cur_pos);
}

// Runs fn on the session's depacketiser state and writes the state back.
template <class S, class Fn> int run(S *s, Fn fn)
{
    kvlink_depack_t d = view(s);
    int r = fn(&d);
    store(s, d);
    return r;
}
} // namespace kvlink_depack_detail

// The same operations on the library's session record (see the top of this file).
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int rtp_make_frame(S *s, const char *packet, int packet_len, int header_len, const char *header)
{
    return kvlink_depack_detail::run(
        s, [&](kvlink_depack_t *d) { return rtp_make_frame(d, packet, packet_len, header_len, header); });
}
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int h264_make_frame(S *s, const char *payload, unsigned len)
{
    return kvlink_depack_detail::run(s, [&](kvlink_depack_t *d) { return h264_make_frame(d, payload, len); });
}
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int aac_make_frame(S *s, const char *au_section, unsigned len)
{
    return kvlink_depack_detail::run(s, [&](kvlink_depack_t *d) { return aac_make_frame(d, au_section, len); });
}
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int aacp_make_frame(S *s, const char *payload, int len)
{
    return kvlink_depack_detail::run(s, [&](kvlink_depack_t *d) { return aacp_make_frame(d, payload, len); });
}
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int h263_make_frame(S *s, const char *payload, int len)
{
    return kvlink_depack_detail::run(s, [&](kvlink_depack_t *d) { return h263_make_frame(d, payload, len); });
}
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int amr_make_frame(S *s, const char *payload, int len)
{
    return kvlink_depack_detail::run(s, [&](kvlink_depack_t *d) { return amr_make_frame(d, payload, len); });
}
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int mjpeg_make_frame(S *s, const char *payload, int len, int marker)
{
    return kvlink_depack_detail::run(s, [&](kvlink_depack_t *d) { return mjpeg_make_frame(d, payload, len, marker); });
}
template <class S, std::enable_if_t<!kvlink_depack_detail::is_depack<S>::value, int> = 0>
int mpeg4_ev_make_frame(S *s, const char *payload, int len, int marker)
{
    return kvlink_depack_detail::run(s,
                                     [&](kvlink_depack_t *d) { return mpeg4_ev_make_frame(d, payload, len, marker); });
}
