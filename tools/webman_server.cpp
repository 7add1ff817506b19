// Starts the camera's web server alone under a device root, with settings and
// users from the command line, for trying it out and for the web tests.
//
//   webman_server --root DIR --http PORT --https PORT --mac 00:1A:2B:3C:4D:5E
//                 [--auth basic|digest] [--admin-password PW] [--user NAME:PASS:PRIO]...
//                 [--login-skip PRIO] [--api-auth]
//
// Besides the camera's forms it registers two developer forms that echo the
// request (/goform/echo and any name ending in "echo.egi"; /goform/raw and
// "raw.egi" write the whole reply themselves), /goform/restart (restarts the
// server from inside the request), /goform/sleep?MS (answers after MS
// milliseconds; /goform/sleep?hold waits for /goform/release, at most 120 s; /goform/sleeping
// counts them), /goform/stream?N (N lines through a stream, 100 ms apart),
// /goform/big?N and /goform/bigraw?N (N bytes of the letters a-z over and over, written 1000 at a
// time, the second with its own status line and header; /goform/bigdone tells how many of them
// ended and how many saw a write fail) and two page functions for the fixture pages ("realmText",
// "uploadReport").
// Commands on standard input, one a line: "adduser NAME PASS PRIO" (adds the user
// and restarts the server), "restart", "lifetimes" (prints the number of server
// lifetimes started so far), "quit".
#include "devroot.h"
#include "initval.h"
#include "model_property.h"
#include "userman.h"
#include "web_server.h"
#include "webman.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <unistd.h>
#include <vector>

namespace
{
int Echo(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData, int postLen)
{
    maSetHeader(rq, "Content-Type: text/plain", 0);
    const char *user = maGetUserName(rq);
    maWriteFmt(rq, "uri=%s\noriginal=%s\nquery=%s\nlength=%d\nuser=%s\nflags=%X\nbody=", uri, originalUri,
               query, postLen, user ? user : "(none)", maGetFlags(rq));
    maWrite(rq, postData, postLen);
    return 0;
}

int Raw(MaRequest *rq, char *uri, char *, char *query, char *postData, int postLen)
{
    maSetFlags(rq, MPR_HTTP_OWN_REPLY, ~0);
    std::string body =
        std::string("raw uri=") + uri + " query=" + query + " body=" + std::string(postData, postLen);
    maWriteFmt(
        rq, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Raw-Reply: yes\r\nContent-Length: %zu\r\n\r\n",
        body.size());
    maWrite(rq, body.data(), static_cast<int>(body.size()));
    return 0;
}

// A slow form: sleeps the milliseconds of its query (at most 10 s), then answers. With the
// query "hold" it waits until /goform/release (at most 120 s), so that a test can look at the
// server while its handlers are surely busy.
std::atomic<int> gSleeping{0};
std::mutex gHoldMutex;
std::condition_variable gHoldCv;
unsigned gReleases = 0;
int Sleep(MaRequest *rq, char *, char *, char *query, char *, int)
{
    if (query && std::strcmp(query, "hold") == 0)
    {
        std::unique_lock<std::mutex> lock(gHoldMutex);
        unsigned seen = gReleases;
        ++gSleeping;
        bool released = gHoldCv.wait_for(lock, std::chrono::seconds(120), [&] { return gReleases != seen; });
        --gSleeping;
        lock.unlock();
        maWriteFmt(rq, released ? "released\n" : "not released\n");
        return 0;
    }
    int ms = std::min(std::max(std::atoi(query), 0), 10000);
    ++gSleeping;
    usleep(static_cast<useconds_t>(ms) * 1000);
    --gSleeping;
    maWriteFmt(rq, "slept %d\n", ms);
    return 0;
}

// Ends the wait of every held form.
int Release(MaRequest *rq, char *, char *, char *, char *, int)
{
    {
        std::lock_guard<std::mutex> lock(gHoldMutex);
        ++gReleases;
    }
    gHoldCv.notify_all();
    maWriteFmt(rq, "released\n");
    return 0;
}

// The number of sleeping forms.
int Sleeping(MaRequest *rq, char *, char *, char *, char *, int)
{
    maWriteFmt(rq, "sleeping %d\n", gSleeping.load());
    return 0;
}

// A long reply through a stream: the query's number of parts, one each 100 ms, written by a
// thread of its own after the form has returned.
int Stream(MaRequest *rq, char *, char *, char *query, char *, int)
{
    int parts = std::min(std::max(std::atoi(query), 1), 100);
    maSetHeader(rq, "Content-Type: text/plain", 0);
    MaStream *s = maStartStream(rq);
    if (!s)
        return 0;
    std::thread(
        [s, parts]
        {
            for (int i = 0; i < parts; ++i)
            {
                std::string line = "part " + std::to_string(i) + "\n";
                if (maStreamWrite(s, line.data(), line.size()) < 0)
                    break;
                usleep(100 * 1000);
            }
            maStreamClose(s);
        })
        .detach();
    return 0;
}

// A long reply written in small pieces: byte i is 'a' + i % 26.
std::atomic<int> gBigEnded{0}, gBigFailed{0};
int Big(MaRequest *rq, char *uri, char *, char *query, char *, int)
{
    long n = std::min(std::max(std::atol(query), 0L), 16L << 20);
    if (std::strstr(uri, "bigraw"))
    {
        maSetFlags(rq, MPR_HTTP_OWN_REPLY, ~0);
        maWriteFmt(rq, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %ld\r\n\r\n",
                   n);
    }
    else
        maSetHeader(rq, "Content-Type: application/octet-stream", 0);
    char block[1000];
    bool failed = false;
    for (long off = 0; off < n && !failed; off += static_cast<long>(sizeof block))
    {
        int len = static_cast<int>(std::min<long>(static_cast<long>(sizeof block), n - off));
        for (int i = 0; i < len; ++i)
            block[i] = static_cast<char>('a' + (off + i) % 26);
        failed = maWrite(rq, block, len) < 0;
    }
    if (failed)
        ++gBigFailed;
    ++gBigEnded;
    return 0;
}

int BigDone(MaRequest *rq, char *, char *, char *, char *, int)
{
    maWriteFmt(rq, "ended %d failed %d\n", gBigEnded.load(), gBigFailed.load());
    return 0;
}

// Restart asked for inside a request, as the parameter API does after a user change.
int Restart(MaRequest *rq, char *, char *, char *, char *, int)
{
    maWriteStr(rq, "restarting\n");
    appwebRestart();
    return 0;
}

int RealmText(int eid, int, char **)
{
    return espWriteString(eid, aoRealm);
}

// uploadReport(path, client name, size): size and first bytes of a moved upload.
int UploadReport(int eid, int argc, char **argv)
{
    if (argc < 1)
        return espWriteString(eid, "uploadReport: no file");
    std::string out;
    FILE *f = DEV_fopen(argv[0], "rb");
    if (!f)
        out = std::string("missing ") + argv[0];
    else
    {
        unsigned char head[8] = {};
        size_t n = std::fread(head, 1, sizeof head, f);
        std::fseek(f, 0, SEEK_END);
        long size = std::ftell(f);
        std::fclose(f);
        char hex[32] = "";
        for (size_t i = 0; i < n; ++i)
            std::snprintf(hex + 2 * i, 3, "%02X", head[i]);
        out = std::string("file=") + argv[0] + " stored=" + std::to_string(size) + " head=" + hex;
    }
    for (int i = 1; i < argc; ++i)
        out += std::string(" arg") + std::to_string(i) + "=" + argv[i];
    return espWriteString(eid, out.c_str());
}

void Registrations()
{
    maDefineEgiForm("/goform/echo", Echo);
    maDefineEgiForm("/test/echo.egi", Echo);
    maDefineEgiForm("/goform/raw", Raw);
    maDefineEgiForm("/test/raw.egi", Raw);
    maDefineEgiForm("/goform/restart", Restart);
    maDefineEgiForm("/goform/sleep", Sleep);
    maDefineEgiForm("/goform/sleeping", Sleeping);
    maDefineEgiForm("/goform/release", Release);
    maDefineEgiForm("/goform/stream", Stream);
    maDefineEgiForm("/goform/big", Big);
    maDefineEgiForm("/goform/bigraw", Big);
    maDefineEgiForm("/goform/bigdone", BigDone);
    espDefineStringCFunction(nullptr, "realmText", RealmText, nullptr);
    espDefineStringCFunction(nullptr, "uploadReport", UploadReport, nullptr);
}

bool ParseMac(const std::string &s, uint8_t mac[6])
{
    unsigned v[6];
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

int Usage()
{
    std::fprintf(
        stderr, "usage: webman_server --root DIR --http PORT --https PORT --mac MAC [--auth basic|digest]\n"
                "       [--admin-password PW] [--user NAME:PASS:PRIO]... [--login-skip PRIO] [--api-auth]\n");
    return 2;
}
} // namespace

int main(int argc, char **argv)
{
    std::string root, adminPassword;
    std::vector<std::string> users;
    int http = 0, https = 0, authType = 1, loginSkip = -1, apiAuth = 0;
    uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--root")
            root = next();
        else if (a == "--http")
            http = std::atoi(next().c_str());
        else if (a == "--https")
            https = std::atoi(next().c_str());
        else if (a == "--mac")
        {
            if (!ParseMac(next(), mac))
                return Usage();
        }
        else if (a == "--auth")
            authType = next() == "basic" ? 0 : 1;
        else if (a == "--admin-password")
            adminPassword = next();
        else if (a == "--user")
            users.push_back(next());
        else if (a == "--login-skip")
            loginSkip = std::atoi(next().c_str());
        else if (a == "--api-auth")
            apiAuth = 1;
        else
            return Usage();
    }
    if (root.empty() || http <= 0 || https <= 0)
        return Usage();
    DEV_SetRoot(root);
    DEV_PrepareRoot();

    // A settings file for the user table.
    std::string settings = DEV_Path(get_model_eeprom());
    struct stat st;
    if (::stat(settings.c_str(), &st) != 0)
    {
        DEV_MakeDirs("/config");
        FILE *f = std::fopen(settings.c_str(), "wb");
        if (!f)
            return 1;
        std::vector<char> zero(0x4000 + INIT_VAL_SIZE);
        std::fwrite(zero.data(), 1, zero.size(), f);
        std::fclose(f);
    }
    USERMAN_Init();
    if (!adminPassword.empty() && USERMAN_ChangePass("admin", "", adminPassword.c_str(), "") != 1)
        std::fprintf(stderr, "admin password not set\n");
    for (const auto &u : users)
    {
        std::string name, pass, prio;
        std::stringstream ss(u);
        std::getline(ss, name, ':');
        std::getline(ss, pass, ':');
        std::getline(ss, prio, ':');
        int rc = USERMAN_AddUser(name.c_str(), pass.c_str(), std::atoi(prio.c_str()));
        if (rc != 1 && rc != -5)
            std::fprintf(stderr, "user %s not added: %d\n", name.c_str(), rc);
    }

    std::memcpy(gInitVal.NET_MAC, mac, 6);
    gInitVal.NET_HTTPPORT = static_cast<uint16_t>(http);
    gInitVal.NET_HTTPSPORT = static_cast<uint16_t>(https);
    gInitVal.SYS_LOGINAUTHTYPE = static_cast<uint8_t>(authType);
    gInitVal.SYS_LOGINSKIPENABLE = loginSkip >= 0 ? 1 : 0;
    gInitVal.SYS_LOGINSKIPPRIORITY = static_cast<uint8_t>(loginSkip >= 0 ? loginSkip : 0);
    gInitVal.NET_USEHTTPAPIAUTH = static_cast<uint8_t>(apiAuth);

    WEBMAN_SetExtraRegistrations(Registrations);
    WEBMAN_Initialization();
    std::printf("started\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line))
    {
        std::stringstream ss(line);
        std::string cmd;
        ss >> cmd;
        if (cmd == "adduser")
        {
            std::string name, pass;
            int prio = 3;
            ss >> name >> pass >> prio;
            std::printf("adduser %d\n", USERMAN_AddUser(name.c_str(), pass.c_str(), prio));
            appwebRestart();
        }
        else if (cmd == "restart")
            appwebRestart();
        else if (cmd == "lifetimes")
            std::printf("lifetimes %d\n", WEBMAN_Lifetimes());
        else if (cmd == "quit")
            break;
        std::fflush(stdout);
    }
    // The server thread never ends: leave without running destructors under it.
    std::fflush(stdout);
    _exit(0);
}
