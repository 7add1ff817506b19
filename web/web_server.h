// The camera's changes to the embedded web server: authentication filter
// (loopback and ONVIF exemptions), form routing, the form class, upload hooks
// and the additions to the function API.
#pragma once
#include "httpd.h"

// A form callback: (request, decoded URI, URI as received, query, body with a
// terminating NUL, body length). The result is not used.
typedef int (*EGI_FORM_CALLBACK)(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData,
                                 int postLen);
// A page-script function: (script handle, argument count, argument texts); writes
// into the page with espWriteString and returns 0.
typedef MaEspStringCFunction ESP_STRING_CFUNCTION;

// Form that binds a callback function to a form name; shortRun, when given, answers on the web
// server's I/O thread what it can answer without waiting and returns a negative value, having
// done nothing, for a request that must go to a worker (see MaEgiForm::runShort).
class CEgiForm : public MaEgiForm
{
  public:
    CEgiForm(const char *formName, EGI_FORM_CALLBACK callback, EGI_FORM_CALLBACK shortRun = nullptr);
    ~CEgiForm() override;
    void run(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData, int postLen) override;
    bool runShort(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData, int postLen) override;

  private:
    EGI_FORM_CALLBACK callback;
    EGI_FORM_CALLBACK shortRun;
};

// Registers a form under the name (copied). Returns 0.
int maDefineEgiForm(const char *formName, EGI_FORM_CALLBACK callback, EGI_FORM_CALLBACK shortRun = nullptr);

// Upload modes of a request.
constexpr int WEB_UPLOAD_NORMAL = 0;
constexpr int WEB_UPLOAD_SKIP_HEADER = 1; // the first four data bytes of the file part are dropped

// Function-API additions.
const char *maGetRediretionUri(MaRequest *rq); // Host header, null when absent or empty
char *maGetAuthDetails2(MaRequest *rq);        // Base64-decoded authorization details (shared buffer)
int maflushOutput(MaRequest *rq, int flag);    // 0: flush now, keep running; else flush and finish
int maIsEsp(MaRequest *rq);                    // 1 when the page-script handler serves the request

// Most bytes of a request body kept in memory, by URI: ONVIF requests (any case of
// "/onvif") 1 MiB, PSIA 256 KiB, every other form, page and the parameter API
// 64 KiB. Uploads to files under /upload/ keep the configured firmware limit.
constexpr size_t WEB_ONVIF_BODY_MAX = 1024 * 1024;
constexpr size_t WEB_PSIA_BODY_MAX = 256 * 1024;
constexpr size_t WEB_FORM_BODY_MAX = 64 * 1024;

// The decisions of the changed components, for tests.
size_t WEB_BodyLimit(const char *uri);
bool WEB_AuthSkip(const char *peer, const char *uri);
bool WEB_EgiClaims(const char *uri);
std::string WEB_EgiFormName(const char *uri);
