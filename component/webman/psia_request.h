// One PSIA request as the /PSIA form hands it to the PSIA service.
#pragma once

class MaRequest;
struct PSIA_XML_ELEMENT;

enum PSIA_METHOD
{
    PSIA_M_NONE = 0,
    PSIA_M_GET = 1,
    PSIA_M_HEAD = 2,
    PSIA_M_PUT = 3,
    PSIA_M_POST = 4,
    PSIA_M_DELETE = 5,
};

struct PSIA_REQUEST
{
    int method;                // PSIA_METHOD
    const char *path;          // request path, e.g. /PSIA/System/status
    const char *body;          // request body (NUL-terminated)
    int body_length;
    PSIA_XML_ELEMENT *prolog;  // parsed XML declaration, none before parsing
    PSIA_XML_ELEMENT *root;    // first element of the parsed body
    int next_element_id;
    int indexr;                // always 0
    int list_index;
    char *reply;               // XML reply text (heap, NUL-terminated), owned by the service
    int reply_length;
    int reply_capacity;
    int status;
    MaRequest *request;        // for resources that write to the connection themselves
    const char *query;
    int requester_priority;    // of the authenticated user, or the login-skip priority (4: nobody)
    int has_credentials;       // 1 when the request carried credentials the server accepted
    int answered;              // 1 when a resource has taken over the connection (a stream)
};

// The PSIA service: runs one request and returns its HTTP status; the reply
// text is in the request. clean_psia_request frees what the request holds.
int process_psia_request(PSIA_REQUEST *request);
int clean_psia_request(PSIA_REQUEST *request);
