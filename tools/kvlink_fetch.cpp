// kvlink_fetch: receives the video stream of an RTSP URL with the camera's
// RTSP client library (kvlink) and writes the rebuilt H.264 elementary stream
// from its first key frame on. It runs the RTSP dialogue itself (DESCRIBE,
// SETUP, PLAY, TEARDOWN), as the library's callers do, then lets the library's
// threads receive: RTPThread and RTCPThread over UDP, RTSPThread over
// interleaved TCP or the HTTP tunnel.
//
//   kvlink_fetch --url rtsp://127.0.0.1:PORT/Primary --transport udp|tcp|http
//                [--http-port PORT] --frames N --out FILE [--want-sr] [--timeout S]
//
// Prints "FRAMES n", "SR yes|no", "PACKETS n", "LOST n", "GAPS n" and exits 0
// when N access units were written (and, with --want-sr, a sender report came).
#include "kvlink.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// http_port 0 makes the tunnel use the port from the URL.
struct Options {
    std::string url, transport = "udp", out;
    int http_port = 0, frames = 100, timeout = 60;
    bool want_sr = false;
} g_opt;

// Shared by on_frame, which runs on the library's receive thread, and main's wait loop; the
// counters are atomic because both threads read them.
struct Sink {
    FILE *f = nullptr;
    bool started = false;
    std::atomic<int> frames{0};
    std::atomic<int> gaps{0};
    int want = 0;
};

std::string g_host;
// Stays 554 when the URL has no ":port".
int g_port = 554;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "kvlink_fetch: %s\n", what);
    // Status 2 marks a setup or usage failure; 1 is kept for a run that did not reach its goal.
    exit(2);
}

bool parse_url(const std::string &url)
{
    if (url.rfind("rtsp://", 0) != 0)
        return false;
    std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    size_t colon = hostport.find(':');
    g_host = hostport.substr(0, colon);
    if (colon != std::string::npos)
        g_port = atoi(hostport.c_str() + colon + 1);
    return !g_host.empty() && g_port > 0;
}

int tcp_connect(const std::string &host, int port)
{
    addrinfo hints{}, *res = nullptr;
    // IPv4 only, and only the first address that is resolved is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, res->ai_addr, res->ai_addrlen) != 0) {
        close(s);
        s = -1;
    }
    freeaddrinfo(res);
    return s;
}

// The connection: requests go out on the RTSP socket or the tunnel's POST
// side; answers come in on the RTSP socket or the tunnel's GET side.
struct Conn {
    rtsp_client_t *c;
    std::string pending; // bytes read after the last answer
};

int conn_send(Conn &k, const std::string &req)
{
    // The send takes c->cs_send, so it is serialised with any other sender that takes the same
    // lock.
    EnterCriticalSection(&k.c->cs_send);
    int r = k.c->useHTTP ? http_tunnel_send_rtsp_command(k.c->http_inst, req.data(), static_cast<int>(req.size()))
                         : rtp_sock_send_tcp(k.c->sock_tcp, req.data(), static_cast<int>(req.size()), 5000);
    LeaveCriticalSection(&k.c->cs_send);
    return r;
}

int conn_recv(Conn &k, char *buf, int size)
{
    // Both paths wait at most 1000 ms. The socket path returns 0 for no data in time and -1 for a
    // closed connection; the tunnel's result is passed on as it comes.
    if (k.c->useHTTP)
        return http_tunnel_recv(k.c->http_inst, buf, size, 1000);
    pollfd pfd{k.c->sock_tcp, POLLIN, 0};
    if (poll(&pfd, 1, 1000) <= 0)
        return 0;
    int n = static_cast<int>(recv(k.c->sock_tcp, buf, static_cast<size_t>(size), 0));
    // recv's 0 (an orderly close) becomes -1, so the caller can tell a close from a poll that
    // timed out.
    return n == 0 ? -1 : n;
}

// One request and its answer, read before the library's reader runs.
std::string request(Conn &k, const std::string &method, const std::string &url, const std::string &extra)
{
    // The CSeq counter lives in the client; TEARDOWN in main continues it.
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++k.c->cseq) +
                      "\r\nUser-Agent: kvlink_fetch\r\n" + extra + "\r\n";
    if (conn_send(k, req) < 0)
        die("cannot send a request");
    std::string &in = k.pending;
    // Only empty one-second polls count, and the count is never reset, so a request ends after 30
    // of them in all.
    for (int waited = 0; waited < 30;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t body = 0;
            size_t cl = in.find("Content-Length:");
            if (cl == std::string::npos)
                cl = in.find("Content-length:");
            // 15 is the length of "Content-Length:", and atoi skips the spaces after it. A length
            // counts only inside the header: a header ending at 100 with a 200-byte body needs 304
            // bytes.
            if (cl != std::string::npos && cl < end)
                body = static_cast<size_t>(atoi(in.c_str() + cl + 15));
            if (in.size() >= end + 4 + body) {
                std::string answer = in.substr(0, end + 4 + body);
                // Bytes after the answer stay in pending; after PLAY over TCP or HTTP they are
                // stream data passed on to the reader.
                in.erase(0, end + 4 + body);
                // Any status other than 200 ends the program with status 2, after printing the
                // first 80 characters of the answer.
                if (answer.compare(0, 12, "RTSP/1.0 200") != 0) {
                    fprintf(stderr, "kvlink_fetch: %s answered: %.80s\n", method.c_str(), answer.c_str());
                    exit(2);
                }
                return answer;
            }
        }
        char buf[4096];
        int n = conn_recv(k, buf, sizeof buf);
        if (n < 0)
            die("the connection ended");
        if (n == 0)
            waited++;
        else
            in.append(buf, static_cast<size_t>(n));
    }
    die("no answer");
}

std::string header_value(const std::string &answer, const char *name)
{
    // Uses the first match, case-sensitive. Without a following CRLF the value runs to the end of
    // the answer.
    size_t p = answer.find(name);
    if (p == std::string::npos)
        return {};
    p += strlen(name);
    while (p < answer.size() && answer[p] == ' ')
        p++;
    size_t e = answer.find("\r\n", p);
    return answer.substr(p, e - p);
}

int on_frame(void *, void *user, psdp_stream_t, char *data, int size, unsigned, unsigned long long, int, BOOL,
             DWORD flags, int)
{
    auto *sink = static_cast<Sink *>(user);
    // Gaps are counted even after enough frames, so the final GAPS figure covers the whole run.
    if (flags & 2)
        sink->gaps++;
    if (sink->frames >= sink->want)
        return 0;
    // the elementary stream starts at the first key frame (its parameter sets or IDR)
    if (!sink->started && size > 4) {
        // Reads the NAL type from the byte after the first four: 7 is a sequence parameter set and
        // 5 is an IDR slice.
        int type = data[4] & 0x1F;
        if (type == 7 || type == 5)
            sink->started = true;
    }
    if (!sink->started)
        return 0;
    fwrite(data, 1, static_cast<size_t>(size), sink->f);
    // Nothing is written after frames reaches want.
    if (flags & 1) // the marker ends an access unit
        sink->frames++;
    return 0;
}

int udp_socket(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to loopback, so only datagrams arriving over loopback are received.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    // Asks for a 4 MiB receive buffer; the result is ignored.
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return s;
}

// An even/odd pair of free UDP ports on loopback.
bool udp_pair(int &rtp, int &rtcp, int &port)
{
    // Each try lets the kernel pick a port (bind to 0), then closes the probe and rounds the port
    // down to even: 40001 gives RTP 40000 and RTCP 40001. Another process can take the ports in
    // between, hence up to 200 tries.
    for (int tries = 0; tries < 200; tries++) {
        int probe = udp_socket(0);
        sockaddr_in a{};
        socklen_t l = sizeof a;
        getsockname(probe, reinterpret_cast<sockaddr *>(&a), &l);
        close(probe);
        int p = ntohs(a.sin_port) & ~1;
        if (p < 1024 || p > 65532)
            continue;
        rtp = udp_socket(p);
        rtcp = rtp >= 0 ? udp_socket(p + 1) : -1;
        if (rtp >= 0 && rtcp >= 0) {
            port = p;
            return true;
        }
        // A bound RTP socket whose RTCP partner failed is closed before the next try.
        if (rtp >= 0)
            close(rtp);
    }
    return false;
}

std::string control_url(const std::string &base, const char *control)
{
    if (!control || !*control || strcmp(control, "*") == 0)
        return base;
    if (strncmp(control, "rtsp://", 7) == 0)
        return control;
    return base + (base.back() == '/' ? "" : "/") + control;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc)
                die("option without value");
            return argv[++i];
        };
        // next() consumes the argument that follows, so i skips past it.
        if (a == "--url") g_opt.url = next();
        else if (a == "--transport") g_opt.transport = next();
        else if (a == "--http-port") g_opt.http_port = atoi(next());
        else if (a == "--frames") g_opt.frames = atoi(next());
        else if (a == "--out") g_opt.out = next();
        else if (a == "--timeout") g_opt.timeout = atoi(next());
        else if (a == "--want-sr") g_opt.want_sr = true;
        else die("unknown option");
    }
    if (!parse_url(g_opt.url) || g_opt.out.empty() || g_opt.frames <= 0)
        die("usage: --url rtsp://HOST:PORT/PATH --transport udp|tcp|http [--http-port P] --frames N --out FILE");
    bool udp = g_opt.transport == "udp", http = g_opt.transport == "http";
    if (!udp && !http && g_opt.transport != "tcp")
        die("transport is udp, tcp or http");

    // calloc zeroes both structures, so every field not set below starts at 0 or null.
    auto *c = static_cast<rtsp_client_t *>(calloc(1, sizeof(rtsp_client_t)));
    auto *s = static_cast<rtsp_session_t *>(calloc(1, sizeof(rtsp_session_t)));
    if (!c || !s)
        die("no memory");
    // -1 lets the cleanup skip the socket when the HTTP tunnel is used.
    c->sock_tcp = -1;
    InitializeCriticalSection(&c->cs_recv);
    InitializeCriticalSection(&c->cs_send);
    InitializeCriticalSection(&c->cs_request);
    c->hEventResp = CreateEvent(nullptr, 1, 0, nullptr);
    c->hEventResp2 = CreateEvent(nullptr, 1, 0, nullptr);
    c->sections_list = kvlink_list_create();
    c->bContinue = 1;
    snprintf(c->in_param.url, sizeof c->in_param.url, "%s", g_opt.url.c_str());
    if (http) {
        c->useHTTP = 1;
        std::string path = g_opt.url.substr(g_opt.url.find('/', 7));
        if (http_tunnel_create(&c->http_inst, g_host.c_str(), g_opt.http_port ? g_opt.http_port : g_port,
                               path.c_str(), 10) != 0)
            die("cannot open the HTTP tunnel");
    } else {
        c->sock_tcp = tcp_connect(g_host, g_port);
        if (c->sock_tcp < 0)
            die("cannot connect");
    }
    Conn k{c, {}};
    std::string answer = request(k, "DESCRIBE", g_opt.url, "Accept: application/sdp\r\n");
    // The SDP body is everything after the blank line that ends the header.
    std::string sdp = answer.substr(answer.find("\r\n\r\n") + 4);
    c->describe = sdp_desc_parse(sdp.data());
    if (!c->describe)
        die("no description");
    psdp_stream_t video = nullptr;
    // The first stream with media type 0 is taken as the video, and it must be H.264.
    for (int i = 0; i < c->describe->stream_count; i++)
        if (c->describe->stream[i]->mediatype == 0) {
            video = c->describe->stream[i];
            break;
        }
    if (!video || video->sub_type != KVLINK_SUB_H264)
        die("the description has no H.264 video stream");
    // Content-Base, when present, is the base for SETUP and PLAY.
    std::string base = header_value(answer, "Content-Base:");
    if (base.empty())
        base = g_opt.url;

    Sink sink;
    sink.want = g_opt.frames;
    sink.f = fopen(g_opt.out.c_str(), "wb");
    if (!sink.f)
        die("cannot write the output");
    // parameter sets of the description first, as a decoder needs them
    s->stream = video;
    s->owner = c;
    // -1 marks the UDP sockets as unused, for the TCP and HTTP modes and for the cleanup.
    s->sock_dat = s->sock_rtcp = -1;
    s->DataRecv = on_frame;
    s->stream_param.user_data = &sink;
    s->stream_param.mode = udp ? mode_RTP_AVP : (http ? mode_RTP_HTTP : mode_RTP_TCP);
    snprintf(s->sdes_data.cname, sizeof s->sdes_data.cname, "kvlink_fetch@127.0.0.1");
    // Channels 0 and 1 match the interleaved=0-1 asked for in SETUP.
    s->rtp_chnl = 0;
    s->rtcp_chnl = 1;
    std::string transport;
    int client_port = 0;
    if (udp) {
        if (!udp_pair(s->sock_dat, s->sock_rtcp, client_port))
            die("no free UDP ports");
        transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client_port) + "-" +
                    std::to_string(client_port + 1) + "\r\n";
    } else {
        transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    }
    std::string setup = request(k, "SETUP", control_url(base, video->stream_name), transport);
    std::string session = header_value(setup, "Session:");
    // Keeps the session id without its parameters: "12345678;timeout=60" gives "12345678".
    session = session.substr(0, session.find(';'));
    if (udp) {
        std::string tr = header_value(setup, "Transport:");
        size_t sp = tr.find("server_port=");
        if (sp == std::string::npos)
            die("SETUP answer without server_port");
        // "server_port=5000-5001" gives 5000, and RTCP goes to 5001. Connecting the UDP socket
        // fixes its default destination and limits what it receives to that peer.
        int server_port = atoi(tr.c_str() + sp + 12);
        s->destination.sin_family = AF_INET;
        s->destination.sin_port = htons(static_cast<uint16_t>(server_port + 1));
        inet_pton(AF_INET, g_host.c_str(), &s->destination.sin_addr);
        connect(s->sock_rtcp, reinterpret_cast<sockaddr *>(&s->destination), sizeof s->destination);
    }
    // The session is listed in the client and marked as playing before PLAY, so the readers
    // started after PLAY find it.
    kvlink_list_add(c->sections_list, s);
    s->started = 1;
    s->status = KVLINK_STATUS_PLAYING;
    request(k, "PLAY", base, "Session: " + session + "\r\nRange: npt=0.000-\r\n");
    // what came after the PLAY answer belongs to the stream
    if (!udp) {
        // At most KVLINK_RESP_BUFFER_SIZE of the bytes that followed the PLAY answer go into the
        // library's response buffer, where the RTSP reader starts.
        size_t n = k.pending.size() < KVLINK_RESP_BUFFER_SIZE ? k.pending.size() : KVLINK_RESP_BUFFER_SIZE;
        memcpy(c->m_resp_buffer, k.pending.data(), n);
        c->m_buffer_len = static_cast<int>(n);
        c->hRtsp = rtsp_create_thread(c, RTSPThread, nullptr, RTSP_THR_CLNT);
        if (!c->hRtsp)
            die("cannot start the RTSP reader");
    } else {
        // UDP mode uses one thread for RTP and one for RTCP; the TCP and HTTP modes receive both
        // on the RTSP reader.
        s->hDatRcv = rtsp_create_thread(s, RTPThread, nullptr, RTSP_THR_CLNT);
        s->hRtcp = rtsp_create_thread(s, RTCPThread, nullptr, RTSP_THR_CLNT);
        if (!s->hDatRcv || !s->hRtcp)
            die("cannot start the receive threads");
    }
    // wait for the frames (and the sender report) within the time limit
    for (int t = 0; t < g_opt.timeout * 10; t++) {
        // A nonzero LastNtpTime is taken as a sign that a sender report arrived.
        bool sr = __atomic_load_n(&s->translator.LastNtpTime, __ATOMIC_RELAXED) != 0;
        if (sink.frames >= g_opt.frames && (!g_opt.want_sr || sr))
            break;
        // timeout x 10 polls of 100 ms, that is, timeout seconds.
        Sleep(100);
    }
    // stop request, then join: the threads end by themselves
    __atomic_store_n(&s->started, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&c->bContinue, 0, __ATOMIC_RELEASE);
    bool joined = true;
    for (HANDLE h : {s->hDatRcv, s->hRtcp, c->hRtsp})
        if (h) {
            // Each thread gets up to 10 s; joined stays true only while every wait returns 1, and
            // handles of threads never started are skipped.
            joined = joined && WaitForSingleObject(h, 10000) == 1;
            CloseHandle(h);
        }
    // TEARDOWN once the reader has ended: nothing else reads the connection
    std::string teardown = "TEARDOWN " + base + " RTSP/1.0\r\nCSeq: " + std::to_string(++c->cseq) +
                           "\r\nSession: " + session + "\r\n\r\n";
    // The result is ignored and no answer is read.
    conn_send(k, teardown);
    fclose(sink.f);
    // Read again once the threads have stopped.
    bool sr = s->translator.LastNtpTime != 0;
    printf("FRAMES %d\nSR %s\nPACKETS %llu\nLOST %u\nGAPS %d\nJOINED %s\n", sink.frames.load(), sr ? "yes" : "no",
           static_cast<unsigned long long>(s->translator.PacketReceived), calc_lost_count(&s->translator),
           sink.gaps.load(), joined ? "yes" : "no");
    if (s->sock_dat >= 0)
        close(s->sock_dat);
    if (s->sock_rtcp >= 0)
        close(s->sock_rtcp);
    if (c->sock_tcp >= 0)
        close(c->sock_tcp);
    http_tunnel_close(c->http_inst);
    sdp_desc_free(c->describe);
    kvlink_list_delete(c->sections_list);
    CloseHandle(c->hEventResp);
    CloseHandle(c->hEventResp2);
    DeleteCriticalSection(&c->cs_recv);
    DeleteCriticalSection(&c->cs_send);
    DeleteCriticalSection(&c->cs_request);
    free(s);
    free(c);
    // Success needs the frames, a sender report when --want-sr was given, and every thread joined.
    bool ok = sink.frames >= g_opt.frames && (!g_opt.want_sr || sr) && joined;
    return ok ? 0 : 1;
}
