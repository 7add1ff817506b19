// ONVIF request bridge, dispatcher, authentication gate and fault helpers.
#include "onvif_bridge.h"

#include "onvif_auth.h"
#include "onvif_xml_scan.h"
#include "onvif/onvif_media.h"

#include "soapH.h"
#include "wsseapi.h"

#include "component/services/neighbour_services.h"
#include "etc/qx_etc.h"
#include "initval.h"
#include "qx_log.h"
#include "users/userman.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

// The namespace table given to every context. The SOAP 1.1 envelope comes
// first with SOAP 1.2 as its alternative, so the engine answers in the SOAP
// version of the request. The prefixes are those of the generated code.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"wsa5", "http://www.w3.org/2005/08/addressing", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr},
    {"xmime", "http://tempuri.org/xmime.xsd", nullptr, nullptr},
    {"xop", "http://www.w3.org/2004/08/xop/include", nullptr, nullptr},
    {"tt", "http://www.onvif.org/ver10/schema", nullptr, nullptr},
    {"wsrfbf", "http://docs.oasis-open.org/wsrf/bf-2", nullptr, nullptr},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1", nullptr, nullptr},
    {"c14n", "http://www.w3.org/2001/10/xml-exc-c14n#", nullptr, nullptr},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd", nullptr, nullptr},
    {"xenc", "http://www.w3.org/2001/04/xmlenc#", nullptr, nullptr},
    {"ds", "http://www.w3.org/2000/09/xmldsig#", nullptr, nullptr},
    {"saml1", "urn:oasis:names:tc:SAML:1.0:assertion", nullptr, nullptr},
    {"saml2", "urn:oasis:names:tc:SAML:2.0:assertion", nullptr, nullptr},
    {"wsc", "http://docs.oasis-open.org/ws-sx/ws-secureconversation/200512", "http://schemas.xmlsoap.org/ws/2005/02/sc", nullptr},
    {"chan", "http://schemas.microsoft.com/ws/2005/02/duplex", nullptr, nullptr},
    {"wsrfr", "http://docs.oasis-open.org/wsrf/r-2", nullptr, nullptr},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", nullptr, nullptr},
    {"tev", "http://www.onvif.org/ver10/events/wsdl", nullptr, nullptr},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2", nullptr, nullptr},
    {"timg", "http://www.onvif.org/ver20/imaging/wsdl", nullptr, nullptr},
    {"timg10", "http://www.onvif.org/ver10/imaging/wsdl", nullptr, nullptr},
    {"tptz", "http://www.onvif.org/ver20/ptz/wsdl", nullptr, nullptr},
    {"tptz10", "http://www.onvif.org/ver10/ptz/wsdl", nullptr, nullptr},
    {"trt", "http://www.onvif.org/ver10/media/wsdl", nullptr, nullptr},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
     "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd", nullptr},
    {"ter", "http://www.onvif.org/ver10/error", nullptr, nullptr},
    {"tns1", "http://www.onvif.org/ver10/topics", nullptr, nullptr},
    {"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl", nullptr, nullptr},
    {"tnsaxis", ONVIF_NS_TNSAXIS, nullptr, nullptr},
    {"te", ONVIF_NS_TE, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

namespace
{
// Stays true until the once-block of QX_ONVIF_Init has run init_media_service. While it is true,
// QX_ONVIF_process returns without writing any reply. It is atomic because request threads read it
// while another thread may be initialising.
std::atomic<bool> g_not_initialised{true};
// Makes init_media_service run once, even when QX_ONVIF_Init is called from several threads or
// more than once.
std::once_flag g_init_once;

// Operations that pass the gate without credentials.
const char *const onvif_open_operations[] = {
    "tds:GetWsdlUrl",           "tds:GetServices",          "tds:GetServiceCapabilities",
    "tev:GetServiceCapabilities", "timg:GetServiceCapabilities", "tmd:GetServiceCapabilities",
    "tptz:GetServiceCapabilities", "trt:GetServiceCapabilities", "tds:GetCapabilities",
    "tds:GetHostname",          "tds:GetSystemDateAndTime", "tds:GetEndpointReference",
    "tmd:GetRelayOutputOptions",
};

// Compares soap->tag (set by soap_peek_element in onvif_serve_request) with each listed name;
// soap_match_tag returns 0 on a match. An element found here skips the credential check entirely,
// so the request's priority stays -1.
bool is_open_operation(struct soap *soap)
{
    for (const char *op : onvif_open_operations)
        if (!soap_match_tag(soap, soap->tag, op))
            return true;
    return false;
}

// Engine receive hook: hands out the request body from the context in chunks of at most n bytes,
// and returns 0 once it is used up, which the engine reads as end of input. Example: length 10000
// and n 4096 give 4096, 4096, 1808, then 0.
size_t onvif_body_recv(struct soap *soap, char *buf, size_t n)
{
    auto *ctx = onvif_request_context(soap);
    if (!ctx || ctx->read_offset >= ctx->length)
        return 0;
    size_t left = ctx->length - ctx->read_offset;
    size_t k = n < left ? n : left;
    std::memcpy(buf, ctx->body + ctx->read_offset, k);
    // The cast cannot truncate: k is at most left, and left is at most length, which is itself a
    // uint32_t.
    ctx->read_offset += static_cast<uint32_t>(k);
    return k;
}

// Engine send hook: forwards every chunk to the caller's write callback. Without a callback the
// reply is dropped, but SOAP_OK is still returned so the engine finishes normally.
int onvif_reply_send(struct soap *soap, const char *data, size_t n)
{
    auto *ctx = onvif_request_context(soap);
    if (!ctx || !ctx->write)
        return SOAP_OK;
    // Without a socket of its own the engine starts its reply the CGI way
    // ("Status: 200 OK"); the web server's client expects an HTTP status line.
    static constexpr char kCgi[] = "Status:";
    // The rewrite happens only at the very start of the reply, while reply_bytes is 0. Example:
    // "Status: 200 OK\r\n" goes out as "HTTP/1.1" followed by " 200 OK\r\n".
    if (ctx->reply_bytes == 0 && n >= sizeof kCgi - 1 && std::memcmp(data, kCgi, sizeof kCgi - 1) == 0)
    {
        ctx->write(ctx->request, "HTTP/1.1", 8, ctx);
        data += sizeof kCgi - 1;
        n -= sizeof kCgi - 1;
    }
    // The counter holds the bytes after the rewrite, so it is nonzero from the first chunk on, and
    // a later chunk that begins with "Status:" passes through untouched.
    ctx->reply_bytes += static_cast<uint32_t>(n);
    if (n)
        ctx->write(ctx->request, data, static_cast<int>(n), ctx);
    return SOAP_OK;
}

// The generated serve loop with our dispatcher: begin, receive, envelope,
// header, body, dispatch; on any failure the engine sends its fault.
int onvif_serve(struct soap *soap)
{
    // Each call serves exactly one request; the connection belongs to the web server.
    soap->keep_alive = 0;
    // When any step fails, soap_send_fault answers with the fault that step recorded, sent through
    // onvif_reply_send.
    if (soap_begin_serve(soap))
        return soap_send_fault(soap);
    if (onvif_serve_request(soap))
        return soap_send_fault(soap);
    return SOAP_OK;
}

// Owns the thread's engine context. At thread exit the destructor releases it in the engine's
// order: objects, temporary data, detach, then the structure itself.
struct ThreadContext
{
    struct soap *soap = nullptr;
    ~ThreadContext()
    {
        if (!soap)
            return;
        soap_destroy(soap);
        soap_end(soap);
        soap_done(soap);
        soap_free(soap);
    }
};

struct soap *thread_context()
{
    // Each request thread gets its own context, created lazily on its first request. If soap_new1
    // fails, soap stays null, creation is tried again on the next call, and that request gets no
    // reply.
    thread_local ThreadContext t;
    if (!t.soap)
        t.soap = soap_new1(SOAP_C_UTFSTRING);
    return t.soap;
}

// Answers a body that the pre-scan refused with a sender fault, in the SOAP
// version that the body names (it is not parsed).
void refuse_body(struct soap *soap, const char *body, uint32_t length, ONVIF_SCAN_RESULT why)
{
    static constexpr char kSoap12[] = "http://www.w3.org/2003/05/soap-envelope";
    size_t head = length < 4096 ? length : 4096;
    // Only the first 4096 bytes are searched for the SOAP 1.2 envelope namespace; anything else is
    // answered as SOAP 1.1. The version is set before the fault is built so the sender helper
    // picks Sender or Client to match.
    soap_set_version(soap, body && memmem(body, head, kSoap12, sizeof kSoap12 - 1) ? 2 : 1);
    LOG_WARN("ONVIF request of %u bytes refused before parsing: %s", static_cast<unsigned>(length),
             onvif_scan_text(why));
    // A character XML does not allow sits in a value; the other bounds concern the whole request.
    onvif_fault_sender_error(soap, why == ONVIF_SCAN_BAD_CHARACTER ? "ter:InvalidArgVal" : "ter:InvalidArgs", nullptr,
                             onvif_scan_text(why));
    soap_send_fault(soap);
}

void copy_host(char *out, const char *host)
{
    std::memset(out, 0, ONVIF_HOST_MAX + 1);
    if (host && *host)
    {
        // An IPv6 literal keeps its brackets; the port is never part of the host text.
        size_t n;
        if (host[0] == '[')
        {
            const char *end = std::strchr(host, ']');
            n = end ? static_cast<size_t>(end - host + 1) : std::strlen(host);
        }
        else
        {
            const char *colon = std::strchr(host, ':');
            n = colon ? static_cast<size_t>(colon - host) : std::strlen(host);
        }
        // Over-long host text is cut at ONVIF_HOST_MAX bytes rather than refused.
        if (n > ONVIF_HOST_MAX)
            n = ONVIF_HOST_MAX;
        std::memcpy(out, host, n);
        return;
    }
    // With no Host header, the device's own IPv4 address is used; htonl puts the stored value into
    // the network order that inet_ntop expects.
    struct in_addr a;
    a.s_addr = htonl(gInitVal.NET_LOCALIP);
    inet_ntop(AF_INET, &a, out, ONVIF_HOST_MAX + 1);
}
} // namespace

// soap->user points at the stack context of QX_ONVIF_process only while that call runs and is null
// otherwise, so callers must check for null.
ONVIF_REQUEST_CONTEXT *onvif_request_context(struct soap *soap)
{
    return soap ? static_cast<ONVIF_REQUEST_CONTEXT *>(soap->user) : nullptr;
}

// The device's UTC seconds from its clock chip; onvif_verify_id_passwd passes them as now_utc to
// the token's time window check.
long long onvif_utc_now()
{
    return static_cast<long long>(QX_ETC_RTC_UtcNow());
}

// Always returns 0; calls after the first do nothing.
int QX_ONVIF_Init()
{
    std::call_once(g_init_once, [] {
        init_media_service();
        g_not_initialised = false;
    });
    return 0;
}

// Always returns 0; the only outcome is what the write callback receives. uri is not used.
int QX_ONVIF_process(const char *uri, const char *query, const char *body, int length,
                     ONVIF_WRITE_CALLBACK write, void *request, const char *host, const char *peer)
{
    (void)uri;
    if (g_not_initialised)
    {
        LOG_ERR("ONVIF is not Init !!");
        return 0;
    }
    // One engine context per request thread, reused: a new one costs more
    // than the request (the context is large). Everything a request
    // allocates is released after it, as with a fresh context.
    struct soap *soap = thread_context();
    if (!soap)
        return 0;
    char host_text[ONVIF_HOST_MAX + 1];
    copy_host(host_text, host);
    ONVIF_REQUEST_CONTEXT ctx{};
    ctx.body = body;
    // A null body or a length of zero or less becomes an empty body, which the pre-scan still
    // judges.
    ctx.length = (body && length > 0) ? static_cast<uint32_t>(length) : 0;
    ctx.read_offset = 0;
    ctx.request = request;
    ctx.write = write;
    ctx.host = host_text;
    ctx.query = query;
    ctx.peer = peer;
    // Stays -1 unless onvif_verify_id_passwd accepts credentials or the login skip; open
    // operations leave it at -1.
    ctx.priority = -1;
    // The context is reused, so the previous request's header, fault, version and error are
    // cleared here. Version 0 lets the engine take the version from the request's envelope.
    soap_begin(soap);
    soap->header = nullptr;
    soap->fault = nullptr;
    soap->version = 0;
    soap->error = SOAP_OK;
    // Reads and writes go through the hooks below instead of a socket, using ctx for this request
    // only.
    soap->user = &ctx;
    soap->frecv = onvif_body_recv;
    soap->fsend = onvif_reply_send;
    // The engine's own bounds, the same as the pre-scan's.
    soap->maxlevel = ONVIF_BODY_MAX_DEPTH;
    soap->maxoccurs = ONVIF_BODY_MAX_ELEMENTS;
    soap->maxlength = static_cast<long>(ONVIF_BODY_MAX_BYTES);
    soap->recv_maxlength = ONVIF_BODY_MAX_BYTES;
    // The pre-scan runs before the engine parses anything, so a refused body never reaches the
    // parser.
    ONVIF_SCAN_RESULT scan = onvif_scan_body(body, ctx.length);
    if (scan != ONVIF_SCAN_OK)
        refuse_body(soap, body, ctx.length, scan);
    else if (onvif_serve(soap) == SOAP_OK)
        LOG_INFO("OK");
    // Frees everything this request allocated. user is cleared so the context does not keep a
    // pointer to ctx, which lives on this call's stack.
    soap_destroy(soap);
    soap_end(soap);
    soap->user = nullptr;
    return 0;
}

// Always marks the context as faulted and returns SOAP_FAULT; with a null code nothing more is
// filled in. The second subcode is added only for SOAP 1.2, whose faults nest subcodes.
int onvif_fault_error_code(struct soap *soap, const char *code, const char *subcode, const char *subcode2,
                           const char *reason)
{
    soap->error = SOAP_FAULT;
    if (!code)
        return SOAP_FAULT;
    *soap_faultcode(soap) = code;
    if (reason)
        *soap_faultstring(soap) = reason;
    if (subcode)
        *soap_faultsubcode(soap) = subcode;
    if (subcode2 && soap->version == 2)
    {
        // Called for its side effect of creating the first-level subcode record, so the nested one
        // below has a parent to hang from.
        soap_faultsubcode(soap); // makes the first-level subcode record
        struct SOAP_ENV__Fault *f = soap->fault;
        if (f && f->SOAP_ENV__Code && f->SOAP_ENV__Code->SOAP_ENV__Subcode)
        {
            // Allocated with soap_malloc, so soap_end frees it together with the rest of the
            // request.
            auto *sub = static_cast<struct SOAP_ENV__Code *>(soap_malloc(soap, sizeof(struct SOAP_ENV__Code)));
            if (sub)
            {
                soap_default_SOAP_ENV__Code(soap, sub);
                sub->SOAP_ENV__Value = soap_strdup(soap, subcode2);
                f->SOAP_ENV__Code->SOAP_ENV__Subcode->SOAP_ENV__Subcode = sub;
            }
        }
    }
    return SOAP_FAULT;
}

int onvif_fault_sender_error(struct soap *soap, const char *subcode, const char *subcode2, const char *reason)
{
    // SOAP 1.2 names the sender's fault Sender; SOAP 1.1 names it Client.
    return onvif_fault_error_code(soap, soap->version == 2 ? "SOAP-ENV:Sender" : "SOAP-ENV:Client", subcode,
                                  subcode2, reason);
}

int onvif_fault_receiver_error(struct soap *soap, const char *subcode, const char *subcode2, const char *reason)
{
    // SOAP 1.2 names the receiver's fault Receiver; SOAP 1.1 names it Server.
    return onvif_fault_error_code(soap, soap->version == 2 ? "SOAP-ENV:Receiver" : "SOAP-ENV:Server", subcode,
                                  subcode2, reason);
}

// A password counts as a digest only when its Type is exactly the PasswordDigest URI; otherwise it
// is checked as text. A nonce counts as hex when its EncodingType contains "#HexBinary". No
// EncodingType at all means base64, and any other value marks the encoding unknown, which the
// digest check refuses.
int onvif_verify_id_passwd(struct soap *soap)
{
    ONVIF_AUTH_INPUT in{};
    _wsse__UsernameToken *token = soap_wsse_UsernameToken(soap, nullptr);
    if (token)
    {
        in.username = token->Username;
        if (token->Password)
        {
            in.password = token->Password->__item;
            in.digest = token->Password->Type && !std::strcmp(token->Password->Type, wsse_PasswordDigestURI);
        }
        if (token->Nonce)
        {
            in.nonce = token->Nonce->__item;
            in.nonce_hex = token->Nonce->EncodingType && std::strstr(token->Nonce->EncodingType, "#HexBinary");
            in.nonce_unknown_encoding = token->Nonce->EncodingType && !in.nonce_hex &&
                                        std::strcmp(token->Nonce->EncodingType, wsse_Base64BinaryURI);
        }
        in.created = token->wsu__Created;
    }
    // Any error left by the header lookup is cleared, so the outcome rests on ONVIF_AUTH_Check
    // alone.
    soap->error = SOAP_OK;
    in.login_skip = get_main_user_authrequired() == 0;
    in.access = onvif_access_class(soap);
    in.now_utc = onvif_utc_now();
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    in.peer = ctx ? ctx->peer : nullptr;
    int priority = -1;
    int rc = ONVIF_AUTH_Check(in, &priority);
    // snprintf cuts a name longer than ctx->user instead of overrunning it; requests let through
    // by the login skip store an empty name.
    if (rc == 0 && ctx)
    {
        ctx->priority = priority;
        std::snprintf(ctx->user, sizeof ctx->user, "%s", in.username ? in.username : "");
    }
    // The Security header is removed from the request's header whether the check passed or not.
    soap_wsse_delete_Security(soap);
    if (rc == 0)
        return 0;
    onvif_fault_not_authorized(soap);
    soap_print_fault(soap, stderr);
    return SOAP_FAULT;
}

int onvif_fault_not_authorized(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:NotAuthorized", nullptr, "Sender not authorized");
}

int onvif_serve_request(struct soap *soap)
{
    // Reads the name of the body's first element into soap->tag without consuming it, so the
    // dispatcher can still parse that element. When the check fails, onvif_serve sends the
    // NotAuthorized fault it already set.
    soap_peek_element(soap);
    LOG_INFO("%s", soap->tag);
    if (!is_open_operation(soap) && onvif_verify_id_passwd(soap) != 0)
        return -1;
    // The generated dispatcher compares the element with every operation of
    // the services in turn; an element that matches none answers
    // SOAP_NO_METHOD.
    soap->error = SOAP_OK;
    return soap_serve_request(soap);
}

// The "/onvif" form of the web server: the ONVIF side writes the whole reply
// (status line and headers included).
#include "platform/httpd/httpd.h"

namespace
{
// Adapter from the ONVIF write callback to the web server; the request context is not used.
void onvifapi_write(void *request, const char *data, int length, ONVIF_REQUEST_CONTEXT *)
{
    maWrite(static_cast<MaRequest *>(request), data, length);
}
} // namespace

int onvifapi(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData, int postLen)
{
    (void)originalUri;
    // Tells the web server that the reply, with its status line and headers, is written by the
    // handler. The function always returns 0.
    maSetFlags(rq, MPR_HTTP_OWN_REPLY, ~0);
    QX_ONVIF_process(uri, query, postData, postLen, onvifapi_write, rq, maGetHeader(rq, "Host"),
                     maGetPeerAddress(rq));
    return 0;
}

// Takes the local name after the first colon and tries it under each service prefix;
// soap_match_tag compares through the namespace table. Example: "tds:SetUser" gives
// ONVIF_AccessClassOf("tds", "SetUser"), which is UNRECOVERABLE. An element that matches no
// service, including one whose name is too long for name[], is treated as UNRECOVERABLE, which
// needs the administrator.
ONVIF_ACCESS_CLASS onvif_access_class(struct soap *soap)
{
    const char *colon = std::strchr(soap->tag, ':');
    const char *local = colon ? colon + 1 : soap->tag;
    static const char *const services[] = {"tds", "trt", "timg", "timg10", "tptz", "tptz10", "tmd", "tev", "wsnt"};
    char name[160];
    for (const char *svc : services)
    {
        std::snprintf(name, sizeof name, "%s:%s", svc, local);
        if (!soap_match_tag(soap, soap->tag, name))
            return ONVIF_AccessClassOf(svc, local);
    }
    return ONVIF_UNRECOVERABLE;
}
