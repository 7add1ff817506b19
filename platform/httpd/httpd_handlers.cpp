// Content handlers: forms, static files, folders.
#include "httpd_internal.h"

#include "qx_log.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace httpd
{

// Serves the content handlers: EGI forms are looked up by request path and run with writable
// copies of the request's texts, single documents go out through the transport by descriptor, and
// folders are answered by an index file or a generated HTML listing. FileCache keeps open
// descriptors by host path, plus the bytes of small files that have not changed for a while, and
// checks every look-up against the caller's fresh stat. mimeTypeFor is used by runCopy and the
// cache. It lowercases the extension after the last dot of the final segment and tries the
// configuration's types, then a built-in table. A path with no extension gets "text/plain", and an
// unknown extension gets "application/octet-stream".
std::string mimeTypeFor(const Config &cfg, const std::string &file)
{
    static const std::map<std::string, std::string> builtin = {
        {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},          {"js", "application/javascript"},
        {"json", "application/json"}, {"txt", "text/plain"},
        {"xml", "text/xml"},          {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},     {"cfg", "application/octet-stream"}};
    size_t slash = file.rfind('/');
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "text/plain";
    std::string ext = file.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    auto it = cfg.mimeTypes.find(ext);
    if (it != cfg.mimeTypes.end())
        return it->second;
    auto b = builtin.find(ext);
    return b != builtin.end() ? b->second : "application/octet-stream";
}

namespace
{
// The form name is the decoded path unless the egiFormName hook maps it to another name; null when
// no form is registered under that name.
MaEgiForm *formOf(const MaRequest &rq)
{
    const Hooks &h = hooks();
    std::string name = h.egiFormName ? h.egiFormName(rq.path.c_str()) : rq.path;
    return maLookupEgiForm(name.c_str());
}

// Runs one of the form's entries with copies of the request's texts (forms may cut them in place).
template <class F> bool callForm(MaRequest &rq, F &&entry)
{
    std::vector<char> uri(rq.path.begin(), rq.path.end()), raw(rq.rawPath.begin(), rq.rawPath.end()),
        query(rq.query.begin(), rq.query.end()), body(rq.body.begin(), rq.body.end());
    // The form entries take C strings, so each copy gets a terminator; the body's length is passed
    // separately because it may hold NUL bytes.
    uri.push_back('\0');
    raw.push_back('\0');
    query.push_back('\0');
    body.push_back('\0');
    // The length is that of rq.body without the added terminator: a body "a=1" passes 3.
    return entry(uri.data(), raw.data(), query.data(), body.data(), static_cast<int>(rq.body.size()));
}
} // namespace

// Runs the form on a worker; a path with no form gets a 404 naming the path, and the form itself
// writes the reply.
void runEgi(MaRequest &rq)
{
    MaEgiForm *form = formOf(rq);
    if (!form)
    {
        rq.error(404, "EGI Form: \"" + rq.path + "\" is not defined");
        return;
    }
    callForm(rq,
             [&](char *uri, char *raw, char *query, char *body, int len)
             {
                 // The form prepares the reply itself; true is returned only to fit callForm's
                 // return type.
                 form->run(&rq, uri, raw, query, body, len);
                 return true;
             });
}

bool runEgiHere(MaRequest &rq)
{
    // Status, type and no-cache are set before the look-up, so they stay set even when false is
    // returned.
    rq.status = 200;
    rq.contentType = "text/html";
    rq.noCache = true;
    MaEgiForm *form = formOf(rq);
    if (!form)
        return false; // (the worker answers 404)
    return callForm(rq, [&](char *uri, char *raw, char *query, char *body, int len)
                    { return form->runShort(&rq, uri, raw, query, body, len); });
}

void runCopy(MaRequest &rq, const std::string &file)
{
    // Any method but GET, HEAD or POST gets a 405 with an Allow field, which error() keeps in the
    // reply.
    if (rq.method != "GET" && rq.method != "HEAD" && rq.method != "POST")
    {
        rq.replyHeaders.push_back("Allow: GET, HEAD, POST");
        rq.error(405, "Method not allowed for a document");
        return;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {
    };
    // A missing path, a failed fstat or anything that is not a regular file (a folder, a device)
    // answers 404, and the descriptor is closed first.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        if (fd >= 0)
            ::close(fd);
        rq.error(404, "Cannot open document for: " + rq.path);
        return;
    }
    rq.contentType = mimeTypeFor(*rq.config, file);
    // The header carries the file's stat size even for HEAD, so HEAD reports the length without
    // sending a body.
    rq.sendHeaders(static_cast<long long>(st.st_size));
    // The connection's I/O threads send the file: a slow reader holds no worker.
    if (rq.method != "HEAD" && st.st_size > 0 && rq.transport && !rq.writeFailed)
        rq.transport->sendFile(fd, static_cast<long long>(st.st_size));
    else
        ::close(fd);
    // Set in both branches; by now the descriptor belongs to the transport or has been closed.
    rq.finished = true;
}

OpenFile::~OpenFile()
{
    // Copying is deleted, so each descriptor is closed once, when the last shared_ptr to the
    // OpenFile goes.
    if (fd >= 0)
        ::close(fd);
}

namespace
{
bool sameFile(const struct stat &a, const struct stat &b)
{
    // Device, inode, size and both times down to nanoseconds must match; a difference in any one
    // makes the cache open the path anew.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when the file has not changed for the settle time (times are the host's clock).
bool settled(const struct stat &st)
{
    // Takes the later of modification and change time: a file changed at second 100 is not settled
    // at 101 (1 < 2) but is at 102.
    time_t changed = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    return ::time(nullptr) - changed >= FileCache::kFileSettleSeconds;
}

bool small(const struct stat &st)
{
    // A negative size never counts as small; 65,536 bytes is small, and 65,537 is not.
    return st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) <= FileCache::kContentMax;
}
} // namespace

// Looks up under the shared lock first and returns the kept entry while it still describes st;
// otherwise it opens and stats the path without a lock, then replaces the entry under the
// exclusive lock.
std::shared_ptr<const OpenFile> FileCache::open(const Config &cfg, const std::string &path, const struct stat &st)
{
    {
        std::shared_lock<std::shared_mutex> lk(mu);
        auto it = entries.find(path);
        if (it != entries.end())
        {
            const OpenFile &f = *it->second.file;
            // A small file that has settled since it was opened is opened again to keep its bytes.
            if (sameFile(f.st, st) && (f.haveContent || !small(st) || !settled(st)))
            {
                // lastUse takes the next value of one shared counter; only the order of uses
                // matters for eviction, so relaxed ordering is enough, and the atomic lets a
                // reader update it under the shared lock.
                it->second.lastUse.store(uses.fetch_add(1, std::memory_order_relaxed) + 1,
                                         std::memory_order_relaxed);
                return it->second.file;
            }
        }
    }
    // Opened outside the lock: the other I/O thread goes on meanwhile.
    auto f = std::make_shared<OpenFile>();
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0 || fstat(f->fd, &f->st) != 0 || !S_ISREG(f->st.st_mode))
    {
        // What was kept for the path describes another file now: it goes.
        std::unique_lock<std::shared_mutex> lk(mu);
        auto old = entries.find(path);
        // An entry that still matches the caller's stat is left in place; only one describing
        // another file is dropped, and its bytes leave the total.
        if (old != entries.end() && !sameFile(old->second.file->st, st))
        {
            bytes -= old->second.file->content.size();
            entries.erase(old);
        }
        return nullptr;
    }
    f->type = mimeTypeFor(cfg, path);
    // Bytes are read only when the descriptor's own stat matches the caller's stat, so a path
    // replaced between the caller's stat and this open keeps no bytes.
    if (small(f->st) && settled(f->st) && sameFile(f->st, st))
    {
        f->content.resize(static_cast<size_t>(f->st.st_size));
        // pread at offset 0 leaves the descriptor's offset alone; an empty settled file reads
        // nothing, and n = 0 equals its size, so it counts as having its content.
        ssize_t n = f->content.empty() ? 0 : ::pread(f->fd, f->content.data(), f->content.size(), 0);
        // A short or failed read keeps the entry with its descriptor only, with no bytes.
        if (n == static_cast<ssize_t>(f->content.size()))
            f->haveContent = true;
        else
            f->content.clear();
    }
    std::unique_lock<std::shared_mutex> lk(mu);
    auto old = entries.find(path);
    // Another thread may have stored an entry for the path between the two locks; it is replaced.
    if (old != entries.end())
    {
        bytes -= old->second.file->content.size();
        entries.erase(old);
    }
    // Room for the new entry: the least recently used ones go.
    while (!entries.empty() && (entries.size() >= kEntriesMax || bytes + f->content.size() > kBytesMax))
    {
        auto lru = entries.begin();
        for (auto e = entries.begin(); e != entries.end(); ++e)
            if (e->second.lastUse.load(std::memory_order_relaxed) < lru->second.lastUse.load(std::memory_order_relaxed))
                lru = e;
        bytes -= lru->second.file->content.size();
        entries.erase(lru);
    }
    bytes += f->content.size();
    // The atomic makes Entry non-copyable, so it is built in place by operator[] and then filled
    // in.
    Entry &e = entries[path];
    e.file = f;
    e.lastUse = uses.fetch_add(1, std::memory_order_relaxed) + 1;
    return f;
}

size_t FileCache::size() const
{
    // Counts entries under the shared lock, so the value may be stale as soon as the lock is
    // released.
    std::shared_lock<std::shared_mutex> lk(mu);
    return entries.size();
}

namespace
{
// Keeps letters, digits and ".-_~", and writes every other byte as an uppercase %XX; "a b" becomes
// "a%20b", and a slash is encoded too.
std::string urlEncodeName(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
    {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
        {
            char b[4];
            // Four bytes hold "%XX" and its terminator.
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}
} // namespace

void runDir(MaRequest &rq, const std::string &folder)
{
    // A folder named without a trailing slash gets a 301 to the raw path plus a slash, keeping the
    // query: "/docs?x=1" goes to "/docs/?x=1", so the listing's relative links resolve inside the
    // folder.
    if (rq.path.empty() || rq.path.back() != '/')
    {
        std::string loc = rq.rawPath + "/" + (rq.query.empty() ? "" : "?" + rq.query);
        maRedirect(&rq, 301, loc.c_str());
        return;
    }
    // Index names are tried in configured order, and the first one that is a regular file answers
    // the request.
    for (const auto &idx : rq.config->directoryIndex)
    {
        std::string f = folder + "/" + idx;
        struct stat st
        {
        };
        if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        {
            // A name longer than ".html" and ending in it goes to ESP when that module is loaded
            // ("index.html"); any other name, including one that is exactly ".html", is copied.
            if (idx.size() > 5 && idx.compare(idx.size() - 5, 5, ".html") == 0 && hooks().espLoaded)
            {
                rq.handler = "espHandler";
                runEsp(rq, f);
            }
            else
                runCopy(rq, f);
            return;
        }
    }
    // A listing needs Indexes outside any block or in the matched location, and the dir module
    // loaded; otherwise 403.
    if (!(rq.config->indexes || (rq.location && rq.location->indexes)) || !hooks().dirLoaded)
    {
        rq.error(403, "Listing not allowed for: " + rq.path);
        return;
    }
    DIR *d = opendir(folder.c_str());
    if (!d)
    {
        rq.error(404, "Cannot open folder for: " + rq.path);
        return;
    }
    std::vector<std::pair<bool, std::string>> entries;
    while (struct dirent *e = readdir(d))
    {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st
        {
        };
        // An entry whose stat fails is listed as a file.
        bool isDir = ::stat((folder + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(isDir, n);
        // At most 4096 entries are kept, in readdir order, before sorting, so which ones are kept
        // from a larger folder depends on that order.
        if (entries.size() >= 4096)
            break;
    }
    closedir(d);
    bool asc = rq.config->indexAscending;
    std::sort(entries.begin(), entries.end(),
              [&](const auto &a, const auto &b)
              {
                  // With foldersFirst set, a folder sorts before a file; otherwise, and among
                  // entries of one kind, names compare bytewise in the configured direction.
                  if (rq.config->foldersFirst && a.first != b.first)
                      return a.first;
                  return asc ? a.second < b.second : a.second > b.second;
              });
    std::string html = "<html><head><title>Index of " + htmlEscape(rq.path) +
                       "</title></head><body>\r\n<h1>Index of " + htmlEscape(rq.path) +
                       "</h1>\r\n<ul>\r\n<li><a href=\"../\">Parent Directory</a></li>\r\n";
    // The link gets the URL-encoded name, and the visible text gets the HTML-escaped name; folders
    // get a trailing slash in both.
    for (const auto &e : entries)
        html += "<li><a href=\"" + urlEncodeName(e.second) + (e.first ? "/" : "") + "\">" +
                htmlEscape(e.second) + (e.first ? "/" : "") + "</a></li>\r\n";
    html += "</ul>\r\n</body></html>\r\n";
    // Only the body is set; status and type keep the values the request already had.
    rq.output = html;
}

} // namespace httpd
