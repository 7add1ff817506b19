// RTSP client library (the part the audio back-channel drives): back-channel
// records through the reader and the depacketisers, the frame flags of the
// receive thread, RTCP reports and the SDP parser.
#include "kvlink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Collects what each DataRecv call hands over, in arrival order; index i of all three vectors
// belongs to the same delivered frame.
struct Delivered {
    std::vector<std::string> frames;
    std::vector<unsigned long> flags;
    std::vector<int> sub_types;
};

// DataRecv callback: copies exactly size bytes, so embedded zero bytes survive, and records the
// flags and the stream's sub_type, or -2 when no stream record is passed.
int collect(void *, void *user_data, psdp_stream_t media, char *data, int size, unsigned, unsigned long long, int,
            int, unsigned long flags, int)
{
    auto *d = static_cast<Delivered *>(user_data);
    d->frames.emplace_back(data, static_cast<size_t>(size));
    d->flags.push_back(flags);
    d->sub_types.push_back(media ? media->sub_type : -2);
    return 0;
}

// Builds a 12-byte RTP header followed by the payload: version 2, no CSRCs, payload type 0, and
// the marker in the top bit of byte 1. seq, ts and ssrc are big-endian, so seq 10 gives bytes 2-3
// of 00 0A and ts 160 gives bytes 4-7 of 00 00 00 A0.
std::string rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const std::string &payload)
{
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(marker ? 0x80 : 0);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; i++) {
        p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return p + payload;
}

// A stream record bound to a parsed description, as the server library
// makes it, with the back-channel record buffer of its client record.
struct Stream {
    explicit Stream(const char *sdp)
    {
        std::string text(sdp);
        // sdp_desc_parse takes a writable buffer, so the literal is copied into text first.
        desc = sdp_desc_parse(text.data());
        // calloc leaves every other session field zero, so discontinuity and translator state
        // start clear.
        st = static_cast<rtsp_session_t *>(std::calloc(1, sizeof(rtsp_session_t)));
        st->owner = &client;
        st->stream = desc->stream[0];
        st->stream_param.user_data = &out;
        st->DataRecv = collect;
        st->sock_dat = st->sock_rtcp = -1;
    }
    ~Stream()
    {
        sdp_desc_free(desc);
        std::free(st);
    }
    // Appends one back-channel record after the bytes already held: the magic A6 6A, the packet
    // length low byte first, then the packet. A 172-byte packet gets the header A6 6A AC 00, and
    // m_buffer_len grows by 176.
    void put(const std::string &pkt)
    {
        auto *b = reinterpret_cast<unsigned char *>(client.m_resp_buffer) + client.m_buffer_len;
        b[0] = 0xA6;
        b[1] = 0x6A;
        b[2] = static_cast<unsigned char>(pkt.size() & 0xFF);
        b[3] = static_cast<unsigned char>(pkt.size() >> 8);
        std::memcpy(b + 4, pkt.data(), pkt.size());
        client.m_buffer_len += static_cast<int>(pkt.size()) + 4;
    }
    // What the receive thread does with every record held.
    void drain()
    {
        unsigned long flags = 0;
        // The loop ends only when get_rtp_packet_bchnl lowers m_buffer_len, so each call must
        // consume or discard records.
        while (client.m_buffer_len > 0) {
            unsigned ts = 0, seq = 0;
            int marker = 0;
            int n = get_rtp_packet_bchnl(st, &ts, &seq, &marker);
            if (n > 0) {
                // Bit 0 is the marker and bit 1 a sequence gap. flags is cleared only after a
                // delivery, so a gap reported on a call that yields no payload (n == 0) is carried
                // into the next frame's flags.
                flags |= (marker ? 1 : 0) | (st->discontinuity ? 2 : 0);
                // The payload the reader just produced is taken from st->buff; &out is the same
                // user_data the constructor stored.
                st->DataRecv(st->owner, &out, st->stream, st->buff, n, ts, 0, 0, 0, flags, static_cast<int>(seq));
                flags = 0;
            } else if (n == 0 && st->discontinuity) {
                flags |= 2;
            }
        }
    }
    rtsp_client_t client{};
    psdp_desc_t desc = nullptr;
    rtsp_session_t *st = nullptr;
    Delivered out;
};

const char kG711[] = "m=audio 0 RTP/AVP 0\r\ni=Audio channel in standard mu-Low (G711) format\r\n"
                     "a=control:audiobackG711\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";
const char kAac[] = "m=audio 0 RTP/AVP 97\r\na=control:audiobackAAC\r\na=sendonly\r\n"
                    "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 streamtype=5;mode=AAC-hbr;config=1408;Profile=1\r\n";

TEST(KvlinkBackchannel, G711PayloadsArriveWholeWithGapFlagsAndSsrcLock)
{
    Stream s(kG711);
    ASSERT_EQ(s.st->stream->sub_type, KVLINK_SUB_PCMU);
    ASSERT_EQ(s.st->stream->rate, 8000);
    s.put(rtp(10, 0, 0xAA, true, std::string(160, 'a')));
    // Seq 11 never arrives, which is why the second frame has flag 2 and calc_lost_count reports
    // 1.
    s.put(rtp(12, 160, 0xAA, false, std::string(160, 'b')));      // one lost: gap flag
    s.put(rtp(13, 320, 0xAA, false, std::string(160, 'c')));
    s.drain();
    s.put(rtp(14, 480, 0xBB, false, std::string(160, 'x')));      // another sender: dropped
    s.put(rtp(15, 640, 0xAA, false, std::string(160, 'd')));      // dropped with it: the buffer is emptied
    s.drain();
    ASSERT_EQ(s.out.frames.size(), 3u);
    EXPECT_EQ(s.out.frames[0], std::string(160, 'a'));
    EXPECT_EQ(s.out.frames[1], std::string(160, 'b'));
    EXPECT_EQ(s.out.frames[2], std::string(160, 'c'));
    EXPECT_EQ(s.out.flags, (std::vector<unsigned long>{1, 2, 0}));
    EXPECT_EQ(s.out.sub_types[0], KVLINK_SUB_PCMU);
    EXPECT_EQ(s.client.m_buffer_len, 0);
    EXPECT_EQ(calc_lost_count(&s.st->translator), 1u);
}

TEST(KvlinkBackchannel, BadRecordsAreDroppedWithoutReadingPastThem)
{
    Stream s(kG711);
    // a header that promises more than the packet holds; a record without its
    // magic; a packet shorter than its header
    s.put(rtp(1, 0, 1, false, "abc"));
    // Overwriting the first byte breaks the A6 magic of the only record held: this is the record
    // without its magic.
    s.client.m_resp_buffer[0] = 'X';
    s.drain();
    // 0x8F means version 2 with a CSRC count of 15, so the header claims 12 + 60 bytes while the
    // packet holds 21.
    s.put("\x8f" + std::string(20, '\0'));
    s.drain();
    // A single byte is shorter than the 12-byte RTP header.
    s.put(std::string("\x80", 1));
    s.drain();
    EXPECT_TRUE(s.out.frames.empty());
    EXPECT_EQ(s.client.m_buffer_len, 0);
}

TEST(KvlinkBackchannel, AacAccessUnitsGetAdtsHeaders)
{
    Stream s(kAac);
    ASSERT_EQ(s.st->stream->sub_type, KVLINK_SUB_AAC);
    // Index 8 matches 16000 Hz in the ADTS sampling table, and channel configuration 1 matches the
    // "/1" of the rtpmap.
    EXPECT_EQ(adts_get_sampling_rate_index(s.st->stream->rtpmap), 8);
    EXPECT_EQ(adts_get_chanel_cfg(s.st->stream->rtpmap), 1);
    // AU-headers length 16, one unit of 100 bytes
    std::string au = std::string("\x00\x10\x03\x20", 4) + std::string(100, 'u');
    // An AU-headers-length of 16 bits (00 10) is followed by one AAC-hbr AU header with a 13-bit
    // size and a 3-bit index: 0x0320 >> 3 = 100 bytes, index 0.
    s.put(rtp(1, 0, 7, true, au));
    // a unit announced longer than the data: no frame
    s.put(rtp(2, 1024, 7, true, std::string("\x00\x10\x03\x20", 4) + std::string(50, 'u')));
    s.drain();
    ASSERT_EQ(s.out.frames.size(), 1u);
    const std::string &f = s.out.frames[0];
    // A 7-byte ADTS header precedes the 100 payload bytes; it has no CRC because the
    // protection-absent bit in 0xF1 is set.
    ASSERT_EQ(f.size(), 107u);
    auto b = [&](int i) { return static_cast<unsigned char>(f[static_cast<size_t>(i)]); };
    EXPECT_EQ(b(0), 0xFF);
    EXPECT_EQ(b(1), 0xF1);
    EXPECT_EQ(b(2), 1 << 6 | 8 << 2);           // profile 1, 16 kHz, one channel
    // The 13-bit ADTS frame length spans the low 2 bits of byte 3, all of byte 4 and the top 3
    // bits of byte 5. It counts the header: 7 + 100 = 107.
    EXPECT_EQ(((b(3) & 3) << 11) | (b(4) << 3) | (b(5) >> 5), 107);
    EXPECT_EQ(f.substr(7), std::string(100, 'u'));
}

TEST(KvlinkRtcp, ReportsHaveTheirSizesAndZeroStatisticsBeforeAnyPacket)
{
    char buf[64];
    // SDES sizes come in whole 32-bit words: one more name character takes the packet from 16 to
    // 20 bytes.
    EXPECT_EQ(add_sdes_paket(buf, 1, "abcd"), 16);
    EXPECT_EQ(add_sdes_paket(buf, 1, "abcde"), 20);
    EXPECT_EQ(add_bye_paket(buf, 1), 8);
    rtcp_trans_info_t tr{};
    // 8 bytes of header and SSRC plus one 24-byte report block. 0x81 is version 2 with one report,
    // 201 is the RR type, and with a zeroed tr the whole block reads zero.
    ASSERT_EQ(add_rr_packet(buf, 0x01020304, &tr), 32);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(buf[1]), 201);
    for (int i = 8; i < 32; i++)
        EXPECT_EQ(buf[i], 0) << i;
    // a valid compound packet starts with a sender report and adds up
    std::string sr = std::string("\x80\xc8\x00\x06", 4) + std::string(24, '\0');
    EXPECT_EQ(is_valid_rtcp(sr.data(), static_cast<unsigned>(sr.size())), 1);
    EXPECT_EQ(is_valid_rtcp(sr.data(), static_cast<unsigned>(sr.size() - 4)), 0);
}

TEST(KvlinkSdp, DescriptionsBecomeStreamRecords)
{
    std::string text = "v=0\r\na=range:npt=0-12.5\r\na=StreamCount:2\r\n"
                       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"
                       "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKA==,aM4=\r\na=control:trackID=0\r\n"
                       "m=application 0 RTP/AVP 107\r\na=control:events\r\n"
                       "m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\n"
                       "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    // sdp_desc_free is the deleter, so the description is freed even when an ASSERT returns early.
    std::unique_ptr<sdp_desc_t, void (*)(psdp_desc_t)> d(sdp_desc_parse(text.data()), sdp_desc_free);
    ASSERT_TRUE(d);
    // npt 0-12.5 seconds gives a duration of 12500, that is, milliseconds.
    EXPECT_EQ(d->duration, 12500);
    // Four m= lines yield three records: the application stream is not kept, and a=StreamCount:2
    // does not set the count.
    ASSERT_EQ(d->stream_count, 3);
    EXPECT_EQ(d->stream[0]->sub_type, KVLINK_SUB_H264);
    EXPECT_EQ(d->stream[0]->rate, 90000);
    // The sprop-parameter-sets, base64-decoded, each preceded by a 00 00 00 01 start code.
    const unsigned char cfg[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xce};
    ASSERT_EQ(d->stream[0]->config_size, static_cast<int>(sizeof cfg));
    EXPECT_EQ(std::memcmp(d->stream[0]->config, cfg, sizeof cfg), 0);
    EXPECT_STREQ(d->stream[0]->stream_name, "trackID=0");
    // Payload type 8 with no rtpmap becomes PCMA at 8000 Hz.
    EXPECT_EQ(d->stream[1]->sub_type, KVLINK_SUB_PCMA);
    EXPECT_EQ(d->stream[1]->rate, 8000);
    EXPECT_EQ(d->stream[2]->sub_type, KVLINK_SUB_PCMU);
    // An open-ended range and no m= lines give duration 0 and no streams.
    std::string empty_range = "a=range:npt=0-\r\n";
    std::unique_ptr<sdp_desc_t, void (*)(psdp_desc_t)> e(sdp_desc_parse(empty_range.data()), sdp_desc_free);
    EXPECT_EQ(e->duration, 0);
    EXPECT_EQ(e->stream_count, 0);
}

} // namespace
