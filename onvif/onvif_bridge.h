// ONVIF request bridge: runs one SOAP request body received by the web
// server's "/onvif" form through a fresh gSOAP context, applies the
// authentication gate and writes the complete HTTP reply back through the
// form's callback. Also the fault helpers every ONVIF handler uses.
#pragma once
#include "services/neighbour_services.h" // the entry points the core calls

// The namespaces of our own in the namespace table: the alternative motion
// topic of the event service and the extension elements of the imaging
// settings (ConnectionStatus).
#define ONVIF_NS_TNSAXIS "urn:ipcam:event:topics"
#define ONVIF_NS_TE "urn:ipcam:imaging:extension"
#include <cstdint>

struct soap;

struct ONVIF_REQUEST_CONTEXT;
typedef void (*ONVIF_WRITE_CALLBACK)(void *request, const char *data, int length, ONVIF_REQUEST_CONTEXT *ctx);

constexpr int ONVIF_HOST_MAX = 64;

struct ONVIF_REQUEST_CONTEXT
{
    const char *body;
    uint32_t length;
    uint32_t read_offset;
    void *request;
    ONVIF_WRITE_CALLBACK write;
    char *host; // ONVIF_HOST_MAX + 1 bytes: the Host header without its port
    const char *query;
    uint32_t reply_bytes; // bytes written to the reply so far
    const char *peer;     // the requester's address, null when unknown
    // Who the gate let through: the user's priority (0 administrator, 1
    // manager, 2-3 users; 3 also for a request the login skip let through
    // without credentials), -1 for an open operation; and the user's name
    // (empty without credentials).
    int priority;
    char user[16];
};

// QX_ONVIF_Init builds the media model on its first call; later calls do nothing. Returns 0.
// Serves one request; returns 0 after the reply has been written (nothing is
// written before QX_ONVIF_Init has run). A body beyond the bounds of
// onvif_xml_scan.h is answered with a fault without being parsed. peer is the
// requester's address (failed logins slow it down), null when unknown.
int QX_ONVIF_process(const char *uri, const char *query, const char *body, int length,
                     ONVIF_WRITE_CALLBACK write, void *request, const char *host, const char *peer = nullptr);

// The request context of a running request, null outside one.
ONVIF_REQUEST_CONTEXT *onvif_request_context(struct soap *soap);
// The gate's sender-not-authorized fault (SOAP_FAULT), for handlers that
// refuse a caller by what the request asks (the operation alone passed).
int onvif_fault_not_authorized(struct soap *soap);

// Fault helpers: set the fault that the engine sends and return SOAP_FAULT (12).
// Texts must outlive the request (static strings); null means absent.
int onvif_fault_error_code(struct soap *soap, const char *code, const char *subcode, const char *subcode2,
                           const char *reason);
int onvif_fault_sender_error(struct soap *soap, const char *subcode, const char *subcode2, const char *reason);
int onvif_fault_receiver_error(struct soap *soap, const char *subcode, const char *subcode2, const char *reason);

// Dispatcher and gate (the engine calls them; exposed for the tests).
int onvif_serve_request(struct soap *soap);
int onvif_verify_id_passwd(struct soap *soap);

// The current UTC time by the device clock (the system clock runs in local time).
long long onvif_utc_now();
