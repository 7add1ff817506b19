// Multipart (RFC 7578) upload handler: file parts go to temporary files in the
// upload folder, plain fields become request variables. Temporary files are
// removed when their request ends.
#include "httpd_internal.h"

#include "devroot.h"
#include "qx_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace httpd
{
namespace
{
// Process-wide counter for temporary file names; fetch_add gives each file a distinct number even
// with parsers running at once, the first file getting 1.
std::atomic<int> gUploadSeq{0};
// Caps on buffered part headers (the preamble check uses it too), on one plain field's whole
// value, and on the part count checked in onPartHeaders.
constexpr size_t kMaxPartHeaders = 16 * 1024;
constexpr size_t kMaxFieldValue = 64 * 1024;
constexpr size_t kMaxParts = 64;

// Value of a parameter (name="value" or name=value) in a header line; false when absent.
bool headerParam(const std::string &line, const std::string &name, std::string &value)
{
    // Only text after a ';' is searched, so the leading disposition token is never taken as a
    // parameter, and "filename=" never matches the name "name" because the comparison starts at
    // the parameter's first character.
    size_t i = 0;
    while ((i = line.find(';', i)) != std::string::npos)
    {
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // The parameter name matches case-insensitively and must be followed directly by '='; e.g.
        // `form-data; name="a"` with name "name" yields a.
        if (strncasecmp(line.c_str() + i, name.c_str(), name.size()) == 0 && i + name.size() < line.size() &&
            line[i + name.size()] == '=')
        {
            size_t v = i + name.size() + 1;
            value.clear();
            if (v < line.size() && line[v] == '"')
            {
                ++v;
                while (v < line.size() && line[v] != '"')
                {
                    // Inside quotes a backslash takes the next character literally, so \" puts a
                    // quote into the value; an unclosed quote takes the rest of the line.
                    if (line[v] == '\\' && v + 1 < line.size())
                        ++v;
                    value += line[v++];
                }
            }
            else
                while (v < line.size() && line[v] != ';' && line[v] != ' ')
                    value += line[v++];
            return true;
        }
    }
    return false;
}
} // namespace

// The delimiter holds the CRLF before the dashes, so that line break never reaches a part's data.
MultipartParser::MultipartParser(MaRequest &rq, std::string boundary, std::string uploadDir)
    : rq(rq), delimiter("\r\n--" + boundary), uploadDir(std::move(uploadDir))
{
    // The first boundary may start the body without a preceding line break.
    pending = "\r\n";
}

// A parser destroyed mid-part closes the open temp file here; its entry stays in rq.uploads, so
// removeUploads still deletes the file.
MultipartParser::~MultipartParser()
{
    if (current >= 0 && rq.uploads[static_cast<size_t>(current)].fd >= 0)
    {
        ::close(rq.uploads[static_cast<size_t>(current)].fd);
        rq.uploads[static_cast<size_t>(current)].fd = -1;
    }
}

// Accepts body bytes in chunks of any size and keeps unconsumed bytes in pending; within one call
// each state falls through to the next. A false return means the error was already sent through
// rq.error, and every later call fails at once.
bool MultipartParser::feed(const char *data, size_t len)
{
    if (state == Failed)
        return false;
    pending.append(data, len);
    for (;;)
    {
        if (state == Preamble || state == Data)
        {
            size_t pos = pending.find(delimiter);
            if (pos == std::string::npos)
            {
                // Keep what could be the start of a delimiter.
                size_t keep = std::min(pending.size(), delimiter.size() - 1);
                // E.g. a 7-byte delimiter "\r\n--XYZ" with 100 pending bytes and no match: 6 bytes
                // are held back and 94 written, so a delimiter split across two chunks is still
                // found.
                size_t out = pending.size() - keep;
                if (state == Data && out && !onData(pending.data(), out))
                    return false;
                // The preamble is never erased while searching, so it is bounded by size instead.
                if (state == Preamble && pending.size() > kMaxPartHeaders + delimiter.size())
                {
                    rq.error(400, "Bad upload state. Preamble too long.");
                    state = Failed;
                    return false;
                }
                if (state == Data)
                    pending.erase(0, out);
                return true;
            }
            // Bytes before the delimiter are the last data of the current part; onPartEnd then
            // stores the field or closes the file.
            if (state == Data && (!onData(pending.data(), pos) || !onPartEnd()))
                return false;
            pending.erase(0, pos + delimiter.size());
            state = AfterBoundary;
        }
        if (state == AfterBoundary)
        {
            // Two bytes are needed to tell the closing "--" from the start of another part.
            if (pending.size() < 2)
                return true;
            if (pending.compare(0, 2, "--") == 0)
            {
                // After the closing delimiter all further bytes (the epilogue) are dropped.
                state = Done;
                pending.clear();
                return true;
            }
            // Transport padding after the boundary, then CRLF.
            size_t eol = pending.find("\r\n");
            if (eol == std::string::npos)
            {
                // Padding with no CRLF after 256 bytes is rejected rather than buffered without
                // end.
                if (pending.size() > 256)
                {
                    rq.error(400, "Bad upload state. Malformed boundary.");
                    state = Failed;
                    return false;
                }
                return true;
            }
            if (pending.find_first_not_of(" \t") < eol)
            {
                rq.error(400, "Bad upload state. Malformed boundary.");
                state = Failed;
                return false;
            }
            pending.erase(0, eol + 2);
            state = Headers;
        }
        if (state == Headers)
        {
            size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos)
            {
                if (pending.size() > kMaxPartHeaders)
                {
                    rq.error(400, "Bad upload state. Part header too long.");
                    state = Failed;
                    return false;
                }
                return true;
            }
            // The headers keep the CRLF of their last line, so every line seen by onPartHeaders
            // ends in CRLF; the blank line is dropped.
            std::string headers = pending.substr(0, end + 2);
            pending.erase(0, end + 4);
            if (!onPartHeaders(headers))
            {
                state = Failed;
                return false;
            }
            state = Data;
            // A part may be empty: its delimiter then follows directly, with the CRLF in front.
        }
        // Feeds that arrive after the closing delimiter end here and discard their input.
        if (state == Done)
        {
            pending.clear();
            return true;
        }
    }
}

bool MultipartParser::finish()
{
    // Only a seen closing delimiter completes the upload; a body cut off between parts is still an
    // error.
    if (state != Done)
    {
        rq.error(400, "Bad upload state. Incomplete upload.");
        state = Failed;
        return false;
    }
    return true;
}

bool MultipartParser::onPartHeaders(const std::string &headers)
{
    // Files and all request variables are counted together against the limit.
    if (rq.uploads.size() + rq.vars.size() > kMaxParts + 2)
    {
        rq.error(400, "Bad upload state. Too many parts.");
        return false;
    }
    std::string disposition, type;
    size_t i = 0;
    while (i < headers.size())
    {
        // The last line also ends in CRLF, so eol is never npos here.
        size_t eol = headers.find("\r\n", i);
        std::string line = headers.substr(i, eol - i);
        i = eol + 2;
        // A repeated header overwrites the earlier one.
        if (strncasecmp(line.c_str(), "Content-Disposition:", 20) == 0)
            disposition = line;
        else if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0)
        {
            type = line.substr(13);
            type.erase(0, type.find_first_not_of(" \t"));
        }
    }
    std::string name, filename;
    bool hasName = headerParam(disposition, "name", name);
    bool hasFile = headerParam(disposition, "filename", filename);
    // Cleared first, so a rejected part leaves no file or field selected.
    current = -1;
    fieldName.clear();
    fieldValue.clear();
    // Without a filename the part is a plain field; an empty name is accepted here, but onData
    // then drops that part's data.
    if (!hasFile)
    {
        if (!hasName)
        {
            rq.error(400, "Bad upload state. Missing name field.\n");
            return false;
        }
        fieldName = name;
        return true;
    }
    // A file part needs a non-empty name, since it becomes the suffix of the FILE_ variables.
    if (!hasName || name.empty())
    {
        rq.error(400, "Bad upload state. Missing name field.\n");
        return false;
    }
    if (hooks().uploadHeader)
        hooks().uploadHeader(&rq, name.c_str());
    UploadFile f;
    f.field = name;
    f.clientFilename = filename.substr(0, 255);
    f.contentType = type.substr(0, 128);
    char path[512];
    // E.g. pid 1234 and the third file of the process give uploadDir/MPR_1234_3.tmp; snprintf cuts
    // longer paths at 511 characters.
    std::snprintf(path, sizeof path, "%s/MPR_%d_%d.tmp", uploadDir.c_str(), static_cast<int>(getpid()),
                  gUploadSeq.fetch_add(1) + 1);
    f.filename = path;
    std::string real = DEV_Path(f.filename);
    // O_EXCL makes open fail rather than reuse an existing file; the file is readable only by its
    // owner.
    f.fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0)
    {
        LOG_ERR("cannot create upload file %s: %s", f.filename.c_str(), strerror(errno));
        rq.error(500, "Can't open upload temp file");
        return false;
    }
    rq.uploads.push_back(f);
    // current is an index, not a reference, because later push_backs may reallocate rq.uploads.
    current = static_cast<int>(rq.uploads.size()) - 1;
    return true;
}

bool MultipartParser::onData(const char *data, size_t len)
{
    // Field data is buffered up to kMaxFieldValue in total, overflow gives 413; data of a field
    // with an empty name is dropped.
    if (current < 0)
    {
        if (!fieldName.empty())
        {
            if (fieldValue.size() + len > kMaxFieldValue)
            {
                rq.error(413, "Too much post data");
                state = Failed;
                return false;
            }
            fieldValue.append(data, len);
        }
        return true;
    }
    UploadFile &f = rq.uploads[static_cast<size_t>(current)];
    // The size counts bytes as received, before the uploadData hook may change data or len.
    f.size += len;
    if (hooks().uploadData)
        hooks().uploadData(&rq, &data, &len);
    // write may take fewer bytes than offered, so it loops; a zero return is treated as a failure
    // like an error.
    while (len > 0)
    {
        ssize_t n = ::write(f.fd, data, len);
        if (n <= 0)
        {
            LOG_ERR("cannot write upload file %s: %s", f.filename.c_str(), n < 0 ? strerror(errno) : "no space");
            rq.error(500, "Can't write to upload temp file");
            state = Failed;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool MultipartParser::onPartEnd()
{
    if (current >= 0)
    {
        UploadFile &f = rq.uploads[static_cast<size_t>(current)];
        ::close(f.fd);
        f.fd = -1;
        // E.g. field "doc" gives FILE_FILENAME_doc, FILE_SIZE_doc and so on; a repeated field name
        // overwrites the earlier part's variables.
        rq.vars["FILE_FILENAME_" + f.field] = f.filename;
        rq.vars["FILE_CLIENT_FILENAME_" + f.field] = f.clientFilename;
        rq.vars["FILE_CONTENT_TYPE_" + f.field] = f.contentType;
        rq.vars["FILE_SIZE_" + f.field] = std::to_string(f.size);
        rq.uploadMode = 0;
    }
    else if (!fieldName.empty())
        rq.vars[fieldName] = fieldValue;
    current = -1;
    fieldName.clear();
    fieldValue.clear();
    return true;
}

void removeUploads(MaRequest &rq)
{
    // Closes descriptors still open from a part cut off mid-data, then unlinks each file through
    // DEV_Path; a file that is already gone is not reported.
    for (auto &f : rq.uploads)
    {
        if (f.fd >= 0)
        {
            ::close(f.fd);
            f.fd = -1;
        }
        if (::unlink(DEV_Path(f.filename).c_str()) != 0 && errno != ENOENT)
            LOG_WARN("cannot remove upload file %s: %s", f.filename.c_str(), strerror(errno));
    }
    rq.uploads.clear();
}

} // namespace httpd
