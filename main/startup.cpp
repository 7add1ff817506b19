// Start-up sequence, supervisor loop, reboot and factory reset, the
// factory-reset button and the network watchdog.
#include "startup.h"

#include "board_reset.h"
#include "cmdrun.h"
#include "core_calls.h"
#include "devroot.h"
#include "ini_file.h"
#include "msgq.h"
#include "services/neighbour_services.h"
#include "threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace
{
// Serialises the supervisor's save against a factory reset overwriting the record.
std::recursive_mutex g_record_lock;

// Services that only start-up starts (firewall, SSH, UDP discovery): each is
// started once, by start-up or, when the network came up late, by the watchdog.
std::atomic<bool> g_firewall_started{false};
std::atomic<bool> g_ssh_started{false};
std::atomic<bool> g_ipdiscovery_started{false};

bool first_time(std::atomic<bool> &flag)
{
    bool expected = false;
    return flag.compare_exchange_strong(expected, true);
}

void start_firewall_once()
{
    if (!first_time(g_firewall_started))
        return;
    LOG_INFO("network service start: firewall");
    if (init_firewall() != 0)
        LOG_ERR("init_firewall failed");
}

void start_ssh_once()
{
    if (gInitVal.NET_SSH_ENABLE == 0 || !first_time(g_ssh_started))
        return;
    LOG_INFO("network service start: ssh");
    QX_NET_Start_SSH(gInitVal.NET_SSH_PORT);
}

void start_ipdiscovery_once()
{
    if (!first_time(g_ipdiscovery_started))
        return;
    LOG_INFO("network service start: udp discovery");
    IPDiscovery_Init();
}

// The address the device last announced itself with (UPnP, multicast DNS,
// WS-Discovery); 0 until the network services run. Set when they start,
// then only by the network watchdog.
std::atomic<uint32_t> g_announced_ip{0};
// Set once the device has told the network it leaves: nothing announces it
// again after that.
std::atomic<bool> g_leaving{false};

std::string dotted(uint32_t a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
}

// The current address follows the interface: a DHCP lease with another
// address, or a lease that replaces the link-local fall-back, is taken as
// NET_CURRENTIP and the device is announced again at it: UPnP bound and
// advertised anew, the multicast-DNS records rebuilt, and a WS-Discovery
// Hello with the new XAddrs (its thread sends none while the address is
// the link-local one). A moment without an address (a lease being renewed)
// keeps the last one.
void follow_interface_address()
{
    uint32_t was = g_announced_ip.load();
    if (was == 0 || g_leaving.load())
        return;
    uint32_t now = GetMyIPAddress(gInitVal.NET_LOCALIPMODE);
    if (now == 0 || now == was)
        return;
    gInitVal.NET_CURRENTIP = now;
    g_announced_ip = now;
    LOG_INFO("eth0 address changed from %s to %s: announcing the device again", dotted(was).c_str(),
             dotted(now).c_str());
    GeneralDiscovery_Run();
    onvif_discovery_hello(0);
}

// Factory-reset button state (timer thread only).
// The button's count, changed only under g_button_lock: each timer expiry runs
// on a thread of its own, so a tick whose switch read stalls would otherwise
// overlap the next ones, and a burst of ticks released together would count
// a long press that never happened.
std::mutex g_button_lock;
int g_pressed_ticks = 0;
int g_previous_switch = -1;
std::atomic<bool> g_button_reset_running{false};
timer_t g_button_timer;

// SIGTERM or SIGINT: the supervisor loop ends the process the way the
// device stops, with a WS-Discovery Bye and the pending settings saved.
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

void catch_stop_signals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

[[noreturn]] void stop_on_signal(int sig)
{
    LOG_INFO("stopping on signal %d", sig);
    SysLeaveNetwork();
    SysSavePending();
    // Ends with the signal's own status, as the supervisor expects of a stop.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    _exit(128 + sig);
}

void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

void *button_reset_thread(void *)
{
    SysFactoryReset(0);
    SysReboot();
}

void button_timer_notify(union sigval) { factory_reset_timer_handler(); }

int start_button_timer()
{
    struct sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = button_timer_notify;
    if (timer_create(CLOCK_MONOTONIC, &sev, &g_button_timer) != 0)
    {
        perror("factory reset timer");
        return -1;
    }
    struct itimerspec its;
    its.it_value = {1, 0};
    its.it_interval = {0, 100 * 1000000L};
    if (timer_settime(g_button_timer, 0, &its, nullptr) != 0)
    {
        perror("factory reset timer");
        return -1;
    }
    return 0;
}

void host_name_from_model()
{
    ReadModelName();
    const char *name = get_model_name();
    char host[32];
    size_t n = 0;
    for (size_t i = 0; name && i < 32 && name[i] && n < sizeof host - 1; ++i)
        if (std::isalnum(static_cast<unsigned char>(name[i])))
            host[n++] = name[i];
    host[n] = '\0';
    CMD_Run({"/bin/hostname", host});
    LOG_INFO("hostname[%s]", host);
}

// One line that tells a user where to look: the host interface standing for the
// device's eth0, its address and the addresses of the streams and pages.
void log_serving_addresses()
{
    std::string host = QX_NET_HostInterface();
    uint32_t a = GetMyIPAddress(0);
    if (a == 0)
    {
        std::printf("camera: eth0 is host interface %s, which has no IPv4 address yet; the network services "
                    "start once it has one\n",
                    host.c_str());
        return;
    }
    std::string text = dotted(a);
    const char *addr = text.c_str();
    unsigned rtsp = gInitVal.NET_RTSPPORT, http = gInitVal.NET_HTTPPORT, https = gInitVal.NET_HTTPSPORT;
    std::printf("camera: eth0 is host interface %s, address %s; try rtsp://%s:%u/Primary rtsp://%s:%u/Secondary "
                "(RTSP over HTTP on port %u) http://%s:%u/ https://%s:%u/\n",
                host.c_str(), addr, addr, rtsp, addr, rtsp, http + 1, addr, http, addr, https);
}

void port_check()
{
    uint16_t base = gInitVal.NET_BASEPORT, http = gInitVal.NET_HTTPPORT, rtsp = gInitVal.NET_RTSPPORT;
    if (base < 1024 || base == http || base == rtsp || http == rtsp)
        dwCurrentRuntimeError |= 0x200;
    else
        dwCurrentRuntimeError &= ~0x200u;
}

void start_thread(void *(*fn)(void *), void *arg, const char *name, const char *fail, pthread_attr_t *attr)
{
    pthread_t t;
    if (pthread_create(&t, attr, fn, arg) != 0)
    {
        perror(fail);
        return;
    }
    pthread_setname_np(t, name);
}

// Options from the string "bch". Returns -1 to go on, or the exit status.
int parse_options(int argc, char **argv, bool &background, bool &console)
{
    int opt;
    opterr = 0;
    optind = 1;
    while ((opt = getopt(argc, argv, "bch")) != -1)
    {
        switch (opt)
        {
        case 'b': background = true; break;
        case 'c': console = true; break;
        case 'h':
            std::printf("-b : background\n-c : console print\n-h : help");
            std::fflush(stdout);
            return 1;
        default: break;
        }
    }
    return -1;
}

void daemonise(bool console)
{
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid > 0)
        std::exit(0);
    if (setsid() >= 0 && !console)
    {
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0)
        {
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2)
                close(fd);
        }
    }
}
} // namespace

void SysSavePending()
{
    std::lock_guard lk(g_record_lock);
    // Clear the request first: a request raised while this save runs is kept.
    // A save that was not written (another thread's transaction held past the
    // wait, a failed write) leaves the request raised for the next call.
    if (goApplyInitvalFlag.exchange(0) != 0 && INI_WriteBlock() == 0)
    {
        LOG_WARN("pending settings not written: the save is tried again");
        goApplyInitvalFlag = 1;
    }
}

void SysLeaveNetwork()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_leaving = true;
        onvif_discovery_bye(100);
        GeneralDiscovery_Stop();
    });
}

void SysReboot()
{
    LOG_INFO("SysReboot");
    SysLeaveNetwork();
    // A request that restarts the device keeps what it changed before.
    if (INI_TxnOwned())
        INI_TxnCommit();
    SysSavePending();
    for (;;)
    {
        QX_ETC_INFO_Reset();
        sleep(3);
    }
}

int SysFactoryReset(int mode)
{
    std::lock_guard lk(g_record_lock);
    LOG_INFO("SysFactory Reset (%d)  ", mode);
    INI_FactoryReset(mode);
    if (mode == 0)
        USERMAN_DeleteAll();
    return 0;
}

int factory_reset_timer_handler()
{
    std::unique_lock lk(g_button_lock, std::try_to_lock);
    if (!lk.owns_lock())
        return 0; // the previous tick is still reading the switch: this one is not counted
    int sw = QX_ETC_INFO_Get_FactoryReset_Switch();
    if (sw == 0)
    {
        if (++g_pressed_ticks > 24)
        {
            g_pressed_ticks = 0;
            // The reset and the reboot run in their own thread, so the timer's
            // thread is never held by a reboot that does not return.
            bool expected = false;
            if (g_button_reset_running.compare_exchange_strong(expected, true))
            {
                pthread_t t;
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                if (pthread_create(&t, &attr, button_reset_thread, nullptr) != 0)
                    g_button_reset_running = false;
                else
                    pthread_setname_np(t, "FactoryReset");
                pthread_attr_destroy(&attr);
            }
        }
        else
            g_previous_switch = 0;
    }
    else
    {
        int previous = g_previous_switch;
        g_previous_switch = sw;
        if (previous == 0)
            g_pressed_ticks = 0;
    }
    return 0;
}

void *NetwatchThreadFunction(void *)
{
    while (oBootProgress != 0)
        sleep(1);
    int retry = 0;
    for (;;)
    {
        sleep(1);
        follow_interface_address();
        if (nEtherNetInit == 1)
        {
            if (gnWebInitFlag == 1)
                continue;
            if (WEBMAN_Termination() != 1)
                gnWebInitFlag = 0;
            else if (WEBMAN_Initialization() == 1)
                gnWebInitFlag = 1;
            else
            {
                gnWebInitFlag = 0;
                std::printf("SysReboot in NetwatchThreadFunction\n");
                SysReboot();
            }
            continue;
        }
        if (++retry <= 5)
            continue;
        if (gInitVal.NET_LOCALIPMODE != 1 && SYS_SetIPAddressFromSettings() == -1)
        {
            dwErrorState |= 0x100;
            retry = 0;
            continue;
        }
        gInitVal.NET_CURRENTIP = GetMyIPAddress(gInitVal.NET_LOCALIPMODE);
        if (gInitVal.NET_CURRENTIP != 0)
        {
            nEtherNetInit = 1;
            dwCurrentRuntimeError &= ~0x80u;
        }
        else
        {
            nEtherNetInit = 0;
            dwCurrentRuntimeError |= 0x80;
        }
        gInitVal.NET_CURRENTIP = GetMyIPAddress(gInitVal.NET_LOCALIPMODE);
        if (nEtherNetInit == 1)
        {
            LOG_INFO("network came up after start-up: starting the network services");
            gnWebInitFlag = WEBMAN_Initialization() == 1 ? 1 : 0;
            g_announced_ip = gInitVal.NET_CURRENTIP;
            GeneralDiscovery_Run();
            QX_ONVIF_Init();
            onvif_discovery_init();
            RTSPMAN_Init();
            if (gInitVal.SYS_NTPENABLE != 0)
                NTPman_Init(gInitVal.SYS_NTPDOMAIN);
            // A camera must not run without its firewall: the services that
            // only start-up starts are started now, once.
            start_firewall_once();
            start_ssh_once();
            start_ipdiscovery_once();
        }
        retry = 0;
    }
    return nullptr;
}

int ipcam_main(int argc, char **argv)
{
    LOG_INFO("main :: Thread process: %d", static_cast<int>(getpid()));
    bool background = false, console = false;
    int rc = parse_options(argc, argv, background, console);
    if (rc >= 0)
        return rc;
    if (background)
        daemonise(console);
    std::signal(SIGPIPE, SIG_IGN);
    dwErrorState = 0;
    DEV_PrepareRoot();

    detect_model_by_mac();
    configModel_read();

    int etc = QX_ETC_Initialization(ETCMainCallback);
    if ((etc & 0xFFFF) != 0)
    {
        LOG_ERR("QX_ETC_Initialization return error(0x%x)", etc & 0xFFFF);
        dwErrorState |= static_cast<uint32_t>(etc & 0xFF);
    }
    if (INI_Init() != 1)
        LOG_ERR("INI_Init failed");
    INI_ValidCheck();
    ReadSerialNumber();
    goMainBoardID = get_model_id();
    QX_ETC_RTC_ChangeTimeZone(gInitVal.SYS_TIMEZONE, gInitVal.SYS_DLSENABLE);
    RTC_TIME now;
    std::memset(&now, 0, sizeof now);
    QX_ETC_RTC_GetTime(&now);
    std::memcpy(gsSystemStatus.startTime, &now, 8);
    std::memcpy(gInitVal.SYS_STARTTIME, &now, 8);
    goSystemMode = gInitVal.SYS_MODE;
    std::memcpy(gInitVal.SYS_VERSION, gaoVersion, 16);
    std::memset(gsSystemStatus.running, 0, sizeof gsSystemStatus.running);
    gsSystemStatus.status255 = 255;
    gsSystemStatus.status0 = 0;
    gsSystemStatus.value1 = -1;
    gsSystemStatus.value2 = -1;

    start_button_timer();
    QX_ETC_INFO_Front_LED(0, gInitVal.NET_THERMAL_WHITE_LED_BRIGHTNESS);
    if (gInitVal.NET_THERMAL_EVENT_ON == 1 && gInitVal.NET_THERMAL_EVENT_RELAY == 1)
        QX_ETC_INFO_Set_Alarm(0, gInitVal.SER_RELAYTYPE == 0 ? 1 : 0);
    QX_VIO_Initialization();
    if (get_model_thermal_sensor() != 0x20000000u)
        QX_THERMAL_Initialize();
    EVTMAN_InitEvent();
    EVTMAN_LastFrameInit();
    if (MsgQ_Init() != 0)
        perror("MsgQ_Init failed");

    pthread_attr_t attr;
    bool attr_ok = pthread_attr_init(&attr) == 0;
    if (!attr_ok)
        perror("Attribute creation failed");
    else if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        perror("Setting detached attribute failed");
    static int dct0 = 0, dct1 = 1;
    pthread_attr_t *pattr = attr_ok ? &attr : nullptr;
    start_thread(ICTmainThreadFunction, nullptr, "ICTmain", "ICTmainThread creation failed", pattr);
    start_thread(DCTmainThreadFunction, &dct0, "DCTmain0", "DCTmainThread creation failed", pattr);
    start_thread(DCTmainThreadFunction, &dct1, "DCTmain1", "DCTmainThread creation failed", pattr);
    start_thread(MCTmainThreadFunction, nullptr, "MCTmain", "MCTmainThread creation failed", pattr);
    start_thread(NetwatchThreadFunction, nullptr, "Netwatch", "NetwatchThread creation failed", pattr);
    if (attr_ok)
        pthread_attr_destroy(&attr);

    init_event_callback();
    host_name_from_model();

    int ip = SYS_SetIPAddressFromSettings();
    if (ip == -1)
    {
        nEtherNetInit = 0;
        dwErrorState |= 0x100;
        dwCurrentRuntimeError |= 0x80;
        std::printf("MCTmain :: QX_NET_SetIPAddress return error\n");
    }
    else
    {
        gInitVal.NET_CURRENTIP = GetMyIPAddress(gInitVal.NET_LOCALIPMODE);
        if (gInitVal.NET_CURRENTIP != 0)
        {
            nEtherNetInit = 1;
            dwCurrentRuntimeError &= ~0x80u;
            start_firewall_once();
        }
        else
        {
            std::printf("QX_NET_SetIPAddress fail\n");
            nEtherNetInit = 0;
            dwCurrentRuntimeError |= 0x80;
        }
    }
    port_check();
    gInitVal.NET_CURRENTIP = GetMyIPAddress(gInitVal.NET_LOCALIPMODE);
    GetMyMACAddress(gInitVal.NET_MAC);
    log_serving_addresses();
    init_ctrl_if();
    USERMAN_Init();

    if (nEtherNetInit == 1)
    {
        LOG_INFO("network is up: starting the network services");
        gnWebInitFlag = WEBMAN_Initialization() == 1 ? 1 : 0;
        start_ssh_once();
        start_ipdiscovery_once();
        g_announced_ip = gInitVal.NET_CURRENTIP;
        GeneralDiscovery_Run();
        QX_ONVIF_Init();
        RTSPMAN_Init();
        if (gInitVal.SYS_NTPENABLE != 0)
            NTPman_Init(gInitVal.SYS_NTPDOMAIN);
        onvif_discovery_init();
    }
    AVMAN_Set();
    AVMAN_Start();
    if (goSystemMode == 0)
        AVMAN_EncBurnInMenuUpdate();
    QX_VIO_Set_Audio_Loopback(gInitVal.AUD_LOOPBACK);

    oBootProgress = 0;
    LOG_INFO("\n\n\n===> START\n\n\n");
    catch_stop_signals();
    // A restart asked for by a request waits a second: the request's reply
    // (the restore's result, the reboot's answer) leaves before the device goes.
    std::chrono::steady_clock::time_point reboot_asked{};
    for (;;)
    {
        if (int sig = g_stop_signal; sig != 0)
            stop_on_signal(sig);
        SysSavePending();
        if (nFlagRebootRequired == 1)
        {
            auto now = std::chrono::steady_clock::now();
            if (reboot_asked == std::chrono::steady_clock::time_point{})
                reboot_asked = now;
            else if (now - reboot_asked >= std::chrono::seconds(1))
            {
                std::printf("SysReboot by client\n");
                SysReboot();
            }
        }
        sleep_ms(100);
    }
}
