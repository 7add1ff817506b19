// libFuzzer target: what a client sends on its audio back-channel, through
// the client library's record reader and depacketisers (G.711 and AAC), and
// SDP texts through its parser.
#include "kvlink.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char g711_sdp[] = "m=audio 0 RTP/AVP 0\r\na=control:audiobackG711\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";
char aac_sdp[] = "m=audio 0 RTP/AVP 97\r\na=control:audiobackAAC\r\na=sendonly\r\na=rtpmap:97 "
                 "MPEG4-GENERIC/44100/2\r\na=fmtp:97 streamtype=5;mode=AAC-hbr;config=1210;Profile=1\r\n";

// The hand-over of the server library: records of 0xA6 0x6A, length, packet.
void put_record(rtsp_client_t *c, const uint8_t *p, int n)
{
    if (c->m_buffer_len + n + 4 > KVLINK_RESP_BUFFER) {
        c->m_buffer_len = 0;
        return;
    }
    auto *b = reinterpret_cast<unsigned char *>(c->m_resp_buffer) + c->m_buffer_len;
    b[0] = KVLINK_BCH_MAGIC0;
    b[1] = KVLINK_BCH_MAGIC1;
    b[2] = static_cast<unsigned char>(n & 0xFF);
    b[3] = static_cast<unsigned char>(n >> 8);
    std::memcpy(b + 4, p, static_cast<size_t>(n));
    c->m_buffer_len += n + 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] == 0) {
        std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
        sdp_desc_free(sdp_desc_parse(text.data()));
        return 0;
    }
    static auto *st = static_cast<rtsp_session_t *>(std::calloc(1, sizeof(rtsp_session_t)));
    static rtsp_client_t client;
    static psdp_desc_t g711 = sdp_desc_parse(g711_sdp);
    static psdp_desc_t aac = sdp_desc_parse(aac_sdp);
    std::memset(&client, 0, sizeof client);
    st->owner = &client;
    st->stream = (data[0] & 1) ? g711->stream[0] : aac->stream[0];
    st->translator = rtcp_trans_info_t{};
    st->b_buff_len = 0;
    st->packet = 0;
    // the rest: packets, each after a 16-bit length
    size_t off = 1;
    while (off + 2 <= size) {
        int n = data[off] | data[off + 1] << 8;
        off += 2;
        if (static_cast<size_t>(n) > size - off)
            n = static_cast<int>(size - off);
        put_record(&client, data + off, n);
        off += static_cast<size_t>(n);
        unsigned ts = 0, seq = 0;
        int marker = 0;
        while (client.m_buffer_len > 0)
            if (get_rtp_packet_bchnl(st, &ts, &seq, &marker) == 0 && client.m_buffer_len > 0)
                break;
    }
    return 0;
}
