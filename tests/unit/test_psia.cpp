// The PSIA service without a web server: the strict body reader, the path walk
// with its status codes and write rights, and the reply writer.
#include "psia.h"

#include "initval.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// One row of the reader table: a label, the body bytes, whether xml_validate must return a value
// >= 0, and the root name it must report.
struct Body
{
    const char *what;
    std::string body;
    bool parses;
    std::string root; // expected root name; empty: no root or a nameless one
};

// Builds levels nested elements around "x"; nest(2) is "<e0><e1>x</e1></e0>". The table uses 16
// and 17 levels to test the depth limit.
std::string nest(int levels)
{
    std::string open, close;
    for (int i = 0; i < levels; ++i)
    {
        open += "<e" + std::to_string(i) + ">";
        close = "</e" + std::to_string(i) + ">" + close;
    }
    return open + "x" + close;
}

// Counts the root, so many(3) is "<R><c>1</c><c>1</c></R>", three elements in all. The table uses
// 512 and 513 to test the element limit.
std::string many(int elements)
{
    std::string s = "<R>";
    for (int i = 1; i < elements; ++i)
        s += "<c>1</c>";
    return s + "</R>";
}

TEST(PsiaXml, ReaderTable)
{
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // Read as a whole, the table fixes the reader's rules: one prolog, no line break except one at
    // the end of the body, no text before a child, matching end tags, at most 16 levels, 512
    // elements, 2048 bytes of text and 127-character names. A body cut short still parses but
    // reports no root name.
    const Body cases[] = {
        {"compact document", prolog + "<AudioChannel><id>0</id><enabled>true</enabled></AudioChannel>", true,
         "AudioChannel"},
        {"line break after the prolog", prolog + "\n<AudioChannel><id>0</id></AudioChannel>", false, ""},
        {"line break between elements", "<A><id>0</id>\n<x>1</x></A>", false, ""},
        {"trailing line break", "<A><id>0</id></A>\n", true, "A"},
        {"text followed by a child", "<A>text<id>0</id></A>", false, ""},
        {"end tag of another name", "<A><id>0</ix></A>", false, ""},
        {"cut after the first child", "<A><id>0</id>", true, ""},
        {"cut inside a start tag", "<A><id", true, ""},
        {"blank before the '>' of a start tag", "<a >x</a>", true, "a"},
        {"blank before the '>' and attributes", "<a x=\"1\" >x</a>", true, "a"},
        {"text after a child's end tag: a new element the body ends in", "<a><b>1</b>xx</a>", true, ""},
        {"text after a child's end tag, completed with another end tag", "<a><b>1</b>xx</a></q>", false, ""},
        {"second declaration", prolog + prolog + "<A/>", false, ""},
        {"empty body", "", true, ""},
        {"16 levels", nest(16), true, "e0"},
        {"17 levels", nest(17), false, ""},
        {"512 elements", many(512), true, "R"},
        {"513 elements", many(513), false, ""},
        {"text of 2048 bytes", "<A>" + std::string(2048, 'x') + "</A>", true, "A"},
        {"text of 2049 bytes", "<A>" + std::string(2049, 'x') + "</A>", false, ""},
        {"name of 127 characters", "<" + std::string(127, 'n') + ">1</" + std::string(127, 'n') + ">", true,
         std::string(127, 'n')},
        {"name of 128 characters", "<" + std::string(128, 'n') + ">1</" + std::string(128, 'n') + ">", false,
         ""},
    };
    for (const Body &c : cases)
    {
        // A fresh zeroed request per case, because xml_validate stores its parse on it and
        // xml_cleanup frees that parse.
        PSIA_REQUEST rq{};
        int r = xml_validate(&rq, c.body.data(), static_cast<int>(c.body.size()));
        EXPECT_EQ(r >= 0, c.parses) << c.what;
        if (c.parses)
        {
            // A missing root and a root without a name both compare as "".
            std::string name = rq.root && rq.root->name ? rq.root->name : "";
            EXPECT_EQ(name, c.root) << c.what;
        }
        xml_cleanup(&rq);
    }
}

// A write whose body has text after a child's end tag: the body parses (the
// text starts an element the body ends in), the root is left without a name,
// and the answer is a wrong root (6), not a malformed body (5).
TEST(PsiaService, TextAfterAChildIsAWrongRoot)
{
    const struct
    {
        std::string body, status;
    } cases[] = {
        {"<DeviceInfo><deviceName>cam</deviceName>xx</DeviceInfo>", "<statusCode>6</statusCode>"},
        {"<DeviceInfo><deviceName>cam</deviceName>\n</DeviceInfo>", "<statusCode>6</statusCode>"},
        {"<DeviceInfo><deviceName>cam</deviceName></DeviceInfo >", "<statusCode>5</statusCode>"},
    };
    // The first two bodies parse with a nameless root and get 6. The third has a blank before the
    // '>' of an end tag, which makes it malformed, so it gets 5.
    for (const auto &c : cases)
    {
        PSIA_REQUEST rq{};
        rq.method = PSIA_M_PUT;
        rq.path = "/PSIA/System/deviceInfo";
        rq.body = c.body.c_str();
        rq.body_length = static_cast<int>(c.body.size());
        rq.query = "";
        // Priority 0 with credentials passes the rights check, so the body alone decides the
        // status.
        rq.requester_priority = 0;
        rq.has_credentials = 1;
        // Returns the HTTP status and leaves the XML reply on rq; the reply is copied out before
        // clean_psia_request frees it.
        int http = process_psia_request(&rq);
        std::string reply = rq.reply ? rq.reply : "";
        clean_psia_request(&rq);
        EXPECT_EQ(http, 400) << c.body;
        EXPECT_NE(reply.find(c.status), std::string::npos) << c.body << ": " << reply;
    }
}

TEST(PsiaXml, ChildrenByName)
{
    std::string body = "<User><id/><userName>a</userName><password></password><userName>b</userName>"
                       "<x attr=\"1\">t</x></User>";
    PSIA_REQUEST rq{};
    ASSERT_GE(xml_validate(&rq, body.data(), static_cast<int>(body.size())), 0);
    // A self-closing element is stored under the name "id/" with empty text, so a lookup of "id"
    // finds nothing.
    EXPECT_EQ(xml_child_text(rq.root, "id"), nullptr) << "a self-closing id is named id/";
    EXPECT_STREQ(xml_child_text(rq.root, "id/"), "");
    // With two userName children, the lookup returns the second.
    EXPECT_STREQ(xml_child_text(rq.root, "userName"), "b") << "a later element replaces an earlier one";
    EXPECT_STREQ(xml_child_text(rq.root, "password"), "");
    EXPECT_STREQ(xml_child_text(rq.root, "x"), "t");
    // Attributes are kept as the raw text that follows the element name in the start tag.
    EXPECT_STREQ(xml_child(rq.root, "x")->attributes, "attr=\"1\"");
    xml_cleanup(&rq);
}

TEST(PsiaXml, WriterEscapesAndGrows)
{
    PSIA_REQUEST rq{};
    ASSERT_EQ(xadd_init(&rq), 200);
    // All five characters with special meaning in XML come out as entities.
    xadd_elem(&rq, "v", "<a href='x'>&\"");
    EXPECT_STREQ(rq.reply, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
                           "<v>&lt;a href=&apos;x&apos;&gt;&amp;&quot;</v>");
    // 5000 bytes of text force the reply buffer to grow; the test expects the capacity to be
    // exactly 30000 afterwards, and the text to be intact.
    std::string big(5000, 'z');
    xadd_elem(&rq, "big", big.c_str());
    EXPECT_EQ(rq.reply_capacity, 30000);
    EXPECT_NE(std::string(rq.reply).find("<big>" + big + "</big>"), std::string::npos);
    xadd_cleanup(&rq);
}

// Whatever a stored text holds, the document stays well-formed UTF-8.
TEST(PsiaXml, WriterEmitsOnlyWellFormedUtf8)
{
    PSIA_REQUEST rq{};
    ASSERT_EQ(xadd_init(&rq), 200);
    // The control byte, the stray byte and each byte of the two-byte ill-formed pair are each
    // replaced by the same three-byte sequence, while x, y and z pass unchanged.
    xadd_elem(&rq, "a", "x\x01y\xFFz\xC0\xAF");
    // Well-formed multi-byte sequences are copied unchanged.
    xadd_elem(&rq, "b", "\xE2\x80\xAEok\xC3\xA9");
    EXPECT_STREQ(rq.reply, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
                           "<a>x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD</a>"
                           "<b>\xE2\x80\xAEok\xC3\xA9</b>");
    xadd_cleanup(&rq);
}

// One request of the walk table with the HTTP status it must get. contains is a piece the reply
// must hold, or "" when an error reply must be the bare prolog.
struct Call
{
    int method;
    std::string path;
    int priority; // requester priority (4: nobody)
    int http;
    const char *contains;
};

TEST(PsiaService, WalkAndStatusTable)
{
    // Resource ids have upper bounds: preset 31 is found while 32 is 404, and channel 2 and
    // interface 1 are 404. Paths are case sensitive. A bare service node such as /PSIA/System is
    // 404, a 64-character segment is 404, and a method a resource does not offer gives 405.
    const Call calls[] = {
        {PSIA_M_GET, "/PSIA/index", 4, 200, "<name>Custom</name>"},
        {PSIA_M_GET, "/PSIA/System/index", 4, 200, "<name>Streaming</name>"},
        {PSIA_M_GET, "/PSIA/Streaming/channels/0/index", 4, 200, "<ResourceList"},
        {PSIA_M_GET, "/PSIA/indexr", 4, 200, "<name>logging</name>"},
        {PSIA_M_GET, "/PSIA/System/description", 4, 200, "<function>Root Service</function>"},
        {PSIA_M_GET, "/PSIA", 4, 404, ""},
        {PSIA_M_GET, "/PSIA/", 4, 404, ""},
        {PSIA_M_GET, "/PSIA/System", 4, 404, ""},
        {PSIA_M_GET, "/PSIA/system/deviceInfo", 4, 404, ""},
        {PSIA_M_GET, "/PSIA/System/" + std::string(64, 'a'), 4, 404, ""},
        {PSIA_M_HEAD, "/PSIA/System/status", 4, 405, ""},
        {PSIA_M_PUT, "/PSIA/System/status", 0, 405, ""},
        {PSIA_M_GET, "/PSIA/System/reboot", 0, 405, ""},
        {PSIA_M_GET, "/PSIA/System/configurationData", 4, 200, ""},
        {PSIA_M_GET, "/PSIA/System/IO/inputs", 4, 200, "<IOInputPortList"},
        {PSIA_M_GET, "/PSIA/System/Network/interfaces/0/discovery", 4, 200, "<Zeroconf><enabled>0</enabled>"},
        {PSIA_M_GET, "/PSIA/System/Network/interfaces/1", 4, 404, ""},
        {PSIA_M_POST, "/PSIA/Streaming/channels", 0, 405, ""},
        {PSIA_M_GET, "/PSIA/Streaming/channels/2", 4, 404, ""},
        {PSIA_M_GET, "/PSIA/PTZ/channels/0/presets/31", 4, 200, ""},
        {PSIA_M_GET, "/PSIA/PTZ/channels/0/presets/32", 4, 404, ""},
        {PSIA_M_GET, "/PSIA/PTZ/channels/0/homePosition", 4, 405, ""},
        // A segment that repeats an earlier one is matched where it stands.
        {PSIA_M_GET, "/PSIA/PTZ/channels/0/presets/0/index", 4, 200, "<ResourceList"},
        {PSIA_M_PUT, "/PSIA/PTZ/channels/0/presets/0/goto", 3, 403, "<statusCode>4</statusCode>"},
        {PSIA_M_GET, "/PSIA/PTZ/channels/0/presets/0/goto/x", 4, 404, ""},
        {PSIA_M_GET, "/PSIA/Custom/motionDetection", 4, 404, ""},
        // Writes: a requester without the right is asked to log in (401, the
        // form adds the challenge); a write the device does not carry out
        // answers statusCode 4, a bad body 5 or 6.
        {PSIA_M_PUT, "/PSIA/PTZ/channels/0/continuous", 4, 401, ""},
        {PSIA_M_GET, "/PSIA/Security/AAA/users", 4, 401, ""}, // user names only for the administrator
        {PSIA_M_GET, "/PSIA/Security/AAA/users", 1, 401, ""},
        {PSIA_M_GET, "/PSIA/Security/AAA/users", 0, 200, "<UserList"},
        {PSIA_M_PUT, "/PSIA/PTZ/channels/0/continuous", 3, 403, "<statusCode>4</statusCode>"},
        {PSIA_M_PUT, "/PSIA/System/reboot", 3, 401, ""},
        {PSIA_M_POST, "/PSIA/Security/AAA/users", 1, 401, ""},
        {PSIA_M_POST, "/PSIA/Security/AAA/users", 0, 400, "<requestURL>/PSIA/Security/AAA/users</requestURL>"},
        {PSIA_M_PUT, "/PSIA/System/deviceInfo", 3, 400, "<statusCode>6</statusCode>"},
        {PSIA_M_PUT, "/PSIA/System/factoryReset", 1, 403, "<statusString>Invalid Operation</statusString>"},
        {PSIA_M_PUT, "/PSIA/System/Network/interfaces/0/ipAddress", 3, 401, ""},
        {PSIA_M_PUT, "/PSIA/System/Network/interfaces/0/ipAddress", 1, 400, "<statusCode>5</statusCode>"},
        // Live video is for users; nothing feeds the stream here: refused at once.
        {PSIA_M_GET, "/PSIA/Streaming/channels/0/http", 4, 401, ""},
        {PSIA_M_GET, "/PSIA/Streaming/channels/0/http", 3, 503, "<statusString>Device Busy</statusString>"},
    };
    // Rights depend on the priority number, where lower means more: the user list is 200 at 0 but
    // 401 at 1 and 4.
    for (const Call &c : calls)
    {
        PSIA_REQUEST rq{};
        rq.method = c.method;
        rq.path = c.path.c_str();
        rq.body = "";
        rq.query = "";
        rq.requester_priority = c.priority;
        // Credentials go with every priority below 4, the value that stands for nobody.
        rq.has_credentials = c.priority < 4;
        int http = process_psia_request(&rq);
        std::string reply = rq.reply ? rq.reply : "";
        clean_psia_request(&rq);
        EXPECT_EQ(http, c.http) << c.method << " " << c.path << ": " << reply;
        // rfind from position 0 is a starts-with test: every reply, error replies included, opens
        // with the prolog.
        EXPECT_EQ(reply.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0), 0u) << c.path;
        if (*c.contains)
        {
            EXPECT_NE(reply.find(c.contains), std::string::npos) << c.path << ": " << reply;
        }
        else if (c.http >= 400)
        {
            // An error row with no expected piece must carry nothing beyond the prolog.
            EXPECT_EQ(reply, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>") << c.path;
        }
    }
}

TEST(PsiaService, LongReplyIsWhole)
{
    PSIA_REQUEST rq{};
    rq.method = PSIA_M_GET;
    rq.path = "/PSIA/Security/indexr";
    rq.requester_priority = 4;
    // Priority 4 is enough to read indexr.
    EXPECT_EQ(process_psia_request(&rq), 200);
    std::string reply = rq.reply;
    clean_psia_request(&rq);
    // The reply passes 3000 bytes yet still ends in its closing tag, so growing the buffer keeps
    // all of it.
    EXPECT_GT(reply.size(), 3000u);
    EXPECT_EQ(reply.substr(reply.size() - 15), "</ResourceList>");
}
} // namespace

// ---- the framework's smaller pieces, the provided resources and the Custom tree ----------
namespace
{
// The prolog the writer emits. It has a blank before "?>", unlike the prolog used in request
// bodies at the top of the reader table.
const std::string kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

std::string fixture(const char *name)
{
    // Fixtures come from IPCAM_FIXTURES if it is set, else from tests/fixtures relative to the
    // working directory. A file that cannot be read yields "", which callers assert against.
    const char *dir = std::getenv("IPCAM_FIXTURES");
    std::ifstream in(std::string(dir ? dir : "tests/fixtures") + "/psia/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// xmllint's verdict on a document: "" when well formed, its complaint otherwise.
std::string xmllint(const std::string &doc)
{
    // When xmllint is not installed, every document counts as well formed and the check passes.
    if (access("/usr/bin/xmllint", X_OK) != 0)
        return "";
    // mkstemp replaces the XXXXXX in place, so path must be a writable array.
    char path[] = "/tmp/psia-doc-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "no temporary file";
    // A short write is remembered, but the file is still checked and removed; it is reported only
    // at the end.
    bool whole = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
    close(fd);
    // 2>&1 sends xmllint's complaints, which go to stderr, through the pipe.
    std::string cmd = std::string("/usr/bin/xmllint --noout ") + path + " 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r"))
    {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        int rc = pclose(p);
        // A nonzero exit with no output still counts as a complaint, so the result is never "" in
        // that case.
        if (rc != 0 && out.empty())
            out = "xmllint failed";
    }
    unlink(path);
    // "short write" takes precedence over whatever xmllint said about a partial file.
    return whole ? out : "short write";
}

// A root element of the service's documents, its namespace and its end.
void expect_document(const std::string &reply, const std::string &root, const std::string &what)
{
    // The start tag must carry version and xmlns exactly, in this order, right after the prolog.
    EXPECT_EQ(reply.rfind(kProlog + "<" + root + " version=\"1.0\" xmlns=\"urn:psialliance-org\">", 0), 0u)
        << what << ": " << reply;
    // "</" + root + ">" is root.size() + 3 characters. The guard keeps substr from throwing on a
    // reply shorter than that, comparing the whole reply instead.
    EXPECT_EQ(reply.size() >= root.size() + 3 ? reply.substr(reply.size() - root.size() - 3) : reply,
              "</" + root + ">")
        << what;
    EXPECT_EQ(xmllint(reply), "") << what << ": " << reply;
}

struct Served
{
    int http;
    std::string reply;
};

// One request walked from root, as the service walks it.
Served serve(PSIA_NODE *root, int method, const std::string &path, int priority = 3, const std::string &body = "")
{
    // Walks path from the given subtree with process_branch and sets up the writer itself. This
    // lets a test serve a tree it built by hand; priority defaults to 3.
    PSIA_REQUEST rq{};
    rq.method = method;
    rq.path = path.c_str();
    rq.body = body.c_str();
    rq.body_length = static_cast<int>(body.size());
    rq.query = "";
    rq.requester_priority = priority;
    rq.has_credentials = priority < 4;
    EXPECT_EQ(xadd_init(&rq), 200);
    // The reply is copied before xml_cleanup frees any parsed body and xadd_cleanup frees the
    // reply.
    Served s{process_branch(&rq, root), rq.reply ? rq.reply : ""};
    xml_cleanup(&rq);
    xadd_cleanup(&rq);
    return s;
}

// Concatenates the patterns of the direct children in list order, "" for a null node. A node with
// children /index and /0 gives "/index/0".
std::string children(const PSIA_NODE *n)
{
    std::string s;
    for (const PSIA_NODE *c = n ? n->first_child : nullptr; c; c = c->next_sibling)
        s += c->pattern;
    return s;
}

// The first direct child whose pattern matches exactly, or null if there is none or n is null.
const PSIA_NODE *child(const PSIA_NODE *n, const char *pattern)
{
    for (const PSIA_NODE *c = n ? n->first_child : nullptr; c; c = c->next_sibling)
        if (std::strcmp(c->pattern, pattern) == 0)
            return c;
    return nullptr;
}
} // namespace

TEST(PsiaXml, RequiredFieldsAndMask)
{
    const struct
    {
        int n, field, mask;
    } cases[] = {
        {-1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {2, 2, 3}, {3, 4, 7}, {31, 0x40000000, 0x7FFFFFFF},
        {32, static_cast<int>(0x80000000u), -1}, {33, 0, -1},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(xml_required_field(c.n), c.field) << c.n;
        EXPECT_EQ(xml_required_mask(c.n), c.mask) << c.n;
    }
}

TEST(PsiaXml, InitClearsTheParse)
{
    std::string body = "<A><b>1</b></A>";
    PSIA_REQUEST rq{};
    ASSERT_GE(xml_validate(&rq, body.data(), static_cast<int>(body.size())), 0);
    ASSERT_NE(rq.root, nullptr);
    PSIA_XML_ELEMENT *root = rq.root;
    // xml_init resets the parse fields to empty without freeing the tree that root pointed to.
    EXPECT_EQ(xml_init(&rq), 200);
    EXPECT_EQ(rq.root, nullptr);
    EXPECT_EQ(rq.prolog, nullptr);
    EXPECT_EQ(rq.next_element_id, 0);
    // Without putting the root back, xml_cleanup would have nothing to free and the parsed tree
    // would leak.
    rq.root = root; // freed by its owner
    xml_cleanup(&rq);
}

TEST(PsiaXml, WriterTextFlushAndLongPieces)
{
    PSIA_REQUEST rq{};
    ASSERT_EQ(xadd_init(&rq), 200);
    // Formatted like printf and appended without escaping, unlike xadd_elem.
    xadd_text(&rq, "<%s a='%d'>&", "raw", 7);
    EXPECT_EQ(std::string(rq.reply), kProlog + "<raw a='7'>&") << "text is appended unchanged";
    // Flushing empties the reply, prolog included, and sets the length to 0.
    xadd_flush(&rq);
    EXPECT_EQ(rq.reply_length, 0);
    EXPECT_STREQ(rq.reply, "");
    // A piece longer than the writer's 256-byte buffer (a long request path) is written whole.
    std::string path = "/PSIA/" + std::string(1000, 'p');
    xadd_elem(&rq, "requestURL", path.c_str());
    xadd_printf(&rq, "<n>%d</n>", 42);
    EXPECT_EQ(std::string(rq.reply), "<requestURL>" + path + "</requestURL><n>42</n>");
    // reply_length must keep matching the string's real length after long pieces.
    EXPECT_EQ(rq.reply_length, static_cast<int>(std::strlen(rq.reply)));
    xadd_cleanup(&rq);
}

TEST(PsiaTree, DescriptionSlots)
{
    // A null parent makes n a root node; delete_tree at the end frees it.
    PSIA_NODE *n = add_node(nullptr, "/x", PSIA_RESOURCE, nullptr);
    ASSERT_NE(n, nullptr);
    using Setter = int (*)(PSIA_NODE *, const char *);
    const struct
    {
        Setter set;
        // method selects which of the four per-method descriptions a setter fills and slot selects
        // the field within it, so the 20 rows cover every pair.
        PSIA_NODE_DESC PSIA_NODE::*method;
        const char *PSIA_NODE_DESC::*slot;
    } slots[] = {
        {desc_get_query, &PSIA_NODE::desc_get, &PSIA_NODE_DESC::query},
        {desc_get_inbound, &PSIA_NODE::desc_get, &PSIA_NODE_DESC::inbound},
        {desc_get_function, &PSIA_NODE::desc_get, &PSIA_NODE_DESC::function},
        {desc_get_result, &PSIA_NODE::desc_get, &PSIA_NODE_DESC::result},
        {desc_get_notes, &PSIA_NODE::desc_get, &PSIA_NODE_DESC::notes},
        {desc_put_query, &PSIA_NODE::desc_put, &PSIA_NODE_DESC::query},
        {desc_put_inbound, &PSIA_NODE::desc_put, &PSIA_NODE_DESC::inbound},
        {desc_put_function, &PSIA_NODE::desc_put, &PSIA_NODE_DESC::function},
        {desc_put_result, &PSIA_NODE::desc_put, &PSIA_NODE_DESC::result},
        {desc_put_notes, &PSIA_NODE::desc_put, &PSIA_NODE_DESC::notes},
        {desc_post_query, &PSIA_NODE::desc_post, &PSIA_NODE_DESC::query},
        {desc_post_inbound, &PSIA_NODE::desc_post, &PSIA_NODE_DESC::inbound},
        {desc_post_function, &PSIA_NODE::desc_post, &PSIA_NODE_DESC::function},
        {desc_post_result, &PSIA_NODE::desc_post, &PSIA_NODE_DESC::result},
        {desc_post_notes, &PSIA_NODE::desc_post, &PSIA_NODE_DESC::notes},
        {desc_delete_query, &PSIA_NODE::desc_delete, &PSIA_NODE_DESC::query},
        {desc_delete_inbound, &PSIA_NODE::desc_delete, &PSIA_NODE_DESC::inbound},
        {desc_delete_function, &PSIA_NODE::desc_delete, &PSIA_NODE_DESC::function},
        {desc_delete_result, &PSIA_NODE::desc_delete, &PSIA_NODE_DESC::result},
        {desc_delete_notes, &PSIA_NODE::desc_delete, &PSIA_NODE_DESC::notes},
    };
    // Twenty distinct texts, so a setter that writes the wrong slot is caught.
    static const char kTexts[20][4] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                       "10", "11", "12", "13", "14", "15", "16", "17", "18", "19"};
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(slots[i].set(n, kTexts[i]), 0) << i;
    // Each setter filled its own slot and no other.
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ((n->*slots[i].method).*slots[i].slot, kTexts[i]) << i;
    // A zeroed node that add_node did not make is refused with -1 and left unchanged, and so is
    // null.
    PSIA_NODE fake{}; // not a node: refused
    EXPECT_EQ(desc_delete_notes(&fake, "x"), -1);
    EXPECT_EQ(desc_get_query(nullptr, "x"), -1);
    EXPECT_EQ(fake.desc_delete.notes, nullptr);
    delete_tree(n);
}

TEST(PsiaTree, SegmentHelpers)
{
    using Url = void (*)(char *, int, int);
    using Index = int (*)(const char *);
    for (Url url : {get_channel_url, get_network_url, get_ntpserver_url})
    {
        char seg[16];
        // Each writer formats the id as "/<id>".
        url(seg, sizeof seg, 31);
        EXPECT_STREQ(seg, "/31");
        char tiny[3];
        // A 3-byte buffer holds "/1" and its terminator: the output is cut and never overruns.
        url(tiny, sizeof tiny, 123);
        EXPECT_STREQ(tiny, "/1") << "cut to the buffer, never past it";
    }
    const struct
    {
        const char *segment;
        int index;
    } cases[] = {{"/0", 0}, {"/17", 17}, {"/3/status", 3}, {"/x", -1}, {"17", -1}, {"/", -1}, {"", -1},
                 {nullptr, -1}, {"/99999999999", -1}};
    for (Index index : {get_channel_index, get_network_index, get_ntpserver_index})
        for (const auto &c : cases)
            EXPECT_EQ(index(c.segment), c.index) << (c.segment ? c.segment : "(null)");
    // The test expects every one of these counts to be 1.
    for (int (*count)() : {get_network_count, get_ntpserver_count, get_channel_count, get_region_count,
                           get_event_count})
        EXPECT_EQ(count(), 1);
}

// The Custom tree: built under a service node as custom_analytics builds it,
// its shape checked, and every resource walked with every method.
TEST(PsiaCustom, TreeBuiltAndWalked)
{
    PSIA_NODE *root = add_node(nullptr, "/PSIA", PSIA_SERVICE, nullptr);
    PSIA_NODE *custom = add_node(root, "/Custom", PSIA_SERVICE, custom_analytics);
    add_std_ird(custom);

    // The shape custom_build_tree gives, on a node of its own.
    PSIA_NODE *shape = add_node(nullptr, "/Custom", PSIA_SERVICE, nullptr);
    ASSERT_EQ(custom_build_tree(shape), 200);
    const PSIA_NODE *md = child(shape, "/motionDetection");
    EXPECT_EQ(children(shape), "/motionDetection");
    EXPECT_EQ(children(md), "/index/description/0");
    EXPECT_EQ(children(child(md, "/0")), "/index/indexr/description/regions");
    EXPECT_EQ(children(child(child(md, "/0"), "/regions")), "/index/indexr/description/0");
    // A region has /index and /description but no /indexr, which matches the 404 for its indexr
    // below.
    EXPECT_EQ(children(child(child(child(md, "/0"), "/regions"), "/0")), "/index/description");
    delete_tree(shape);

    const std::string md_body = fixture("motion_detection.xml");
    const std::string region_body = fixture("motion_region.xml");
    ASSERT_FALSE(md_body.empty());
    ASSERT_FALSE(region_body.empty());
    // Cuts the first <name>...</name>, tags included. For "<x>1</x>": a = 0, b = 4, and 4 + 1 + 3
    // - 0 = 8 characters are erased. If the element is absent, a marker text that is not XML comes
    // back, and the write then fails.
    auto without = [](std::string doc, const std::string &name)
    {
        size_t a = doc.find("<" + name + ">");
        size_t b = doc.find("</" + name + ">", a);
        return a == std::string::npos || b == std::string::npos ? std::string("(no " + name + ")")
                                                                 : doc.erase(a, b + name.size() + 3 - a);
    };
    const std::string base = "/PSIA/Custom/motionDetection";
    const struct
    {
        int method;
        std::string path;
        int priority;
        std::string body;
        int http;
        std::string root;     // document root of a read
        std::string contains; // or a piece of the reply
    } calls[] = {
        {PSIA_M_GET, base, 4, "", 200, "MotionDetectionList", ""},
        {PSIA_M_GET, base + "/0", 4, "", 200, "MotionDetection", "<id>0</id>"},
        {PSIA_M_GET, base + "/0/regions", 4, "", 200, "MotionDetectionRegionList", ""},
        {PSIA_M_GET, base + "/0/regions/0", 4, "", 200, "MotionDetectionRegion", "<positionX>0</positionX>"},
        {PSIA_M_GET, base + "/index", 4, "", 200, "", "<name>Custom</name>"},
        {PSIA_M_GET, base + "/0/regions/0/description", 4, "", 200, "", "<ResourceDescription"},
        {PSIA_M_GET, base + "/0/regions/0/indexr", 4, "", 404, "", ""},
        {PSIA_M_GET, base + "/1", 4, "", 404, "", ""},
        {PSIA_M_GET, base + "/0/regions/1", 4, "", 404, "", ""},
        {PSIA_M_GET, "/PSIA/Custom", 4, "", 404, "", ""},
        {PSIA_M_PUT, base, 3, md_body, 405, "", ""},
        {PSIA_M_POST, base + "/0", 3, md_body, 405, "", ""},
        {PSIA_M_POST, base + "/0/regions/0", 3, region_body, 405, "", ""},
        // Writes: a user's; every field present, nothing carried out (4);
        // a missing field or another root 6, a broken body 5.
        {PSIA_M_PUT, base + "/0", 4, md_body, 401, "", ""},
        {PSIA_M_PUT, base + "/0", 3, md_body, 403, "", "<statusCode>4</statusCode>"},
        {PSIA_M_PUT, base + "/0", 3, without(md_body, "regionType"), 400, "", "<statusCode>6</statusCode>"},
        {PSIA_M_PUT, base + "/0", 3, without(md_body, "columnGranularity"), 400, "", "<statusCode>6</statusCode>"},
        {PSIA_M_PUT, base + "/0", 3, without(md_body, "Grid"), 400, "", "<statusCode>6</statusCode>"},
        {PSIA_M_PUT, base + "/0", 3, region_body, 400, "", "<statusCode>6</statusCode>"},
        {PSIA_M_PUT, base + "/0", 3, md_body.substr(0, md_body.find("?>") + 2) + "\n" + md_body.substr(md_body.find("?>") + 2),
         400, "", "<statusCode>5</statusCode>"},
        {PSIA_M_PUT, base + "/0/regions", 3, region_body, 403, "", "<statusCode>4</statusCode>"},
        {PSIA_M_PUT, base + "/0/regions", 3, without(region_body, "maskEnabled"), 400, "",
         "<statusCode>6</statusCode>"},
        {PSIA_M_PUT, base + "/0/regions/0", 3, region_body, 403, "", "<statusCode>4</statusCode>"},
        {PSIA_M_PUT, base + "/0/regions/0", 3, without(region_body, "RegionCoordinates"), 400, "",
         "<statusCode>6</statusCode>"},
        {PSIA_M_PUT, base + "/0/regions/0", 3, without(region_body, "detectionThreshold"), 400, "",
         "<statusCode>6</statusCode>"},
        {PSIA_M_POST, base + "/0/regions", 3, region_body, 403, "", "<statusCode>4</statusCode>"},
        {PSIA_M_DELETE, base + "/0/regions", 3, "", 403, "", "<statusCode>4</statusCode>"},
        {PSIA_M_DELETE, base + "/0/regions/0", 3, "", 403, "",
         "<requestURL>/PSIA/Custom/motionDetection/0/regions/0</requestURL>"},
        {PSIA_M_DELETE, base + "/0/regions/0", 4, "", 401, "", ""},
    };
    for (const auto &c : calls)
    {
        std::string what = std::to_string(c.method) + " " + c.path;
        Served s = serve(root, c.method, c.path, c.priority, c.body);
        // The walk builds the branch under /Custom on every request: drop it again.
        delete_tree(custom->first_child);
        // delete_tree receives only a copy of the pointer and cannot null the field, so it is
        // cleared here before add_std_ird rebuilds the node.
        custom->first_child = nullptr;
        add_std_ird(custom);
        EXPECT_EQ(s.http, c.http) << what << ": " << s.reply;
        if (!c.root.empty())
            expect_document(s.reply, c.root, what);
        if (!c.contains.empty())
        {
            EXPECT_NE(s.reply.find(c.contains), std::string::npos) << what << ": " << s.reply;
            // A reply checked for a piece must still be well formed.
            EXPECT_EQ(xmllint(s.reply), "") << what;
        }
        // With neither a root nor a piece expected, the reply must be the bare prolog.
        if (c.root.empty() && c.contains.empty())
            EXPECT_EQ(s.reply, kProlog) << what;
    }
    // Nothing in the walks above may have set the tree's failure flag.
    EXPECT_FALSE(psia_tree_failed());
    delete_tree(root);
}

// The System IO ports through their node callbacks, on a tree of their own.
TEST(PsiaProvided, IoPortsThroughTheirCallbacks)
{
    // Ports 0, 2 and 9, each with its read callbacks, under a tree of their own served by serve.
    PSIA_NODE *io = add_node(nullptr, "/IO", PSIA_SERVICE, nullptr);
    PSIA_NODE *inputs = add_node(io, "/inputs", PSIA_RESOURCE, nullptr);
    PSIA_NODE *outputs = add_node(io, "/outputs", PSIA_RESOURCE, nullptr);
    for (const char *seg : {"/0", "/2", "/9"})
    {
        PSIA_NODE *in = add_node(inputs, seg, PSIA_RESOURCE, system_IO_inputs_id);
        add_node(in, "/status", PSIA_RESOURCE, system_IO_inputs_id_status);
        PSIA_NODE *out = add_node(outputs, seg, PSIA_RESOURCE, system_IO_outputs_id);
        add_node(out, "/trigger", PSIA_RESOURCE, system_IO_outputs_id_trigger);
        add_node(out, "/status", PSIA_RESOURCE, system_IO_outputs_id_status);
    }
    // gInitVal is shared by all tests, so its sensor-type bytes are saved here and restored after
    // the calls.
    uint8_t saved[sizeof gInitVal.SER_SENSORTYPE];
    std::memcpy(saved, gInitVal.SER_SENSORTYPE, sizeof saved);
    // The expected triggering types of inputs 0 and 2 below depend on these two entries.
    gInitVal.SER_SENSORTYPE[0] = 3;
    gInitVal.SER_SENSORTYPE[2] = 2;
    const struct
    {
        int method;
        std::string path;
        int priority;
        int http;
        std::string root;
        std::string contains;
    } calls[] = {
        {PSIA_M_GET, "/IO/inputs/0", 4, 200, "IOInputPort", "<id>0</id><triggeringType>disable</triggeringType>"},
        {PSIA_M_GET, "/IO/inputs/2", 4, 200, "IOInputPort", "<id>2</id><triggeringType>low</triggeringType>"},
        {PSIA_M_GET, "/IO/inputs/9", 4, 200, "", ""}, // no such input: no document
        {PSIA_M_GET, "/IO/inputs/2/status", 4, 200, "IOPortStatus",
         "<ioPortID>2</ioPortID><ioPortType>input</ioPortType><ioState>inactive</ioState>"},
        {PSIA_M_GET, "/IO/outputs/2", 4, 200, "IOOutputPort",
         "<PowerOnState><defaultState>low</defaultState><outputState>high</outputState></PowerOnState>"},
        {PSIA_M_GET, "/IO/outputs/0/status", 4, 200, "IOPortStatus",
         "<ioPortType>output</ioPortType><ioState>inactive</ioState>"},
        {PSIA_M_GET, "/IO/outputs/0/trigger", 4, 405, "", ""},
        {PSIA_M_PUT, "/IO/inputs/0/status", 3, 405, "", ""},
        {PSIA_M_PUT, "/IO/outputs/0/status", 3, 405, "", ""},
        {PSIA_M_POST, "/IO/inputs/0", 3, 405, "", ""},
        {PSIA_M_PUT, "/IO/inputs/0", 4, 401, "", ""},
        {PSIA_M_PUT, "/IO/outputs/0/trigger", 4, 401, "", ""},
        {PSIA_M_PUT, "/IO/inputs/0", 3, 403, "", "<statusCode>4</statusCode>"},
        {PSIA_M_PUT, "/IO/outputs/2", 3, 403, "", "<statusCode>4</statusCode>"},
        {PSIA_M_PUT, "/IO/outputs/2/trigger", 3, 403, "", "<requestURL>/IO/outputs/2/trigger</requestURL>"},
    };
    for (const auto &c : calls)
    {
        std::string what = std::to_string(c.method) + " " + c.path;
        // Served from the IO node itself, so paths begin at /IO.
        Served s = serve(io, c.method, c.path, c.priority);
        EXPECT_EQ(s.http, c.http) << what << ": " << s.reply;
        if (!c.root.empty())
            expect_document(s.reply, c.root, what);
        if (!c.contains.empty())
            EXPECT_NE(s.reply.find(c.contains), std::string::npos) << what << ": " << s.reply;
        if (c.root.empty() && c.contains.empty())
            EXPECT_EQ(s.reply, kProlog) << what;
    }
    // Restored before the tree is freed, so later tests see the original values.
    std::memcpy(gInitVal.SER_SENSORTYPE, saved, sizeof saved);
    delete_tree(io);
}

// Every read handler that no node reaches: its document, well formed.
TEST(PsiaProvided, ReadDocuments)
{
    // A lone node with pattern "/0" is passed as the node argument to each handler.
    PSIA_NODE *node = add_node(nullptr, "/0", PSIA_RESOURCE, nullptr);
    const struct
    {
        PSIA_HANDLER handler;
        const char *what;
        std::string root; // empty: no document
        std::string contains;
    } reads[] = {
        {retrieve_system_time, "time", "Time", "<timeMode>manual</timeMode><localTime>"},
        {retrieve_system_time_localtime, "localtime", "Time", "<localTime>"},
        {retrieve_system_time_timezone, "timezone", "Time", "<timeZone>"},
        {retrieve_system_time_ntpservers, "ntpservers", "NtpServerList", "<NtpServer "},
        {retrieve_system_time_ntpservers_id, "ntpserver 0", "NtpServer", "<hostName>"},
        {retrieve_system_video_channels_id_overlays, "overlays", "VideoOverlay", "<TextOverlayList "},
        {retrieve_system_video_channels_id_overlays_text, "text overlays", "TextOverlayList", "<TextOverlay "},
        {retrieve_system_video_channels_id_overlays_text_id, "text overlay", "TextOverlay",
         "<verticalAlignType>"},
        {retrieve_system_video_channels_id_overlays_image, "image overlays", "ImageOverlayList",
         "<ImageOverlay "},
        {retrieve_system_video_channels_id_overlays_image_id, "image overlay", "ImageOverlay",
         "<transparentColor>"},
        {retrieve_system_video_channels_id_privacymask, "privacy mask", "PrivacyMask",
         "<enabled>TRUE</enabled>"},
        {retrieve_custom_event, "event", "EventNotification", "<EvenNotificationMethods "},
        {retrieve_custom_event_triggers, "triggers", "EventTriggerList", "<EventTrigger "},
        {retrieve_custom_event_triggers_id, "trigger", "EventTrigger", "<EventTriggerNotificationList "},
        {retrieve_custom_event_triggers_id_notifications, "trigger notifications",
         "EventTriggerNotificationList", "<EventTriggerNotification "},
        {retrieve_custom_event_triggers_id_notifications_id, "trigger notification", "EventTriggerNotification",
         "<notificationMethod>"},
        {retrieve_custom_event_schedule, "schedule", "EventSchedule", "<DateTimeRange><beginDateTime>"},
        {retrieve_custom_event_notification, "methods", "EvenNotificationMethods", "<FTPFormat>"},
        {retrieve_custom_event_notification_mailing, "mailings", "MailingNotificationList", ""},
        {retrieve_custom_event_notification_mailing_id, "mailing", "MailingNotification",
         "<password></password>"},
        {retrieve_custom_event_notification_ftp, "ftps", "FTPNotificationList", ""},
        {retrieve_custom_event_notification_ftp_id, "ftp", "FTPNotification", "<uploadPath>"},
        {retrieve_custom_event_notification_httpHost, "http hosts", "HttpHostNotificationList", ""},
        {retrieve_custom_event_notification_httpHost_id, "http host", "HttpHostNotification", "<url>"},
        {retrieve_system_supportreport, "support report", "", ""},
        {retrieve_streaming_channels_id_picture, "picture", "", ""},
        {retrieve_streaming_channels_id_picture_capabilities, "picture capabilities", "", ""},
    };
    for (const auto &r : reads)
    {
        PSIA_REQUEST rq{};
        rq.method = PSIA_M_GET;
        // Handlers write into the reply, so the writer is set up first.
        ASSERT_EQ(xadd_init(&rq), 200);
        // PSIA_OK even for the handlers that write no document.
        EXPECT_EQ(r.handler(&rq, node), PSIA_OK) << r.what;
        std::string reply = rq.reply;
        xadd_cleanup(&rq);
        if (r.root.empty())
        {
            // The three handlers without a root add nothing after the prolog.
            EXPECT_EQ(reply, kProlog) << r.what;
            continue;
        }
        expect_document(reply, r.root, r.what);
        EXPECT_NE(reply.find(r.contains), std::string::npos) << r.what << ": " << reply;
    }
    delete_tree(node);
}

// Every write handler that no node reaches: a complete body is checked and not
// carried out (4); each required field missing, another root (6); a broken body (5).
TEST(PsiaProvided, WritesCheckTheirBodies)
{
    // An empty list for handlers whose body has no single field whose absence alone gives 6.
    const std::vector<std::string> none;
    const struct
    {
        PSIA_HANDLER handler;
        const char *what;
        const char *body;                  // fixture; null: the handler reads no body
        std::vector<std::string> required; // fields whose absence gives 6
    } writes[] = {
        {update_system_time, "time", "time.xml", {"timeMode", "localTime", "timeZone"}},
        {update_system_time_ntpservers_id, "ntpserver", "ntp_server.xml",
         {"hostName", "ipAddress", "ipv6Address", "portNo"}},
        {update_system_video_channels_id_overlays_text_id, "text overlay", "text_overlay.xml",
         {"id", "enabled", "timeStamp", "positionX", "positionY", "message", "fontSize", "fontColor",
          "backgroundColor", "horizontalAlignType", "verticalAlignType"}},
        {update_system_video_channels_id_overlays_image_id, "image overlay", "image_overlay.xml",
         {"id", "enabled", "timeStamp", "imageName", "positionX", "positionY", "transparentColorEnabled",
          "transparentColor"}},
        {update_system_video_channels_id_privacymask, "privacy mask", "privacy_mask.xml", none},
        {update_custom_event_triggers_id, "trigger", "event_trigger.xml",
         {"id", "eventType", "eventDescription", "inputIOPortID"}},
        {update_custom_event_triggers_id_notifications_id, "trigger notification", "event_trigger.xml",
         {"id", "eventType", "eventDescription", "inputIOPortID"}},
        {update_custom_event_schedule, "schedule", "event_trigger.xml",
         {"id", "eventType", "eventDescription", "inputIOPortID"}},
        {update_custom_event_notification, "methods", "notification_methods.xml",
         {"FTPFormat", "EmailFormat", "MediaFormat"}},
        {update_custom_event_notification_mailing_id, "mailing", "mailing_notification.xml",
         {"id", "authenticationMode", "userName", "password", "addressingFormatType", "hostName", "portNo"}},
        {update_custom_event_notification_ftp_id, "ftp", "ftp_notification.xml",
         {"id", "addressingFormatType", "hostName", "portNo", "userName", "password", "uploadPath"}},
        {update_custom_event_notification_httpHost_id, "http host", "http_host_notification.xml",
         {"id", "url", "protocolType", "httpAuthenticationMethod"}},
    };
    // Calls the handler directly as a PUT with no node and returns its PSIA status, not an HTTP
    // code; xml_cleanup frees whatever body the handler parsed.
    auto run = [](PSIA_HANDLER h, const std::string &body)
    {
        PSIA_REQUEST rq{};
        rq.method = PSIA_M_PUT;
        rq.body = body.c_str();
        rq.body_length = static_cast<int>(body.size());
        int st = h(&rq, nullptr);
        xml_cleanup(&rq);
        return st;
    };
    const std::string wrong = fixture("wrong_root.xml");
    for (const auto &w : writes)
    {
        const std::string body = fixture(w.body);
        ASSERT_FALSE(body.empty()) << w.body;
        // A complete, valid body is checked but not carried out: PSIA_INVALID_OPERATION, the
        // statusCode 4 of the walk tables.
        EXPECT_EQ(run(w.handler, body), PSIA_INVALID_OPERATION) << w.what;
        EXPECT_EQ(run(w.handler, wrong), PSIA_INVALID_XML_CONTENT) << w.what;
        // An empty body counts as wrong content, not as a malformed one.
        EXPECT_EQ(run(w.handler, ""), PSIA_INVALID_XML_CONTENT) << w.what << ": empty body";
        // A line break after the prolog makes the body malformed: PSIA_INVALID_XML_FORMAT.
        EXPECT_EQ(run(w.handler, body.substr(0, body.find("?>") + 2) + "\n" + body.substr(body.find("?>") + 2)),
                  PSIA_INVALID_XML_FORMAT)
            << w.what;
        for (const std::string &f : w.required)
        {
            std::string cut = body;
            size_t a = cut.find("<" + f + ">");
            size_t b = cut.find("</" + f + ">", a);
            ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << w.what << " " << f;
            // Same arithmetic as without above: the element and both of its tags are removed.
            cut.erase(a, b + f.size() + 3 - a);
            EXPECT_EQ(run(w.handler, cut), PSIA_INVALID_XML_CONTENT) << w.what << " without " << f;
        }
    }
    // Writes that take any document, and those that read no body.
    const struct
    {
        PSIA_HANDLER handler;
        std::string root;
    } list_writes[] = {{update_system_video_channels_id_overlays, "VideoOverlay"},
                       {update_system_video_channels_id_overlays_text, "TextOverlayList"},
                       {update_system_video_channels_id_overlays_image, "ImageOverlayList"}};
    for (const auto &l : list_writes)
    {
        // An empty list under the right root is accepted, and a wrong root is still refused.
        EXPECT_EQ(run(l.handler, "<" + l.root + "></" + l.root + ">"), PSIA_INVALID_OPERATION) << l.root;
        EXPECT_EQ(run(l.handler, wrong), PSIA_INVALID_XML_CONTENT) << l.root;
    }
    const PSIA_HANDLER any_document[] = {
        update_custom_event, update_custom_event_triggers,
        update_custom_event_triggers_id_notifications, update_custom_event_notification_mailing,
        update_custom_event_notification_ftp, update_custom_event_notification_httpHost};
    const PSIA_HANDLER no_body[] = {
        update_system_IO_inputs_id, update_system_IO_outputs_id, update_system_IO_outputs_id_trigger,
        update_system_time_localtime, update_system_time_timezone, update_system_time_ntpservers,
        create_system_time_ntpservers, delete_system_time_ntpservers, delete_system_time_ntpservers_id,
        create_system_video_channels_id_overlays, delete_system_video_channels_id_overlays,
        create_system_video_channels_id_overlays_text, delete_system_video_channels_id_overlays_text,
        create_system_video_channels_id_overlays_text_id, delete_system_video_channels_id_overlays_text_id,
        create_system_video_channels_id_overlays_image, delete_system_video_channels_id_overlays_image,
        create_system_video_channels_id_overlays_image_id, delete_system_video_channels_id_overlays_image_id,
        create_streaming_channels, delete_streaming_channels, update_PTZ_channels_id_digital,
        create_custom_event_triggers, delete_custom_event_triggers, delete_custom_event_triggers_id,
        create_custom_event_triggers_id_notifications, delete_custom_event_triggers_id_notifications,
        delete_custom_event_triggers_id_notifications_id, create_custom_event_notification_mailing,
        delete_custom_event_notification_mailing, delete_custom_event_notification_mailing_id,
        create_custom_event_notification_ftp, delete_custom_event_notification_ftp,
        delete_custom_event_notification_ftp_id, create_custom_event_notification_httpHost,
        delete_custom_event_notification_httpHost, delete_custom_event_notification_httpHost_id};
    // The end tag names another element, so any handler that parses the body must call it
    // malformed.
    const std::string broken = "<A><b>1</c></A>";
    for (size_t i = 0; i < std::size(any_document); ++i)
    {
        // These handlers accept a document of any root but still report a malformed one.
        EXPECT_EQ(run(any_document[i], wrong), PSIA_INVALID_OPERATION) << "any document #" << i;
        EXPECT_EQ(run(any_document[i], broken), PSIA_INVALID_XML_FORMAT) << "any document #" << i;
    }
    for (size_t i = 0; i < std::size(no_body); ++i)
        EXPECT_EQ(run(no_body[i], broken), PSIA_INVALID_OPERATION) << "no body #" << i;
}
