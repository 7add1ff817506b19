// SNTP client. One detached thread steps the machine every 10 ms:
//   0 resolve -> 1 open -> 2 send -> 3 wait (resend every 5 s) -> 4 done -> 5 pause (30 min) -> 1
// An answer is taken only from the server asked (address and port 123), when
// it echoes the transmit time stamp of our request as its origin and reports a
// synchronised server, so that no third party can set the clock.
#include "sntp.h"

#include "netsvc_answers.h"

#include "qx_etc.h"
#include "qx_log.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr uint16_t kNtpPort = 123;
constexpr uint32_t kTicksResend = 500;    // 5 s
constexpr uint32_t kTicksPause = 180000;  // 30 minutes
constexpr uint32_t kNtpToUnixPlusOne = 2085978497u; // -2,208,988,800 + 1, modulo 2^32

std::mutex g_text_lock; // the server text
char szNTPAddrTmp[128];
std::mutex g_control; // NTPman_Init / NTPman_Term against each other

std::atomic<uint32_t> dwNtpIPAddress{0};
int _NtpState = 0;                 // stepped by the thread only
std::atomic<bool> g_restart{false}; // NTPman_Init asks the machine to start again at state 0
uint32_t _dwNtpRetryCounter = 0;
int sktUDPNtp = -1;
uint8_t aoNTPReceiveData[1024];
uint64_t g_request_stamp = 0; // transmit time stamp of the outstanding request, 0 when none
std::atomic<bool> oNTPThreadKill{false};
std::atomic<bool> oNTPThreadLive{false};

void store_be64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

// Sleeps up to ms in 10 ms steps; false when a stop was requested meanwhile.
bool nap(int ms)
{
    for (int i = 0; i < ms; i += 10)
    {
        if (oNTPThreadKill.load())
            return false;
        usleep(10000);
    }
    return true;
}

void close_socket()
{
    if (sktUDPNtp >= 0)
        close(sktUDPNtp);
    sktUDPNtp = -1;
    g_request_stamp = 0;
}

// The server's address with the first octet in the top byte; 0 when a name does
// not resolve (*failed set).
uint32_t resolve(const std::string &text, bool *failed)
{
    *failed = false;
    bool has_letter = false;
    for (char c : text)
        if (std::isalpha(static_cast<unsigned char>(c)))
            has_letter = true;
    if (!has_letter)
        return ntohl(inet_addr(text.c_str()));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res)
    {
        *failed = true;
        return 0;
    }
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return a;
}

void _NtpUpdate(uint32_t seconds_since_1900)
{
    uint32_t unix_seconds = seconds_since_1900 + kNtpToUnixPlusOne;
    int r = QX_ETC_RTC_SetNTPTime(unix_seconds);
    if (r != 0)
        LOG_ERR("_NtpUpdate :: setting the clock failed (%d)", r);
}

void _NtpStateMachine()
{
    if (g_restart.exchange(false))
        _NtpState = 0;
    switch (_NtpState)
    {
    case 0: {
        std::string text;
        {
            std::lock_guard lk(g_text_lock);
            text = szNTPAddrTmp;
        }
        bool failed = false;
        uint32_t a = resolve(text, &failed);
        if (failed)
        {
            nap(1000);
            break;
        }
        if (a != 0)
            dwNtpIPAddress = a;
        a = dwNtpIPAddress;
        LOG_INFO("NTPman_Init :: dwNtpIPAddress = %08X %u.%u.%u.%u", a, a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                 a & 255);
        _NtpState = 1;
        break;
    }
    case 1: {
        LOG_INFO("Connecting to NTP server 0x%x", dwNtpIPAddress.load());
        if (dwNtpIPAddress == 0)
        {
            _dwNtpRetryCounter = kTicksPause;
            _NtpState = 5;
            break;
        }
        close_socket();
        sktUDPNtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sktUDPNtp < 0)
        {
            LOG_ERR("_NtpStateMachine :: socket: %s", strerror(errno));
            _dwNtpRetryCounter = kTicksResend;
            _NtpState = 5;
            break;
        }
        int one = 1;
        setsockopt(sktUDPNtp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int fl = fcntl(sktUDPNtp, F_GETFL);
        if (fl < 0 || fcntl(sktUDPNtp, F_SETFL, fl | O_NONBLOCK) < 0)
            LOG_ERR("_NtpStateMachine :: fcntl return error");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kNtpPort);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(sktUDPNtp, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
            LOG_WARN("_NtpStateMachine :: bind error occurs");
        LOG_INFO("NTP port opened %x", static_cast<unsigned>(sktUDPNtp));
        _NtpState = 2;
        break;
    }
    case 2: {
        uint8_t request[48] = {0x1B};
        // A fresh, unpredictable transmit time stamp: the answer must echo it.
        uint64_t stamp = 0;
        while (stamp == 0)
            if (getrandom(&stamp, sizeof stamp, 0) != sizeof stamp)
                stamp = static_cast<uint64_t>(time(nullptr)) << 32 | static_cast<uint32_t>(random());
        g_request_stamp = stamp;
        store_be64(request + 40, stamp);
        if (sktUDPNtp >= 0)
        {
            LOG_INFO("NTP send request");
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kNtpPort);
            to.sin_addr.s_addr = htonl(dwNtpIPAddress.load());
            sendto(sktUDPNtp, request, sizeof request, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
        _dwNtpRetryCounter = kTicksResend;
        _NtpState = 3;
        break;
    }
    case 3: {
        // Read every datagram waiting; only the server's true answer counts.
        while (sktUDPNtp >= 0)
        {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(sktUDPNtp, aoNTPReceiveData, sizeof aoNTPReceiveData, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 0)
                break;
            uint32_t seconds = 0;
            if (flen < sizeof from || from.sin_family != AF_INET || ntohs(from.sin_port) != kNtpPort ||
                ntohl(from.sin_addr.s_addr) != dwNtpIPAddress.load())
            {
                LOG_WARN("NTP answer from a host not asked ignored");
                continue;
            }
            if (g_request_stamp == 0 ||
                !SNTP_CheckAnswer(aoNTPReceiveData, static_cast<size_t>(n), g_request_stamp, &seconds))
            {
                LOG_WARN("NTP answer not matching the request ignored");
                continue;
            }
            g_request_stamp = 0;
            _NtpUpdate(seconds);
            _NtpState = 4;
            return;
        }
        if (_dwNtpRetryCounter > 0)
            --_dwNtpRetryCounter;
        if (_dwNtpRetryCounter == 0)
            _NtpState = 2;
        break;
    }
    case 4:
        LOG_INFO("NTP update done");
        close_socket();
        _dwNtpRetryCounter = kTicksPause;
        _NtpState = 5;
        break;
    case 5:
        if (_dwNtpRetryCounter > 0)
            --_dwNtpRetryCounter;
        if (_dwNtpRetryCounter == 0)
            _NtpState = 1;
        break;
    default:
        _NtpState = 0;
        break;
    }
}

void *NTPThreadFunction(void *)
{
    while (!oNTPThreadKill.load())
    {
        usleep(10000);
        if (oNTPThreadKill.load())
            break;
        _NtpStateMachine();
    }
    close_socket();
    oNTPThreadKill = false;
    oNTPThreadLive = false;
    return nullptr;
}
} // namespace

void NTPman_Init(const char *server)
{
    // Tests outside a network namespace of their own switch the client off,
    // so that no request leaves the machine for the factory server.
    if (const char *e = std::getenv("IPCAM_SNTP"); e && std::strcmp(e, "off") == 0)
    {
        LOG_INFO("NTPman_Init(%s): SNTP client off (IPCAM_SNTP=off)", server ? server : "");
        return;
    }
    std::lock_guard ctl(g_control);
    {
        std::lock_guard lk(g_text_lock);
        std::snprintf(szNTPAddrTmp, sizeof szNTPAddrTmp, "%s", server ? server : "");
    }
    g_restart = true;
    if (oNTPThreadLive.load())
        return;
    oNTPThreadKill = false;
    oNTPThreadLive = true;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        perror("Attribute creation failed");
        oNTPThreadLive = false;
        return;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        perror("Setting detached attribute failed");
    pthread_t th;
    int rc = pthread_create(&th, &attr, NTPThreadFunction, nullptr);
    if (rc != 0)
    {
        errno = rc;
        perror("NTPThread creation failed");
        oNTPThreadLive = false;
    }
    pthread_attr_destroy(&attr);
}

void NTPman_Term(int)
{
    std::lock_guard ctl(g_control);
    if (!oNTPThreadLive.load())
        return;
    oNTPThreadKill = true;
    while (oNTPThreadLive.load())
        usleep(15000);
}
