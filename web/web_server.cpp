// Changed behaviour of the embedded web server's authentication filter, form
// handler and upload handler, and the function-API additions.
#include "web_server.h"

#include "devroot.h"
#include "qx_log.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace
{
constexpr const char kLoopbackPeer[] = "::ffff:127.0.0.1";

// These three hooks pass the server's callbacks on to the WEB_ functions, so the decisions can be
// tested without a request.
bool authSkipHook(MaRequest *rq)
{
    return WEB_AuthSkip(maGetPeerAddress(rq), maGetUri(rq));
}

bool egiMatchHook(const char *uri)
{
    return WEB_EgiClaims(uri);
}

std::string egiFormNameHook(const char *uri)
{
    return WEB_EgiFormName(uri);
}

// Removes what is inside a folder (not the folder itself); never follows links.
void clearFolder(const std::string &deviceFolder)
{
    std::error_code ec;
    // The error_code overloads never throw: a missing folder gives an empty loop, and each entry
    // that cannot be removed is logged while the rest are still removed.
    for (const auto &e : std::filesystem::directory_iterator(DEV_Path(deviceFolder), ec))
    {
        std::error_code rec;
        std::filesystem::remove_all(e.path(), rec);
        if (rec)
            LOG_WARN("cannot remove %s: %s", e.path().c_str(), rec.message().c_str());
    }
}

void uploadHeaderHook(MaRequest *rq, const char *field)
{
    if (std::strcmp(field, "config") == 0)
    {
        maSetUploadMode(rq, WEB_UPLOAD_NORMAL);
        // The old image is removed before the new one arrives; a missing file (ENOENT) gets no
        // warning.
        if (::unlink(DEV_Path("/data/Config.img").c_str()) != 0 && errno != ENOENT)
            LOG_WARN("cannot remove /data/Config.img: %s", std::strerror(errno));
    }
    else if (std::strcmp(field, "upgrade") == 0 || std::strcmp(field, "ttest") == 0)
    {
        // Firmware uploads drop the first four bytes of the file part and start from an empty
        // /data/upload.
        maSetUploadMode(rq, WEB_UPLOAD_SKIP_HEADER);
        if (DEV_MakeDirs("/data/upload") != 0)
            LOG_WARN("cannot create /data/upload");
        clearFolder("/data/upload");
    }
}

void uploadDataHook(MaRequest *rq, const char **data, size_t *len)
{
    if (maGetUploadMode(rq) != WEB_UPLOAD_SKIP_HEADER)
        return;
    // The four bytes may span several chunks, so the count dropped so far is kept on the request.
    // Example: chunks of 3 and 10 bytes drop 3, then 1, leaving 9, and the mode returns to normal.
    int dropped = maGetUploadDropped(rq);
    size_t drop = std::min<size_t>(static_cast<size_t>(4 - dropped), *len);
    *data += drop;
    *len -= drop;
    dropped += static_cast<int>(drop);
    maSetUploadDropped(rq, dropped);
    if (dropped >= 4)
        maSetUploadMode(rq, WEB_UPLOAD_NORMAL);
}
} // namespace

bool WEB_AuthSkip(const char *peer, const char *uri)
{
    // Requests of the camera itself (IPv4 loopback as the dual-stack listener names it).
    if (peer && std::strcmp(peer, kLoopbackPeer) == 0)
        return true;
    // ONVIF authenticates inside its SOAP layer.
    return uri && std::strncmp(uri, "/onvif", 6) == 0;
}

// /PSIA must match in case, while /onvif and /HLS match in any case.
bool WEB_EgiClaims(const char *uri)
{
    return std::strncmp(uri, "/PSIA", 5) == 0 || strncasecmp(uri, "/onvif", 6) == 0 ||
           strncasecmp(uri, "/HLS", 4) == 0;
}

std::string WEB_EgiFormName(const char *uri)
{
    // Every URI under a claimed prefix maps to one form name, so /ONVIF/device_service gives
    // /onvif. Other URIs are their own form names.
    if (std::strncmp(uri, "/PSIA", 5) == 0)
        return "/PSIA";
    if (strncasecmp(uri, "/onvif", 6) == 0)
        return "/onvif";
    if (strncasecmp(uri, "/HLS", 4) == 0)
        return "/HLS";
    return uri;
}

int mprAuthInit()
{
    return maInstallAuthHandler(authSkipHook);
}

size_t WEB_BodyLimit(const char *uri)
{
    // Uses the same case rules as the routing: /onvif in any case and /PSIA exactly, so /psia/x
    // gets the form limit.
    if (strncasecmp(uri, "/onvif", 6) == 0)
        return WEB_ONVIF_BODY_MAX;
    if (std::strncmp(uri, "/PSIA", 5) == 0)
        return WEB_PSIA_BODY_MAX;
    return WEB_FORM_BODY_MAX;
}

int mprEgiInit()
{
    // The body limit goes in first; if that fails, the form handler is not installed.
    if (maInstallBodyLimit(WEB_BodyLimit) != 0)
        return -1;
    return maInstallEgiHandler(egiMatchHook, egiFormNameHook);
}

int mprUploadInit()
{
    return maInstallUploadHandler(uploadHeaderHook, uploadDataHook);
}

CEgiForm::CEgiForm(const char *formName, EGI_FORM_CALLBACK cb, EGI_FORM_CALLBACK shortCb)
    : MaEgiForm(formName), callback(cb), shortRun(shortCb)
{
}

CEgiForm::~CEgiForm() = default;

void CEgiForm::run(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData, int postLen)
{
    if (callback)
        callback(rq, uri, originalUri, query, postData, postLen);
}

bool CEgiForm::runShort(MaRequest *rq, char *uri, char *originalUri, char *query, char *postData, int postLen)
{
    // Returns false when there is no shortRun or it returns a negative value, which sends the
    // request to a worker.
    return shortRun && shortRun(rq, uri, originalUri, query, postData, postLen) >= 0;
}

int maDefineEgiForm(const char *formName, EGI_FORM_CALLBACK callback, EGI_FORM_CALLBACK shortRun)
{
    // A null name is refused with -1.
    if (!formName)
        return -1;
    new CEgiForm(formName, callback, shortRun); // the form table owns it
    return 0;
}

const char *maGetRediretionUri(MaRequest *rq)
{
    const char *host = maGetHeader(rq, "Host");
    return host && *host ? host : nullptr;
}

char *maGetAuthDetails2(MaRequest *rq)
{
    // One static buffer serves every caller. The mutex guards only its filling, and each call
    // overwrites what an earlier caller was given.
    static char buffer[64];
    static std::mutex mu;
    std::lock_guard<std::mutex> lk(mu);
    std::memset(buffer, 0, sizeof buffer);
    const char *details = maGetAuthDetails(rq);
    if (!details)
        return buffer;
    // 84 Base64 characters decode to 63 bytes, leaving room for the NUL. Cutting to a multiple of
    // 4 keeps whole groups, so 10 characters become 8 and decode to 6 bytes. A decode error
    // (negative n) leaves the buffer empty.
    size_t in = std::min<size_t>(std::strlen(details), 84); // at most 63 decoded bytes and the NUL
    in -= in % 4;
    unsigned char out[72];
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char *>(details), static_cast<int>(in));
    if (n > 0)
        std::memcpy(buffer, out, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
    return buffer;
}

int maflushOutput(MaRequest *rq, int flag)
{
    if (flag == 0)
    {
        maSetFlags(rq, MPR_HTTP_FLUSHED_OUTPUT, ~0);
        maFlushOutput(rq, false);
    }
    else
        maFlushOutput(rq, true);
    return 0;
}

int maIsEsp(MaRequest *rq)
{
    return std::strcmp(maGetHandlerName(rq), "espHandler") == 0 ? 1 : 0;
}
