// Publishing of the camera on the local network: a UPnP root device and four
// DNS-SD services over multicast DNS, each behind its own setting.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct UPNP_DESCRIPTION_INFO
{
    char serial[64];
    char model_name[64];
    char model_description[64];
    char model_number[64];
    char homepage[64];
    char manufacturer[64];
    int32_t http_port;
};

struct ZERO_SERVICE_INFO
{
    char name[64];
    char type[64];
    char domain[64];
    char txt[256];
    int32_t port;
};

// (Re)publishes or withdraws both according to NET_UPNPENABLE and NET_ZEROCONFENABLE.
void GeneralDiscovery_Run();
// Withdraws both (at exit).
void GeneralDiscovery_Stop();

// The device UUID: a fixed prefix and the MAC address in upper-case hexadecimal.
extern char aoUUID[128];
const char *QX_UPNP_Get_UUID();

int QX_UPNP_Init(const UPNP_DESCRIPTION_INFO *config);
int QX_UPNP_Term();
// The description document for the device (texts escaped for XML).
std::string UPNP_BuildDescription(const UPNP_DESCRIPTION_INFO &config, const char *uuid, const char *address);

int QX_ZERO_Init(const ZERO_SERVICE_INFO *services, int count);
int QX_ZERO_Term();
// The four services of the settings, in their order.
int ZERO_FillServices(ZERO_SERVICE_INFO out[4]);
