// GetParam of 20 keys with Basic authentication: requests per second and
// latency percentiles with 16 concurrent keep-alive clients against the
// camera's web server (started in this process under a temporary device root).
//
//   bench_webapi [seconds] [clients]
#include "free_port.h"
#include "devroot.h"
#include "initval.h"
#include "ini_file.h"
#include "model_property.h"
#include "userman.h"
#include "webapi.h"
#include "webman.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;


int Connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr); // not 127.0.0.1: that one skips the login
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    // The port is chosen at connect time: a bind with port 0 searches the
    // whole ephemeral range under a lock for every new connection, and with
    // thousands of closed connections waiting that search is the benchmark.
    int one = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
    // TCP_NODELAY sends each small request at once instead of holding it back while earlier data
    // is unacknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // With this timeout a stalled server makes recv fail after 10 s, which ReadResponse reports as
    // a failed request instead of blocking the client thread.
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    {
        close(s);
        return -1;
    }
    return s;
}

// Base64 with '=' padding: each full 3-byte group gives 4 characters, one trailing byte gives two
// characters and "==", and two trailing bytes give three and "=". The 15-byte "admin:bench-pw1" is
// five full groups, so 20 characters with no padding.
std::string Base64(const std::string &in)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3)
    {
        unsigned v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size())
    {
        unsigned v = (uint8_t)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    }
    else if (i + 2 == in.size())
    {
        unsigned v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Reads one response; true when complete and 200. keepAlive tells whether the
// server keeps the connection.
bool ReadResponse(int s, std::string &buf, bool &keepAlive)
{
    buf.clear();
    char chunk[8192];
    size_t headerEnd = std::string::npos;
    long length = -1;
    for (;;)
    {
        if (headerEnd == std::string::npos)
        {
            // The header end is searched for again after each recv until it is found. From then
            // on, a lowercased copy of the header is used, so names and values match regardless of
            // case.
            headerEnd = buf.find("\r\n\r\n");
            if (headerEnd != std::string::npos)
            {
                std::string head = buf.substr(0, headerEnd);
                for (auto &c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t p = head.find("content-length:");
                if (p != std::string::npos)
                    length = std::strtol(head.c_str() + p + 15, nullptr, 10);
                // keepAlive holds only for an HTTP/1.1 status line without "connection: close"; an
                // HTTP/1.0 reply is always treated as closing.
                keepAlive = head.find("connection: close") == std::string::npos && head.find("http/1.1") == 0;
            }
        }
        // Complete once the header, the blank line and Content-Length body bytes are all in: with
        // the header ending at offset 100 and a length of 50, 154 bytes are needed. Only a 200
        // status counts as success.
        if (headerEnd != std::string::npos && length >= 0 &&
            buf.size() >= headerEnd + 4 + static_cast<size_t>(length))
            return buf.compare(0, 12, "HTTP/1.1 200") == 0 || buf.compare(0, 12, "HTTP/1.0 200") == 0;
        ssize_t n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0)
        {
            keepAlive = false;
            // On close, error or timeout the connection is given up. The reply still succeeds only
            // when its header was complete, it had no Content-Length and it contains " 200 ",
            // since end of stream then marks the end of the body.
            return headerEnd != std::string::npos && length < 0 && buf.find(" 200 ") != std::string::npos;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
}
} // namespace

int main(int argc, char **argv)
{
    // atoi, so the duration is in whole seconds here.
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int clients = argc > 2 ? std::atoi(argv[2]) : 16;
    char tmpl[] = "/tmp/ipcam-bench-webapi-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    DEV_SetRoot(tmpl);
    DEV_PrepareRoot();
    DEV_MakeDirs("/config");
    {
        // A zero-filled file is placed at the path from get_model_eeprom before the settings and
        // users are set up.
        FILE *f = DEV_fopen(get_model_eeprom(), "wb");
        std::vector<char> zero(0x20000);
        std::fwrite(zero.data(), 1, zero.size(), f);
        std::fclose(f);
    }
    INI_PatchDefaults();
    // The working settings start as a copy of the patched defaults; the fields below are changed
    // in gInitVal before WEBMAN_Initialization is called.
    gInitVal = gDefaultVal;
    USERMAN_Init();
    const char *password = "bench-pw1";
    // admin gets a known password, which the Authorization header built below carries.
    USERMAN_ChangePass("admin", "", password, "");
    // HTTP and HTTPS each get their own free port.
    int port = FreePort();
    gInitVal.NET_HTTPPORT = static_cast<uint16_t>(port);
    gInitVal.NET_HTTPSPORT = static_cast<uint16_t>(FreePort());
    gInitVal.SYS_LOGINAUTHTYPE = 0; // Basic
    gInitVal.NET_USEHTTPAPIAUTH = 1;
    WEBMAN_Initialization();

    std::string request = "GET /httpapi/GetParam?action=readparam";
    const char *keys[20] = {"SYS_MODELNAME", "SYS_VERSION",   "SYS_TIMEZONE",    "VID_RESOLUTION", "VID_FRAMERATE",
                            "VID_BRIGHTNESS", "VID_CONTRAST", "VID_BANDWIDTH",   "AUD_GAIN",       "NET_LOCALIP",
                            "NET_HTTPPORT",  "NET_RTSPPORT",  "NET_MAC",         "NET_DNSIP",      "EVT_EMAILPORT",
                            "DIS_SITEVIEW",  "SER_RELAYTYPE", "NET_THERMAL_E",   "NET_THERMAL_TMAX", "SYS_STARTTIME"};
    // Each key is appended as "&KEY=" with an empty value, so the query is action=readparam
    // followed by 20 empty parameters.
    for (const char *k : keys)
        request += std::string("&") + k + "=";
    request += " HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: keep-alive\r\nAuthorization: Basic " +
               Base64(std::string("admin:") + password) + "\r\n\r\n";

    // Wait until the server answers.
    bool up = false;
    // Up to 300 attempts 100 ms apart, about 30 s in all, each on a new connection. A 200 reply
    // without SYS_MODELNAME= ends the run at once, since the clients would otherwise time the
    // wrong answer.
    for (int i = 0; i < 300 && !up; ++i)
    {
        int s = Connect(port);
        if (s >= 0)
        {
            std::string buf;
            bool ka;
            send(s, request.data(), request.size(), MSG_NOSIGNAL);
            up = ReadResponse(s, buf, ka);
            if (up && buf.find("SYS_MODELNAME=") == std::string::npos)
            {
                std::fprintf(stderr, "unexpected reply:\n%s\n", buf.c_str());
                return 1;
            }
            close(s);
        }
        if (!up)
            usleep(100000);
    }
    if (!up)
    {
        std::fprintf(stderr, "the web server did not answer\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    std::atomic<long> errors{0}, reconnects{0};
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            int s = -1;
            std::string buf;
            // A relaxed load is enough: stop only ends the loop, and the join after it orders
            // everything else.
            while (!stop.load(std::memory_order_relaxed))
            {
                if (s < 0)
                {
                    // reconnects counts every connect attempt, including each client's first and
                    // the failed ones; a failed attempt also counts as an error and is retried at
                    // once.
                    s = Connect(port);
                    reconnects.fetch_add(1);
                    if (s < 0)
                    {
                        errors.fetch_add(1);
                        continue;
                    }
                }
                auto t0 = Clock::now();
                bool keepAlive = false;
                // A request succeeds only when the whole request goes out in one send and a
                // complete 200 reply comes back; its time covers both.
                bool ok = send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                          ReadResponse(s, buf, keepAlive);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (ok)
                    lat[static_cast<size_t>(c)].push_back(ms);
                else
                    errors.fetch_add(1);
                // After a failure, or when the server does not keep the connection, the socket is
                // closed so the next round opens a new one.
                if (!ok || !keepAlive)
                {
                    close(s);
                    s = -1;
                }
            }
            if (s >= 0)
                close(s);
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
    std::printf("bench_webapi: GetParam of 20 keys, Basic authentication, %d clients, %.1f s\n", clients, elapsed);
    std::printf("  requests: %zu (%.0f req/s), errors: %ld, connections opened: %ld\n", all.size(),
                all.size() / elapsed, errors.load(), reconnects.load());
    std::printf("  latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.90), pct(0.99),
                all.empty() ? 0.0 : all.back());
    // The engine alone, without the web server: the same request, split and answered.
    {
        // query is the text between '?' and the next space, the action and the 20 keys without the
        // HTTP version.
        std::string query = request.substr(request.find('?') + 1);
        query = query.substr(0, query.find(' '));
        std::vector<char> reply(WEB_API_REPLY_SIZE);
        static WEB_API_PARAMS params;
        const int rounds = 20000;
        auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i)
        {
            // WEBAPI_SplitQuery gets a writable pointer into q, so each round starts from a fresh
            // copy of the query; that copy is timed as well.
            std::string q = query;
            params.path = "httpapi/GetParam";
            params.count = WEBAPI_SplitQuery(q.data(), params.pairs, WEB_API_MAX_PAIRS);
            WEBMAN_ApiCallback(&params, reply.data(), "admin");
        }
        // Average microseconds per round on this one thread: 25 us gives 40000 req/s.
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
        std::printf("  engine alone: %.1f us per request (%.0f req/s on one core)\n", us, 1e6 / us);
    }
    // _exit skips stdio flushing, so the results are flushed here; otherwise they could be lost
    // when stdout is a pipe or a file.
    std::fflush(stdout);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "cannot remove %s\n", tmpl);
    _exit(0); // the server thread runs until the process ends
}
