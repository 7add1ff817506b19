// Page scripts. The device's pages use a small part of the embedded script
// language: calls of the registered string functions, "rename" of an uploaded
// file, and the upload variables as arguments or output ("<%= ... %>").
// Anything else is refused with an error naming the page, the line and the
// statement.
#include "httpd_internal.h"

#include "devroot.h"
#include "qx_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace httpd
{
namespace
{

// Script handles: index into the table of pages being generated.
std::mutex gPagesMu;
// Slot i holds the request served through handle i, or null when the slot is free. Every access is
// made under gPagesMu.
std::vector<MaRequest *> gPages;

// Reuses the lowest free slot before growing the table, so a handle number can be handed out again
// after closeHandle.
int openHandle(MaRequest *rq)
{
    std::lock_guard<std::mutex> lk(gPagesMu);
    for (size_t i = 0; i < gPages.size(); ++i)
        if (!gPages[i])
        {
            gPages[i] = rq;
            return static_cast<int>(i);
        }
    gPages.push_back(rq);
    return static_cast<int>(gPages.size()) - 1;
}

// Out-of-range handles are ignored. The slot is only cleared, never removed, so other handles keep
// their numbers.
void closeHandle(int eid)
{
    std::lock_guard<std::mutex> lk(gPagesMu);
    if (eid >= 0 && static_cast<size_t>(eid) < gPages.size())
        gPages[static_cast<size_t>(eid)] = nullptr;
}

struct ScriptError
{
    std::string what;
};

struct Token
{
    enum Kind
    {
        Ident,
        String,
        Punct,
        End
    } kind;
    std::string text;
};

// Tokenises a script block into identifiers, strings, punctuation and //-to-end-of-line comments.
// Strings take single or double quotes and the escapes \n, \t and \r; any other escaped character
// stands for itself. The punctuation is ( ) , ; [ ] and a dot, and any other character throws. The
// lexer keeps a reference to the source string, so that string must outlive it.
class Lexer
{
  public:
    explicit Lexer(const std::string &s) : s(s) {}
    Token next()
    {
        skip();
        if (i >= s.size())
            return {Token::End, ""};
        char c = s[i];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_')
        {
            size_t b = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
                ++i;
            return {Token::Ident, s.substr(b, i - b)};
        }
        if (c == '"' || c == '\'')
        {
            ++i;
            std::string v;
            while (i < s.size() && s[i] != c)
            {
                char ch = s[i++];
                if (ch == '\\' && i < s.size())
                {
                    char e = s[i++];
                    ch = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                }
                v += ch;
            }
            if (i >= s.size())
                throw ScriptError{"unterminated string"};
            ++i;
            return {Token::String, v};
        }
        if (std::strchr("(),;[].", c))
        {
            ++i;
            return {Token::Punct, std::string(1, c)};
        }
        throw ScriptError{std::string("unsupported character '") + c + "'"};
    }
    // Looks ahead by lexing and then restoring the position, so it can throw the same errors that
    // next would.
    Token peek()
    {
        size_t save = i;
        Token t = next();
        i = save;
        return t;
    }

  private:
    void skip()
    {
        for (;;)
        {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
                ++i;
            if (s.compare(i, 2, "//") == 0)
                while (i < s.size() && s[i] != '\n')
                    ++i;
            else
                break;
        }
    }
    const std::string &s;
    size_t i = 0;
};

class Script
{
  public:
    Script(MaRequest &rq, int eid) : rq(rq), eid(eid) {}

    // Runs a block of calls "name(arg, ...)" separated by semicolons. Each call runs before the
    // token after it is checked, so in "a() b()" a runs and then the block fails.
    void runBlock(const std::string &code)
    {
        Lexer lx(code);
        for (;;)
        {
            Token t = lx.next();
            if (t.kind == Token::End)
                return;
            if (t.kind == Token::Punct && t.text == ";")
                continue;
            if (t.kind != Token::Ident)
                throw ScriptError{"statement expected, found '" + t.text + "'"};
            Token open = lx.next();
            if (open.kind != Token::Punct || open.text != "(")
                throw ScriptError{"unsupported statement '" + t.text +
                                  "': only function calls are supported"};
            std::vector<std::string> args;
            // An empty argument list "()" is consumed here, because value would refuse ')'.
            if (!(lx.peek().kind == Token::Punct && lx.peek().text == ")"))
                for (;;)
                {
                    args.push_back(value(lx));
                    Token sep = lx.next();
                    if (sep.kind == Token::Punct && sep.text == ")")
                        break;
                    if (sep.kind != Token::Punct || sep.text != ",")
                        throw ScriptError{"',' or ')' expected in the call of " + t.text};
                }
            else
                lx.next();
            call(t.text, args);
            Token end = lx.peek();
            if (!(end.kind == Token::End || (end.kind == Token::Punct && end.text == ";")))
                throw ScriptError{"';' expected after the call of " + t.text};
        }
    }

    // Handles the body of an "<%= ... %>" block: a single value, an optional trailing ';', and
    // nothing else.
    std::string expression(const std::string &code)
    {
        Lexer lx(code);
        std::string v = value(lx);
        Token t = lx.next();
        if (t.kind == Token::Punct && t.text == ";")
            t = lx.next();
        if (t.kind != Token::End)
            throw ScriptError{"unsupported expression"};
        return v;
    }

  private:
    // Reads one property access, either ".name" or ["name"], and returns the name.
    std::string member(Lexer &lx)
    {
        Token t = lx.next();
        if (t.kind == Token::Punct && t.text == ".")
        {
            Token n = lx.next();
            if (n.kind != Token::Ident)
                throw ScriptError{"property name expected"};
            return n.text;
        }
        if (t.kind == Token::Punct && t.text == "[")
        {
            Token n = lx.next();
            Token close = lx.next();
            if (n.kind != Token::String || close.text != "]")
                throw ScriptError{"[\"name\"] expected"};
            return n.text;
        }
        throw ScriptError{"'.' or '[' expected"};
    }

    // A value is a string literal, UPLOAD_DIR (bare or as request.UPLOAD_DIR), or
    // files.<field>.<property> in either member form, e.g. files["photo"].SIZE. The first upload
    // whose field matches is used. An unknown field or property throws.
    std::string value(Lexer &lx)
    {
        Token t = lx.next();
        if (t.kind == Token::String)
            return t.text;
        if (t.kind != Token::Ident)
            throw ScriptError{"value expected, found '" + t.text + "'"};
        if (t.text == "UPLOAD_DIR")
            return var("UPLOAD_DIR");
        if (t.text == "request")
        {
            std::string n = member(lx);
            if (n != "UPLOAD_DIR")
                throw ScriptError{"unsupported request variable " + n};
            return var("UPLOAD_DIR");
        }
        if (t.text == "files")
        {
            std::string field = member(lx);
            std::string prop = member(lx);
            for (const auto &f : rq.uploads)
                if (f.field == field)
                {
                    if (prop == "CLIENT_FILENAME")
                        return f.clientFilename;
                    if (prop == "FILENAME")
                        return f.filename;
                    if (prop == "CONTENT_TYPE")
                        return f.contentType;
                    if (prop == "SIZE")
                        return std::to_string(f.size);
                    throw ScriptError{"unsupported upload property " + prop};
                }
            throw ScriptError{"no uploaded file \"" + field + "\""};
        }
        throw ScriptError{"undefined variable " + t.text};
    }

    // Throws when the name is not among the request variables, rather than returning an empty
    // string.
    std::string var(const std::string &n)
    {
        auto it = rq.vars.find(n);
        if (it == rq.vars.end())
            throw ScriptError{"undefined variable " + n};
        return it->second;
    }

    // "rename" maps both paths through DEV_Path and requires each argument to start with '/'. Any
    // other name must be a registered string function. It receives the page handle, the argument
    // count and a null-terminated argv that points into args, which is why args is a non-const
    // reference.
    void call(const std::string &name, std::vector<std::string> &args)
    {
        if (name == "rename")
        {
            if (args.size() != 2)
                throw ScriptError{"rename needs two arguments"};
            std::string from = DEV_Path(args[0]), to = DEV_Path(args[1]);
            if (args[0].empty() || args[0][0] != '/' || args[1].empty() || args[1][0] != '/')
                throw ScriptError{"rename needs absolute paths"};
            if (std::rename(from.c_str(), to.c_str()) != 0)
                throw ScriptError{"rename " + args[0] + " to " + args[1] +
                                  " failed: " + std::strerror(errno)};
            return;
        }
        MaEspStringCFunction fn = lookupEspFunction(name);
        if (!fn)
            throw ScriptError{"undefined function " + name};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        fn(eid, static_cast<int>(args.size()), argv.data());
    }

    MaRequest &rq;
    int eid;
};

// Gives the 1-based line of pos by counting the newlines before it. It reports where a failing
// block starts.
int lineOf(const std::string &page, size_t pos)
{
    return 1 + static_cast<int>(std::count(page.begin(), page.begin() + static_cast<long>(pos), '\n'));
}

} // namespace

// Sends the page with three kinds of content: text outside "<% %>" is copied as it is, "<%= %>"
// values are HTML-escaped, and other blocks are run as calls. The first script error stops the
// page with a 500. The log gets the page, the line and the error. The browser gets the same text
// only when EspErrors is "browser". Text written before the error is not taken back here. Returns
// false on any failure.
bool runEsp(MaRequest &rq, const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        rq.error(404, "Cannot open document for: " + rq.path);
        return false;
    }
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(in.tellg());
    in.seekg(0);
    // The page is read whole into memory, so its size is checked against the script size limit
    // first.
    if (size > rq.config->limits.scriptSize)
    {
        rq.error(500, "Page too big for the script limit: " + rq.path);
        return false;
    }
    std::string page(size, '\0');
    in.read(page.data(), static_cast<std::streamsize>(size));
    rq.contentType = mimeTypeFor(*rq.config, file);
    rq.noCache = true;

    // The handle makes rq reachable from registered functions through espGetRequestHandle until
    // closeHandle below.
    int eid = openHandle(&rq);
    Script script(rq, eid);
    size_t pos = 0;
    bool ok = true;
    while (pos < page.size())
    {
        size_t open = page.find("<%", pos);
        if (open == std::string::npos)
        {
            maWrite(&rq, page.data() + pos, static_cast<int>(page.size() - pos));
            break;
        }
        maWrite(&rq, page.data() + pos, static_cast<int>(open - pos));
        size_t close = page.find("%>", open + 2);
        try
        {
            if (close == std::string::npos)
                throw ScriptError{"script block not closed"};
            std::string code = page.substr(open + 2, close - open - 2);
            if (!code.empty() && code[0] == '=')
                maWriteStr(&rq, htmlEscape(script.expression(code.substr(1))).c_str());
            else
                script.runBlock(code);
        }
        catch (const ScriptError &e)
        {
            char where[64];
            std::snprintf(where, sizeof where, ":%d: ", lineOf(page, open));
            std::string msg = "ESP error in " + rq.path + where + e.what;
            LOG_ERR("%s", printable(msg, 512).c_str());
            rq.error(500, rq.config->espErrorsBrowser ? msg : std::string("Page script error"));
            ok = false;
            break;
        }
        // Reached only when a closing "%>" was found, since a missing one throws above.
        pos = close + 2;
    }
    closeHandle(eid);
    return ok;
}

} // namespace httpd

// Returns -1 for an unknown or closed handle or for null text. Otherwise the write result is
// mapped to -1 or 0.
int espWriteString(int eid, const char *text)
{
    MaRequest *rq = espGetRequestHandle(eid);
    if (!rq || !text)
        return -1;
    return maWriteStr(rq, text) < 0 ? -1 : 0;
}

// Returns null for out-of-range handles and for slots freed by closeHandle.
MaRequest *espGetRequestHandle(int eid)
{
    std::lock_guard<std::mutex> lk(httpd::gPagesMu);
    if (eid < 0 || static_cast<size_t>(eid) >= httpd::gPages.size())
        return nullptr;
    return httpd::gPages[static_cast<size_t>(eid)];
}
