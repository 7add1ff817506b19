// rtsp_feeder: serves H.264 elementary-stream files through librtspsrv the way
// the camera's stream control does: it describes the 18 channels, starts the
// server, hands every access unit to qvp_rtsp_rtp_send at the file's frame
// rate with a 90 kHz time, replaces a channel's description when the
// parameter sets change, and restarts the server on SIGHUP.
//
//   rtsp_feeder --port PORT --file a.h264 [--file b.h264 ...] [--fps 25]
//               [--max-conn N] [--user U --pass P] [--tcp-copy] [--raw]
//               [--loops N] [--stats] [--verbose] [--digest] [--http-port PORT]
//
// --http-port PORT also serves RTSP over HTTP (the GET/POST tunnel) there.
// --user/--pass protect every channel with Basic authentication; with
// --digest the feeder installs the Digest callback instead (the library then
// asks for the stored password and checks the digest itself).
// --mjpeg FILE --size WxH serves a file of concatenated baseline JPEG pictures
// as MJPEG channels (type 1, in-band tables) instead of H.264 files.
// --g711 FILE (raw mu-law, 8 kHz) or --aac FILE (ADTS, one sampling rate)
// adds an audio track to every channel, fed in real time on its own thread.
// --metadata FILE turns the ONVIF metadata track of every channel on and
// pushes the file's text to every channel every --metadata-interval ms
// (default 1000), the way the application sends its event documents.
// --mcast-dest GROUP:PORT configures the multicast destinations of every
// channel: channel i sends video to PORT + 6i, audio to PORT + 6i + 2 and
// metadata to PORT + 6i + 4 of the group (IPv4, or IPv6 in brackets), with
// the TTL of --ttl (default 1). --mcast-start CH then starts the channel's
// preconfigured multicast session as the application does, prints
// "MCAST <ch> <result> <errno>" and writes the session's SDP to the file of
// --sdp-out; it is stopped before the server stops or restarts.
// With --stats it prints, when it stops, the time taken by qvp_rtsp_rtp_send
// per frame on channel 0 ("SENDSTATS frames=N avg_us=A max_us=M") and the
// median and 99th percentile of that time for key frames and for all frames
// ("SENDPCT key_p50_us=.. key_p99_us=.. all_p50_us=.. all_p99_us=..").
// --backchannel FILE offers the audio back-channel (G.711; --backchannel-formats
// N sets the format bits, 0x01 AAC, 0x10 G.711) and appends every received
// audio frame to FILE; the first frame of each client prints
// "BACKFRAME <sub_type> <client address>".
// --udp-ports LOW-HIGH widens the library's UDP server-port range (for
// benchmarks with hundreds of UDP clients).
// Prints "READY <port>" once the server listens and one "SESSIONS <ch> <n>"
// line per session-count report, on standard output.
#include "qvp_rtsp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char *const kChannelNames[18] = {
    "/Primary",       "/Secondary",       "/Primary+audio",   "/audio",
    "/Secondary+audio", "/PSIA/Streaming/channels/0", "/PSIA/Streaming/channels/1", "/Primary_audio",
    "/Secondary_audio", "/Secondary1",    "/Secondary2",      "/Secondary3",
    "/Secondary1+audio", "/Secondary2+audio", "/Secondary3+audio", "/Secondary1_audio",
    "/Secondary2_audio", "/Secondary3_audio"};

struct AccessUnit {
    std::vector<char> data; // NAL units, each with a start code
    bool key = false;
    std::string sps, pps;
};

struct Options {
    int port = 0;
    int http_port = 0;
    std::vector<std::string> files;
    double fps = 25.0;
    unsigned max_conn = 0;
    std::string user, pass;
    bool tcp_copy = false;
    bool raw = false;
    long loops = -1;
    bool verbose = false;
    bool stats = false;
    bool digest = false;
    std::string mjpeg;
    unsigned width = 0, height = 0;
    std::string g711, aac;
    std::string metadata;
    int metadata_interval_ms = 1000;
    std::string mcast_group;
    int mcast_port = 0;
    int mcast_start = -1;
    int ttl = 1;
    std::string sdp_out;
    std::string backchannel;
    int backchannel_formats = 0x10;
};

std::atomic<int> g_stop{0};
// Held shared by the audio and metadata threads while they send, and
// exclusively while the server restarts: no frame reaches the library
// while its tables are being rebuilt.
std::shared_mutex g_server;
std::atomic<int> g_restart{0};
Options g_opt;

void on_signal(int sig)
{
    if (sig == SIGHUP)
        g_restart = 1;
    else
        g_stop = 1;
}

struct Nal {
    size_t sc_begin, begin, end; // start code, header byte, end
};

std::vector<Nal> split_nals(const std::vector<char> &buf)
{
    std::vector<Nal> nals;
    const auto *b = reinterpret_cast<const unsigned char *>(buf.data());
    size_t n = buf.size();
    for (size_t i = 0; i + 3 <= n; i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            size_t sc = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            if (!nals.empty())
                nals.back().end = sc;
            nals.push_back({sc, i + 3, n});
            i += 2;
        }
    }
    return nals;
}

std::vector<AccessUnit> load_access_units(const std::string &path, bool raw)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<AccessUnit> aus;
    if (buf.empty())
        return aus;
    auto nals = split_nals(buf);
    bool have_vcl = false;
    std::string sps, pps;
    for (const auto &nal : nals) {
        if (nal.end <= nal.begin)
            continue;
        auto hdr = static_cast<unsigned char>(buf[nal.begin]);
        int type = hdr & 0x1f;
        bool vcl = type == 1 || type == 5;
        bool first_slice = vcl && nal.begin + 1 < nal.end && (static_cast<unsigned char>(buf[nal.begin + 1]) & 0x80);
        bool starts_au = aus.empty() || (have_vcl && (type == 9 || type == 7 || type == 8 || type == 6 || first_slice));
        if (starts_au) {
            aus.emplace_back();
            have_vcl = false;
        }
        AccessUnit &au = aus.back();
        if (raw) {
            au.data.insert(au.data.end(), buf.begin() + static_cast<long>(nal.sc_begin),
                           buf.begin() + static_cast<long>(nal.end));
        } else {
            static const char sc4[4] = {0, 0, 0, 1};
            au.data.insert(au.data.end(), sc4, sc4 + 4);
            au.data.insert(au.data.end(), buf.begin() + static_cast<long>(nal.begin),
                           buf.begin() + static_cast<long>(nal.end));
        }
        if (type == 7)
            au.sps.assign(buf.begin() + static_cast<long>(nal.begin), buf.begin() + static_cast<long>(nal.end));
        if (type == 8)
            au.pps.assign(buf.begin() + static_cast<long>(nal.begin), buf.begin() + static_cast<long>(nal.end));
        if (type == 5)
            au.key = true;
        if (vcl)
            have_vcl = true;
    }
    return aus;
}

// One picture per SOI ... EOI pair (0xFF 0xD9 cannot occur inside the
// entropy-coded data, where 0xFF is always stuffed).
std::vector<AccessUnit> load_jpeg_pictures(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<AccessUnit> pics;
    const auto *b = reinterpret_cast<const unsigned char *>(buf.data());
    size_t start = std::string::npos;
    for (size_t i = 0; i + 1 < buf.size(); i++) {
        if (b[i] != 0xFF)
            continue;
        if (b[i + 1] == 0xD8 && start == std::string::npos) {
            start = i;
        } else if (b[i + 1] == 0xD9 && start != std::string::npos) {
            AccessUnit au;
            au.data.assign(buf.begin() + static_cast<long>(start), buf.begin() + static_cast<long>(i + 2));
            au.key = true;
            pics.push_back(std::move(au));
            start = std::string::npos;
            i++;
        }
    }
    return pics;
}

const int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
std::atomic<int> g_audio_rate{8000};

// Audio units with their length in samples: 20 ms of mu-law, or one ADTS frame.
std::vector<std::vector<char>> load_audio(std::vector<int> &samples)
{
    const std::string &path = g_opt.g711.empty() ? g_opt.aac : g_opt.g711;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::vector<char>> units;
    if (!g_opt.g711.empty()) {
        for (size_t i = 0; i + 160 <= buf.size(); i += 160) {
            units.emplace_back(buf.begin() + static_cast<long>(i), buf.begin() + static_cast<long>(i + 160));
            samples.push_back(160);
        }
        return units;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(buf.data());
    for (size_t i = 0; i + 7 <= buf.size();) {
        if (b[i] != 0xFF || (b[i + 1] & 0xF0) != 0xF0)
            break;
        size_t len = (static_cast<size_t>(b[i + 3] & 3) << 11) | (static_cast<size_t>(b[i + 4]) << 3) | (b[i + 5] >> 5);
        if (len < 7 || i + len > buf.size())
            break;
        int sf = (b[i + 2] >> 2) & 0xF;
        if (sf < 13)
            g_audio_rate = kAdtsRates[sf];
        units.emplace_back(buf.begin() + static_cast<long>(i), buf.begin() + static_cast<long>(i + len));
        samples.push_back(1024);
        i += len;
    }
    return units;
}

int on_audio_rate()
{
    return g_audio_rate;
}

// Sends the audio units in real time to every channel until the feeder stops.
void audio_thread(std::vector<std::vector<char>> units, std::vector<int> samples)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t pos = 0; // samples sent
    std::vector<char> work;
    while (!g_stop) {
        for (size_t u = 0; u < units.size() && !g_stop; u++) {
            uint64_t ns = pos * 1000000000ULL / static_cast<uint64_t>(g_audio_rate.load());
            timespec due = start;
            due.tv_sec += static_cast<time_t>(ns / 1000000000ULL);
            due.tv_nsec += static_cast<long>(ns % 1000000000ULL);
            if (due.tv_nsec >= 1000000000L) {
                due.tv_sec++;
                due.tv_nsec -= 1000000000L;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR && !g_stop) {
            }
            auto time90k = static_cast<uint32_t>(pos * 90000ULL / static_cast<uint64_t>(g_audio_rate.load()));
            std::shared_lock<std::shared_mutex> running(g_server);
            for (int ch = 0; ch < 18; ch++) {
                work.assign(units[u].begin(), units[u].end());
                qvp_rtsp_rtp_send(ch, QVP_MEDIA_AUDIO, work.data(), static_cast<int>(work.size()), time90k, 64000, 1);
            }
            pos += static_cast<uint64_t>(samples[u]);
        }
    }
}

std::string base64(const std::string &in)
{
    std::vector<char> out(in.size() * 4 / 3 + 8);
    std::string copy = in;
    int n = Encode64_2(out.data(), static_cast<int>(out.size()), copy.data(), static_cast<int>(copy.size()));
    return std::string(out.data(), static_cast<size_t>(n));
}

struct ChannelDesc {
    std::string plid, sprop;
};

ChannelDesc describe(const std::string &sps, const std::string &pps)
{
    ChannelDesc d;
    char plid[8] = "420029";
    if (sps.size() >= 4)
        std::snprintf(plid, sizeof plid, "%02x%02x%02x", static_cast<unsigned char>(sps[1]),
                      static_cast<unsigned char>(sps[2]), static_cast<unsigned char>(sps[3]));
    d.plid = plid;
    d.sprop = base64(sps) + "," + base64(pps);
    return d;
}

// A destination as the application gives it: an IPv6 socket address, an
// IPv4 group in its IPv4-mapped form.
void mcast_address(int port, sockaddr_in6 &a)
{
    a = sockaddr_in6{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    std::string g = g_opt.mcast_group;
    if (g.find(':') == std::string::npos)
        g = "::ffff:" + g;
    inet_pton(AF_INET6, g.c_str(), &a.sin6_addr);
}

void fill_params(std::vector<qvp_rtsp_ch_params_t> &ch, ChannelDesc &desc)
{
    ch.assign(18, qvp_rtsp_ch_params_t{});
    for (int i = 0; i < 18; i++) {
        ch[i].name = const_cast<char *>(kChannelNames[i]);
        ch[i].video_format = g_opt.mjpeg.empty() ? QV_VIDEO_H264 : QV_VIDEO_MJPEG;
        ch[i].jpeg_width = g_opt.width;
        ch[i].jpeg_height = g_opt.height;
        ch[i].jpeg_type = 1;
        ch[i].jpeg_quantization = 255;
        ch[i].h264_plid = desc.plid.data();
        ch[i].h264_sprop = desc.sprop.data();
        ch[i].video_max_bitrate = 8000000;
        ch[i].video_min_bitrate = 250000;
        ch[i].audio_format = !g_opt.g711.empty() ? QV_AUDIO_G711 : !g_opt.aac.empty() ? QV_AUDIO_AAC : QV_AUDIO_NONE;
        ch[i].event_enabled = g_opt.metadata.empty() ? QV_EVENT_NONE : QV_EVENT_ONVIF;
        ch[i].mcast_ttl = static_cast<uint8_t>(g_opt.ttl);
        if (!g_opt.mcast_group.empty()) {
            int base = g_opt.mcast_port + 6 * i;
            mcast_address(base, ch[i].video_dest_6);
            mcast_address(base + 2, ch[i].audio_dest_6);
            mcast_address(base + 4, ch[i].event_dest_6);
        }
    }
}

// The text of the metadata file, pushed to every channel until the feeder stops.
void metadata_thread(std::string doc)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<char> work;
    while (!g_stop) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        auto ms = static_cast<uint64_t>(now.tv_sec - start.tv_sec) * 1000 +
                  static_cast<uint64_t>((now.tv_nsec - start.tv_nsec) / 1000000);
        std::shared_lock<std::shared_mutex> running(g_server);
        for (int ch = 0; ch < 18; ch++) {
            work.assign(doc.begin(), doc.end());
            qvp_rtsp_rtp_send(ch, QVP_MEDIA_EVENT, work.data(), static_cast<int>(work.size()),
                              static_cast<uint32_t>(ms * 90), 1, 1);
        }
        running.unlock();
        for (int i = 0; i < g_opt.metadata_interval_ms / 10 && !g_stop; i++)
            usleep(10000);
    }
}

// The preconfigured multicast session of --mcast-start and its SDP file.
void start_multicast(std::vector<qvp_rtsp_ch_params_t> &channels)
{
    int ch = g_opt.mcast_start;
    if (ch < 0 || ch >= static_cast<int>(channels.size()))
        return;
    errno = 0;
    int r = qvp_start_rtp_session(ch, reinterpret_cast<const sockaddr_in *>(&channels[ch].video_dest_6));
    const int err = r ? errno : 0;
    // The SDP file is in place before the MCAST line tells a reader that the session runs.
    if (r == 0 && !g_opt.sdp_out.empty()) {
        char sdp[4096];
        if (qvp_get_session_sdp(ch, sdp, sizeof sdp, "feeder", "0.0.0.0") != 0) {
            std::fprintf(stderr, "rtsp_feeder: no SDP for the multicast session\n");
        } else {
            std::string tmp = g_opt.sdp_out + ".tmp";
            FILE *f = std::fopen(tmp.c_str(), "w");
            if (!f || std::fputs(sdp, f) < 0 || std::fclose(f) != 0 ||
                std::rename(tmp.c_str(), g_opt.sdp_out.c_str()) != 0)
                std::fprintf(stderr, "rtsp_feeder: can't write %s\n", g_opt.sdp_out.c_str());
        }
    }
    std::printf("MCAST %d %d %d\n", ch, r, err);
    std::fflush(stdout);
}

void stop_multicast()
{
    if (g_opt.mcast_start >= 0 && qvp_stop_rtp_session(g_opt.mcast_start) != 0)
        std::fprintf(stderr, "rtsp_feeder: qvp_stop_rtp_session failed\n");
}

void on_sessions(const int ch, int n, void *)
{
    std::printf("SESSIONS %d %d\n", ch, n);
    std::fflush(stdout);
}

int on_url(int *ch, const char *query)
{
    return 0;
}

int on_auth(int, const char *user, const char *pass)
{
    if (!user || !pass)
        return 401;
    return (g_opt.user == user && g_opt.pass == pass) ? 0 : 401;
}

int on_digest(int, const char *user, char *pass_out)
{
    // the library hands a zeroed 64-byte buffer; an unknown user leaves it empty
    if (user && g_opt.user == user)
        std::snprintf(pass_out, 64, "%s", g_opt.pass.c_str());
    return 0;
}

// Received back-channel audio: appended to the --backchannel file.
std::mutex g_back_mutex;
FILE *g_back_file;
std::string g_back_last_client;

int on_backchannel(int, const void *ctx, char *data, int size, unsigned int, int sub_type)
{
    std::lock_guard<std::mutex> lock(g_back_mutex);
    const char *client = static_cast<const char *>(ctx);
    if (client && g_back_last_client != client) {
        g_back_last_client = client;
        std::printf("BACKFRAME %d %s\n", sub_type, client);
        std::fflush(stdout);
    }
    if (g_back_file && size > 0) {
        std::fwrite(data, 1, static_cast<size_t>(size), g_back_file);
        std::fflush(g_back_file);
    }
    return 0;
}

int on_get_parameter(int, const char *, char *, size_t *)
{
    return 0;
}

int on_set_parameter(int, const char *)
{
    return 0;
}

int start_server(std::vector<qvp_rtsp_ch_params_t> &channels)
{
    qvp_rtsp_srv_params_t p{};
    p.channel_number = static_cast<int>(channels.size());
    p.channels = channels.data();
    p.session_list_changed = on_sessions;
    p.rtsp_port = static_cast<uint16_t>(g_opt.port);
    p.http_port = static_cast<uint16_t>(g_opt.http_port);
    p.max_connections = g_opt.max_conn;
    p.get_audio_sample_rate = on_audio_rate;
    if (qvp_rtsp_srv_init_ver(&p, 5) != 0) {
        std::fprintf(stderr, "rtsp_feeder: server start failed: %s\n", std::strerror(errno));
        return -1;
    }
    // the application's logging choice: panic only, unless asked for more
    RTSP_server_log_level = g_opt.verbose ? 7 : 2;
    RTSP_server_log_output = 0;
    qvp_rtsp_url_params_init(on_url);
    qvp_rtsp_parameters_init(on_get_parameter, on_set_parameter);
    qvp_rtsp_authentication_init(g_opt.user.empty() ? nullptr : on_auth);
    qvp_rtsp_digest_authentication_init(g_opt.user.empty() || !g_opt.digest ? nullptr : on_digest);
    qvp_set_rtsp_tcp_mode(g_opt.tcp_copy ? 1 : 0);
    // each start clears the back-channel formats: they are set again after it
    if (!g_opt.backchannel.empty())
        qvp_rtp_backchannel_init(on_backchannel, g_opt.backchannel_formats);
    std::printf("READY %d\n", g_opt.port);
    std::fflush(stdout);
    return 0;
}

void usage()
{
    std::fprintf(stderr, "usage: rtsp_feeder --port PORT --file F.h264 [--file G.h264] [--fps N] [--max-conn N]\n"
                         "                   [--user U --pass P] [--tcp-copy] [--raw] [--loops N] [--stats] [--udp-ports LOW-HIGH]\n"
                         "                   [--verbose] [--digest] [--mjpeg F.mjpeg --size WxH]\n"
                         "                   [--g711 F.ulaw | --aac F.aac] [--http-port PORT]\n"
                         "                   [--metadata F.xml [--metadata-interval MS]]\n"
                         "                   [--mcast-dest GROUP:PORT [--ttl N] [--mcast-start CH [--sdp-out F.sdp]]]\n"
                         "                   [--backchannel F.ulaw [--backchannel-formats N]]\n");
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "rtsp_feeder: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") g_opt.port = std::atoi(next("--port"));
        else if (a == "--http-port") g_opt.http_port = std::atoi(next("--http-port"));
        else if (a == "--file") g_opt.files.emplace_back(next("--file"));
        else if (a == "--fps") g_opt.fps = std::atof(next("--fps"));
        else if (a == "--max-conn") g_opt.max_conn = static_cast<unsigned>(std::atoi(next("--max-conn")));
        else if (a == "--user") g_opt.user = next("--user");
        else if (a == "--pass") g_opt.pass = next("--pass");
        else if (a == "--tcp-copy") g_opt.tcp_copy = true;
        else if (a == "--raw") g_opt.raw = true;
        else if (a == "--loops") g_opt.loops = std::atol(next("--loops"));
        else if (a == "--verbose") g_opt.verbose = true;
        else if (a == "--stats") g_opt.stats = true;
        else if (a == "--udp-ports") setenv("RTSPSRV_RTP_PORTS", next("--udp-ports"), 1);
        else if (a == "--digest") g_opt.digest = true;
        else if (a == "--mjpeg") g_opt.mjpeg = next("--mjpeg");
        else if (a == "--g711") g_opt.g711 = next("--g711");
        else if (a == "--aac") g_opt.aac = next("--aac");
        else if (a == "--metadata") g_opt.metadata = next("--metadata");
        else if (a == "--metadata-interval") g_opt.metadata_interval_ms = std::atoi(next("--metadata-interval"));
        else if (a == "--ttl") g_opt.ttl = std::atoi(next("--ttl"));
        else if (a == "--mcast-start") g_opt.mcast_start = std::atoi(next("--mcast-start"));
        else if (a == "--sdp-out") g_opt.sdp_out = next("--sdp-out");
        else if (a == "--backchannel") g_opt.backchannel = next("--backchannel");
        else if (a == "--backchannel-formats") g_opt.backchannel_formats = std::atoi(next("--backchannel-formats"));
        else if (a == "--mcast-dest") {
            std::string v = next("--mcast-dest");
            size_t colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                usage();
                return 2;
            }
            g_opt.mcast_group = v.substr(0, colon);
            g_opt.mcast_port = std::atoi(v.c_str() + colon + 1);
            if (g_opt.mcast_group.front() == '[' && g_opt.mcast_group.back() == ']')
                g_opt.mcast_group = g_opt.mcast_group.substr(1, g_opt.mcast_group.size() - 2);
            in6_addr probe{};
            std::string g = g_opt.mcast_group.find(':') == std::string::npos ? "::ffff:" + g_opt.mcast_group
                                                                             : g_opt.mcast_group;
            if (inet_pton(AF_INET6, g.c_str(), &probe) != 1 || g_opt.mcast_port <= 0 || g_opt.mcast_port > 65535) {
                usage();
                return 2;
            }
        }
        else if (a == "--size") {
            if (std::sscanf(next("--size"), "%ux%u", &g_opt.width, &g_opt.height) != 2) {
                usage();
                return 2;
            }
        }
        else {
            usage();
            return 2;
        }
    }
    if (g_opt.port <= 0 || g_opt.port > 65535 || g_opt.http_port < 0 || g_opt.http_port > 65535 || (g_opt.files.empty() == g_opt.mjpeg.empty()) || g_opt.fps <= 0 ||
        (!g_opt.mjpeg.empty() && !g_opt.width)) {
        usage();
        return 2;
    }
    std::vector<std::vector<AccessUnit>> files;
    if (!g_opt.mjpeg.empty()) {
        files.push_back(load_jpeg_pictures(g_opt.mjpeg));
        if (files.back().empty()) {
            std::fprintf(stderr, "rtsp_feeder: %s: no JPEG pictures\n", g_opt.mjpeg.c_str());
            return 1;
        }
    }
    for (const auto &f : g_opt.files) {
        files.push_back(load_access_units(f, g_opt.raw));
        if (files.back().empty() || !files.back().front().key || files.back().front().sps.empty() ||
            files.back().front().pps.empty()) {
            std::fprintf(stderr, "rtsp_feeder: %s: no H.264 stream starting with SPS, PPS and IDR\n", f.c_str());
            return 1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string metadata_doc;
    if (!g_opt.metadata.empty()) {
        std::ifstream mf(g_opt.metadata, std::ios::binary);
        metadata_doc.assign((std::istreambuf_iterator<char>(mf)), std::istreambuf_iterator<char>());
        if (metadata_doc.empty() || g_opt.metadata_interval_ms <= 0) {
            std::fprintf(stderr, "rtsp_feeder: %s: no metadata document\n", g_opt.metadata.c_str());
            return 1;
        }
    }
    if (g_opt.mcast_start >= 0 && g_opt.mcast_group.empty()) {
        usage();
        return 2;
    }
    std::vector<int> audio_samples;
    std::vector<std::vector<char>> audio_units;
    if (!g_opt.g711.empty() || !g_opt.aac.empty()) {
        audio_units = load_audio(audio_samples);
        if (audio_units.empty()) {
            std::fprintf(stderr, "rtsp_feeder: no audio units in the audio file\n");
            return 1;
        }
    }
    if (!g_opt.backchannel.empty()) {
        g_back_file = std::fopen(g_opt.backchannel.c_str(), "wb");
        if (!g_back_file) {
            std::fprintf(stderr, "rtsp_feeder: %s: %s\n", g_opt.backchannel.c_str(), std::strerror(errno));
            return 1;
        }
    }
    ChannelDesc desc = describe(files[0][0].sps, files[0][0].pps);
    std::string cur_sps = files[0][0].sps, cur_pps = files[0][0].pps;
    std::vector<qvp_rtsp_ch_params_t> channels;
    fill_params(channels, desc);
    if (start_server(channels) != 0)
        return 1;
    start_multicast(channels);

    std::thread metadata;
    if (!metadata_doc.empty())
        metadata = std::thread(metadata_thread, metadata_doc);
    std::thread audio;
    if (!audio_units.empty())
        audio = std::thread(audio_thread, audio_units, audio_samples);
    const double period_ns = 1e9 / g_opt.fps;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t frame = 0;
    std::vector<char> work;
    long loop = 0;
    double send_us_total = 0, send_us_max = 0;
    uint64_t send_frames = 0;
    std::vector<double> send_us_key, send_us_all;
    while (!g_stop && (g_opt.loops < 0 || loop < g_opt.loops)) {
        for (const auto &aus : files) {
            for (const auto &au : aus) {
                if (g_stop)
                    break;
                if (g_restart) {
                    g_restart = 0;
                    std::unique_lock<std::shared_mutex> restarting(g_server);
                    stop_multicast();
                    if (qvp_rtsp_srv_term(10) != 0)
                        std::fprintf(stderr, "rtsp_feeder: server stop failed\n");
                    fill_params(channels, desc);
                    if (start_server(channels) != 0)
                        return 1;
                    start_multicast(channels);
                }
                // stream control: a key frame with new parameter sets replaces
                // the description of every channel of the stream
                if (au.key && !au.sps.empty() && !au.pps.empty() && (au.sps != cur_sps || au.pps != cur_pps)) {
                    cur_sps = au.sps;
                    cur_pps = au.pps;
                    desc = describe(cur_sps, cur_pps);
                    fill_params(channels, desc);
                    int timeouts = 0;
                    for (int ch = 0; ch < 18; ch++) {
                        errno = 0;
                        qvp_change_ch_params(ch, &channels[ch], 1, 1);
                        if (errno == ETIMEDOUT)
                            timeouts++;
                    }
                    std::printf("CHANGED %s timeouts=%d\n", desc.sprop.c_str(), timeouts);
                    std::fflush(stdout);
                }
                auto ns = static_cast<uint64_t>(static_cast<double>(frame) * period_ns);
                timespec due = start;
                due.tv_sec += static_cast<time_t>(ns / 1000000000ULL);
                due.tv_nsec += static_cast<long>(ns % 1000000000ULL);
                if (due.tv_nsec >= 1000000000L) {
                    due.tv_sec++;
                    due.tv_nsec -= 1000000000L;
                }
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR && !g_stop) {
                }
                auto time90k = static_cast<uint32_t>(static_cast<double>(frame) * 90000.0 / g_opt.fps);
                work.assign(au.data.begin(), au.data.end());
                for (int ch = 0; ch < 18; ch++) {
                    timespec t0{}, t1{};
                    if (ch == 0)
                        clock_gettime(CLOCK_MONOTONIC, &t0);
                    qvp_rtsp_rtp_send(ch, 1, work.data(), static_cast<int>(work.size()), time90k, 4000000,
                                      au.key ? 1 : 0);
                    if (ch == 0) {
                        clock_gettime(CLOCK_MONOTONIC, &t1);
                        double us = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e6 +
                                    static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e3;
                        send_us_total += us;
                        if (g_opt.stats) {
                            send_us_all.push_back(us);
                            if (au.key)
                                send_us_key.push_back(us);
                        }
                        if (us > send_us_max)
                            send_us_max = us;
                        send_frames++;
                    }
                }
                frame++;
            }
        }
        loop++;
    }
    if (g_opt.stats)
        std::printf("SENDSTATS frames=%llu avg_us=%.1f max_us=%.1f\n", static_cast<unsigned long long>(send_frames),
                    send_frames ? send_us_total / static_cast<double>(send_frames) : 0.0, send_us_max);
    if (g_opt.stats) {
        auto pct = [](std::vector<double> &v, double p) {
            if (v.empty())
                return 0.0;
            std::sort(v.begin(), v.end());
            return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
        };
        std::printf("SENDPCT key_p50_us=%.1f key_p99_us=%.1f all_p50_us=%.1f all_p99_us=%.1f\n",
                    pct(send_us_key, 0.5), pct(send_us_key, 0.99), pct(send_us_all, 0.5), pct(send_us_all, 0.99));
    }
    g_stop = 1;
    if (audio.joinable())
        audio.join();
    if (metadata.joinable())
        metadata.join();
    stop_multicast();
    int rc = qvp_rtsp_srv_term(10);
    if (g_back_file) {
        std::lock_guard<std::mutex> lock(g_back_mutex);
        std::fclose(g_back_file);
        g_back_file = nullptr;
    }
    std::printf("STOPPED %d\n", rc);
    return rc == 0 ? 0 : 1;
}
