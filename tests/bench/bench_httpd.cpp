// Benchmark of the web server beside lighttpd serving the same file on the same
// cores: request rate and latency percentiles for a small static file with 64
// concurrent clients (wrk), with keep-alive connections and with a new connection
// per request, and the system calls and CPU time of the server per request (perf
// stat, when it may count; the CPU time depends least on what else the machine runs).
// Prints figures only.
//
//   tests/bench/bench_httpd [seconds] [server cores] [client cores]
//
// The cores are taskset lists ("0,1", "2-5"); by default the servers run on
// cores 0 and 1 and wrk on 2-5 when the machine has six cores or more, and
// unpinned otherwise. lighttpd runs with its default single process, on a port
// of its own on 127.0.0.1 (it is skipped when it is not installed), and again
// with one worker process per server core (request rates only: perf counts one
// process), the fair match for this server's I/O threads on those cores.
//
// Use an optimised build (cmake -DCMAKE_BUILD_TYPE=Release); a sanitizer build
// measures the sanitizer.
#include "free_port.h"
#include "devroot.h"
#include "httpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

std::string Pinned(const std::string &cores)
{
    return cores.empty() ? "" : "taskset -c " + cores + " ";
}

struct Figures
{
    double rate = 0, p50 = -1, p99 = -1;
    double requests = 0;
    double syscalls = -1; // per request, -1 when not counted
    double cpuUs = -1;    // the server's CPU time per request (all its threads), -1 when not counted
};

// Runs wrk; with pid > 0, perf counts the system calls of that process meanwhile.
Figures Measure(const std::string &url, int seconds, bool keepAlive, const std::string &clientCores, pid_t pid)
{
    FILE *perf = nullptr;
    if (pid > 0)
    {
        // -i: counters stay with the process's own threads; without it the wrk that this
        // process starts afterwards inherits them and its calls are counted as the server's.
        std::string cmd = "perf stat -i -x, -e raw_syscalls:sys_enter,task-clock -p " + std::to_string(pid) + " -- sleep " +
                          std::to_string(seconds + 1) + " 2>&1";
        perf = popen(cmd.c_str(), "r");
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // attached before the load starts
    }
    std::string cmd = Pinned(clientCores) + "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency " +
                      (keepAlive ? "" : "-H 'Connection: close' ") + url + " 2>&1";
    std::string out = Run(cmd);
    Figures f;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        f.rate = std::atof(m[1].str().c_str());
    if (std::regex_search(out, m, std::regex("([0-9]+) requests in")))
        f.requests = std::atof(m[1].str().c_str());
    if (std::regex_search(out, m, std::regex("\\s50%\\s+([0-9.]+)(us|ms|s)")))
        f.p50 = Ms(m[1], m[2]);
    if (std::regex_search(out, m, std::regex("\\s99%\\s+([0-9.]+)(us|ms|s)")))
        f.p99 = Ms(m[1], m[2]);
    if (f.rate <= 0)
        std::printf("wrk gave no figures:\n%s\n", out.c_str());
    if (perf)
    {
        std::string text;
        char buf[1024];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, perf)) > 0)
            text.append(buf, n);
        pclose(perf);
        // "count,,raw_syscalls:sys_enter,..."; "<not supported>" and the like when perf may not count.
        if (std::regex_search(text, m, std::regex("^([0-9]+),[^\\n]*raw_syscalls:sys_enter")) && f.requests > 0)
            f.syscalls = std::atof(m[1].str().c_str()) / f.requests;
        if (std::regex_search(text, m, std::regex("(^|\\n)([0-9.]+),msec,task-clock")) && f.requests > 0)
            f.cpuUs = std::atof(m[2].str().c_str()) * 1000 / f.requests;
    }
    return f;
}

void Print(const char *server, const char *what, const Figures &f)
{
    if (f.rate <= 0)
        return;
    std::printf("  %-10s %-28s %9.0f requests/s   p50 %6.2f ms   p99 %6.2f ms", server, what, f.rate, f.p50,
                f.p99);
    if (f.syscalls >= 0)
        std::printf("   %5.2f system calls/request", f.syscalls);
    if (f.cpuUs >= 0)
        std::printf("   %5.1f us CPU/request", f.cpuUs);
    std::printf("\n");
}

bool Answers(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

bool WaitAnswers(int port)
{
    for (int i = 0; i < 100; ++i)
    {
        if (Answers(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The number of cores in a taskset list ("0,1", "2-5"); 0 for an empty list.
int CoreCount(const std::string &list)
{
    int cores = 0;
    for (size_t at = 0; !list.empty() && at <= list.size();)
    {
        size_t end = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, end - at);
        size_t dash = item.find('-');
        cores += dash == std::string::npos ? 1 : std::atoi(item.c_str() + dash + 1) - std::atoi(item.c_str()) + 1;
        at = end + 1;
    }
    return cores;
}

// lighttpd serving folder on 127.0.0.1:port, pinned to cores, with workers
// processes (1: its default single process); its pid, or -1.
pid_t StartLighttpd(const std::string &dir, const std::string &folder, int port, const std::string &cores, int workers)
{
    std::string conf = dir + "/lighttpd.conf";
    {
        std::ofstream c(conf);
        c << "server.document-root = \"" << folder << "\"\n"
          << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
          << "server.errorlog = \"" << dir << "/lighttpd.err\"\n"
          << "server.max-keep-alive-requests = 1000000\nserver.max-keep-alive-idle = 60\n"
          << "mimetype.assign = (\".txt\" => \"text/plain\")\n";
        if (workers > 1)
            c << "server.max-worker = " << workers << "\n";
    }
    pid_t pid = fork();
    if (pid == 0)
    {
        // A group of its own: with worker processes, lighttpd stops them by
        // signalling its whole process group.
        setpgid(0, 0);
        if (!cores.empty())
            execlp("taskset", "taskset", "-c", cores.c_str(), "lighttpd", "-D", "-f", conf.c_str(), (char *)nullptr);
        else
            execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (pid < 0 || !WaitAnswers(port))
    {
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    return pid;
}

void PinSelf(const std::string &cores)
{
    if (cores.empty())
        return;
    // The server threads started afterwards inherit the process's cores.
    Run("taskset -pc " + cores + " " + std::to_string(getpid()) + " >/dev/null");
}
} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bool wide = std::thread::hardware_concurrency() >= 6;
    std::string serverCores = argc > 2 ? argv[2] : wide ? "0,1" : "";
    std::string clientCores = argc > 3 ? argv[3] : wide ? "2-5" : "";
    if (Run("command -v wrk").empty())
    {
        std::printf("wrk is not installed (scripts/install-deps)\n");
        return 0;
    }
    bool perfCounts = !Run("command -v perf").empty();
    char dir[] = "/tmp/bench_httpd_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    DEV_SetRoot(dir);
    DEV_MakeDirs("/www");
    {
        std::ofstream small(DEV_Path("/www/small.txt"));
        small << std::string(512, 'x');
    }
    PinSelf(serverCores);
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
    std::printf("512-byte static file, 64 concurrent clients, %d s each; servers on cores %s, wrk on cores %s\n"
                "(this server: ThreadLimit 5, 2 I/O threads; lighttpd: one process, lighttpd/N: N worker processes)\n",
                seconds, serverCores.empty() ? "(any)" : serverCores.c_str(),
                clientCores.empty() ? "(any)" : clientCores.c_str());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/small.txt";
    pid_t self = perfCounts ? getpid() : -1;
    Figures ownKeep = Measure(url, seconds, true, clientCores, self);
    Figures ownClose = Measure(url, seconds, false, clientCores, self);
    mprTerminate(1);
    events.join();
    maStopServers(http);
    maDeleteServer(server);
    maDeleteHttp(http);
    mprStopMpr();
    mprDeleteMpr();
    Print("this", "keep-alive connections", ownKeep);
    Print("this", "one connection per request", ownClose);

    if (Run("command -v lighttpd").empty())
        std::printf("  lighttpd is not installed (scripts/install-deps): no reference figures\n");
    else
    {
        // One worker per server core, or per I/O thread when unpinned.
        int cores = CoreCount(serverCores);
        for (int workers : {1, cores > 1 ? cores : 2})
        {
            int lport = FreePort();
            pid_t lighttpd = StartLighttpd(dir, DEV_Path("/www"), lport, serverCores, workers);
            if (lighttpd < 0)
            {
                std::printf("  lighttpd did not start: no reference figures\n");
                break;
            }
            std::string lurl = "http://127.0.0.1:" + std::to_string(lport) + "/small.txt";
            pid_t counted = perfCounts && workers == 1 ? lighttpd : -1;
            Figures refKeep = Measure(lurl, seconds, true, clientCores, counted);
            Figures refClose = Measure(lurl, seconds, false, clientCores, counted);
            kill(-lighttpd, SIGTERM); // its group: the workers too
            waitpid(lighttpd, nullptr, 0);
            std::string name = workers == 1 ? "lighttpd" : "lighttpd/" + std::to_string(workers);
            Print(name.c_str(), "keep-alive connections", refKeep);
            Print(name.c_str(), "one connection per request", refClose);
            if (refKeep.rate > 0 && refClose.rate > 0)
                std::printf("  ratio to %s: keep-alive %.2f, one connection per request %.2f\n", name.c_str(),
                            ownKeep.rate / refKeep.rate, ownClose.rate / refClose.rate);
        }
    }
    Run(std::string("rm -rf ") + dir);
    return 0;
}
