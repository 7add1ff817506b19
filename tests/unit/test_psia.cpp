// The PSIA service without a web server: the strict body reader, the path walk
// with its status codes and write rights, and the reply writer.
#include "psia.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
struct Body
{
    const char *what;
    std::string body;
    bool parses;
    std::string root; // expected root name; empty: no root or a nameless one
};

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
        PSIA_REQUEST rq{};
        int r = xml_validate(&rq, c.body.data(), static_cast<int>(c.body.size()));
        EXPECT_EQ(r >= 0, c.parses) << c.what;
        if (c.parses)
        {
            std::string name = rq.root && rq.root->name ? rq.root->name : "";
            EXPECT_EQ(name, c.root) << c.what;
        }
        xml_cleanup(&rq);
    }
}

TEST(PsiaXml, ChildrenByName)
{
    std::string body = "<User><id/><userName>a</userName><password></password><userName>b</userName>"
                       "<x attr=\"1\">t</x></User>";
    PSIA_REQUEST rq{};
    ASSERT_GE(xml_validate(&rq, body.data(), static_cast<int>(body.size())), 0);
    EXPECT_EQ(xml_child_text(rq.root, "id"), nullptr) << "a self-closing id is named id/";
    EXPECT_STREQ(xml_child_text(rq.root, "id/"), "");
    EXPECT_STREQ(xml_child_text(rq.root, "userName"), "b") << "a later element replaces an earlier one";
    EXPECT_STREQ(xml_child_text(rq.root, "password"), "");
    EXPECT_STREQ(xml_child_text(rq.root, "x"), "t");
    EXPECT_STREQ(xml_child(rq.root, "x")->attributes, "attr=\"1\"");
    xml_cleanup(&rq);
}

TEST(PsiaXml, WriterEscapesAndGrows)
{
    PSIA_REQUEST rq{};
    ASSERT_EQ(xadd_init(&rq), 200);
    xadd_elem(&rq, "v", "<a href='x'>&\"");
    EXPECT_STREQ(rq.reply, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
                           "<v>&lt;a href=&apos;x&apos;&gt;&amp;&quot;</v>");
    std::string big(5000, 'z');
    xadd_elem(&rq, "big", big.c_str());
    EXPECT_EQ(rq.reply_capacity, 30000);
    EXPECT_NE(std::string(rq.reply).find("<big>" + big + "</big>"), std::string::npos);
    xadd_cleanup(&rq);
}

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
    for (const Call &c : calls)
    {
        PSIA_REQUEST rq{};
        rq.method = c.method;
        rq.path = c.path.c_str();
        rq.body = "";
        rq.query = "";
        rq.requester_priority = c.priority;
        rq.has_credentials = c.priority < 4;
        int http = process_psia_request(&rq);
        std::string reply = rq.reply ? rq.reply : "";
        clean_psia_request(&rq);
        EXPECT_EQ(http, c.http) << c.method << " " << c.path << ": " << reply;
        EXPECT_EQ(reply.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0), 0u) << c.path;
        if (*c.contains)
        {
            EXPECT_NE(reply.find(c.contains), std::string::npos) << c.path << ": " << reply;
        }
        else if (c.http >= 400)
        {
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
    EXPECT_EQ(process_psia_request(&rq), 200);
    std::string reply = rq.reply;
    clean_psia_request(&rq);
    EXPECT_GT(reply.size(), 3000u);
    EXPECT_EQ(reply.substr(reply.size() - 15), "</ResourceList>");
}
} // namespace
