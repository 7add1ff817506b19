// The RTP depacketisers of the RTSP client library.
//
// Real packetisers feed them: librtspsrv's H.264 packer seen from an interleaved
// RTSP client, and ffmpeg's RTP muxer (H.264, AAC as mpeg4-generic and LATM,
// H.263, MPEG-4 video, JPEG) sending to a UDP port of 127.0.0.1 that the test
// reads. What they rebuild is compared byte for byte with the source (and H.264
// and JPEG also decoded, frame by frame, with ffmpeg). Tables of hand-made
// packets cover the layouts of each payload format, malformed, oversized, lost
// and reordered packets.
#include "kvlink_depack.h"

#include "depack_test_session.h"

#include "free_port.h"
#include "qvp_rtsp.h"
#include "rtsp_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

using depacktest::Session;
using depacktest::Stream;

std::mutex g_log_mutex;
std::vector<std::string> g_errors;

int capture_log(int level, const char *fmt, ...)
{
    if (level > 3)
        return 0;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_errors.emplace_back(line);
    return n;
}

// One stream's receiver: a session record, its stream text and what it delivered.
class Receiver
{
  public:
    Receiver(int sub_type, std::string rtpmap = "", std::string fmtp = "")
        : rtpmap_(std::move(rtpmap)), fmtp_(std::move(fmtp)), s_(std::make_unique<Session>())
    {
        stream_ = {sub_type, rtpmap_.empty() ? nullptr : rtpmap_.data(), fmtp_.empty() ? nullptr : fmtp_.data()};
        s_->stream = &stream_;
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_errors.clear();
    }
    Session &session() { return *s_; }

    // One RTP packet, as the client's reader hands it over: the sequence number
    // marks a discontinuity when it does not follow the previous one.
    int feed(const Bytes &p)
    {
        if (p.size() < 12)
            return 0;
        int header = 12 + 4 * (p[0] & 0x0f);
        unsigned short seq = static_cast<unsigned short>(p[2] << 8 | p[3]);
        s_->discontinuity = (seq && s_->packet && seq != static_cast<unsigned short>(s_->packet + 1)) ? 1 : 0;
        s_->packet = seq;
        int n = rtp_make_frame(s_.get(), reinterpret_cast<const char *>(p.data()), static_cast<int>(p.size()),
                               header, reinterpret_cast<const char *>(p.data()));
        if (n > 0)
            frames.emplace_back(s_->buff, s_->buff + n);
        return n;
    }
    Bytes joined() const
    {
        Bytes all;
        for (auto &f : frames)
            all.insert(all.end(), f.begin(), f.end());
        return all;
    }
    std::vector<Bytes> frames;

  private:
    std::string rtpmap_, fmtp_;
    Stream stream_{};
    std::unique_ptr<Session> s_;
};

std::vector<std::string> errors()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_errors;
}

Bytes rtp(unsigned short seq, bool marker, const Bytes &payload, unsigned char pt = 96)
{
    Bytes p = {0x80, static_cast<unsigned char>(pt | (marker ? 0x80 : 0)), static_cast<unsigned char>(seq >> 8),
               static_cast<unsigned char>(seq), 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes filled(size_t n, unsigned char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(0x10 + (seed + i * 7) % 0xe0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes read_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path &p, const Bytes &b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a shell command; its exit status.
int sh(const std::string &cmd)
{
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The per-frame MD5 lines of ffmpeg's framemd5 output for a file (the hashes only).
std::vector<std::string> framemd5(const fs::path &file, const std::string &format)
{
    std::string cmd = "ffmpeg -hide_banner -loglevel error -f " + format + " -i '" + file.string() + "' -f framemd5 - 2>&1";
    std::vector<std::string> out;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    char line[1024];
    while (p && fgets(line, sizeof line, p.get()))
        if (line[0] != '#') {
            std::string l(line);
            out.push_back(l.substr(l.rfind(',') + 1));
        }
    return out;
}

class TempDir
{
  public:
    TempDir()
    {
        char tmpl[] = "/tmp/depack-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string &name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Makes a source file with ffmpeg (lavfi input); fails the test when it cannot.
void make_source(const fs::path &out, const std::string &args)
{
    ASSERT_EQ(sh("ffmpeg -hide_banner -loglevel error -y " + args + " '" + out.string() + "'"), 0) << args;
}

// The rebuilt stream decodes to the same pictures as the source, frame by frame.
void expect_same_pictures(const TempDir &dir, const Bytes &rebuilt, const std::string &source,
                          const std::string &format, size_t frames)
{
    write_file(dir / ("out." + format), rebuilt);
    auto want = framemd5(dir / source, format);
    EXPECT_EQ(want.size(), frames) << source;
    EXPECT_EQ(framemd5(dir / ("out." + format), format), want) << source;
}

// Feeds the payloads of RTP packets to a frame assembler taking (payload, length,
// marker); the frames it completed, joined, and their count.
template <class Fn> std::pair<Bytes, int> assemble(Session &s, const std::vector<Bytes> &packets, Fn fn)
{
    std::pair<Bytes, int> out{{}, 0};
    for (auto &p : packets) {
        int n = fn(&s, reinterpret_cast<const char *>(p.data()) + 12, static_cast<int>(p.size()) - 12, p[1] >> 7);
        if (n > 0) {
            out.second++;
            out.first.insert(out.first.end(), s.buff, s.buff + n);
        }
    }
    return out;
}

// Sends `input` through ffmpeg's RTP muxer (stream copy, real-time pace) to a UDP
// port of 127.0.0.1 and returns the RTP packets in the order they came.
std::vector<Bytes> ffmpeg_rtp(const std::string &input_args, const std::string &out_args = "")
{
    int fd = -1, rtcp = -1, port = 0;
    for (int tries = 0; tries < 50 && fd < 0; tries++) {
        port = FreePort() & ~1;
        int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sockaddr_in sb = sa;
        sb.sin_port = htons(static_cast<uint16_t>(port + 1));
        if (bind(a, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            bind(b, reinterpret_cast<sockaddr *>(&sb), sizeof sb) == 0) {
            fd = a;
            rtcp = b;
        } else {
            close(a);
            close(b);
        }
    }
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return {};
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::atomic<bool> done{false};
    int rc = -1;
    std::string cmd = "ffmpeg -hide_banner -loglevel error -re " + input_args + " -c copy " + out_args +
                      " -f rtp 'rtp://127.0.0.1:" + std::to_string(port) + "' >/dev/null";
    std::thread runner([&] {
        rc = sh(cmd);
        done = true;
    });
    std::vector<Bytes> packets;
    unsigned char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                packets.emplace_back(buf, buf + n);
        } else if (done)
            break;
    }
    runner.join();
    close(fd);
    close(rtcp);
    EXPECT_EQ(rc, 0) << cmd;
    // every packet arrived, in order: the comparisons below rely on it
    for (size_t i = 1; i < packets.size(); i++)
        EXPECT_EQ(((packets[i - 1][2] << 8 | packets[i - 1][3]) + 1) & 0xffff, packets[i][2] << 8 | packets[i][3])
            << "packet " << i << " lost on the loopback";
    return packets;
}

// The NAL units of an Annex-B stream, each with a 4-byte start code.
Bytes annexb_normalised(const Bytes &s)
{
    Bytes out;
    size_t i = 0, start = std::string::npos;
    auto flush = [&](size_t end) {
        while (end > start && s[end - 1] == 0)
            end--; // the zero of a following 4-byte start code
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
    };
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos)
                flush(i);
            start = i + 3;
            i += 3;
        } else
            i++;
    }
    if (start != std::string::npos)
        flush(s.size());
    return out;
}

class DepackTest : public ::testing::Test
{
  protected:
    void SetUp() override { kvlink_depack_set_logger(capture_log); }
    void TearDown() override { kvlink_depack_set_logger(nullptr); }
};

// ---- hand-made packets ----------------------------------------------------

TEST_F(DepackTest, H264Layouts)
{
    Receiver r(KVLINK_SUB_H264, "96 H264/90000");
    // a single NAL unit of 20 bytes
    Bytes idr = cat({{0x65}, filled(19, 1)});
    EXPECT_EQ(r.feed(rtp(1, true, idr)), 24);
    EXPECT_EQ(r.frames.back(), cat({{0, 0, 0, 1}, idr}));
    // FU-A start, middle and end fragments of 1,000 payload bytes each
    Bytes a = filled(998, 2), b = filled(998, 3), c = filled(998, 4);
    EXPECT_EQ(r.feed(rtp(2, false, cat({{0x7c, 0x85}, a}))), 0);
    EXPECT_EQ(r.feed(rtp(3, false, cat({{0x7c, 0x05}, b}))), 0);
    EXPECT_EQ(r.feed(rtp(4, true, cat({{0x7c, 0x45}, c}))), 5 + 3 * 998);
    EXPECT_EQ(r.frames.back(), cat({{0, 0, 0, 1, 0x65}, a, b, c}));
    // STAP-A with SPS and PPS: two units, each behind a start code
    Bytes sps = cat({{0x67}, filled(9, 5)}), pps = {0x68, 0xce, 0x3c, 0x80};
    EXPECT_EQ(r.feed(rtp(5, false, cat({{0x78, 0, 10}, sps, {0, 4}, pps}))), 4 + 10 + 4 + 4);
    EXPECT_EQ(r.frames.back(), cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(DepackTest, H264LostAndBrokenPackets)
{
    const Bytes start = cat({{0x7c, 0x85}, filled(100, 1)}), middle = cat({{0x7c, 0x05}, filled(100, 2)}),
                end = cat({{0x7c, 0x45}, filled(100, 3)});
    struct Case {
        const char *what;
        std::vector<std::pair<unsigned short, Bytes>> packets; // sequence number, payload
        std::vector<int> results;
    } cases[] = {
        {"a middle fragment after a gap is dropped, and the end that follows",
         {{10, start}, {12, middle}, {13, end}},
         {0, 0, 0}},
        {"an end fragment without its start gives nothing", {{20, end}}, {0}},
        {"a new start discards the unit under assembly", {{30, start}, {31, start}, {32, end}}, {0, 0, 5 + 200}},
        {"a single unit ends a unit that lost its end", {{40, start}, {41, {0x41, 1, 2}}, {42, end}}, {0, 7, 0}},
        {"a reordered end fragment gives no unit", {{50, start}, {52, end}, {51, middle}}, {0, 0, 0}},
        {"an FU-A of one byte is ignored", {{60, {0x7c}}}, {0}},
        {"reserved NAL types give nothing", {{70, {0x1e, 1, 2}}, {71, {0x00, 1}}}, {0, 0}},
        {"a STAP-A unit longer than the packet drops the packet", {{80, {0x78, 0, 3, 0x67, 1, 2, 0, 9, 0x68}}}, {0}},
        {"a STAP-A size field at the last byte ends the walk", {{90, {0x78, 0, 2, 0x67, 1, 0}}}, {6}},
    };
    for (auto &c : cases) {
        Receiver r(KVLINK_SUB_H264);
        for (size_t i = 0; i < c.packets.size(); i++)
            EXPECT_EQ(r.feed(rtp(c.packets[i].first, false, c.packets[i].second)), c.results[i])
                << c.what << ": packet " << i;
    }
}

TEST_F(DepackTest, OversizedUnitsAreDroppedNeverCut)
{
    // A 1,048,573-byte NAL unit needs 1,048,577 bytes with its start code.
    Bytes big = cat({{0x65}, filled(1048572, 1)});
    {
        Receiver r(KVLINK_SUB_H264);
        auto &s = r.session();
        EXPECT_EQ(h264_make_frame(&s, reinterpret_cast<const char *>(big.data()), static_cast<unsigned>(big.size())),
                  0);
        EXPECT_EQ(errors().size(), 1u);
        EXPECT_NE(errors().at(0).find("SINGLE NAL SIZE is too big"), std::string::npos);
    }
    // FU-A: fragments of 60,000 bytes; the 18th no longer fits: the whole unit
    // is dropped and the following fragments with it
    {
        Receiver r(KVLINK_SUB_H264);
        Bytes part = filled(60000, 7);
        unsigned short seq = 1;
        EXPECT_EQ(r.feed(rtp(seq++, false, cat({{0x7c, 0x85}, part}))), 0);
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(r.feed(rtp(seq++, false, cat({{0x7c, 0x05}, part}))), 0);
        EXPECT_EQ(r.feed(rtp(seq++, true, cat({{0x7c, 0x45}, part}))), 0);
        EXPECT_TRUE(r.frames.empty());
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_NE(errors()[0].find("HEADER2 SIZE is too big"), std::string::npos);
        // the next unit is whole again
        EXPECT_EQ(r.feed(rtp(seq++, true, {0x41, 1, 2, 3})), 8);
    }
    // an end fragment that does not fit gives no frame (not the bytes so far)
    {
        Receiver r(KVLINK_SUB_H264);
        Bytes part = filled(1048576 - 10, 3);
        EXPECT_EQ(r.feed(rtp(1, false, cat({{0x7c, 0x85}, part}))), 0);
        EXPECT_EQ(r.feed(rtp(2, true, cat({{0x7c, 0x45}, filled(100, 1)}))), 0);
        EXPECT_NE(errors().at(0).find("HEADER SIZE is too big"), std::string::npos);
    }
    // payloads copied as they are
    {
        Receiver r(KVLINK_SUB_PCMA, "8 PCMA/8000");
        EXPECT_EQ(r.feed(rtp(1, true, filled(160, 1), 8)), 160);
        EXPECT_EQ(r.frames.back(), filled(160, 1));
    }
}

TEST_F(DepackTest, AacAccessUnits)
{
    Bytes au = filled(100, 9);
    // AU-headers length 16, one AU of 100 bytes (size 100 << 3, index 0)
    Bytes pkt = cat({{0x00, 0x10, 0x03, 0x20}, au});
    Receiver r(KVLINK_SUB_MPEG4_GENERIC, "97 MPEG4-GENERIC/16000/1", "profile-level-id=1;mode=AAC-hbr");
    ASSERT_EQ(r.feed(rtp(1, true, pkt, 97)), 107);
    // ADTS: LC (1), index 8 (16 kHz), 1 channel, frame length 107
    Bytes adts = {0xff, 0xf1, 0x60, 0x40, 0x0d, 0x7f, 0xfc};
    EXPECT_EQ(r.frames.back(), cat({adts, au}));

    // two AUs in one packet
    Bytes au2 = filled(30, 4);
    ASSERT_EQ(r.feed(rtp(2, true, cat({{0x00, 0x20, 0x03, 0x20, 0x00, 0xf0}, au, au2}), 97)), 107 + 37);
    EXPECT_EQ(Bytes(r.frames.back().begin() + 107 + 7, r.frames.back().end()), au2);

    EXPECT_EQ(adts_get_sampling_rate_index("97 MPEG4-GENERIC/16000/1"), 8);
    EXPECT_EQ(adts_get_chanel_cfg("97 MPEG4-GENERIC/16000/1"), 1);
    EXPECT_EQ(adts_get_sampling_rate_index("97 MPEG4-GENERIC"), 4) << "44,100 Hz when no rate is named";
    EXPECT_EQ(adts_get_sampling_rate_index("97 MPEG4-GENERIC/12345/2"), -1);
    EXPECT_EQ(adts_get_sampling_rate_index("97 MPEG4-GENERIC/0/2"), -1) << "the zero entries match no rate";
    EXPECT_EQ(adts_get_chanel_cfg("97 MPEG4-GENERIC"), 2);
    EXPECT_EQ(adts_get_chanel_cfg("97 MPEG4-GENERIC/48000"), 0);
    EXPECT_EQ(adts_get_profile("streamtype=5;Profile=2;mode=AAC-hbr"), 2);
    EXPECT_EQ(adts_get_profile("Profile=x"), 1);
    EXPECT_EQ(adts_get_profile(nullptr), 1);
}

TEST_F(DepackTest, AacBrokenPackets)
{
    struct Case {
        const char *what;
        const char *rtpmap;
        std::vector<std::pair<bool, Bytes>> packets; // marker, payload
        int last;
        const char *error;
    } cases[] = {
        {"AU sizes beyond the data", "97 MPEG4-GENERIC/16000/1", {{true, cat({{0, 0x10, 0x03, 0x20}, filled(99, 1)})}},
         0, "audio size is incorrect(aac)"},
        {"AU headers beyond the data", "97 MPEG4-GENERIC/16000/1", {{true, {0, 0x40, 0, 0x08}}}, 0,
         "audio size is incorrect(aac)"},
        {"no AU headers", "97 MPEG4-GENERIC/16000/1", {{true, {0, 0x0f, 1, 2}}}, 0, nullptr},
        {"a rate without ADTS index", "97 MPEG4-GENERIC/12345/1", {{true, cat({{0, 0x10, 0, 0x50}, filled(10, 1)})}},
         0, "no ADTS index"},
        {"a collection larger than its buffer is dropped whole",
         "97 MPEG4-GENERIC/16000/1",
         {{false, cat({{0, 0x10, 0xff, 0xf8}, filled(3000, 1)})},
          {false, cat({{0, 0x10, 0xff, 0xf8}, filled(3000, 2)})},
          {true, cat({{0, 0x10, 0xff, 0xf8}, filled(100, 3)})}},
         0, "lost a fragment"},
    };
    for (auto &c : cases) {
        Receiver r(KVLINK_SUB_MPEG4_GENERIC, c.rtpmap);
        int last = -1;
        unsigned short seq = 1;
        for (auto &[marker, payload] : c.packets)
            last = r.feed(rtp(seq++, marker, payload, 97));
        EXPECT_EQ(last, c.last) << c.what;
        if (c.error) {
            ASSERT_FALSE(errors().empty()) << c.what;
            EXPECT_NE(errors().back().find(c.error), std::string::npos) << c.what << ": " << errors().back();
        }
        EXPECT_EQ(r.session().b_buff_len, 0) << c.what << ": the collection is empty again";
    }
}

TEST_F(DepackTest, LatmH263AmrLayouts)
{
    {
        Receiver r(KVLINK_SUB_MP4A_LATM, "96 MP4A-LATM/48000/2");
        Bytes au = filled(300, 1);
        // length 300 = 255 + 45
        ASSERT_EQ(r.feed(rtp(1, true, cat({{0xff, 45}, au}))), 307);
        EXPECT_EQ(r.frames.back(), cat({{0xff, 0xf1, 0x4c, 0x80, 0x26, 0x7f, 0xfc}, au}));
        EXPECT_EQ(r.feed(rtp(2, true, cat({{0xff, 46}, au}))), 0) << "length beyond the packet";
        EXPECT_EQ(r.feed(rtp(3, true, {0xff, 0xff, 0xff})), 0) << "length bytes only";
    }
    {
        Receiver r(KVLINK_SUB_H263_1998, "96 H263-1998/90000");
        Bytes data = filled(50, 2);
        // P bit: two zero bytes restored
        ASSERT_EQ(r.feed(rtp(1, false, cat({{0x04, 0x00}, data}))), 52);
        EXPECT_EQ(r.frames.back(), cat({{0, 0}, data}));
        // V bit and an extra picture header of 3 bytes (PLEN 3) are skipped
        ASSERT_EQ(r.feed(rtp(2, false, cat({{0x02, 0x18, 0xaa, 1, 2, 3}, data}))), 50);
        EXPECT_EQ(r.frames.back(), data);
        EXPECT_EQ(r.feed(rtp(3, false, {0x01, 0xf8, 1, 2})), 0) << "PLEN beyond the packet";
    }
    {
        Receiver r(KVLINK_SUB_AMR, "97 AMR/8000");
        Bytes speech = filled(31, 3);
        // CMR, one entry of frame type 7 (12.2 kbit/s)
        ASSERT_EQ(r.feed(rtp(1, true, cat({{0xf0, 0x3c}, speech}))), 32);
        EXPECT_EQ(r.frames.back(), cat({{0x3c}, speech}));
        // two frames (types 7 and 0), the second one cut short: only the first
        ASSERT_EQ(r.feed(rtp(2, true, cat({{0xf0, 0xbc, 0x04}, speech, filled(5, 1)}))), 32);
        // no-data frame type 15 and a not-allowed type 9
        EXPECT_EQ(r.feed(rtp(3, true, {0xf0, 0x7c})), 1);
        EXPECT_EQ(r.feed(rtp(4, true, cat({{0xf0, 0x4c}, filled(20, 1)}))), 0);
        // a table of contents that never ends
        EXPECT_EQ(r.feed(rtp(5, true, {0xf0, 0xbc, 0xbc, 0xbc})), 0);
    }
}

// A RFC 2435 payload: main header, optional restart and table headers, data.
Bytes jpeg_payload(size_t offset, unsigned type, unsigned q, const Bytes &data, const Bytes &tables = {})
{
    Bytes p = {0, static_cast<unsigned char>(offset >> 16), static_cast<unsigned char>(offset >> 8),
               static_cast<unsigned char>(offset), static_cast<unsigned char>(type), static_cast<unsigned char>(q),
               40, 30};
    if (type >= 64)
        p.insert(p.end(), {0, 4, 0xff, 0xff});
    if (q >= 128 && offset == 0) {
        p.insert(p.end(), {0, 0, static_cast<unsigned char>(tables.size() >> 8),
                           static_cast<unsigned char>(tables.size())});
        p.insert(p.end(), tables.begin(), tables.end());
    }
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST_F(DepackTest, JpegAssembly)
{
    Bytes tables = filled(128, 1), a = filled(900, 2), b = filled(700, 3);
    auto session = std::make_unique<Session>();
    auto &s = *session;
    auto run = [&](const Bytes &p, int marker) {
        return mjpeg_make_frame(&s, reinterpret_cast<const char *>(p.data()), static_cast<int>(p.size()), marker);
    };
    EXPECT_EQ(run(jpeg_payload(0, 1, 255, a, tables), 0), 0);
    int n = run(jpeg_payload(900, 1, 255, b), 1);
    ASSERT_GT(n, 1600 + 4);
    Bytes pic(s.buff, s.buff + n);
    EXPECT_EQ(Bytes(pic.begin(), pic.begin() + 2), (Bytes{0xff, 0xd8}));
    EXPECT_EQ(Bytes(pic.end() - 2, pic.end()), (Bytes{0xff, 0xd9}));
    EXPECT_EQ(Bytes(pic.end() - 2 - 1600, pic.end() - 2), cat({a, b})) << "scan data in order";
    EXPECT_EQ(Bytes(pic.begin() + 7, pic.begin() + 7 + 64), Bytes(tables.begin(), tables.begin() + 64));
    // restart interval (type 65), built-in tables: a DRI segment is written
    n = run(jpeg_payload(0, 65, 50, a), 1);
    ASSERT_GT(n, 0);
    Bytes dri = {0xff, 0xdd, 0, 4, 0, 4};
    pic.assign(s.buff, s.buff + n);
    EXPECT_NE(std::search(pic.begin(), pic.end(), dri.begin(), dri.end()), pic.end());

    const Bytes with_tables = jpeg_payload(0, 1, 255, a, tables);
    struct Case {
        const char *what;
        std::vector<std::pair<Bytes, int>> packets; // payload, marker
    } lost[] = {
        {"a lost middle fragment drops the picture",
         {{jpeg_payload(0, 1, 255, a, tables), 0}, {jpeg_payload(1800, 1, 255, b), 1}}},
        {"a picture whose first fragment was lost", {{jpeg_payload(900, 1, 255, b), 1}}},
        {"reordered fragments",
         {{jpeg_payload(0, 1, 255, a, tables), 0}, {jpeg_payload(1600, 1, 255, b), 0}, {jpeg_payload(900, 1, 255, b), 1}}},
        {"tables longer than the packet", {{Bytes(with_tables.begin(), with_tables.begin() + 60), 1}}},
        {"an unknown type", {{jpeg_payload(0, 5, 50, a), 1}}},
        {"a header cut short", {{Bytes{0, 0, 0}, 1}}},
    };
    for (auto &c : lost) {
        s.frame_cur_pos = 0;
        int last = -1;
        for (auto &[p, marker] : c.packets)
            last = run(p, marker);
        EXPECT_EQ(last, 0) << c.what;
        EXPECT_EQ(s.frame_cur_pos, 0) << c.what << ": ready for the next picture";
    }
    // a picture larger than the frame buffer is dropped, the next one is whole
    s.frame_cur_pos = 0;
    Bytes chunk = filled(60000, 5);
    size_t off = 0;
    EXPECT_EQ(run(jpeg_payload(0, 1, 50, chunk), 0), 0);
    for (off = 60000; off < 1100000; off += 60000)
        EXPECT_EQ(run(jpeg_payload(off, 1, 50, chunk), 0), 0);
    EXPECT_EQ(run(jpeg_payload(off, 1, 50, chunk), 1), 0);
    EXPECT_GT(run(jpeg_payload(0, 1, 50, a), 1), 900);
}

// ---- real packetisers -------------------------------------------------------

// An interleaved RTSP client of librtspsrv that collects the RTP packets of the
// video track.
class InterleavedClient
{
  public:
    explicit InterleavedClient(int port) : port_(port), fd_(ConnectLoopback(port)) {}
    ~InterleavedClient() { close(fd_); }
    int request(const std::string &method, const std::string &path, const std::string &headers = "")
    {
        std::string req = method + " rtsp://127.0.0.1:" + std::to_string(port_) + path +
                          " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers + "\r\n";
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0, cl = buf_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    body = std::stoul(buf_.substr(cl + 16));
                if (buf_.size() >= end + 4 + body) {
                    int status = std::stoi(buf_.substr(9, 3));
                    buf_.erase(0, end + 4 + body);
                    return status;
                }
            }
            ReadMore(fd_, buf_, 200);
        }
        return 0;
    }
    // The next RTP packet of channel 0; empty after timeout_ms without one.
    Bytes packet(int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            while (buf_.size() >= 4 && buf_[0] == '$') {
                size_t n = static_cast<unsigned char>(buf_[2]) << 8 | static_cast<unsigned char>(buf_[3]);
                if (buf_.size() < 4 + n)
                    break;
                Bytes p(buf_.begin() + 4, buf_.begin() + 4 + static_cast<long>(n));
                bool rtcp = buf_[1] & 1;
                buf_.erase(0, 4 + n);
                if (!rtcp)
                    return p;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadMore(fd_, buf_, static_cast<int>(left.count())))
                return {};
        }
    }

  private:
    int port_, fd_, cseq_ = 0;
    std::string buf_;
};

// Access units of an Annex-B stream: each runs up to the next slice's end (the
// parameter sets and SEI go with the slice that follows them).
std::vector<Bytes> access_units(const Bytes &stream)
{
    Bytes norm = annexb_normalised(stream);
    std::vector<Bytes> units;
    Bytes cur;
    for (size_t i = 0; i < norm.size();) {
        size_t next = i + 4;
        while (next + 4 <= norm.size() && !(norm[next] == 0 && norm[next + 1] == 0 && norm[next + 2] == 0 &&
                                             norm[next + 3] == 1))
            next++;
        if (next + 4 > norm.size())
            next = norm.size();
        cur.insert(cur.end(), norm.begin() + static_cast<long>(i), norm.begin() + static_cast<long>(next));
        int type = norm[i + 4] & 0x1f;
        if (type == 1 || type == 5) {
            units.push_back(cur);
            cur.clear();
        }
        i = next;
    }
    return units;
}

TEST_F(DepackTest, H264FromTheServerLibrary)
{
    TempDir dir;
    make_source(dir / "src.h264", "-f lavfi -i testsrc=size=640x480:rate=25 -frames:v 12 -c:v libx264 -g 6 -bf 0 "
                                  "-x264-params slices=2 -f h264");
    Bytes src = read_file(dir / "src.h264");
    std::vector<Bytes> units = access_units(src);
    ASSERT_EQ(units.size(), 24u) << "two slices a picture";

    char name[] = "/Primary", plid[] = "42e01f", sprop[] = "Z0LgH9oBQBbsBEAAAAMAQAAADKPGDKg=,aM48gA==";
    qvp_rtsp_ch_params_t ch{};
    ch.name = name;
    ch.video_format = QV_VIDEO_H264;
    ch.h264_plid = plid;
    ch.h264_sprop = sprop;
    qvp_rtsp_srv_params_t params{};
    params.channel_number = 1;
    params.channels = &ch;
    params.max_connections = 4;
    int port = 0;
    for (int i = 0; i < 20 && !port; i++) {
        params.rtsp_port = static_cast<uint16_t>(FreePort());
        if (qvp_rtsp_srv_init_ver(&params, 5) == 0)
            port = params.rtsp_port;
        else
            qvp_rtsp_srv_term(2);
    }
    ASSERT_NE(port, 0);
    struct Stop {
        ~Stop() { qvp_rtsp_srv_term(5); }
    } stop;
    InterleavedClient c(port);
    ASSERT_EQ(c.request("DESCRIBE", "/Primary"), 200);
    ASSERT_EQ(c.request("SETUP", "/Primary/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), 200);
    ASSERT_EQ(c.request("PLAY", "/Primary"), 200);
    uint32_t ts = 0;
    auto send_unit = [&](Bytes u) {
        ts += 3600;
        bool key = false;
        for (auto &n : access_units(u))
            key |= (n[4] & 0x1f) == 5;
        return qvp_rtsp_rtp_send(0, QVP_MEDIA_VIDEO, reinterpret_cast<char *>(u.data()), static_cast<int>(u.size()), ts,
                                 4000000, key ? 1 : 0);
    };
    // sending starts once the PLAY answer is out: a small key frame is sent
    // until one arrives, then the stream follows
    Bytes first;
    Bytes probe = cat({{0, 0, 0, 1, 0x65}, filled(30, 1)});
    for (int i = 0; i < 100 && first.empty(); i++) {
        ASSERT_EQ(send_unit(probe), 0);
        first = c.packet(100);
    }
    ASSERT_FALSE(first.empty());
    while (!c.packet(300).empty()) {
    }
    Receiver r(KVLINK_SUB_H264, "96 H264/90000");
    for (auto &u : units) {
        ASSERT_EQ(send_unit(u), 0);
        for (;;) {
            Bytes p = c.packet(5000);
            ASSERT_FALSE(p.empty()) << "packets of the unit stopped";
            r.feed(p);
            if (p[1] & 0x80)
                break;
        }
    }
    Bytes expected;
    for (auto &u : units)
        expected.insert(expected.end(), u.begin(), u.end());
    ASSERT_EQ(r.joined(), expected) << "every NAL unit rebuilt byte for byte";
    expect_same_pictures(dir, r.joined(), "src.h264", "h264", 12);
    EXPECT_TRUE(errors().empty());
}

TEST_F(DepackTest, H264FromFfmpeg)
{
    TempDir dir;
    make_source(dir / "src.h264", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 15 -c:v libx264 -g 5 -bf 0 -f h264");
    auto packets = ffmpeg_rtp("-f h264 -i '" + (dir / "src.h264").string() + "'", "-pkt_size 600");
    ASSERT_GT(packets.size(), 15u);
    Receiver r(KVLINK_SUB_H264, "96 H264/90000");
    for (auto &p : packets)
        r.feed(p);
    EXPECT_EQ(r.joined(), annexb_normalised(read_file(dir / "src.h264")));
    expect_same_pictures(dir, r.joined(), "src.h264", "h264", 15);
    EXPECT_TRUE(errors().empty());
}

TEST_F(DepackTest, AacFromFfmpeg)
{
    TempDir dir;
    // the RTP muxer takes the stream's configuration from the MP4 file; the same
    // units in ADTS frames are what the depacketisers must rebuild
    make_source(dir / "src.m4a", "-f lavfi -i sine=frequency=440:sample_rate=16000 -t 1 -c:a aac -ac 1 -f mp4");
    make_source(dir / "src.aac", "-i '" + (dir / "src.m4a").string() + "' -c copy -f adts");
    Bytes src = read_file(dir / "src.aac");
    struct Case {
        const char *what;
        int sub_type;
        const char *rtpmap;
        std::string out_args;
    } cases[] = {
        {"mpeg4-generic, several units a packet", KVLINK_SUB_MPEG4_GENERIC, "97 MPEG4-GENERIC/16000/1", ""},
        {"mpeg4-generic, units in fragments", KVLINK_SUB_MPEG4_GENERIC, "97 MPEG4-GENERIC/16000/1", "-pkt_size 100"},
        {"LATM", KVLINK_SUB_MP4A_LATM, "97 MP4A-LATM/16000/1", "-rtpflags latm"},
    };
    for (auto &c : cases) {
        auto packets = ffmpeg_rtp("-f mp4 -i '" + (dir / "src.m4a").string() + "'", c.out_args);
        Receiver r(c.sub_type, c.rtpmap, "profile-level-id=1;mode=AAC-hbr");
        for (auto &p : packets)
            r.feed(p);
        // ffmpeg keeps the last few units when it aggregates them and ends
        // without sending them: what arrived must be the start of the source
        Bytes got = r.joined();
        EXPECT_GT(got.size(), src.size() * 3 / 4) << c.what;
        auto diff = std::mismatch(got.begin(), got.end(), src.begin(), src.end());
        EXPECT_EQ(diff.first, got.end()) << c.what << ": ADTS frames as ffmpeg writes them differ at byte "
                                         << (diff.first - got.begin());
        EXPECT_TRUE(errors().empty()) << c.what;
    }
}

TEST_F(DepackTest, VideoFromFfmpeg)
{
    TempDir dir;
    // H.263: every packet's data, with the start codes restored, is the stream
    make_source(dir / "src.h263", "-f lavfi -i testsrc=size=176x144:rate=10 -frames:v 8 -c:v h263 -f h263");
    {
        auto packets = ffmpeg_rtp("-f h263 -i '" + (dir / "src.h263").string() + "'", "-pkt_size 300");
        Receiver r(KVLINK_SUB_H263_1998, "96 H263-1998/90000");
        for (auto &p : packets)
            r.feed(p);
        EXPECT_EQ(r.joined(), read_file(dir / "src.h263"));
    }
    // MPEG-4 video: the packets up to each marker are one frame
    make_source(dir / "src.m4v", "-f lavfi -i testsrc=size=320x240:rate=10 -frames:v 8 -c:v mpeg4 -f m4v");
    {
        auto packets = ffmpeg_rtp("-f m4v -i '" + (dir / "src.m4v").string() + "'", "-pkt_size 500");
        Receiver r(KVLINK_SUB_MP4V_ES, "96 MP4V-ES/90000");
        auto [out, frames] = assemble(r.session(), packets, [](Session *s, const char *p, int n, int m) {
            return mpeg4_ev_make_frame(s, p, n, m);
        });
        EXPECT_EQ(frames, 8);
        EXPECT_EQ(out, read_file(dir / "src.m4v"));
    }
    // JPEG: the rebuilt pictures decode to the source's pixels
    make_source(dir / "src.mjpeg", "-f lavfi -i testsrc=size=320x240:rate=10 -frames:v 6 -c:v mjpeg "
                                   "-pix_fmt yuvj420p -huffman default -q:v 5 -f mjpeg");
    {
        auto packets = ffmpeg_rtp("-f mjpeg -i '" + (dir / "src.mjpeg").string() + "'", "-pkt_size 700");
        Receiver r(KVLINK_SUB_MJPEG, "26 JPEG/90000");
        auto [out, frames] = assemble(r.session(), packets, [](Session *s, const char *p, int n, int m) {
            return mjpeg_make_frame(s, p, n, m);
        });
        EXPECT_EQ(frames, 6);
        expect_same_pictures(dir, out, "src.mjpeg", "mjpeg", 6);
    }
    EXPECT_TRUE(errors().empty());
}

} // namespace
