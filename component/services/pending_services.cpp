// Stand-ins for the entry points of subsystems that are not part of this build
// yet. Each logs its call and returns the result its callers expect; they are
// weak, so the subsystem's own definition replaces them when it is linked.
#include "neighbour_services.h"

#include "devroot.h"
#include "psia_request.h"
#include "qx_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define PENDING __attribute__((weak))

namespace
{
void (*g_thermal_event_cb)(int) = nullptr;
}

PENDING int QX_THERMAL_Initialize()
{
    LOG_WARN("QX_THERMAL_Initialize: thermal subsystem not built");
    return -1;
}
PENDING int QX_THERMAL_InitVideo()
{
    std::printf("Enter %s\n", __func__);
    return -1;
}
PENDING int QX_THERMAL_StartVideo()
{
    LOG_WARN("QX_THERMAL_StartVideo: thermal subsystem not built");
    return -1;
}
PENDING int QX_THERMAL_StopVideo()
{
    LOG_WARN("QX_THERMAL_StopVideo: thermal subsystem not built");
    return -1;
}
PENDING int QX_THERMAL_Apply_Changes(int) { return 0; }
PENDING int QX_THERMAL_RegisterEventCallback(void (*callback)(int))
{
    g_thermal_event_cb = callback;
    return 0;
}

PENDING int WEBMAN_Initialization()
{
    LOG_WARN("WEBMAN_Initialization: web server not built");
    return 1;
}
PENDING int WEBMAN_Termination() { return 1; }
PENDING int appwebRestart()
{
    LOG_INFO("appwebRestart");
    return 0;
}

PENDING void IPDiscovery_Init() { LOG_WARN("IPDiscovery_Init: UDP discovery not built"); }
PENDING void GeneralDiscovery_Run() { LOG_WARN("GeneralDiscovery_Run: UPnP/mDNS publishing not built"); }
PENDING void NTPman_Init(const char *server) { LOG_WARN("NTPman_Init(%s): SNTP client not built", server ? server : ""); }
PENDING void NTPman_Term(int) { LOG_WARN("NTPman_Term: SNTP client not built"); }
PENDING int DDNSMAN_Init()
{
    LOG_WARN("DDNSMAN_Init: dynamic-DNS client not built");
    return 0;
}
PENDING int init_firewall()
{
    LOG_WARN("init_firewall: firewall not built");
    return 0;
}
PENDING int checkNeedReinit()
{
    std::string path = DEV_Path("/config/needInit");
    if (access(path.c_str(), F_OK) == 0)
    {
        unlink(path.c_str());
        return 1;
    }
    return 0;
}
PENDING int ddns_checkipdisable(uint8_t) { return 0; }

// The PSIA service: without it every /PSIA request finds no node, which is
// answered 404 with the XML declaration as the whole reply.
PENDING int process_psia_request(PSIA_REQUEST *request)
{
    static const char kProlog[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    request->reply = static_cast<char *>(std::malloc(sizeof kProlog));
    if (!request->reply)
    {
        request->reply_length = request->reply_capacity = 0;
        return 503;
    }
    std::memcpy(request->reply, kProlog, sizeof kProlog);
    request->reply_length = static_cast<int>(sizeof kProlog - 1);
    request->reply_capacity = static_cast<int>(sizeof kProlog);
    request->status = 404;
    return 404;
}
PENDING int clean_psia_request(PSIA_REQUEST *request)
{
    std::free(request->reply);
    request->reply = nullptr;
    request->reply_length = request->reply_capacity = 0;
    return 0;
}
