// Client of dynamic-DNS services that take an HTTP GET with Basic
// authorization (the DynDNS update protocol first): finds the public IPv4
// address through a check-IP web server and sends updates for a host name.
// Layers: service table, context, HTTP client over TCP over IP, Base64.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

// Error codes (0 is success).
enum
{
    RC_DYNDNS_INVALID_OPTION = 2, // missing argument, empty check-IP answer
    RC_OUT_OF_MEMORY = 3,
    RC_DYNDNS_BUFFER_TOO_SMALL = 4,
    RC_IP_SOCKET_CREATE_ERROR = 16,
    RC_IP_BAD_PARAMETER = 17,
    RC_IP_INVALID_REMOTE_ADDR = 18,
    RC_IP_CONNECT_FAILED = 19,
    RC_IP_SEND_ERROR = 20,
    RC_IP_RECV_ERROR = 21,
    RC_IP_OBJECT_NOT_INITIALIZED = 22,
    RC_TCP_OBJECT_NOT_INITIALIZED = 32,
    RC_HTTP_OBJECT_NOT_INITIALIZED = 48,
    RC_DYNDNS_BUFFER_TOO_SMALL_FIELD = 64,
    RC_DYNDNS_INVALID_RSP_FROM_IP_SERVER = 66,
    RC_DYNDNS_TOO_MANY_ALIASES = 67,
    RC_DYNDNS_INVALID_OPTION_VALUE = 68,
    RC_DYNDNS_INVALID_OR_MISSING_PARAMETERS = 69,
    RC_DYNDNS_INVALID_DNS_SYSTEM_DEFAULT = 71,
    RC_DYNDNS_RSP_NOTOK = 72,
    RC_CMD_PARSER_INVALID_OPTION = 80,
    RC_CMD_PARSER_INVALID_OPTION_ARGUMENT = 81,
    RC_OS_INVALID_IP_ADDRESS = 97,
    RC_OS_FORK_FAILURE = 98,
    RC_OS_CHANGE_PERSONA_FAILURE = 99,
    RC_FILE_IO_OPEN_ERROR = 112,
    RC_FILE_IO_READ_ERROR = 113,
    RC_FILE_IO_OUT_OF_BUFFER = 114,
};
constexpr int RC_DYNDNS_CONTEXT_EXISTS = static_cast<int>(0x80000001u);
constexpr int RC_DYNDNS_NO_CONTEXT = static_cast<int>(0x80000002u);
constexpr int RC_DYNDNS_NO_IP_ADDRESS_TEXT = static_cast<int>(0x80000003u);

constexpr int DYNDNS_MAX_ALIAS = 10;
constexpr int DYNDNS_BUFFER = 2500;
constexpr int DYNDNS_NAME = 256;

struct DYNDNS_IP
{
    bool initialized;
    int type; // always 0, stream
    int socket;
    sockaddr_in remote;
    const char *remote_name;
    uint16_t port;
    int timeout_ms;
};

struct DYNDNS_HTTP_CLIENT
{
    DYNDNS_IP ip;
    bool tcp_initialized;
    bool http_initialized;
};

struct DYNDNS_HTTP_TRANSACTION
{
    const char *request;
    int request_len;
    char *response;
    int response_cap;
    int response_len;
};

struct DYNDNS_CONTEXT;
struct DYNDNS_SYSTEM;
using DYNDNS_REQUEST_FUNC = int (*)(DYNDNS_CONTEXT *ctx, int alias, const DYNDNS_SYSTEM *sys);
using DYNDNS_RESPONSE_FUNC = bool (*)(DYNDNS_CONTEXT *ctx, const char *response, const char *ok_text);

struct DYNDNS_SYSTEM
{
    int id;
    const char *key;
    const char *system_word; // DynDNS "system" value or nullptr
    DYNDNS_RESPONSE_FUNC response_ok;
    DYNDNS_REQUEST_FUNC build_request;
    const char *checkip_server;
    const char *checkip_path;
    const char *update_server;
    const char *update_path;
    const char *ok_text;
};

struct DYNDNS_CONTEXT
{
    int cmd; // 0 none, 1 stop requested
    int update_period_sec;
    int forced_update_period_sec;
    int times_since_last_update;
    int forced_update_times;
    int cmd_check_period;
    int total_iterations;
    bool initialized;
    bool run_in_background, syslog, change_persona;

    DYNDNS_HTTP_CLIENT checkip_client;
    DYNDNS_HTTP_CLIENT update_client;
    DYNDNS_HTTP_TRANSACTION transaction;
    char *response_buffer;
    int response_buffer_size;
    char *request_buffer;
    int request_buffer_size;
    int uid, gid;

    bool ip_changed;
    char my_ip[16];
    char username[51];
    char password[51];
    char *credentials; // Base64 of "user:password"
    bool credentials_encoded;
    int credentials_len;

    const DYNDNS_SYSTEM *system;
    char update_server[DYNDNS_NAME];
    uint16_t update_port;
    char update_path[DYNDNS_NAME];
    char checkip_server[DYNDNS_NAME];
    uint16_t checkip_port;
    char checkip_path[DYNDNS_NAME];
    char proxy_server[DYNDNS_NAME];
    uint16_t proxy_port;

    char alias[DYNDNS_MAX_ALIAS][260];
    bool alias_update_required[DYNDNS_MAX_ALIAS];
    char alias_hash[DYNDNS_MAX_ALIAS][DYNDNS_NAME];
    int alias_count;

    bool force_update, forced_update_done;
    bool abort;
    int debug_level;
    char log_file[1024];

    // Bounds every network wait; a cleared *run ends it early (nullptr: none).
    const std::atomic<bool> *run;
};

// Glue used by the DDNS monitor.
int dyndns_init(const char *server, uint16_t port, const char *user, const char *password);
int dyndns_check_ip(uint32_t *out_be);
int dyndns_updtate_ip(const char *hostname, uint32_t address_be);
int dyndns_term();
// Network waits of the glue's context end early when *run turns false.
void dyndns_set_run_flag(const std::atomic<bool> *run);

// IP layer: one IPv4 stream socket to a remote name. Sends and receives are
// bounded by the remote time-out and end early when *run turns false.
void ip_construct(DYNDNS_IP *ip);
void ip_destruct(DYNDNS_IP *ip);
int ip_initialize(DYNDNS_IP *ip);
void ip_shutdown(DYNDNS_IP *ip);
int ip_send(DYNDNS_IP *ip, const char *data, int length, const std::atomic<bool> *run);
// Receives in chunks until the capacity, the peer's close (21 when nothing
// came) or an error; *received is the count in every case.
int ip_recv(DYNDNS_IP *ip, char *buffer, int capacity, int *received, const std::atomic<bool> *run);
int ip_set_port(DYNDNS_IP *ip, int port); // 17 outside 0-65535
int ip_set_remote_name(DYNDNS_IP *ip, const char *name);
int ip_set_remote_timeout(DYNDNS_IP *ip, int timeout_ms);
int ip_get_port(const DYNDNS_IP *ip, int *port);
int ip_get_remote_name(const DYNDNS_IP *ip, const char **name);
int ip_get_remote_timeout(const DYNDNS_IP *ip, int *timeout_ms);

// TCP layer over the IP layer.
void tcp_construct(DYNDNS_HTTP_CLIENT *c);
void tcp_destruct(DYNDNS_HTTP_CLIENT *c);
int tcp_initialize(DYNDNS_HTTP_CLIENT *c, const std::atomic<bool> *run);
void tcp_shutdown(DYNDNS_HTTP_CLIENT *c);
int tcp_send(DYNDNS_HTTP_CLIENT *c, const char *data, int length, const std::atomic<bool> *run);
int tcp_recv(DYNDNS_HTTP_CLIENT *c, char *buffer, int capacity, int *received, const std::atomic<bool> *run);

// HTTP client over the TCP layer: one request and its answer per connection.
void http_client_construct(DYNDNS_HTTP_CLIENT *c);
void http_client_destruct(DYNDNS_HTTP_CLIENT *c);
int http_client_init(DYNDNS_HTTP_CLIENT *c, const std::atomic<bool> *run);
void http_client_shutdown(DYNDNS_HTTP_CLIENT *c);
int http_client_transaction(DYNDNS_HTTP_CLIENT *c, DYNDNS_HTTP_TRANSACTION *t, const std::atomic<bool> *run);
int http_client_set_port(DYNDNS_HTTP_CLIENT *c, int port);
int http_client_set_remote_name(DYNDNS_HTTP_CLIENT *c, const char *name);
int http_client_set_remote_timeout(DYNDNS_HTTP_CLIENT *c, int ms);
int http_client_get_port(const DYNDNS_HTTP_CLIENT *c, int *port);
int http_client_get_remote_name(const DYNDNS_HTTP_CLIENT *c, const char **name);
int http_client_get_remote_timeout(const DYNDNS_HTTP_CLIENT *c, int *ms);

// Client.
const DYNDNS_SYSTEM *get_dns_system_by_id(int id);
const DYNDNS_SYSTEM *get_dyndns_system_table();
int dyn_dns_construct(DYNDNS_CONTEXT **out);
int dyn_dns_destruct(DYNDNS_CONTEXT *ctx);
int dyn_dns_init(DYNDNS_CONTEXT *ctx);
int dyn_dns_shutdown(DYNDNS_CONTEXT *ctx);
int get_encoded_user_passwd(DYNDNS_CONTEXT *ctx);
int do_ip_server_transaction(DYNDNS_CONTEXT *ctx);
// Asks the check-IP server for the current address and stores it, setting the
// IP-changed mark when it differs from the stored one.
int dyn_dns_check_my_ip(DYNDNS_CONTEXT *ctx);
int dyn_dns_update_ip(DYNDNS_CONTEXT *ctx);
void dyn_dns_print_hello();

// Stand-alone front end (the dyndns_client program).
// Defaults: service row id 3, update period 120 s, forced update 2,592,000 s; 0 or 71.
int get_default_config_data(DYNDNS_CONTEXT *ctx);
// Takes the options in argv[1..argc-1] (the option table); with none, those of
// the default input file. Then completes the settings from the service row and
// checks them (69 when the update server, check-IP server or a host name is
// missing). 0 or the error code; help and version set the abort mark.
int get_config_data(DYNDNS_CONTEXT *ctx, int argc, char **argv);
// The options alone, without the completion: 80 unknown option, 81 missing argument.
int get_cmd_parse_data(DYNDNS_CONTEXT *ctx, int argc, char **argv);
// Splits input-file text into option words: a hash sign starts a comment, a
// backslash takes the next character literally, blanks separate words, a line's
// first word without a leading '-' gets "--" in front. 0, or 114 for a line
// over 255 characters.
constexpr size_t DYNDNS_INPUT_LINE_MAX = 255;
int dyn_dns_split_input(const char *text, size_t length, std::vector<std::string> *words);
// Reads options from a file (112 when it does not open, 113 on a read error).
int dyn_dns_read_input_file(DYNDNS_CONTEXT *ctx, const char *path);
// The default input file (a device path).
constexpr const char *DYNDNS_DEFAULT_INPUT_FILE = "/etc/dyndns_client.conf";
// The program: options, debug output, user switch, background start, signals,
// then update passes until the count is reached, a refused update (72) or a
// stop signal. Returns the exit status (0 or an error code).
int dyn_dns_main(int argc, char **argv);

// Base64 (RFC 4648) of a 7-bit text; a new text, or nullptr for an empty text,
// a byte with the top bit set or no memory.
char *b64encode(const char *text);
char *b64buffer(const char *text, bool encode);
bool b64valid(char *c);

int os_convert_ip_to_inet_addr(uint32_t *out_be, const char *text);
// Sleeps ms milliseconds (a signal ends the sleep early); 0.
int os_sleep_ms(int ms);
// The socket library's start and end: nothing to do on this system; 0.
int os_ip_support_startup();
int os_ip_support_cleanup();
// The error of the last failed socket call (errno).
int os_get_socket_error();
