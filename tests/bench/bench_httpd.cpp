// Benchmark of the web server: request rate and latency percentiles for a small
// static file with 64 concurrent keep-alive clients (wrk), and the same with a
// new connection per request. Prints figures only.
//
//   tests/bench/bench_httpd [seconds]
//
// Use an optimised build (cmake -DCMAKE_BUILD_TYPE=Release); a sanitizer build
// measures the sanitizer.
#include "free_port.h"
#include "devroot.h"
#include "httpd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace
{

std::string Run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// wrk's latency distribution is printed in us, ms or s.
double Ms(const std::string &value, const std::string &unit)
{
    double v = std::atof(value.c_str());
    return unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v;
}

void Measure(const char *what, const std::string &url, int seconds, bool keepAlive)
{
    std::string cmd = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency " +
                      (keepAlive ? "" : "-H 'Connection: close' ") + url + " 2>&1";
    std::string out = Run(cmd);
    std::smatch m;
    double rate = 0, p50 = -1, p99 = -1;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        rate = std::atof(m[1].str().c_str());
    if (std::regex_search(out, m, std::regex("\\s50%\\s+([0-9.]+)(us|ms|s)")))
        p50 = Ms(m[1], m[2]);
    if (std::regex_search(out, m, std::regex("\\s99%\\s+([0-9.]+)(us|ms|s)")))
        p99 = Ms(m[1], m[2]);
    if (rate <= 0)
    {
        std::printf("%s: wrk gave no figures:\n%s\n", what, out.c_str());
        return;
    }
    std::printf("%-34s %10.0f requests/s   p50 %7.2f ms   p99 %7.2f ms\n", what, rate, p50, p99);
}
} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (Run("command -v wrk").empty())
    {
        std::printf("wrk is not installed (scripts/install-deps)\n");
        return 0;
    }
    char dir[] = "/tmp/bench_httpd_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    DEV_SetRoot(dir);
    DEV_MakeDirs("/www");
    {
        std::ofstream small(DEV_Path("/www/small.txt"));
        small << std::string(512, 'x');
    }
    int port = FreePort();
    {
        std::ofstream conf(DEV_Path("/bench.conf"));
        conf << "DocumentRoot \"/www\"\nListen 127.0.0.1:" << port
             << "\nThreadLimit 5\nLoadModule copy libcopyModule\nAddHandler copyHandler \n"
                "KeepAlive on\nKeepAliveTimeout 60\nMaxKeepAliveRequests 1000000\nTimeout 60\n";
    }
    mprCreateMpr("bench");
    mprStartMpr(0);
    MaHttp *http = maCreateHttp();
    MaServer *server = maCreateServer(http, "default", ".");
    mprCopyInit();
    if (maConfigureServer(server, "/bench.conf") < 0 || maStartServers(http) < 0)
    {
        std::printf("server did not start\n");
        return 1;
    }
    std::thread events([] { mprServiceEvents(0, -1); });
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/small.txt";
    std::printf("512-byte static file, 64 concurrent clients, %d s each (ThreadLimit 5, 2 I/O threads)\n",
                seconds);
    Measure("keep-alive connections", url, seconds, true);
    Measure("one connection per request", url, seconds, false);
    mprTerminate(1);
    events.join();
    maStopServers(http);
    maDeleteServer(server);
    maDeleteHttp(http);
    mprStopMpr();
    mprDeleteMpr();
    Run(std::string("rm -rf ") + dir);
    return 0;
}
