// libFuzzer target of the web server's request reading: the header parser with
// the server's limits, the request line and path normalisation, the variables,
// the Basic and Digest Authorization parsers and checks, and the multipart
// upload parser fed with the body in pieces.
#include "asio_include.h"
#include "devroot.h"
#include "httpd_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace http = boost::beast::http;

// The server runtime is not part of the target: no module hooks are installed.
httpd::Hooks &httpd::hooks()
{
    static Hooks none;
    return none;
}

namespace
{
httpd::Config &config()
{
    static httpd::Config cfg = []
    {
        httpd::Config c;
        auto table = std::make_shared<httpd::AuthTable>();
        table->users["admin"] = httpd::UserEntry{true, "realm", httpd::md5Hex("admin:realm:pw")};
        table->groups["AdminGroup"] = {"admin"};
        c.auth->set(table);
        return c;
    }();
    return cfg;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Upload files go below this device root (run_httpd_fuzzer.sh names one in its output folder).
    const char *root = std::getenv("FUZZ_HTTPD_ROOT");
    char dir[] = "/tmp/fuzz_httpd_XXXXXX";
    if (!root && !(root = mkdtemp(dir)))
        std::abort();
    DEV_SetRoot(root);
    DEV_MakeDirs("/data");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const httpd::Config &cfg = config();
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(cfg.limits.requestLine + cfg.limits.requestFieldSize, httpd::kHeaderBytesMax)));
    parser.body_limit(1 << 20);
    parser.eager(false);
    boost::system::error_code ec;
    size_t used = parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done())
        return 0;
    auto &req = parser.get();
    MaRequest rq;
    rq.config = &cfg;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto &f : req)
        fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (httpd::takeRequestHead(rq, std::string(req.method_string()), std::string(req.target()),
                               std::move(fields)) != 0)
        return 0;
    // An accepted path is decoded, well-formed UTF-8 and absolute.
    if (!httpd::validUtf8(rq.path) || rq.path.empty() || rq.path[0] != '/' ||
        rq.path.find('\0') != std::string::npos)
        std::abort();
    httpd::parseVars(rq.vars, rq.query);
    // Accepted Basic credentials hold no control character.
    if (const char *a = rq.header("Authorization"); a && std::strncmp(a, "Basic ", 6) == 0)
    {
        std::string user, password;
        if (httpd::parseBasic(a + 6, user, password))
            for (unsigned char c : user + password)
                if (c < 0x20 || c == 0x7f)
                    std::abort();
    }
    // The throttle is the server's: the checks below would hold the fuzzer's address off.
    httpd::loginThrottle().Clear();
    for (auto type : {httpd::AuthRule::Basic, httpd::AuthRule::Digest})
    {
        httpd::AuthRule rule;
        rule.type = type;
        rule.realm = "realm";
        rule.groups = {"AdminGroup"};
        MaRequest copy = rq;
        copy.transport = nullptr;
        httpd::checkAuth(copy, rule);
    }
    // The rest of the input is the body (chunked or not: the parser takes it in pieces).
    const char *ct = rq.header("Content-Type");
    std::string boundary = ct ? httpd::boundaryOf(ct) : "";
    std::unique_ptr<httpd::MultipartParser> mp;
    if (!boundary.empty())
        mp = std::make_unique<httpd::MultipartParser>(rq, boundary, "/data");
    const uint8_t *p = data + used;
    size_t left = size - used;
    char chunk[97];
    while (!parser.is_done() && left > 0)
    {
        req.body().data = chunk;
        req.body().size = sizeof chunk;
        size_t n = parser.put(boost::asio::buffer(p, std::min<size_t>(left, 61)), ec);
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec)
            break;
        if (n == 0 && req.body().size == sizeof chunk)
            break;
        p += n;
        left -= n;
        size_t got = sizeof chunk - req.body().size;
        if (mp && got && !mp->feed(chunk, got))
            break;
    }
    if (mp)
        mp->finish();
    mp.reset();
    httpd::removeUploads(rq);
    return 0;
}
