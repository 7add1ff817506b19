// DynDNS-style update client: service table, context, HTTP client over TCP
// over IP, Base64 credentials and the glue the DDNS monitor drives. Every
// transaction opens and closes its own connection; connecting, sending and
// receiving are bounded by the remote time-out.
#include "dyndns.h"

#include "netio.h"
#include "netsvc_answers.h"
#include "qx_log.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#ifndef IPCAM_DYNDNS_SERVER
// A build can define this default update server and the check-IP server below before this point;
// the service table's rows without their own servers use these names.
#define IPCAM_DYNDNS_SERVER "members.dyndns.example.com"
#endif
#ifndef IPCAM_DYNDNS_CHECKIP_SERVER
#define IPCAM_DYNDNS_CHECKIP_SERVER "checkip.dyndns.example.com"
#endif

namespace
{
// The last header line of every update request; its own CRLF, followed by the builders' final
// CRLF, forms the blank line that ends the headers.
constexpr const char *kUserAgent = "User-Agent: inadyn/1.96.2 " "ipcam-ddns@example.com" "\r\n";
// Twenty seconds. ip_construct sets it as each client's remote time-out, and tcp_initialize
// restores it when the time-out has been set to 0.
constexpr int kDefaultTimeoutMs = 20000;
// Each receive call asks for at most this many bytes, so a capacity of 250 is read as 100, 100 and
// 50.
constexpr int kRecvChunk = 100;

// ---- success tests ------------------------------------------------------------------------
bool ok_dyndns(DYNDNS_CONTEXT *, const char *rsp, const char *)
{
    // Either word anywhere in the reply counts as success; no other part of the reply is checked.
    return std::strstr(rsp, "good") || std::strstr(rsp, "nochg");
}
bool ok_contains_ip(DYNDNS_CONTEXT *ctx, const char *rsp, const char *)
{
    // An empty my_ip always fails, because strstr would find an empty needle in any reply.
    return ctx->my_ip[0] && std::strstr(rsp, ctx->my_ip);
}
bool ok_code(DYNDNS_CONTEXT *, const char *rsp, const char *)
{
    return std::strstr(rsp, "CODE=\"200\"") || std::strstr(rsp, "CODE=\"707\"");
}
// Only rows that carry ok_text can succeed; a null ok_text is a failure, not a match.
bool ok_text(DYNDNS_CONTEXT *, const char *rsp, const char *ok) { return ok && std::strstr(rsp, ok); }

// ---- request builders ---------------------------------------------------------------------
// The request's length, -1 when it does not fit the request buffer.
int put_request(DYNDNS_CONTEXT *ctx, const std::string &text)
{
    // The text plus its terminator must fit: a 2500-byte buffer takes at most 2499 characters, so
    // 2500 characters give -1 and nothing is copied.
    if (text.size() >= static_cast<size_t>(ctx->request_buffer_size))
        return -1;
    std::memcpy(ctx->request_buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

std::string first_line(DYNDNS_CONTEXT *ctx, const char *rest)
{
    char buf[1024];
    // The absolute URI in the request line lets the same request go to the service directly or to
    // the proxy that dyn_dns_init may point the client at; a line longer than 1023 characters is
    // cut short by snprintf.
    std::snprintf(buf, sizeof buf, "GET http://%s:%d%s%s", ctx->update_server, ctx->update_port, ctx->update_path,
                  rest);
    return buf;
}

// Before get_encoded_user_passwd runs, the Authorization header is sent with an empty value.
const char *creds(DYNDNS_CONTEXT *ctx) { return ctx->credentials ? ctx->credentials : ""; }

int build_dyndns(DYNDNS_CONTEXT *ctx, int i, const DYNDNS_SYSTEM *sys)
{
    // The encoded host name is used twice, as hostname and as mx.
    const std::string host = NETIO_UrlEncode(ctx->alias[i]);
    std::string q = std::string("system=") + (sys->system_word ? sys->system_word : "") + "&hostname=" + host +
                    "&myip=" + ctx->my_ip + "&wildcard=ON&mx=" + host + "&backmx=NO&offline=NO HTTP/1.0\r\n";
    return put_request(ctx, first_line(ctx, q.c_str()) + "Host: " + ctx->update_server + "\r\n" +
                                "Authorization: Basic " + creds(ctx) + "\r\n" + kUserAgent + "\r\n");
}

int build_hash(DYNDNS_CONTEXT *ctx, int i, const DYNDNS_SYSTEM *)
{
    // This builder uses the alias's hash entry rather than its name and sends no Authorization
    // header.
    std::string q = NETIO_UrlEncode(ctx->alias_hash[i]) + " HTTP/1.0\r\n";
    return put_request(ctx, first_line(ctx, q.c_str()) + "Host: " + ctx->update_server + "\r\n" + kUserAgent + "\r\n");
}

int build_basic(DYNDNS_CONTEXT *ctx, int i, const DYNDNS_SYSTEM *)
{
    // The update path ends in a query key, so the encoded host name becomes that key's value.
    std::string q = NETIO_UrlEncode(ctx->alias[i]) + " HTTP/1.0\r\n";
    return put_request(ctx, first_line(ctx, q.c_str()) + "Authorization: Basic " + creds(ctx) + "\r\n" +
                                "Host: " + ctx->update_server + "\r\n" + kUserAgent + "\r\n");
}

int build_address(DYNDNS_CONTEXT *ctx, int i, const DYNDNS_SYSTEM *)
{
    // The current address from my_ip goes after the host name, which supplies the server's myip
    // parameter.
    std::string q = NETIO_UrlEncode(ctx->alias[i]) + "&myip=" + ctx->my_ip + " HTTP/1.0\r\n";
    return put_request(ctx, first_line(ctx, q.c_str()) + "Authorization: Basic " + creds(ctx) + "\r\n" +
                                "Host: " + ctx->update_server + "\r\n" + kUserAgent + "\r\n");
}

// Rows are looked up by id, not by position, and the id -1 row with null fields ends the table for
// get_dns_system_by_id. The id 6 row has an empty update server and path and takes the "OK" text
// as its success test.
const DYNDNS_SYSTEM dns_system_table[] = {
    {3, "default@dyndns.example", "dyndns", ok_dyndns, build_dyndns, IPCAM_DYNDNS_CHECKIP_SERVER, "/",
     IPCAM_DYNDNS_SERVER, "/nic/update?", nullptr},
    {0, "dyndns@dyndns.example", "dyndns", ok_dyndns, build_dyndns, IPCAM_DYNDNS_CHECKIP_SERVER, "/",
     IPCAM_DYNDNS_SERVER, "/nic/update?", nullptr},
    {2, "custom@dyndns.example", "custom", ok_dyndns, build_dyndns, IPCAM_DYNDNS_CHECKIP_SERVER, "/",
     IPCAM_DYNDNS_SERVER, "/nic/update?", nullptr},
    {1, "statdns@dyndns.example", "statdns", ok_dyndns, build_dyndns, IPCAM_DYNDNS_CHECKIP_SERVER, "/",
     IPCAM_DYNDNS_SERVER, "/nic/update?", nullptr},
    {4, "hash@dynamic-hash.example", nullptr, ok_contains_ip, build_hash, IPCAM_DYNDNS_CHECKIP_SERVER, "/",
     "update.dynamic-hash.example", "/dynamic/update.php?", nullptr},
    {5, "code@dynamic-code.example", nullptr, ok_code, build_basic, "dynamic-code.example", "/checkip.html",
     "dynamic-code.example", "/auth/dynamic.html?host=", nullptr},
    {7, "address@dynamic-address.example", nullptr, ok_dyndns, build_address, "checkip.dynamic-address.example", "/",
     "update.dynamic-address.example", "/nic/update?hostname=", nullptr},
    {6, "custom@http_basic_auth", nullptr, ok_text, build_basic, IPCAM_DYNDNS_CHECKIP_SERVER, "/", "", "", "OK"},
    {-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Returns false and leaves dst unchanged when src does not fit with its terminator; with a cap of
// 256, a 256-character src fails.
bool copy_text(char *dst, size_t cap, const char *src)
{
    size_t n = std::strlen(src);
    if (n >= cap)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// Each send, receive or connect works out its end time afresh from the current time, so every step
// gets the whole remote time-out.
int64_t deadline(const DYNDNS_IP *ip) { return NETIO_NowMs() + ip->timeout_ms; }

// The one context behind the dyndns_* glue; dyndns_init refuses to make a second one until
// dyndns_term clears this.
DYNDNS_CONTEXT *g_ctx = nullptr;
// Kept here so that a context made after dyndns_set_run_flag still receives the flag.
const std::atomic<bool> *g_run = nullptr;
} // namespace

// ---- IP layer -----------------------------------------------------------------------------
void ip_construct(DYNDNS_IP *ip)
{
    // Zeroing clears the address, name and flags; the socket is then set to -1 because 0 is a
    // valid descriptor.
    std::memset(ip, 0, sizeof *ip);
    ip->socket = -1;
    ip->timeout_ms = kDefaultTimeoutMs;
}

void ip_destruct(DYNDNS_IP *ip)
{
    if (ip)
        ip_shutdown(ip);
}

void ip_shutdown(DYNDNS_IP *ip)
{
    if (ip->socket >= 0)
        close(ip->socket);
    ip->socket = -1;
    ip->initialized = false;
}

int ip_initialize(DYNDNS_IP *ip)
{
    // A client that is already initialized keeps its resolved address; dyn_dns_init clears this
    // mark so the name is resolved again.
    if (ip->initialized)
        return 0;
    // With no remote name the object counts as initialized but its address stays zeroed.
    if (!ip->remote_name || !*ip->remote_name)
    {
        ip->initialized = true;
        return 0;
    }
    in_addr a{};
    if (!NETIO_Resolve(ip->remote_name, &a))
    {
        // Shutting down closes any socket and clears the mark, so the next call tries the
        // resolution again.
        ip_shutdown(ip);
        return RC_IP_INVALID_REMOTE_ADDR;
    }
    ip->remote.sin_family = AF_INET;
    ip->remote.sin_port = htons(ip->port);
    ip->remote.sin_addr = a;
    ip->initialized = true;
    return 0;
}

int ip_send(DYNDNS_IP *ip, const char *data, int length, const std::atomic<bool> *run)
{
    if (!ip->initialized || ip->socket < 0)
        return RC_IP_OBJECT_NOT_INITIALIZED;
    // A negative length is reported as a send error rather than being cast to a huge size.
    if (length < 0 || NETIO_SendAll(ip->socket, data, static_cast<size_t>(length), deadline(ip), run) != 0)
        return RC_IP_SEND_ERROR;
    return 0;
}

int ip_recv(DYNDNS_IP *ip, char *buffer, int capacity, int *received, const std::atomic<bool> *run)
{
    *received = 0;
    if (!ip->initialized || ip->socket < 0)
        return RC_IP_OBJECT_NOT_INITIALIZED;
    // Chunks until the capacity, the peer's close or the time-out.
    const int64_t until = deadline(ip);
    // A full buffer ends the loop with success even when the peer has more to send.
    while (*received < capacity)
    {
        int want = capacity - *received;
        ssize_t n = NETIO_Recv(ip->socket, buffer + *received,
                               static_cast<size_t>(want < kRecvChunk ? want : kRecvChunk), until, run);
        if (n < 0)
            return RC_IP_RECV_ERROR;
        // A close after some data is the usual end of an HTTP/1.0 reply and counts as success; a
        // close before any data is an error.
        if (n == 0)
            return *received > 0 ? 0 : RC_IP_RECV_ERROR;
        *received += static_cast<int>(n);
    }
    return 0;
}

int ip_set_port(DYNDNS_IP *ip, int port)
{
    // A port of 0 is accepted here; http_client_init later changes it to 80.
    if (!ip || port < 0 || port > 65535)
        return RC_IP_BAD_PARAMETER;
    ip->port = static_cast<uint16_t>(port);
    return 0;
}

int ip_set_remote_name(DYNDNS_IP *ip, const char *name)
{
    if (!ip)
        return RC_DYNDNS_INVALID_OPTION;
    ip->remote_name = name;
    return 0;
}

int ip_set_remote_timeout(DYNDNS_IP *ip, int timeout_ms)
{
    if (!ip)
        return RC_DYNDNS_INVALID_OPTION;
    ip->timeout_ms = timeout_ms;
    return 0;
}

int ip_get_port(const DYNDNS_IP *ip, int *port)
{
    if (!ip || !port)
        return RC_DYNDNS_INVALID_OPTION;
    *port = ip->port;
    return 0;
}

int ip_get_remote_name(const DYNDNS_IP *ip, const char **name)
{
    if (!ip || !name)
        return RC_DYNDNS_INVALID_OPTION;
    *name = ip->remote_name;
    return 0;
}

int ip_get_remote_timeout(const DYNDNS_IP *ip, int *timeout_ms)
{
    if (!ip || !timeout_ms)
        return RC_DYNDNS_INVALID_OPTION;
    *timeout_ms = ip->timeout_ms;
    return 0;
}

// ---- TCP layer ----------------------------------------------------------------------------
void tcp_construct(DYNDNS_HTTP_CLIENT *c)
{
    ip_construct(&c->ip);
    c->tcp_initialized = false;
}

void tcp_destruct(DYNDNS_HTTP_CLIENT *c)
{
    if (!c)
        return;
    if (c->tcp_initialized)
        tcp_shutdown(c);
    ip_destruct(&c->ip);
}

void tcp_shutdown(DYNDNS_HTTP_CLIENT *c)
{
    ip_shutdown(&c->ip);
    c->tcp_initialized = false;
}

int tcp_initialize(DYNDNS_HTTP_CLIENT *c, const std::atomic<bool> *run)
{
    // http_client_init has already changed a zero time-out to 10000, so this default applies only
    // when the TCP layer is started directly.
    if (c->ip.timeout_ms == 0)
        c->ip.timeout_ms = kDefaultTimeoutMs;
    int rc = ip_initialize(&c->ip);
    if (rc)
        return rc;
    // Each initialization makes a new socket; SOCK_CLOEXEC keeps it from being inherited by
    // programs the process starts.
    c->ip.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->ip.socket < 0)
    {
        ip_shutdown(&c->ip);
        return RC_IP_SOCKET_CREATE_ERROR;
    }
    if (NETIO_Connect(c->ip.socket, c->ip.remote, deadline(&c->ip), run) != 0)
    {
        ip_shutdown(&c->ip);
        return RC_IP_CONNECT_FAILED;
    }
    c->tcp_initialized = true;
    return 0;
}

int tcp_send(DYNDNS_HTTP_CLIENT *c, const char *data, int length, const std::atomic<bool> *run)
{
    return c->tcp_initialized ? ip_send(&c->ip, data, length, run) : RC_TCP_OBJECT_NOT_INITIALIZED;
}

int tcp_recv(DYNDNS_HTTP_CLIENT *c, char *buffer, int capacity, int *received, const std::atomic<bool> *run)
{
    *received = 0;
    return c->tcp_initialized ? ip_recv(&c->ip, buffer, capacity, received, run) : RC_TCP_OBJECT_NOT_INITIALIZED;
}

// ---- HTTP client --------------------------------------------------------------------------
void http_client_construct(DYNDNS_HTTP_CLIENT *c)
{
    tcp_construct(c);
    c->http_initialized = false;
}

void http_client_destruct(DYNDNS_HTTP_CLIENT *c)
{
    if (!c)
        return;
    http_client_shutdown(c);
    tcp_destruct(c);
}

int http_client_init(DYNDNS_HTTP_CLIENT *c, const std::atomic<bool> *run)
{
    // Both defaults apply only to zero fields, so a time-out or port set earlier is kept.
    if (c->ip.timeout_ms == 0)
        c->ip.timeout_ms = 10000;
    if (c->ip.port == 0)
        c->ip.port = 80;
    int rc = tcp_initialize(c, run);
    if (rc)
    {
        tcp_shutdown(c);
        return rc;
    }
    c->http_initialized = true;
    return 0;
}

void http_client_shutdown(DYNDNS_HTTP_CLIENT *c)
{
    tcp_shutdown(c);
    c->http_initialized = false;
}

int http_client_transaction(DYNDNS_HTTP_CLIENT *c, DYNDNS_HTTP_TRANSACTION *t, const std::atomic<bool> *run)
{
    // Resetting the length first means a caller's response[response_len] = 0 stays in bounds even
    // when the transaction fails early.
    t->response_len = 0;
    if (!c->http_initialized)
        return RC_HTTP_OBJECT_NOT_INITIALIZED;
    int rc = tcp_send(c, t->request, t->request_len, run);
    if (rc)
        return rc;
    return tcp_recv(c, t->response, t->response_cap, &t->response_len, run);
}

int http_client_set_port(DYNDNS_HTTP_CLIENT *c, int port) { return ip_set_port(&c->ip, port); }
int http_client_set_remote_name(DYNDNS_HTTP_CLIENT *c, const char *name) { return ip_set_remote_name(&c->ip, name); }
int http_client_set_remote_timeout(DYNDNS_HTTP_CLIENT *c, int ms) { return ip_set_remote_timeout(&c->ip, ms); }
int http_client_get_port(const DYNDNS_HTTP_CLIENT *c, int *port) { return ip_get_port(&c->ip, port); }
int http_client_get_remote_name(const DYNDNS_HTTP_CLIENT *c, const char **name)
{
    return ip_get_remote_name(&c->ip, name);
}
int http_client_get_remote_timeout(const DYNDNS_HTTP_CLIENT *c, int *ms) { return ip_get_remote_timeout(&c->ip, ms); }

namespace
{
void point_client(DYNDNS_HTTP_CLIENT *c, const char *name, uint16_t port)
{
    // The return codes are ignored: these setters fail only for a null client or a port outside
    // 0-65535, and a uint16_t port is always in range.
    http_client_set_remote_name(c, name);
    http_client_set_port(c, port);
}
} // namespace

// ---- Base64 -------------------------------------------------------------------------------
char *b64buffer(const char *text, bool encode)
{
    size_t n = text ? std::strlen(text) : 0;
    if (n == 0)
        return nullptr;
    // Encoding 5 bytes needs 4*((5+2)/3)+1 = 9 bytes; decoding 8 characters needs 3*(8/4)+1 = 7
    // bytes, terminator included.
    size_t size = encode ? 4 * ((n + 2) / 3) + 1 : 3 * (n / 4) + 1;
    return static_cast<char *>(std::calloc(size, 1));
}

char *b64encode(const char *text)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!text)
        return nullptr;
    // Any byte with the top bit set rejects the whole text, and so does an empty text (b64buffer
    // returns nullptr).
    for (const char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) & 0x80)
            return nullptr;
    char *out = b64buffer(text, true);
    if (!out)
        return nullptr;
    size_t n = std::strlen(text), o = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n; i += 3)
    {
        // Three input bytes are packed into 24 bits, with missing bytes as zero, and then split
        // into four 6-bit indices.
        uint32_t v = s[i] << 16 | (i + 1 < n ? s[i + 1] << 8 : 0) | (i + 2 < n ? s[i + 2] : 0);
        out[o++] = alphabet[v >> 18 & 63];
        out[o++] = alphabet[v >> 12 & 63];
        // Padding: "ab" gives three characters and one '=', and a single byte gives two characters
        // and "==".
        out[o++] = i + 1 < n ? alphabet[v >> 6 & 63] : '=';
        out[o++] = i + 2 < n ? alphabet[v & 63] : '=';
    }
    out[o] = 0;
    return out;
}

bool b64valid(char *c)
{
    // Replaces the character in place by its 6-bit value and returns false, leaving it unchanged,
    // for anything outside the alphabet, '=' included.
    char v = *c;
    if (v >= 'A' && v <= 'Z')
        *c = static_cast<char>(v - 'A');
    else if (v >= 'a' && v <= 'z')
        *c = static_cast<char>(v - 'a' + 26);
    else if (v >= '0' && v <= '9')
        *c = static_cast<char>(v - '0' + 52);
    else if (v == '+')
        *c = 62;
    else if (v == '/')
        *c = 63;
    else
        return false;
    return true;
}

int os_convert_ip_to_inet_addr(uint32_t *out_be, const char *text)
{
    unsigned a, b, c, d;
    if (!out_be || !text || std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return RC_OS_INVALID_IP_ADDRESS;
    *out_be = htonl((a & 255) << 24 | (b & 255) << 16 | (c & 255) << 8 | (d & 255));
    return 0;
}

int os_sleep_ms(int ms)
{
    if (ms <= 0)
        return 0;
    // 1500 ms becomes 1 s and 500000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr); // a signal ends it early: the caller looks for a stop
    return 0;
}

int os_ip_support_startup()
{
    return 0;
}

int os_ip_support_cleanup()
{
    return 0;
}

int os_get_socket_error()
{
    return errno;
}

// ---- client -------------------------------------------------------------------------------
const DYNDNS_SYSTEM *get_dyndns_system_table() { return dns_system_table; }

const DYNDNS_SYSTEM *get_dns_system_by_id(int id)
{
    // A linear search that stops at the id -1 sentinel; an id that is not in the table gives
    // nullptr.
    for (const DYNDNS_SYSTEM *s = dns_system_table; s->id != -1; ++s)
        if (s->id == id)
            return s;
    return nullptr;
}

int dyn_dns_construct(DYNDNS_CONTEXT **out)
{
    if (!out)
        return RC_DYNDNS_INVALID_OPTION;
    auto *ctx = static_cast<DYNDNS_CONTEXT *>(std::calloc(1, sizeof(DYNDNS_CONTEXT)));
    if (!ctx)
        return RC_OUT_OF_MEMORY;
    // calloc zeroes the context, so every string starts empty and every pointer, credentials
    // included, starts null.
    ctx->response_buffer = static_cast<char *>(std::calloc(DYNDNS_BUFFER, 1));
    ctx->request_buffer = static_cast<char *>(std::calloc(DYNDNS_BUFFER, 1));
    // On a partial failure all three blocks are freed; free of a null pointer does nothing.
    if (!ctx->response_buffer || !ctx->request_buffer)
    {
        std::free(ctx->response_buffer);
        std::free(ctx->request_buffer);
        std::free(ctx);
        return RC_OUT_OF_MEMORY;
    }
    ctx->response_buffer_size = ctx->request_buffer_size = DYNDNS_BUFFER;
    http_client_construct(&ctx->checkip_client);
    http_client_construct(&ctx->update_client);
    *out = ctx;
    return 0;
}

int dyn_dns_destruct(DYNDNS_CONTEXT *ctx)
{
    if (!ctx)
        return RC_DYNDNS_INVALID_OPTION;
    http_client_destruct(&ctx->checkip_client);
    http_client_destruct(&ctx->update_client);
    std::free(ctx->response_buffer);
    std::free(ctx->request_buffer);
    std::free(ctx->credentials);
    std::free(ctx);
    return 0;
}

int dyn_dns_init(DYNDNS_CONTEXT *ctx)
{
    if (!ctx)
        return RC_DYNDNS_INVALID_OPTION;
    ctx->initialized = false;
    ctx->forced_update_done = false;
    // With a proxy set, both clients connect to the proxy; the absolute URIs in the request lines
    // still name the real servers.
    if (ctx->proxy_server[0])
    {
        point_client(&ctx->checkip_client, ctx->proxy_server, ctx->proxy_port);
        point_client(&ctx->update_client, ctx->proxy_server, ctx->proxy_port);
    }
    else
    {
        point_client(&ctx->checkip_client, ctx->checkip_server, ctx->checkip_port);
        point_client(&ctx->update_client, ctx->update_server, ctx->update_port);
    }
    // Clearing these marks makes the next ip_initialize resolve the names that were just set
    // rather than keep an old address.
    ctx->checkip_client.ip.initialized = ctx->update_client.ip.initialized = false;
    ctx->cmd = 0;
    // A zero period is raised to 1.
    if (ctx->cmd_check_period == 0)
        ctx->cmd_check_period = 1;
    return 0;
}

int dyn_dns_shutdown(DYNDNS_CONTEXT *ctx) { return ctx ? 0 : RC_DYNDNS_INVALID_OPTION; }

void dyn_dns_print_hello() {}

int get_encoded_user_passwd(DYNDNS_CONTEXT *ctx)
{
    // Rebuilt on every call, so a changed user name or password takes effect at the next update.
    std::string pair = std::string(ctx->username) + ":" + ctx->password;
    char *enc = b64encode(pair.c_str());
    if (!enc)
        return RC_OUT_OF_MEMORY;
    // The old credentials are freed only after the new ones exist; on failure, including a user or
    // password with top-bit bytes, they stay as they were.
    std::free(ctx->credentials);
    ctx->credentials = enc;
    ctx->credentials_encoded = true;
    ctx->credentials_len = static_cast<int>(std::strlen(enc));
    return 0;
}

int do_ip_server_transaction(DYNDNS_CONTEXT *ctx)
{
    DYNDNS_HTTP_CLIENT *c = &ctx->checkip_client;
    int rc = http_client_init(c, ctx->run);
    if (rc)
        return rc;
    // The request is the request line and a blank line, with no Host header; a request longer than
    // the buffer is cut short by snprintf.
    std::snprintf(ctx->request_buffer, static_cast<size_t>(ctx->request_buffer_size), "GET http://%s:%d%s HTTP/1.0\r\n\r\n",
                  ctx->checkip_server, ctx->checkip_port, ctx->checkip_path);
    DYNDNS_HTTP_TRANSACTION &t = ctx->transaction;
    // The capacity is one less than the buffer, so the terminator written after the transaction
    // always fits: 2500 bytes allow 2499 of reply.
    t = {ctx->request_buffer, static_cast<int>(std::strlen(ctx->request_buffer)), ctx->response_buffer,
         ctx->response_buffer_size - 1, 0};
    rc = http_client_transaction(c, &t, ctx->run);
    ctx->response_buffer[t.response_len] = 0;
    // Each check opens and closes its own connection, and the socket is closed whether the
    // transaction succeeded or not.
    http_client_shutdown(c);
    return rc;
}

int dyn_dns_check_my_ip(DYNDNS_CONTEXT *ctx)
{
    int rc = do_ip_server_transaction(ctx);
    if (rc)
        return rc;
    char ip[16];
    // dyndns_find_ip fills the 16-byte ip from the reply; the call's failure is reported as an
    // invalid answer.
    if (!dyndns_find_ip(ctx->response_buffer, ip))
        return RC_DYNDNS_INVALID_RSP_FROM_IP_SERVER;
    ctx->ip_changed = std::strcmp(ip, ctx->my_ip) != 0;
    // The compare runs before the copy, so ip_changed reflects the previous address.
    std::memcpy(ctx->my_ip, ip, sizeof ip);
    return 0;
}

int dyn_dns_update_ip(DYNDNS_CONTEXT *ctx)
{
    if (!ctx)
        return RC_DYNDNS_INVALID_OPTION;
    // The check-IP server is asked only when no address is known; dyndns_updtate_ip clears my_ip
    // when the caller gives no address.
    if (!ctx->my_ip[0])
    {
        int rc = dyn_dns_check_my_ip(ctx);
        if (rc)
            return rc;
    }
    // A forced update happens once the count of passes since the last update exceeds
    // forced_update_times, for example 6 against 5; a limit of 0 turns it off.
    bool forced = ctx->forced_update_times > 0 && ctx->times_since_last_update > ctx->forced_update_times;
    if (ctx->ip_changed || ctx->force_update || forced)
        for (int i = 0; i < ctx->alias_count; ++i)
            ctx->alias_update_required[i] = true;
    for (int i = 0; i < ctx->alias_count; ++i)
    {
        // Aliases that were marked earlier and not yet updated stay marked, so a failed pass
        // retries them next time.
        if (!ctx->alias_update_required[i])
            continue;
        DYNDNS_HTTP_CLIENT *c = &ctx->update_client;
        int rc = http_client_init(c, ctx->run);
        if (rc)
            return rc;
        // The service row builds the request into request_buffer and returns its length, or -1
        // when it does not fit.
        int len = ctx->system->build_request(ctx, i, ctx->system);
        if (len < 0)
        {
            http_client_shutdown(c);
            return RC_DYNDNS_BUFFER_TOO_SMALL;
        }
        DYNDNS_HTTP_TRANSACTION &t = ctx->transaction;
        // The same one-byte margin as for the check-IP answer leaves room for the terminator
        // written next.
        t = {ctx->request_buffer, len, ctx->response_buffer, ctx->response_buffer_size - 1, 0};
        rc = http_client_transaction(c, &t, ctx->run);
        ctx->response_buffer[t.response_len] = 0;
        if (rc)
        {
            http_client_shutdown(c);
            return rc;
        }
        if (!ctx->system->response_ok(ctx, ctx->response_buffer, ctx->system->ok_text))
        {
            http_client_shutdown(c);
            return RC_DYNDNS_RSP_NOTOK;
        }
        // Marks are cleared and the counter reset only after the service accepts the reply, so a
        // refusal or network error leaves the alias pending.
        ctx->alias_update_required[i] = false;
        ctx->times_since_last_update = 0;
        http_client_shutdown(c);
        // A pause between host names, cut short by a stop.
        for (int k = 0; k < 10 && !(ctx->run && !ctx->run->load()); ++k)
            os_sleep_ms(100);
    }
    return 0;
}

// ---- glue ---------------------------------------------------------------------------------
void dyndns_set_run_flag(const std::atomic<bool> *run)
{
    // Stored both globally and in any current context, so the order of this call and dyndns_init
    // does not matter.
    g_run = run;
    if (g_ctx)
        g_ctx->run = run;
}

int dyndns_init(const char *server, uint16_t port, const char *user, const char *password)
{
    // The existing context is left as it is; dyndns_term has to run before a new one can be made.
    if (g_ctx)
        return RC_DYNDNS_CONTEXT_EXISTS;
    int rc = dyn_dns_construct(&g_ctx);
    if (rc)
        return rc;
    DYNDNS_CONTEXT *ctx = g_ctx;
    ctx->run = g_run;
    ctx->update_port = port;
    // The 50-character limits match the 51-byte user and password fields, so the copies below
    // cannot fail.
    if (!user || !password || !server || std::strlen(user) > 50 || std::strlen(password) > 50 ||
        !copy_text(ctx->update_server, sizeof ctx->update_server, server))
        return RC_DYNDNS_BUFFER_TOO_SMALL_FIELD;
    // Row 3 supplies the check-IP server and paths and the DynDNS-style request builder and
    // success test.
    const DYNDNS_SYSTEM *sys = get_dns_system_by_id(3);
    if (!sys)
        return RC_DYNDNS_INVALID_DNS_SYSTEM_DEFAULT;
    ctx->system = sys;
    copy_text(ctx->username, sizeof ctx->username, user);
    copy_text(ctx->password, sizeof ctx->password, password);
    if (!copy_text(ctx->checkip_server, sizeof ctx->checkip_server, sys->checkip_server) ||
        !copy_text(ctx->checkip_path, sizeof ctx->checkip_path, sys->checkip_path) ||
        !copy_text(ctx->update_path, sizeof ctx->update_path, sys->update_path))
        return RC_DYNDNS_BUFFER_TOO_SMALL_FIELD;
    return 0;
}

int dyndns_check_ip(uint32_t *out_be)
{
    DYNDNS_CONTEXT *ctx = g_ctx;
    if (!ctx)
        return RC_DYNDNS_NO_CONTEXT;
    // Set on every call, before dyn_dns_init points the check-IP client at checkip_server and this
    // port.
    ctx->checkip_port = 8245;
    dyn_dns_init(ctx);
    int rc = do_ip_server_transaction(ctx);
    if (rc)
        return rc;
    if (!ctx->response_buffer[0])
        return RC_DYNDNS_INVALID_OPTION;
    // An answer without this text is refused before any address is looked for in it.
    if (!std::strstr(ctx->response_buffer, "IP Address"))
        return RC_DYNDNS_NO_IP_ADDRESS_TEXT;
    char ip[16];
    if (!dyndns_find_ip(ctx->response_buffer, ip))
        return RC_DYNDNS_INVALID_RSP_FROM_IP_SERVER;
    return os_convert_ip_to_inet_addr(out_be, ip);
}

int dyndns_updtate_ip(const char *hostname, uint32_t address_be)
{
    DYNDNS_CONTEXT *ctx = g_ctx;
    if (!ctx)
        return RC_DYNDNS_NO_CONTEXT;
    if (!hostname || !copy_text(ctx->alias[0], sizeof ctx->alias[0], hostname))
        return RC_DYNDNS_BUFFER_TOO_SMALL_FIELD;
    ctx->alias_count = 1;
    // A given address is written into my_ip and counts as a change, so the single alias is updated
    // without asking the check-IP server.
    if (address_be)
    {
        in_addr a{};
        a.s_addr = address_be;
        inet_ntop(AF_INET, &a, ctx->my_ip, sizeof ctx->my_ip);
        ctx->ip_changed = true;
    }
    else
        ctx->my_ip[0] = 0;
    // Each call repoints the clients, re-encodes the credentials and then runs one update pass for
    // alias 0 alone.
    int rc = dyn_dns_init(ctx);
    if (!rc)
        rc = get_encoded_user_passwd(ctx);
    if (!rc)
        rc = dyn_dns_update_ip(ctx);
    return rc;
}

int dyndns_term()
{
    if (!g_ctx)
        return RC_DYNDNS_NO_CONTEXT;
    dyn_dns_destruct(g_ctx);
    // Clearing the pointer lets dyndns_init make a new context, and makes the other glue calls
    // return RC_DYNDNS_NO_CONTEXT until then.
    g_ctx = nullptr;
    return 0;
}
