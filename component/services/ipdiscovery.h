// The UDP discovery and production service on port 4999: search tools
// broadcast a query and read the camera's broadcast answer; production tools
// write the network settings, the MAC address and serial number, and the
// model-information record. Every write names the camera's instance UUID (made
// at random at every start), and only that: the model name, which anyone may
// read, names no camera; writes are taken only from a sender on the camera's
// own link.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int IPD_PORT = 4999;
constexpr size_t IPD_MAX_DATAGRAM = 1024;
constexpr size_t IPD_FIELD_SIZE = 128; // a field holds at most 127 characters
constexpr int IPD_MAX_FIELDS = 5;

// The model-information write ("IPD2003"), 164 bytes, integers little-endian.
struct MODEL_INFO_PACKET
{
    char magic[8];   // "IPD2003"
    char target[64]; // the instance UUID
    char model[32];
    char company[32];
    uint8_t thermal_lens[4]; // int32
    uint8_t video_mode[4];   // int32
    uint8_t offset_thermal[4];
    uint8_t offset_cmos[4];
    uint8_t ldc[4];
    uint8_t scale_thermal[4];
    uint8_t scale_cmos[4];
};
static_assert(sizeof(MODEL_INFO_PACKET) == 164);

// The answer to a model-information query ("IPD2001", 72 bytes), 192 bytes.
struct MODEL_INFO_REPLY
{
    char magic[8]; // "IPD2002"
    char uuid[64];
    char default_model[32];
    char model[32];
    char company[32];
    char sensor[16];
    uint8_t thermal_lens[4]; // int32, little-endian
    uint8_t video_type[4];   // 1 when the model's video type is 1, else 0
};
static_assert(sizeof(MODEL_INFO_REPLY) == 192);

// What a datagram asks for.
enum IPD_KIND
{
    IPD_IGNORED = 0,     // not ours (foreign magic, an answer, an unknown record)
    IPD_MALFORMED,       // ours but broken; dropped with a log line
    IPD_QUERY,           // "1001"
    IPD_SET_NETWORK,     // "1003": uuid, mode, address, netmask, gateway
    IPD_SET_PRODUCTION,  // "1005": uuid, MAC text, serial number
    IPD_TEXT_GET_MODEL,  // "2001" (logged only)
    IPD_TEXT_SET_MODEL,  // "2003" (logged only)
    IPD_MODEL_QUERY,     // "IPD2001" record
    IPD_MODEL_WRITE,     // "IPD2003" record
};

struct IPD_REQUEST
{
    IPD_KIND kind;
    char magic[4]; // the three magic bytes of the datagram, terminated
    int fields;    // text fields read
    char field[IPD_MAX_FIELDS][IPD_FIELD_SIZE];
    char uuid[65]; // the UUID (or target) of a record, terminated
    MODEL_INFO_PACKET packet;
    const char *why; // for IPD_MALFORMED: what was wrong
};

// Classifies one received datagram of len bytes (at most IPD_MAX_DATAGRAM) and
// splits its fields. Reads nothing outside data[0..len). Returns req->kind.
IPD_KIND IPD_ParseDatagram(const uint8_t *data, size_t len, IPD_REQUEST *req);

// Whether a datagram changes the device (network, MAC and serial number, model
// information).
bool IPD_IsWrite(IPD_KIND kind);
// Whether a write or a model-information query names this start's instance UUID exactly (whole text, same
// length; compared in constant time). Nothing is named while the UUID is empty.
bool IPD_NamesInstance(const IPD_REQUEST *req, const char *instance_uuid);

// Starts the service thread "IPDiscovery" (detached, runs for the life of the process).
void IPDiscovery_Init();
// Waits up to 2 s for the service thread's running flag to clear; 0, or -1 when it did not.
int IPDiscovery_Term();
// Consumes /config/needInit, left by a model-information write: 1 when it was there.
int checkNeedReinit();

// The instance UUID of this start ("" before the service thread made it).
const char *IPD_InstanceUUID();

// Interface readers. name "eth0" stands for the host interface that plays it.
int if_get_mac(const char *name, uint8_t out[6]);
char *if_get_ip(const char *name, char *out, size_t outlen);
char *if_get_netmask(const char *name, char *out, size_t outlen);
// The first non-zero gateway of the interface's routes as the kernel prints it
// (first octet in the lowest byte); -1 when there is none or no route table.
long if_get_gateway(const char *name);
