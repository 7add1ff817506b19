// ONVIF events: subscription filters (topic expressions and item filters),
// consumer addresses, the subscription lifetime and bound, the notification
// step (first report, changes, pull-point queue, expired subscriptions), the
// message texts and the Notify request, and push delivery to loopback
// consumers of which one never answers.
#include "initval.h"
#include "onvif/onvif_bridge.h"
#include "onvif/onvif_event.h"
#include "onvif/onvif_event_filter.h"

#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// Packs an event word with the kind in bits 16 and up, the source in bits 8 to 15 and the state in
// bits 0 to 7. Words in this layout go to tes_PutEventData and tes_FilterCheck. For example,
// Word(1, 2, 1) is 0x010201.
unsigned Word(int kind, int source, int state)
{
    return static_cast<unsigned>(kind) << 16 | static_cast<unsigned>(source) << 8 | static_cast<unsigned>(state);
}

// Wraps a topic text in the ConcreteSet TopicExpression element, which is the form these tests
// hand to tes_FilterAdd.
std::string Topic(const std::string &t)
{
    return "<wsnt:TopicExpression Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">" + t +
           "</wsnt:TopicExpression>";
}
// Wraps an item-filter text in the ItemFilter MessageContent element, the second element form that
// tes_FilterAdd accepts.
std::string Content(const std::string &t)
{
    return "<wsnt:MessageContent Dialect=\"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter\">" + t +
           "</wsnt:MessageContent>";
}

// The kinds/sources/states of all 32 words that pass, as a bit set.
uint32_t Passing(const TES_FILTERS &f)
{
    // Bit k * 8 + s * 2 + st stands for kind k, source s and state st, so each kind owns one byte
    // and each source two adjacent bits. For example, kind 2, source 1, state 1 is bit 19. Only
    // kinds and sources 0 to 3 are probed.
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k)
        for (int s = 0; s < 4; ++s)
            for (int st = 0; st < 2; ++st)
                if (tes_FilterCheck(f, Word(k, s, st)))
                    bits |= 1u << (k * 8 + s * 2 + st);
    return bits;
}
uint32_t KindBits(int kind)
{
    // Sets all eight bits of one kind, covering every source in both states; kind 1 gives 0xFF00.
    return 0xFFu << (kind * 8);
}
uint32_t SourceBits(int kind, int source)
{
    // Sets both states of one source within one kind; kind 1, source 1 gives 3 << 10, that is
    // 0xC00.
    return 3u << (kind * 8 + source * 2);
}
uint32_t StateBits(int state)
{
    // Sets every second bit starting at the given state, which is that state across all 16 kind
    // and source pairs. State 1 gives 0xAAAAAAAA and state 0 gives 0x55555555.
    uint32_t b = 0;
    for (int i = 0; i < 16; ++i)
        b |= 1u << (i * 2 + state);
    return b;
}

// Resets the event service before and after each test, so subscriptions, queued words and recorded
// states from one test never reach the next.
class EventService : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tes_InitEventService();
        // Index 0 keeps the default topic and item names for kind 2. MessageTextsAndTopics shows
        // that index 2 switches them, so every test starts from 0.
        gInitVal.SYS_ONVIFEVENTINDEX = 0;
    }
    void TearDown() override { tes_InitEventService(); }
    // Posts a word and runs the notification step for it.
    static void Deliver(int kind, int source, int state)
    {
        tes_PutEventData(Word(kind, source, state));
        // tes_EventManageThreadFunc returns true each time it takes a queued word, as
        // QueueDropsPastItsBound counts. This loop therefore runs the step until the queue is
        // empty, and every check after Deliver sees the word fully handled.
        while (tes_EventManageThreadFunc())
        {
        }
    }
};

// A loopback HTTP consumer: accepts connections, reads one request each and
// answers 200; the requests it got.
struct Consumer
{
    // The listening socket is bound to loopback with port 0, so the system picks a free port,
    // which getsockname then reads back into port.
    int fd = -1;
    int port = 0;
    std::vector<std::string> requests;
    std::thread th;
    bool stop = false;
    Consumer()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // A backlog of 8 lets the notifier connect before Serve is called; each Serve call handles
        // one connection.
        listen(fd, 8);
    }
    // Only the listening socket is closed here; each accepted connection is closed inside Serve.
    ~Consumer() { close(fd); }
    // Accepts and answers one request within seconds; the request or "".
    std::string Serve(int seconds)
    {
        // Waits up to the given seconds for a connection. A timeout returns an empty string, which
        // tests use as proof that no request came.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0)
            return "";
        int c = accept(fd, nullptr, nullptr);
        std::string req;
        char buf[4096];
        while (true)
        {
            // Reads until the header ends and the body length named by Content-Length has arrived;
            // with no such header the body is taken as empty. For example, a header ending at
            // offset 96 with Content-Length 200 needs 96 + 4 + 200 = 300 bytes.
            size_t head = req.find("\r\n\r\n");
            if (head != std::string::npos)
            {
                size_t cl = req.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", so substr starts at the digits and stoul
                // stops at the CR.
                size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                if (req.size() >= head + 4 + want)
                    break;
            }
            pollfd q{c, POLLIN, 0};
            // Each read waits its own full timeout, and a silent or closed peer ends the loop with
            // whatever has arrived so far.
            if (poll(&q, 1, seconds * 1000) <= 0)
                break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            req.append(buf, static_cast<size_t>(n));
        }
        // Every request is answered 200 with an empty body, whatever it held. sizeof ok - 1 leaves
        // out the terminating NUL, and MSG_NOSIGNAL keeps a peer that already closed from raising
        // SIGPIPE.
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
        close(c);
        return req;
    }
};
} // namespace

// Each topic expression selects whole kinds. RadiometryAlarm and Device/Trigger/Relay both select
// kind 3, the parent tns1:VideoSource selects kinds 1 to 3, and tns1:Device selects kinds 0 and 3.
// An unknown topic refuses the whole expression, even when it follows a known one after the bar.
TEST(OnvifEventFilter, TopicExpressions)
{
    struct Case
    {
        std::string text;
        int result;    // of adding the filter
        uint32_t pass; // words that pass when added
    } cases[] = {
        {"tns1:Device/tns1:Trigger/tns1:DigitalInput", 0, KindBits(0)},
        {"tns1:VideoSource/tns1:SignalLoss|tns1:VideoSource/tns1:MotionAlarm", 0, KindBits(1) | KindBits(2)},
        {"tns1:VideoSource/tns1:RadiometryAlarm", 0, KindBits(3)}, // the topic the alarm output is published under
        {"tns1:VideoSource", 0, KindBits(1) | KindBits(2) | KindBits(3)},
        {"tns1:Device/tns1:Trigger/tns1:Relay", 0, KindBits(3)},
        {"tns1:Device", 0, KindBits(0) | KindBits(3)},
        {"tns1:VideoAnalytics/tnsaxis:MotionDetection", -1, 0},
        {"tns1:Device/tns1:Trigger/tns1:DigitalInput|tns1:PTZController", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases)
    {
        // A fresh filter set for each case, so an accepted filter never narrows the next case's
        // result.
        TES_FILTERS f{};
        EXPECT_EQ(tes_FilterAdd(f, Topic(c.text).c_str()), c.result) << c.text;
        if (c.result == 0)
        {
            // The passing set is checked only when the filter was accepted; refused filters are
            // checked in StoringFilters.
            EXPECT_EQ(Passing(f), c.pass) << c.text;
        }
    }
}

// Item filters select by source and state. Source with 1_VIDEO_SOURCE picks source 1 of kinds 1 to
// 3 but not kind 0, whose item is InputToken, where value 3 picks source 2. Operators combine as
// in XPath, and &quot; reads like a quote. Unknown item names, unbalanced brackets or quotes, a
// 200-character value, an unknown function or 100 nested parentheses all refuse the filter.
TEST(OnvifEventFilter, MessageContentExpressions)
{
    const std::string source1 = "boolean(//tt:SimpleItem[@Name=\"Source\" and @Value=\"1_VIDEO_SOURCE\"])";
    struct Case
    {
        std::string text;
        int result;
        uint32_t pass;
    } cases[] = {
        {source1, 0, SourceBits(1, 1) | SourceBits(2, 1) | SourceBits(3, 1)},
        {"not(//tt:SimpleItem[@Name=\"State\" and @Value=\"true\"])", 0, StateBits(0)},
        {"boolean(//tt:SimpleItem[@Name=&quot;State&quot; and @Value=&quot;false&quot;])", 0, StateBits(0)},
        {source1 + " and boolean(//tt:SimpleItem[@Name=\"State\" and @Value=\"true\"])", 0,
         (SourceBits(1, 1) | SourceBits(2, 1) | SourceBits(3, 1)) & StateBits(1)},
        {source1 + " or (//tt:SimpleItem[@Name=\"InputToken\" and @Value=\"3\"])", 0,
         SourceBits(1, 1) | SourceBits(2, 1) | SourceBits(3, 1) | SourceBits(0, 2)},
        // Joined item paths combine like functions do.
        {"//tt:SimpleItem[@Value=\"true\"] and //tt:SimpleItem[@Value=\"0_VIDEO_SOURCE\"]", 0,
         (SourceBits(1, 0) | SourceBits(2, 0) | SourceBits(3, 0)) & StateBits(1)},
        {"boolean(//tt:SimpleItem[@Name=\"RelayToken\" and @Value=\"2_RELAY\"])", 0, SourceBits(3, 2)},
        {"boolean(//tt:SimpleItem[@Name=\"Colour\" and @Value=\"red\"])", -1, 0},
        {"boolean(//tt:SimpleItem[@Name=\"Source\"]", -1, 0},
        {"boolean(//tt:SimpleItem[@Name=\"Source])", -1, 0},
        {"boolean(//tt:SimpleItem[@Value=\"" + std::string(200, 'x') + "\"])", -1, 0},
        {"xor(//tt:SimpleItem[@Value=\"true\"])", -1, 0},
        {std::string(100, '(') + "//tt:SimpleItem[@Value=\"true\"]" + std::string(100, ')'), -1, 0},
    };
    for (const auto &c : cases)
    {
        TES_FILTERS f{};
        EXPECT_EQ(tes_FilterAdd(f, Content(c.text).c_str()), c.result) << c.text;
        if (c.result == 0)
        {
            EXPECT_EQ(Passing(f), c.pass) << c.text;
        }
    }
}

// Every filter held by one set must pass. A topic for kinds 1 to 3 plus an item filter for state
// true leaves only state 1 of those kinds. The set holds four filters, so the fifth call is
// refused even though it repeats an accepted topic.
TEST(OnvifEventFilter, StoringFilters)
{
    TES_FILTERS f{};
    EXPECT_EQ(Passing(f), 0xFFFFFFFFu); // no filter: every event
    EXPECT_EQ(tes_FilterAdd(f, Topic("tns1:VideoSource").c_str()), 0);
    EXPECT_EQ(tes_FilterAdd(f, Content("boolean(//tt:SimpleItem[@Value=\"true\"])").c_str()), 0);
    EXPECT_EQ(Passing(f), (KindBits(1) | KindBits(2) | KindBits(3)) & StateBits(1)); // every filter must pass
    EXPECT_EQ(tes_FilterAdd(f, Topic("tns1:Device").c_str()), 0);
    EXPECT_EQ(tes_FilterAdd(f, Topic("tns1:Device").c_str()), 0);
    EXPECT_EQ(tes_FilterAdd(f, Topic("tns1:Device").c_str()), -1); // a fifth
    TES_FILTERS g{};
    // Only TopicExpression and MessageContent elements are taken. An empty element, an over-long
    // text and an element without its closing tag or a known dialect are refused as well.
    EXPECT_EQ(tes_FilterAdd(g, "<wsnt:ProducerProperties>x</wsnt:ProducerProperties>"), -1);
    EXPECT_EQ(tes_FilterAdd(g, "<wsnt:TopicExpression/>"), -1);
    EXPECT_EQ(tes_FilterAdd(g, Topic("tns1:Device/" + std::string(1100, 'x')).c_str()), -1); // too long to keep
    EXPECT_EQ(tes_FilterAdd(g, "<wsnt:TopicExpression Dialect=\"x\">tns1:Device"), -1);
    // None of the four refused filters was stored, so g still passes all 32 words.
    EXPECT_EQ(Passing(g), 0xFFFFFFFFu); // refused filters are not kept
}

// tes_ParseUrl returns the port, 80 when none is given, or -1. It takes http in any letter case, a
// dotted IPv4 host of four parts and ports 1 to 65535. It refuses other schemes, host names, a
// user part before @, spaces, CR or LF in the path and a missing scheme. With no path it writes
// "/".
TEST(OnvifEventService, ConsumerAddresses)
{
    struct Case
    {
        const char *address;
        int port;
        const char *host, *path;
    } cases[] = {
        {"http://192.168.1.20:8080", 8080, "192.168.1.20", "/"},
        {"http://127.0.0.1/events/in?x=1", 80, "127.0.0.1", "/events/in?x=1"},
        {"HTTP://10.0.0.1:1/", 1, "10.0.0.1", "/"},
        {"https://192.168.1.20/", -1, "", ""},
        {"ftp://192.168.1.20/", -1, "", ""},
        {"http://camera.example/", -1, "", ""},
        {"http://192.168.1/", -1, "", ""},
        {"http://192.168.1.20:0/", -1, "", ""},
        {"http://192.168.1.20:65536/", -1, "", ""},
        {"http://192.168.1.20@10.0.0.1/", -1, "", ""},
        {"http://192.168.1.20/a b", -1, "", ""},
        {"http://192.168.1.20/a\r\nX-Injected: 1", -1, "", ""},
        {"192.168.1.20:80/", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const auto &c : cases)
    {
        char host[64] = "", path[64] = "";
        int port = tes_ParseUrl(c.address, host, sizeof host, path, sizeof path);
        EXPECT_EQ(port, c.port) << c.address;
        // host and path are compared only on success, since a refused address may leave them
        // untouched.
        if (port > 0)
        {
            EXPECT_STREQ(host, c.host);
            EXPECT_STREQ(path, c.path);
        }
    }
    char host[64], path[64];
    // After the 16-character prefix the path is '/' plus 63 characters, 64 in all. With its NUL
    // that needs 65 bytes, which does not fit the 64-byte path buffer, so the call returns -1
    // instead of cutting it.
    std::string long_path = "http://10.0.0.1/" + std::string(63, 'p');
    EXPECT_EQ(tes_ParseUrl(long_path.c_str(), host, sizeof host, path, sizeof path), -1);
    std::string long_address = "http://10.0.0.1/" + std::string(120, 'p');
    EXPECT_EQ(tes_ParseUrl(long_address.c_str(), host, sizeof host, path, sizeof path), -1);
}

// The second argument of tes_create is 1 for a pull point, and the result is the slot index. Each
// subscription gets a reference of exactly TES_REFERENCE_LEN characters. tes_GetEventID maps a
// query back to the slot only when the first tesid parameter matches that reference exactly,
// letter case included.
TEST_F(EventService, SubscriptionReferencesInQueries)
{
    int a = tes_create(60, 1), b = tes_create(60, 0);
    char ra[TES_REFERENCE_LEN + 1], rb[TES_REFERENCE_LEN + 1];
    ASSERT_EQ(tes_GetReference(a, ra), 0);
    ASSERT_EQ(tes_GetReference(b, rb), 0);
    EXPECT_EQ(std::strlen(ra), static_cast<size_t>(TES_REFERENCE_LEN));
    EXPECT_STRNE(ra, rb);
    // An upper-case copy of ra. If ra has no lower-case letters the copy equals ra and must still
    // match; otherwise it must not.
    std::string upper = ra;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string qa = std::string("tesid=") + ra, qb = std::string("x=1&tesid=") + rb;
    std::string longer = qa + "0", shorter = qa.substr(0, qa.size() - 1), first = "tesid=3&" + qa;
    std::string big = "tesid=" + upper;
    struct Case
    {
        const char *query;
        int id;
    } cases[] = {{qa.c_str(), a}, {qb.c_str(), b}, {longer.c_str(), -1}, {shorter.c_str(), -1},
                 {first.c_str(), -1}, {"tesid=0", -1}, {"tesid=1", -1}, {"tesid=", -1}, {"tesid", -1},
                 {big.c_str(), upper == ra ? a : -1}, {"x=tesid=1", -1}, {"", -1}, {nullptr, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(tes_GetEventID(c.query), c.id) << (c.query ? c.query : "(null)");
    // A freed subscription's reference names nothing, also once its slot serves again.
    ASSERT_EQ(tes_Delete(a), 0);
    EXPECT_EQ(tes_GetEventID(qa.c_str()), -1);
    // Slot a is handed out again because it is the lowest free slot. The new subscription gets a
    // new reference, so qa stays unknown.
    ASSERT_EQ(tes_create(60, 1), a);
    EXPECT_EQ(tes_GetEventID(qa.c_str()), -1);
    EXPECT_EQ(tes_DeleteNamed(qa.c_str()), -1) << "the slot's new subscription stays";
    EXPECT_EQ(tes_DeleteNamed("tesid=1"), -1);
    // tes_DeleteNamed frees the subscription its query names and returns 0 once; the second call
    // finds nothing.
    EXPECT_EQ(tes_DeleteNamed(qb.c_str()), 0);
    EXPECT_EQ(tes_GetEventID(qb.c_str()), -1);
    EXPECT_EQ(tes_DeleteNamed(qb.c_str()), -1);
}

// The third and fourth arguments of tes_create name the owning account and its level.
// tes_CheckOwner returns 0 for the same name and level or for admin at level 0, -2 for any other
// account and -1 for a free slot. Each account, including requests without credentials, may hold
// at most TES_MAX_PER_ACCOUNT subscriptions.
TEST_F(EventService, OwnersAndShares)
{
    int mine = tes_create(60, 1, "v1", 2);
    ASSERT_GE(mine, 0);
    EXPECT_EQ(tes_CheckOwner(mine, "v1", 2), 0);
    EXPECT_EQ(tes_CheckOwner(mine, "v2", 2), -2);
    EXPECT_EQ(tes_CheckOwner(mine, "v2", 1), -2);
    EXPECT_EQ(tes_CheckOwner(mine, "", 3), -2);
    EXPECT_EQ(tes_CheckOwner(mine, "admin", 0), 0);
    int admins = tes_create(60, 1, "admin", 0);
    EXPECT_EQ(tes_CheckOwner(admins, "admin", 2), -2) << "a name alone is not the administrator";
    EXPECT_EQ(tes_CheckOwner(TES_MAX_SUBSCRIPTION - 1, "v1", 2), -1);
    // mine already counts for v1, so this loop fills that account exactly to TES_MAX_PER_ACCOUNT.
    for (int i = 1; i < TES_MAX_PER_ACCOUNT; ++i)
        EXPECT_GE(tes_create(60, 1, "v1", 2), 0);
    EXPECT_EQ(tes_create(60, 1, "v1", 2), -1);
    EXPECT_GE(tes_create(60, 1, "", 3), 0) << "requests without credentials are an account of their own";
}

// Slots are handed out lowest first, so the ids run from 0 to TES_MAX_SUBSCRIPTION - 1.
// tes_GetTermTime gives a slot's end time, or 0 when the slot is free or its subscription has
// ended.
TEST_F(EventService, SubscriptionLifetimeAndBound)
{
    long long now = onvif_utc_now();
    int ids[TES_MAX_SUBSCRIPTION];
    for (int &id : ids)
        id = tes_create(60, 1);
    for (int i = 0; i < TES_MAX_SUBSCRIPTION; ++i)
        EXPECT_EQ(ids[i], i);
    EXPECT_EQ(tes_create(60, 1), -1); // the bound
    // The end is at least the creation time plus the 60 s timeout.
    EXPECT_GE(tes_GetTermTime(3, now), now + 60);
    EXPECT_EQ(tes_Delete(3), 0);
    EXPECT_EQ(tes_Delete(3), -1);
    // Once deleted, the slot reports no end time and refuses a timeout update until tes_create
    // hands it out again.
    EXPECT_EQ(tes_GetTermTime(3, now), 0);
    EXPECT_EQ(tes_UpdateTimeout(3, 10), -1);
    EXPECT_EQ(tes_create(60, 0), 3); // the freed slot serves again
    EXPECT_EQ(tes_create(60, 0), -1);
    // Expired subscriptions are freed, by a request or by the service's sweep.
    EXPECT_EQ(tes_GetTermTime(4, now + 61), 0);
    EXPECT_EQ(tes_FreeExpired(now + 1000), TES_MAX_SUBSCRIPTION - 1);
    // A subscription past its end frees its slot for the next one, swept or not.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tes_create(0, 1), 0);
    EXPECT_EQ(tes_GetTermTime(0, onvif_utc_now()), 0); // a timeout of 0 s never starts
    // Indexes outside 0 to TES_MAX_SUBSCRIPTION - 1 are refused by both calls.
    EXPECT_EQ(tes_UpdateTimeout(TES_MAX_SUBSCRIPTION, 10), -1);
    EXPECT_EQ(tes_GetTermTime(-1, now), 0);
}

// tes_PutEventString takes the buffer, its size, the kind, source, state and UTC second. For kind
// 0 the source is written as InputToken one above the source index, so source 1 gives "2", with
// LogicalState as the data item.
TEST_F(EventService, MessageTextsAndTopics)
{
    char text[1024];
    long long utc = 1767323045; // 2026-01-02T03:04:05Z
    tes_PutEventString(text, sizeof text, 0, 1, 1, utc);
    EXPECT_STREQ(text, "<tt:Message UtcTime=\"2026-01-02T03:04:05.000Z\" PropertyOperation=\"Changed\"><tt:Source>"
                       "<tt:SimpleItem Name=\"InputToken\" Value=\"2\"/></tt:Source><tt:Data><tt:SimpleItem "
                       "Name=\"LogicalState\" Value=\"true\" /></tt:Data></tt:Message>");
    // Kind 3 writes its source as a video source token and its state under the item name State.
    tes_PutEventString(text, sizeof text, 3, 0, 0, utc);
    EXPECT_NE(std::strstr(text, "Name=\"Source\" Value=\"0_VIDEO_SOURCE\""), nullptr);
    EXPECT_NE(std::strstr(text, "Name=\"State\" Value=\"false\""), nullptr);
    const char *topics[] = {"tns1:Device/tns1:Trigger/tns1:DigitalInput", "tns1:VideoSource/tns1:SignalLoss",
                            "tns1:VideoSource/tns1:MotionAlarm", "tns1:VideoSource/tns1:RadiometryAlarm"};
    for (int k = 0; k < 4; ++k)
    {
        tes_PutEventTopic(text, sizeof text, k);
        EXPECT_STREQ(text, topics[k]);
    }
    // With SYS_ONVIFEVENTINDEX set to 2, kind 2 is published under a VideoAnalytics topic, and its
    // state as a motion item valued 1 rather than true.
    gInitVal.SYS_ONVIFEVENTINDEX = 2;
    tes_PutEventTopic(text, sizeof text, 2);
    EXPECT_STREQ(text, "tns1:VideoAnalytics/tnsaxis:MotionDetection");
    tes_PutEventString(text, sizeof text, 2, 0, 1, utc);
    EXPECT_NE(std::strstr(text, "Name=\"motion\" Value=\"1\""), nullptr);

    char request[8192];
    // The Notify for kind 1, source 0, state 1 is a complete HTTP request to the given host and
    // path, returned together with its length.
    size_t n = tes_BuildNotify(request, sizeof request, "192.168.1.20", "/", Word(1, 0, 1), utc);
    ASSERT_GT(n, 0u);
    std::string r(request, n);
    EXPECT_EQ(r.rfind("POST / HTTP/1.1\r\nHost: 192.168.1.20\r\n", 0), 0u) << r;
    size_t body = r.find("\r\n\r\n") + 4;
    size_t cl = r.find("Content-Length: ");
    // Content-Length must equal exactly the number of bytes after the blank line, so a consumer
    // that reads that many bytes gets the whole body and nothing more.
    EXPECT_EQ(std::stoul(r.substr(cl + 16)), r.size() - body); // exact, nothing after the body
    EXPECT_NE(r.find(">tns1:VideoSource/tns1:SignalLoss</wsnt:Topic>"), std::string::npos);
}

// tes_WaitEvent takes the slot, a wait in seconds, a limit and the output vector. Here it returns
// 0 with nothing, 2 when it hands out queued changes, 1 when it answers a synchronization point
// and -1 when the subscription is gone.
TEST_F(EventService, PullPointsKeepEveryChangeUpToTheirBound)
{
    int pull = tes_create(60, 1);
    int filtered = tes_create(60, 1);
    ASSERT_EQ(tes_AddFilter(filtered, Topic("tns1:VideoSource/tns1:MotionAlarm").c_str()), 0);
    std::vector<TES_EVENT> got;
    // An idle first report of a source is only recorded, a repeat is not a
    // change; an active first report is (an alarm that starts first).
    Deliver(2, 0, 0);
    Deliver(2, 0, 0);
    // A zero wait returns at once, so an empty result means the two idle reports queued nothing.
    EXPECT_EQ(tes_WaitEvent(pull, 0, 16, got), 0);
    EXPECT_TRUE(got.empty());
    // Signal loss of source 2 is active in its first report, so it is queued for the pull point.
    // The filtered subscription takes only motion alarms and never gets it.
    Deliver(1, 2, 1);
    EXPECT_EQ(tes_WaitEvent(pull, 0, 16, got), 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].word, Word(1, 2, 1));
    got.clear();
    Deliver(1, 2, 0); // back to idle: no longer part of what follows
    EXPECT_EQ(tes_WaitEvent(pull, 0, 16, got), 2);
    got.clear();
    // 40 changes of digital input 2 and one motion change: the pull point
    // keeps the last TES_PULL_QUEUE_SIZE in order, the filtered one the motion.
    Deliver(0, 1, 0);
    for (int i = 0; i < 40; ++i)
        Deliver(0, 1, (i + 1) % 2);
    Deliver(2, 0, 1);
    Deliver(9, 0, 1); // an unknown kind is dropped
    EXPECT_EQ(tes_WaitEvent(pull, 0, 100, got), 2);
    ASSERT_EQ(got.size(), static_cast<size_t>(TES_PULL_QUEUE_SIZE));
    for (int i = 0; i + 1 < TES_PULL_QUEUE_SIZE; ++i)
        EXPECT_EQ(got[i].word, Word(0, 1, (41 - TES_PULL_QUEUE_SIZE + 1 + i) % 2)) << i;
    EXPECT_EQ(got.back().word, Word(2, 0, 1));
    got.clear();
    // Only the motion change passed the topic filter, so a limit of 1 is enough to get it.
    EXPECT_EQ(tes_WaitEvent(filtered, 0, 1, got), 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].word, Word(2, 0, 1));
    // A synchronization point returns the recorded states that pass the
    // filters, at most the limit.
    got.clear();
    // tes_SetSync makes the next wait answer with recorded states and return 1. With a limit of 1
    // the pull point gets one of them, the idle state of input source 1.
    EXPECT_EQ(tes_SetSync(pull), 0);
    EXPECT_EQ(tes_WaitEvent(pull, 0, 1, got), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].word, Word(0, 1, 0));
    got.clear();
    EXPECT_EQ(tes_SetSync(filtered), 0);
    EXPECT_EQ(tes_WaitEvent(filtered, 0, 16, got), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].word, Word(2, 0, 1));
    // A waiting reader wakes when its subscription goes away.
    std::thread t([&] {
        std::vector<TES_EVENT> none;
        EXPECT_EQ(tes_WaitEvent(pull, 60, 1, none), -1);
    });
    while (tes_Delete(pull) != 0)
        std::this_thread::yield();
    t.join();
    // The slot is now free, so even a zero wait returns -1.
    EXPECT_EQ(tes_WaitEvent(pull, 0, 1, got), -1);
}

// Words are posted without running the step, so the queue overflows by one. Draining it yields
// ONVIF_EVENT_QUEUE_SIZE words, so the extra word was dropped rather than growing the queue.
TEST_F(EventService, QueueDropsPastItsBound)
{
    int pull = tes_create(60, 1);
    ASSERT_GE(pull, 0);
    for (int i = 0; i < ONVIF_EVENT_QUEUE_SIZE + 1; ++i)
        tes_PutEventData(Word(0, 0, i % 2));
    int taken = 0;
    while (tes_EventManageThreadFunc())
        ++taken;
    EXPECT_EQ(taken, ONVIF_EVENT_QUEUE_SIZE);
}

// One push consumer answers, one hangs at connect and one subscription has ended. A change must
// reach the answering consumer within a second and produce exactly one Notify.
TEST_F(EventService, PushConsumersAreNotifiedIndependently)
{
    Consumer good;
    // A consumer that never accepts: its backlog fills and the connect hangs.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len);
    // Backlog 0 plus eight non-blocking connects that are never accepted fill this listener's
    // queue, so the notifier's own connect to this port does not complete.
    listen(silent, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i)
    {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    std::string reachable = "http://127.0.0.1:" + std::to_string(good.port) + "/notify";
    // s1 goes to the stalled address and s2 to the reachable one. The third subscription shares
    // s2's address and is ended by the tes_UpdateTimeout call with 0.
    int s1 = tes_create(60, 0), s2 = tes_create(60, 0), expired = tes_create(1, 0);
    ASSERT_EQ(tes_SetConsumer(s1, stalled.c_str()), 0);
    ASSERT_EQ(tes_SetConsumer(s2, reachable.c_str()), 0);
    ASSERT_EQ(tes_SetConsumer(expired, reachable.c_str()), 0);
    ASSERT_EQ(tes_UpdateTimeout(expired, 0), 0);
    ASSERT_NE(tes_GetTermTime(expired, onvif_utc_now()), 0); // now ends at once
    // The first report of source 0 is idle, so it is only recorded and sends nothing; the next
    // report is the change that gets pushed.
    Deliver(1, 0, 0);
    auto start = std::chrono::steady_clock::now();
    Deliver(1, 0, 1);
    std::string req = good.Serve(30);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(req.empty());
    // The Notify arrives in under a second although s1's consumer never accepts, so one consumer's
    // hang does not hold back another's Notify.
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(req.rfind("POST /notify HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Name=\"State\" Value=\"true\""), std::string::npos);
    // Only one Notify: the expired subscription got none.
    EXPECT_EQ(good.Serve(3), "");
    for (int f : fillers)
        close(f);
    close(silent);
}

// tes_AddReference sets a push subscription's consumer address. It returns -1 for a pull point, an
// address too long for the field, null and a freed slot. tes_SendSyncNotify returns 0 for the push
// subscription and -1 for the pull point, a freed slot and index -1.
TEST_F(EventService, ReferenceAndSynchronisationOfPushSubscriptions)
{
    int pull = tes_create(60, 1), push = tes_create(60, 0);
    ASSERT_GE(pull, 0);
    ASSERT_GE(push, 0);
    EXPECT_EQ(tes_AddReference(push, "http://127.0.0.1:8080/events"), 0);
    EXPECT_EQ(tes_AddReference(pull, "http://127.0.0.1:8080/events"), -1) << "a pull point has no address";
    EXPECT_EQ(tes_AddReference(push, std::string(4096, 'a').c_str()), -1) << "longer than the address field";
    EXPECT_EQ(tes_AddReference(push, nullptr), -1);
    EXPECT_EQ(tes_SendSyncNotify(push), 0);
    EXPECT_EQ(tes_SendSyncNotify(pull), -1);
    ASSERT_EQ(tes_Delete(push), 0);
    EXPECT_EQ(tes_AddReference(push, "http://127.0.0.1/"), -1) << "a free slot";
    EXPECT_EQ(tes_SendSyncNotify(push), -1);
    EXPECT_EQ(tes_SendSyncNotify(-1), -1);
}
