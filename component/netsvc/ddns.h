// Dynamic-DNS manager and client: turns the DDNS settings into a configuration
// record and (re)starts the client, whose monitor thread finds the public
// address every period and sends updates to the maker's service, the partner
// service (same protocol) or a DynDNS-style server, reporting into the
// settings record (status text and bit 0 of dwCurrentRuntimeError).
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

enum
{
    DDNS_CB_SERVER_LOST = 1,
    DDNS_CB_SERVER_RESTORED = 2,
    DDNS_CB_KELTO_UPDATE_SUCCESS = 3,
    DDNS_CB_DYNDNS_UPDATE_SUCCESS = 4,
    DDNS_CB_CHECK_IP_FAIL = 5,
    DDNS_CB_KELTO_UPDATE_FAIL = 6,
    DDNS_CB_DYNDNS_UPDATE_FAIL = 7,
    DDNS_CB_CHECK_IP_OK = 8,
};

// Client error codes.
constexpr int DDNS_ERR_CONNECT = 0x40000001;
constexpr int DDNS_ERR_UPDATE_REFUSED = 0x40000002;
constexpr int DDNS_ERR_REFUSED = 0x40000003;
constexpr int DDNS_ERR_ARGUMENT = 0x40000006;
constexpr int DDNS_ERR_STARTED = 0x40000007;
constexpr int DDNS_ERR_NOT_STARTED = 0x40000008;
constexpr int DDNS_ERR_HOST = 0x40000009;
constexpr int DDNS_ERR_SOCKET = 0x40000010;

struct DDNS_CONFIG
{
    char server[256];
    uint16_t port;
    char dyndns_server[256];
    uint16_t dyndns_port;
    char user[16];
    char password[16];
    char hostname[256];
    char model[16];
    char version[16];
    uint8_t mac[6];
    int (*callback)(int code);
    uint32_t period; // ms
};

// Manager. DDNSMAN_Init returns the manager's status (1 running and good, 0
// off or not yet reported, -1 bad); -1 too when its start thread cannot be made.
int DDNSMAN_Init();
// How the manager makes its start thread (pthread_create; nullptr restores it),
// so that a test can make the creation fail.
using DDNS_THREAD_CREATE = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
void DDNSMAN_SetThreadCreate(DDNS_THREAD_CREATE create);
int ServerStatus(int code);
int DDNSMAN_GetStatus();
int DDNSMAN_UpdateMyInfo();
int DDNSMAN_GetMyDomainName(char *buffer, int size);
int DDNSMAN_GetIP(const char *name, uint32_t *out);

// Client.
int ddns_checkipdisable(uint8_t flag);
int ddns_init(const DDNS_CONFIG *config, int auto_update);
int ddns_term();
int ddns_update_ip(uint32_t address_be);
int ddns_get_mydomainname(char *buffer, int size);
int ddns_get_ip(const char *name, uint32_t *out_be);
uint32_t ddns_inner_resolve_addr(const char *name); // network byte order, 0 when unknown
// The maker's update as a form post (ip1) or, for a record with a host name, as a GET (ip2).
int ddns_inner_update_ip1(const char *address);
int ddns_inner_update_ip2(const char *address);

// The small HTTP/1.0 client of the maker's protocol (answer = whole reply).
int http_request(const char *server, uint16_t port, const char *path, const char *body, char *answer, int size);
// The HTTP layer has no state of its own: both do nothing and return 0.
int http_init();
int http_term();
int http_request2(const char *server, uint16_t port, const char *path, const char *body, char *answer, int size);
// Tries a TCP connection: 0, DDNS_ERR_CONNECT or DDNS_ERR_SOCKET.
int http_server_is_available(const char *address, uint16_t port);
