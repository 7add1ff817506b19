// DNS-SD publishing of the camera's four services over multicast DNS, and the
// one entry that (re)publishes or withdraws UPnP and multicast DNS.
#include "general_discovery.h"

#include "initval.h"
#include "model_property.h"
#include "qx_log.h"
#include "platform/mdns/mdns_core.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/select.h>
#include <thread>

namespace
{
// Core and platform state of the multicast DNS library, set up anew by each QX_ZERO_Init after the
// previous thread has been stopped.
mDNS g_core;
mDNS_PlatformSupport g_platform;
// Registered records, newest first; owned by the zero-conf thread while it runs.
struct ServiceNode
{
    // Registered with the core with the node itself as context, so the memory-free callback can
    // find the node and delete it.
    ServiceRecordSet rs;
    int id;
    ServiceNode *next;
};
ServiceNode *g_list = nullptr;
// Keeps counting across re-initialisations; the value is only stored in id.
int g_next_id = 0;
bool g_zero_started = false;
std::atomic<int> g_run{-1}; // 1 running, 0 stop requested, -1 finished
std::thread g_thread;
std::mutex g_publish_lock;

// Runs on the core's status reports. A name conflict renames and re-registers the service under a
// name the core picks. Memory-free means the core is done with the record set, and it is the only
// place a registered node is deleted.
void RegistrationCallback(mDNS *, ServiceRecordSet *sr, mStatus status)
{
    char name[320];
    mDNS_ServiceNameText(sr, name, sizeof name);
    switch (status)
    {
    case mStatus_NameConflict:
    {
        LOG_WARN("Callback: %s Name Conflict", name);
        mStatus rc = mDNS_RenameAndReregisterService(sr->m, sr, nullptr);
        if (rc != mStatus_NoError)
            LOG_ERR("Callback: %s rename failed (%d): the service stays withdrawn", name, rc);
        else
            LOG_INFO("Callback: %s renamed to %s", name, mDNS_ServiceNameText(sr, name, sizeof name));
        break;
    }
    case mStatus_MemFree:
        LOG_INFO("Callback: %s Memory Free", name);
        delete static_cast<ServiceNode *>(sr->ServiceContext);
        break;
    case mStatus_NoError: LOG_INFO("Callback: %s Name Registered", name); break;
    default: LOG_WARN("Callback: %s Unknown Status %ld", name, static_cast<long>(status)); break;
    }
}

void deregister_all()
{
    // The node is unlinked before deregistering, because the memory-free callback may delete it
    // during the call.
    while (g_list)
    {
        ServiceNode *n = g_list;
        g_list = n->next;
        mDNS_DeregisterService(&g_core, &n->rs); // its memory-free callback deletes n
    }
}

// tv starts at one second, and mDNSPosixGetFDSet may shorten it to the core's next event. On a
// stop request, or on a select error other than EINTR, the thread deregisters everything, closes
// the core and marks itself finished.
void zero_conf_service()
{
    while (g_run == 1)
    {
        fd_set rd;
        FD_ZERO(&rd);
        int nfds = 0;
        struct timeval tv = {1, 0};
        mDNSPosixGetFDSet(&g_core, &nfds, &rd, &tv);
        int n = select(nfds, &rd, nullptr, nullptr, &tv);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            std::perror("zero_conf");
            LOG_ERR("select error 0x%x", errno);
            break;
        }
        if (n > 0)
            mDNSPosixProcessFDSet(&g_core, &rd);
    }
    deregister_all();
    mDNS_Close(&g_core);
    g_run = -1;
}

int stop_zero()
{
    if (!g_zero_started)
        return 0;
    // Only a running thread is asked to stop. After a select error the flag is already -1, and the
    // join just collects the ended thread.
    if (g_run == 1)
        g_run = 0;
    // The thread looks at its flag at least once a second.
    if (g_thread.joinable())
        g_thread.join();
    g_zero_started = false;
    return 0;
}

// Copies at most N-1 characters; a null source gives an empty text.
template <size_t N> void set_text(char (&dst)[N], const char *src) { std::snprintf(dst, N, "%s", src ? src : ""); }
} // namespace

int QX_ZERO_Init(const ZERO_SERVICE_INFO *services, int count)
{
    stop_zero();
    // The previous set is withdrawn even when the arguments are rejected, so a call with count 0
    // leaves nothing published.
    if (!services || count <= 0)
        return -1;
    mStatus rc = mDNS_Init(&g_core, &g_platform, nullptr, 0, true, nullptr, nullptr);
    if (rc != mStatus_NoError)
    {
        LOG_ERR("mDNS_Init error(%d)", rc);
        return -1;
    }
    for (int i = 0; i < count; ++i)
    {
        const ZERO_SERVICE_INFO &s = services[i];
        uint8_t txt[257];
        // The TXT record is one length-prefixed string capped at 255 bytes. For example,
        // "path=video1" becomes the byte 11 followed by its eleven characters, 12 bytes in all,
        // and an empty text gives the single byte 0.
        size_t len = strnlen(s.txt, sizeof s.txt);
        if (len > 255)
            len = 255;
        txt[0] = static_cast<uint8_t>(len);
        std::memcpy(txt + 1, s.txt, len);
        auto *node = new (std::nothrow) ServiceNode{};
        domainlabel name;
        domainname type, domain;
        if (!node)
            rc = mStatus_NoMemoryErr;
        else if (!MakeDomainLabelFromLiteralString(&name, s.name) || !MakeDomainNameFromDNSNameString(&type, s.type) ||
                 !MakeDomainNameFromDNSNameString(&domain, s.domain))
            rc = mStatus_BadParamErr;
        else
        {
            // The two port bytes are swapped before the call: port 554 (0x022A) is passed as
            // 0x2A02.
            uint16_t port = static_cast<uint16_t>(s.port);
            rc = mDNS_RegisterService(&g_core, &node->rs, &name, &type, &domain, nullptr,
                                      static_cast<uint16_t>((port >> 8) | (port << 8)), txt,
                                      static_cast<uint16_t>(len + 1), nullptr, 0, 0, RegistrationCallback, node);
        }
        // A failed node is not yet linked, so it is deleted here. Those already registered are
        // withdrawn and the core closed, so no partial set stays published.
        if (rc != mStatus_NoError)
        {
            LOG_ERR("RegisterOneService[%d] Error(%d)", i, rc);
            delete node;
            deregister_all();
            mDNS_Close(&g_core);
            return -1;
        }
        node->id = g_next_id++;
        node->next = g_list;
        g_list = node;
    }
    // Set before the thread starts, so its loop sees 1 on its first test.
    g_run = 1;
    try
    {
        g_thread = std::thread(zero_conf_service);
    }
    catch (const std::system_error &)
    {
        LOG_ERR("zero-conf thread not started");
        g_run = -1;
        deregister_all();
        mDNS_Close(&g_core);
        return -1;
    }
    g_zero_started = true;
    return 0;
}

int QX_ZERO_Term() { return stop_zero(); }

// All four services share one instance name: the model name cut to 50 characters plus the MAC
// address in hex, e.g. CAM_001122AABBCC. NET_CURRENTIP holds the first octet in its top byte, so
// 0xC0A80001 prints IP=192.168.0.1. The HTTP entry gets no text. Returns 4.
int ZERO_FillServices(ZERO_SERVICE_INFO out[4])
{
    const INIT_VAL &g = gInitVal;
    const uint8_t *m = g.NET_MAC;
    char name[64];
    char model[64];
    set_text(model, g.SYS_MODELNAME);
    std::snprintf(name, sizeof name, "%.50s_%02X%02X%02X%02X%02X%02X", model, m[0], m[1], m[2], m[3], m[4], m[5]);
    static const char *const kTypes[4] = {"_kelto._tcp.", "_http._tcp.", "_rtsp._tcp.", "_psia._tcp."};
    uint32_t ip = g.NET_CURRENTIP;
    for (int i = 0; i < 4; ++i)
    {
        out[i] = ZERO_SERVICE_INFO{};
        set_text(out[i].name, name);
        set_text(out[i].type, kTypes[i]);
        set_text(out[i].domain, "local.");
    }
    std::snprintf(out[0].txt, sizeof out[0].txt, "IP=%u.%u.%u.%u,BasePort:%d,HttpPort:%d,RtspPort:%d", ip >> 24,
                  (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, g.NET_BASEPORT, g.NET_HTTPPORT, g.NET_RTSPPORT);
    out[0].port = g.NET_BASEPORT;
    out[1].port = g.NET_HTTPPORT;
    set_text(out[2].txt, "path=video1");
    out[2].port = g.NET_RTSPPORT;
    // The PSIA service is served by the web server: announced on its port.
    set_text(out[3].txt, "path=/PSIA/");
    out[3].port = g.NET_HTTPPORT;
    return 4;
}

// Each call rebuilds both publications from the current settings under the lock. An enabled one is
// re-initialised, which replaces what ran before; a disabled one is withdrawn. Their results are
// not checked.
void GeneralDiscovery_Run()
{
    std::lock_guard lk(g_publish_lock);
    if (gInitVal.NET_UPNPENABLE)
    {
        UPNP_DESCRIPTION_INFO info{};
        set_text(info.serial, gInitVal.SYS_SERIALNUMBER);
        set_text(info.model_name, get_model_name());
        set_text(info.model_description, "IP Device");
        set_text(info.model_number, gInitVal.SYS_MODELNAME);
        set_text(info.homepage, get_model_homepage());
        set_text(info.manufacturer, get_model_company_long());
        info.http_port = gInitVal.NET_HTTPPORT;
        QX_UPNP_Init(&info);
    }
    else
        QX_UPNP_Term();
    if (gInitVal.NET_ZEROCONFENABLE)
    {
        ZERO_SERVICE_INFO services[4];
        ZERO_FillServices(services);
        QX_ZERO_Init(services, 4);
    }
    else
        QX_ZERO_Term();
}

// Withdraws both under the same lock, so it cannot interleave with a republish.
void GeneralDiscovery_Stop()
{
    std::lock_guard lk(g_publish_lock);
    QX_UPNP_Term();
    QX_ZERO_Term();
}
