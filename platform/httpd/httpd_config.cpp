// Reading of the server configuration file (Apache-style directives).
#include "httpd_internal.h"

#include "devroot.h"
#include "qx_log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace httpd
{
namespace
{

// Splits a directive line into words at whitespace. A word that starts with a double quote runs to
// the next double quote, keeps its spaces and loses the quotes; there are no escapes. An unclosed
// quote runs to the end of the line. A closing quote ends the word even without a space after it,
// so `"a"b` gives "a" and "b". A line of only spaces gives no words.
std::vector<std::string> tokenize(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size())
            break;
        std::string tok;
        if (line[i] == '"')
        {
            ++i;
            while (i < line.size() && line[i] != '"')
                tok += line[i++];
            // Step over the closing quote only when one was found.
            if (i < line.size())
                ++i;
        }
        else
        {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                tok += line[i++];
        }
        out.push_back(tok);
    }
    return out;
}

// Accepts a non-empty string that strtoull reads in base 10 right to its end, e.g. "4096" but not
// "4k". On failure out is left unchanged.
bool parseSize(const std::string &s, size_t &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    out = static_cast<size_t>(v);
    return true;
}

// The bounds are inclusive and are checked on the unsigned value, e.g. ThreadLimit "65" fails
// against 1..64. out is written only on success.
bool parseInt(const std::string &s, int &out, int lo, int hi)
{
    size_t v = 0;
    if (!parseSize(s, v) || v < static_cast<size_t>(lo) || v > static_cast<size_t>(hi))
        return false;
    out = static_cast<int>(v);
    return true;
}

// Matches "on" or "off" in any letter case; any other word returns false and leaves out unchanged.
bool onOff(const std::string &s, bool &out)
{
    std::string l = s;
    std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    if (l == "on")
        out = true;
    else if (l == "off")
        out = false;
    else
        return false;
    return true;
}

// Strips trailing slashes but never empties the string: "/web//" becomes "/web" and "/" stays "/".
std::string trimSlashes(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// Directives accepted without effect here: module paths, session time-out, process user and
// group, log level.
const std::set<std::string> kIgnored = {"LoadModulePath", "SessionTimeout", "Group", "User", "LogLevel",
                                        "ErrorLog"};

// Each non-comment line is a MIME type followed by its extensions, and each extension is mapped to
// that type. A later line for the same extension replaces the earlier one, and a line with only
// one word adds nothing. An unreadable file only logs a warning and leaves cfg.mimeTypes as it
// was.
void loadMimeTypes(Config &cfg, const std::string &file)
{
    std::ifstream in(mapDevicePath(file, cfg.serverRoot));
    if (!in)
    {
        LOG_WARN("mime types file %s not readable; built-in types used", file.c_str());
        return;
    }
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        auto toks = tokenize(line);
        for (size_t i = 1; i < toks.size(); ++i)
            cfg.mimeTypes[toks[i]] = toks[0];
    }
}

} // namespace

// Absolute paths go straight to DEV_Path. Relative ones are joined to the server root, where an
// empty or "." root means "/", and normalised segment by segment. For example, root "/etc/httpd"
// with "conf/../mime.types" gives "/etc/httpd/mime.types". With root "/", "../../x" gives "/x",
// because a ".." at the top is dropped.
std::string mapDevicePath(const std::string &path, const std::string &serverRoot)
{
    if (!path.empty() && path[0] == '/')
        return DEV_Path(path);
    // Relative to the server root, resolved by name: ".." stops at the device root.
    std::string root = serverRoot.empty() || serverRoot == "." ? "/" : serverRoot;
    std::vector<std::string> parts;
    std::stringstream ss((root[0] == '/' ? root : "/" + root) + "/" + path);
    std::string seg;
    while (std::getline(ss, seg, '/'))
    {
        if (seg == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!seg.empty() && seg != ".")
            parts.push_back(seg);
    }
    std::string dev;
    for (const auto &p : parts)
        dev += "/" + p;
    // An empty result means the root itself. A trailing slash on the input is kept, so a folder
    // stays a folder.
    if (dev.empty() || (!path.empty() && path.back() == '/'))
        dev += "/";
    return DEV_Path(dev);
}

// Returns 0 on success, or -1 with errorText set. errorLine is the failing line, or 0 when the
// file cannot be opened. Directives outside a <VirtualHost> block apply to host 0. loc and dir
// point at the open Location or Directory protection, and at most one block is open at a time.
// Each pointer stays valid because nothing is appended to the vector it points into while it is
// set.
int parseConfig(Config &cfg, const std::string &file, int &errorLine, std::string &errorText)
{
    std::ifstream in(mapDevicePath(file, cfg.serverRoot));
    errorLine = 0;
    if (!in)
    {
        errorText = "cannot open " + file;
        return -1;
    }
    // Host 0 is created only when the configuration has no host yet, so a second call adds to the
    // hosts already there.
    if (cfg.hosts.empty())
        cfg.hosts.push_back(Host{"default", 0, ".", false, "", "", "", {}, {}});
    size_t hostIdx = 0;
    Location *loc = nullptr;
    Protection *dir = nullptr;
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string &why)
    {
        errorLine = lineNo;
        errorText = why;
        return -1;
    };
    while (std::getline(in, line))
    {
        ++lineNo;
        // Tolerates CRLF line endings.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto toks = tokenize(line);
        if (toks.empty() || toks[0][0] == '#')
            continue;
        const std::string &d = toks[0];
        auto args = static_cast<int>(toks.size()) - 1;
        Host &host = cfg.hosts[hostIdx];
        // Auth directives are accepted only inside a Location or Directory block. Outside one,
        // auth is null and they fall through to the unknown-directive error.
        AuthRule *auth = loc ? &loc->auth : dir ? &dir->auth : nullptr;

        if (d == "<Location" || d == "<Directory" || d == "<VirtualHost")
        {
            // The block argument must carry the closing '>' itself. "<Location /cgi>" works, but
            // "<Location /cgi >" leaves ">" as a third word and fails.
            if (args != 1 || toks[1].empty() || toks[1].back() != '>')
                return fail("malformed block " + d);
            if (loc || dir)
                return fail("nested block");
            std::string arg = toks[1].substr(0, toks[1].size() - 1);
            if (d == "<Location")
            {
                host.locations.push_back(Location{});
                loc = &host.locations.back();
                loc->prefix = arg;
            }
            else if (d == "<Directory")
            {
                // A folder below the document root protects the URIs below it.
                const std::string var = "$DOCUMENT_ROOT";
                // Example: with docRoot "/web", "$DOCUMENT_ROOT/private/" becomes "/web/private/",
                // passes the prefix check and gives uriPrefix "/private". "/webx" is refused
                // because the character after the root is not '/'.
                if (arg.compare(0, var.size(), var) == 0)
                    arg = host.docRoot + arg.substr(var.size());
                std::string rootPrefix = trimSlashes(host.docRoot);
                if (arg.compare(0, rootPrefix.size(), rootPrefix) != 0 ||
                    (arg.size() > rootPrefix.size() && arg[rootPrefix.size()] != '/'))
                    return fail("directory outside the document root: " + arg);
                cfg.protections.push_back(Protection{});
                dir = &cfg.protections.back();
                dir->uriPrefix = trimSlashes(arg.substr(rootPrefix.size()));
                if (dir->uriPrefix.empty())
                    dir->uriPrefix = "/";
            }
            else
            {
                if (hostIdx != 0)
                    return fail("nested virtual host");
                // A virtual host starts as a copy of host 0's settings, such as its document root
                // and certificate files, without its locations and aliases. The port is taken
                // after the last colon, so "*:8443" gives 8443.
                Host vh = cfg.hosts[0];
                vh.name = arg;
                vh.locations.clear();
                vh.aliases.clear();
                auto colon = arg.rfind(':');
                if (colon == std::string::npos || !parseInt(arg.substr(colon + 1), vh.port, 1, 65535))
                    return fail("virtual host needs a port: " + arg);
                cfg.hosts.push_back(vh);
                hostIdx = cfg.hosts.size() - 1;
            }
            continue;
        }
        if (d == "</Location>" || d == "</Directory>")
        {
            if ((d == "</Location>" && !loc) || (d == "</Directory>" && !dir))
                return fail("unmatched " + d);
            // A Location with an AuthType also becomes a Protection keyed by its trimmed prefix,
            // carrying a copy of its auth rule, so it is checked alongside the Directory
            // protections.
            if (loc && loc->auth.type != AuthRule::None)
                cfg.protections.push_back(Protection{trimSlashes(loc->prefix), loc->auth});
            loc = nullptr;
            dir = nullptr;
            continue;
        }
        if (d == "</VirtualHost>")
        {
            if (hostIdx == 0 || loc || dir)
                return fail("unmatched </VirtualHost>");
            hostIdx = 0;
            continue;
        }

        // Ignored names are matched before every other directive, whatever their argument count.
        if (kIgnored.count(d))
            continue;
        if (d == "DocumentRoot" && args == 1)
            host.docRoot = trimSlashes(toks[1]);
        else if (d == "Listen" && args == 1)
        {
            // "[::1]:8080" gives address "::1" and port 8080. A bare "80" leaves the address empty
            // and uses port 80. The last colon always separates the port.
            Listen l;
            std::string a = toks[1];
            auto colon = a.rfind(':');
            std::string port = a;
            if (colon != std::string::npos)
            {
                l.address = a.substr(0, colon);
                port = a.substr(colon + 1);
                if (l.address.size() > 1 && l.address.front() == '[' && l.address.back() == ']')
                    l.address = l.address.substr(1, l.address.size() - 2);
            }
            if (!parseInt(port, l.port, 1, 65535))
                return fail("bad port " + a);
            cfg.listens.push_back(l);
        }
        else if (d == "ThreadLimit" && args == 1)
        {
            if (!parseInt(toks[1], cfg.threadLimit, 1, 64))
                return fail("bad ThreadLimit");
        }
        else if (d == "Timeout" && args == 1)
        {
            if (!parseInt(toks[1], cfg.timeout, 1, 3600))
                return fail("bad Timeout");
        }
        else if (d == "TypesConfig" && args == 1)
            loadMimeTypes(cfg, toks[1]);
        else if (d == "LoadModule" && args == 2)
        {
            // LoadModule only checks that the named module is built in; the path argument is not
            // used.
            if (!moduleLoaded(toks[1]))
                return fail("module " + toks[1] + " is not built in");
        }
        else if (d == "AddHandler" && (args == 1 || args == 2))
        {
            // Inside a Location only the handler name is recorded, for that location. Outside one,
            // the handler and its optional second word go to the global list.
            HandlerMap h{toks[1], args == 2 ? toks[2] : ""};
            if (loc)
                loc->handlers.push_back(h.name);
            else
                cfg.handlers.push_back(h);
        }
        else if (d == "SetHandler" && args == 1 && loc)
            loc->setHandler = toks[1];
        else if (d == "ExtraPath" && args == 1 && loc)
        {
            if (!onOff(toks[1], loc->extraPath))
                return fail("bad ExtraPath");
        }
        else if (d == "FileUploadDir" && args == 1 && loc)
            loc->uploadDir = trimSlashes(toks[1]);
        else if (d == "Alias" && args == 2)
            host.aliases.push_back(Alias{toks[1], toks[2]});
        else if (d == "Options" && args >= 1)
        {
            // Inside a Location block, listings for that location only.
            for (int i = 1; i <= args; ++i)
                if (toks[i] == "Indexes")
                    (loc ? loc->indexes : cfg.indexes) = true;
        }
        else if (d == "KeepAlive" && args == 1)
        {
            if (!onOff(toks[1], cfg.keepAlive))
                return fail("bad KeepAlive");
        }
        else if (d == "KeepAliveTimeout" && args == 1)
        {
            if (!parseInt(toks[1], cfg.keepAliveTimeout, 1, 3600))
                return fail("bad KeepAliveTimeout");
        }
        else if (d == "MaxKeepAliveRequests" && args == 1)
        {
            if (!parseInt(toks[1], cfg.maxKeepAliveRequests, 1, 1000000))
                return fail("bad MaxKeepAliveRequests");
        }
        else if (d == "IndexOrder" && args >= 1)
            cfg.indexAscending = toks[1] != "descending";
        else if (d == "IndexOptions")
        {
            for (int i = 1; i <= args; ++i)
                if (toks[i] == "FoldersFirst")
                    cfg.foldersFirst = true;
        }
        else if (d == "EspErrors" && args == 1)
            cfg.espErrorsBrowser = toks[1] == "browser";
        else if (d == "DirectoryIndex" && args >= 1)
            cfg.directoryIndex.assign(toks.begin() + 1, toks.end());
        else if (d.compare(0, 5, "Limit") == 0 && args == 1)
        {
            size_t v = 0;
            if (!parseSize(toks[1], v))
                return fail("bad " + d);
            if (d == "LimitResponseBody")
                cfg.limits.responseBody = v;
            else if (d == "LimitScriptSize")
                cfg.limits.scriptSize = v;
            else if (d == "LimitRequestBody")
                cfg.limits.requestBody = v;
            else if (d == "LimitRequestFields")
                cfg.limits.requestFields = v;
            else if (d == "LimitRequestFieldSize")
                cfg.limits.requestFieldSize = v;
            else if (d == "LimitRequestLine")
                cfg.limits.requestLine = v;
            else if (d == "LimitUrl")
                cfg.limits.url = v;
            else
                return fail("unknown directive " + d);
        }
        else if (d == "SendBufferSize" && args == 1)
        {
            if (!parseSize(toks[1], cfg.limits.sendBuffer))
                return fail("bad SendBufferSize");
        }
        else if (d == "SSLEngine" && args == 1)
        {
            if (!onOff(toks[1], host.ssl))
                return fail("bad SSLEngine");
        }
        else if (d == "SSLCipherSuite" && args == 1)
            host.cipherSuite = toks[1];
        else if (d == "SSLProtocol" && args >= 1)
            ; // the floor is TLS 1.2 whatever older protocol is named (see httpd_server.cpp)
        else if (d == "SSLCertificateFile" && args == 1)
            host.certFile = toks[1];
        else if (d == "SSLCertificateKeyFile" && args == 1)
            host.keyFile = toks[1];
        else if (d == "AuthGroupFile" && args == 1)
            cfg.authGroupFile = toks[1];
        else if (d == "AuthUserFile" && args == 1)
            cfg.authUserFile = toks[1];
        else if (d == "AuthDigestQop" && args == 1)
            cfg.digestQop = toks[1];
        else if (d == "AuthType" && args == 1 && auth)
        {
            // AuthType values are matched in any letter case.
            std::string t = toks[1];
            std::transform(t.begin(), t.end(), t.begin(), ::tolower);
            if (t == "basic")
                auth->type = AuthRule::Basic;
            else if (t == "digest")
                auth->type = AuthRule::Digest;
            else
                return fail("bad AuthType " + toks[1]);
        }
        else if (d == "AuthName" && args == 1 && auth)
            auth->realm = toks[1];
        else if (d == "Require" && args >= 1 && auth)
        {
            // "Require user a b" appends a and b. Repeated Require lines add up, and the group and
            // user forms need at least one name.
            if (toks[1] == "valid-user")
                auth->validUser = true;
            else if (toks[1] == "group" && args >= 2)
                auth->groups.insert(auth->groups.end(), toks.begin() + 2, toks.end());
            else if (toks[1] == "user" && args >= 2)
                auth->users.insert(auth->users.end(), toks.begin() + 2, toks.end());
            else
                return fail("bad Require");
        }
        else
            return fail("unknown or misplaced directive " + d);
    }
    // An open block at end of file is reported against the last line read.
    if (loc || dir || hostIdx != 0)
        return fail("block not closed at end of file");
    return 0;
}

// Builds a fresh table from the user and group files and installs it with a single set call. The
// previous table is therefore replaced as a whole, even when a file cannot be read and contributes
// nothing. Fields are split at ':' and trimmed. A line ending in ':' yields no trailing empty
// field.
void loadAuthFiles(Config &cfg)
{
    auto table = std::make_shared<AuthTable>();
    auto fields = [](const std::string &line)
    {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, ':'))
        {
            size_t b = part.find_first_not_of(" \t");
            size_t e = part.find_last_not_of(" \t\r");
            f.push_back(b == std::string::npos ? "" : part.substr(b, e - b + 1));
        }
        return f;
    };
    if (!cfg.authUserFile.empty())
    {
        std::ifstream in(mapDevicePath(cfg.authUserFile, cfg.serverRoot));
        std::string line;
        while (std::getline(in, line))
        {
            auto f = fields(line);
            // A user line needs exactly four fields and a name in the second. A first field of "1"
            // sets the entry's flag, and a later line for the same name replaces the earlier
            // entry.
            if (f.size() != 4 || f[1].empty())
                continue;
            table->users[f[1]] = UserEntry{f[0] == "1", f[2], f[3]};
        }
    }
    if (!cfg.authGroupFile.empty())
    {
        std::ifstream in(mapDevicePath(cfg.authGroupFile, cfg.serverRoot));
        std::string line;
        while (std::getline(in, line))
        {
            auto f = fields(line);
            // A group line needs four fields, with "1" first and a name in the third. The fourth
            // lists members separated by whitespace, and lines for the same group merge their
            // members.
            if (f.size() != 4 || f[0] != "1" || f[2].empty())
                continue;
            std::stringstream members(f[3]);
            std::string m;
            auto &set = table->groups[f[2]];
            while (members >> m)
                set.insert(m);
        }
    }
    cfg.auth->set(std::move(table));
}

} // namespace httpd
