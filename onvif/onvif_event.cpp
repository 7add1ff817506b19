// ONVIF event service: event queue, "EventService" thread, push
// subscriptions and pull points, and the handlers of the tev operations.
//
// Locks: the event queue has one; the subscription table and the state table
// share another, which also wakes waiting PullMessages requests. No socket I/O
// happens under either: each push consumer has a bounded outbox drained by a
// sender thread of its own, whose connect, send and reply wait are time-limited,
// so one consumer that cannot be reached costs only itself.
#include "onvif_event.h"

#include "onvif_bridge.h"
#include "onvif_device.h"
#include "onvif_event_filter.h"
#include "onvif_ptz.h"

#include "soapH.h"

#include "initval.h"
#include "qx_log.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Turns posted device events into ONVIF notifications. Each post is packed into a word of kind,
// source and state and put on a bounded ring. The EventService thread takes the words one at a
// time and compares each with the last state recorded for its kind and source. On a change it
// hands the word to every live subscription whose filters accept it: a pull point appends it to
// its pending list, and a push consumer gets an HTTP Notify request. Subscriptions sit in fixed
// slots found by a random hex reference carried as "tesid" in the request query, and a per-slot
// generation count lets sender threads and waiting PullMessages calls notice that their slot was
// freed. The tev handlers check ownership through SubscriptionOf and then act through the tes_
// functions; every response that reports a termination time also extends it.
constexpr const char *kConcreteSet = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
constexpr const char *kNotifyAction = "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify";
constexpr const char *kPullMessagesRequest = "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";
// The alternative motion topic's prefix has no published namespace of its own.
constexpr const char *kAltMotionNs = ONVIF_NS_TNSAXIS;

// One slot of the subscription table, read and written only under g_tes_lock. A slot is live while
// in_use is set and the current time is before termination; a slot that has expired but is still
// flagged in_use counts as free for tes_create and is skipped by the event fan-out.
struct TES_SUBSCRIPTION
{
    int in_use = 0;
    int timeout = 0;          // seconds added to "now" when renewed or read
    long long termination = 0; // UTC seconds at which it ends
    int sync_requested = 0;   // pull point: SetSynchronizationPoint until the next PullMessages
    int kind = 0;             // 1 pull point, 0 push subscription
    char address[TES_ADDRESS_MAX + 1] = {};
    char host[TES_HOST_MAX + 1] = {};
    char path[TES_PATH_MAX + 1] = {};
    int port = 0;
    // Bounded by TES_PULL_QUEUE_SIZE: when one more event arrives at a full list, the oldest is
    // dropped.
    std::deque<TES_EVENT> pending; // pull point: undelivered events
    std::deque<std::string> outbox;   // push: Notify requests not yet sent
    bool sending = false;             // push: a sender thread drains the outbox
    // PushSender and tes_WaitEvent record this on entry and stop when it differs, so a slot that
    // is freed and taken again is not mistaken for the one they started with.
    unsigned generation = 0;          // changes whenever the slot is freed
    TES_FILTERS filters = {};
    char owner[16] = {};              // user name of the creator ("" without credentials)
    // tes_create leaves slots with priority 0 out of the per-account counts, and tes_CheckOwner
    // lets only callers of priority 0 manage such a slot.
    int owner_priority = 0;           // 0: made by the administrator
    // TES_REFERENCE_LEN lower-case hex digits drawn from RAND_bytes; requests reach the slot only
    // through this value, never through its index.
    char reference[TES_REFERENCE_LEN + 1] = {};
};

// Never destroyed: the service's threads and waiting requests may still use
// them while the process ends.
std::mutex &g_queue_lock = *new std::mutex;
// Signalled by tes_PutEventData; the service thread waits on it for at most 100 ms at a time.
std::condition_variable &g_queue_cv = *new std::condition_variable;
// The event words posted and not yet handled, in a ring (g_queue_lock).
struct ONVIF_EVENT_QUEUE
{
    // read is the oldest word and write the next free place; count tells a full ring from an empty
    // one, since read equals write in both cases.
    unsigned words[ONVIF_EVENT_QUEUE_SIZE];
    int read = 0, write = 0, count = 0;
};
ONVIF_EVENT_QUEUE OnvifEventQueue;

std::mutex &g_tes_lock = *new std::mutex;
// Wakes tes_WaitEvent when events are added to pending, when a synchronization point is set, or
// when FreeSlot frees a slot.
std::condition_variable &g_tes_cv = *new std::condition_variable;
TES_SUBSCRIPTION *const tesData = new TES_SUBSCRIPTION[TES_MAX_SUBSCRIPTION];
// Last state seen per [kind][source]: -1 means never reported, otherwise 0 or 1, because
// tes_EventManageThreadFunc reduces every state to those two values.
int g_state[4][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}};

std::once_flag g_started;

// Word layout: kind in bits 16-31, source in bits 8-15, state in bits 0-7.
int WordKind(unsigned w) { return static_cast<int>(w >> 16 & 0xFFFF); }
int WordSource(unsigned w) { return static_cast<int>(w >> 8 & 0xFF); }
int WordState(unsigned w) { return static_cast<int>(w & 0xFF); }
// Each field is masked to its width. For example, kind 2, source 1 and state 1 give 0x00020101,
// while a source of 256 would wrap to 0.
unsigned MakeWord(int kind, int source, int state)
{
    return (static_cast<unsigned>(kind) & 0xFFFF) << 16 | (static_cast<unsigned>(source) & 0xFF) << 8 |
           (static_cast<unsigned>(state) & 0xFF);
}

// Checked before the lock is taken in every tes_ function below that receives an index.
bool ValidIndex(int index)
{
    return index >= 0 && index < TES_MAX_SUBSCRIPTION;
}

// Under g_tes_lock.
void FreeSlot(TES_SUBSCRIPTION &s)
{
    // The generation is carried over and incremented rather than reset, so it differs from every
    // value a sender or waiter recorded for the previous occupant.
    unsigned generation = s.generation + 1;
    s.in_use = 0;
    s.timeout = 0;
    s.termination = 0;
    s.sync_requested = 0;
    s.kind = 0;
    s.address[0] = s.host[0] = s.path[0] = '\0';
    s.port = 0;
    s.pending.clear();
    s.outbox.clear();
    // A PushSender still running for this slot sees the new generation and exits without touching
    // this flag, so the next occupant can start its own sender.
    s.sending = false;
    s.generation = generation;
    s.filters = {};
    s.owner[0] = '\0';
    s.owner_priority = 0;
    s.reference[0] = '\0';
    // Wakes any PullMessages waiting on this slot so it can see the generation change and return
    // -1.
    g_tes_cv.notify_all();
}

void FormatUtc(long long utc, char *out, size_t size)
{
    time_t t = static_cast<time_t>(utc);
    struct tm tm{};
    gmtime_r(&t, &tm);
    // utc is whole seconds, so the milliseconds are written as .000.
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- Notify over HTTP -------------------------------------------------------------------------

// Waits until fd is ready for events or the deadline passes.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    while (true)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// Sends one request to host:port and waits for the header of the reply; every
// step is bounded by TES_NOTIFY_TIMEOUT_MS.
bool SendNotify(const char *host, int port, const std::string &request)
{
    struct sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &sa.sin_addr) != 1)
    {
        LOG_ERR("tes_EventManageThreadFunc :: address is not valid");
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        LOG_ERR("socket error occurs");
        return false;
    }
    // Closes the socket on every return path.
    struct Closer
    {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TES_NOTIFY_TIMEOUT_MS);
    // The socket is non-blocking, so connect normally returns EINPROGRESS; completion is shown by
    // writability and then read from SO_ERROR.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
    {
        if (errno != EINPROGRESS)
        {
            LOG_ERR("connect error occurs %d %s", errno, host);
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (!WaitFd(fd, POLLOUT, deadline) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        {
            LOG_ERR("connect error occurs %d %s", err ? err : ETIMEDOUT, host);
            return false;
        }
    }
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TES_NOTIFY_TIMEOUT_MS);
    size_t sent = 0;
    while (sent < request.size())
    {
        // MSG_NOSIGNAL makes a peer that has reset the connection produce EPIPE here instead of a
        // SIGPIPE that would end the process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
            if (!WaitFd(fd, POLLOUT, deadline))
                break;
        }
        else
            break;
    }
    // A partial send counts as a failure.
    if (sent < request.size())
    {
        LOG_ERR("send error occurs %d %s", errno, host);
        return false;
    }
    // The reply's header shows that the consumer has taken the request; the
    // connection is closed then (the request asked for that).
    char reply[1024];
    size_t got = 0;
    // Reads at most 1023 bytes and stops at the blank line that ends the header, at the deadline,
    // or when the peer closes.
    while (got < sizeof reply - 1 && WaitFd(fd, POLLIN, deadline))
    {
        ssize_t n = recv(fd, reply + got, sizeof reply - 1 - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        reply[got] = '\0';
        if (std::strstr(reply, "\r\n\r\n"))
            break;
    }
    reply[got] = '\0';
    // Only the status line is logged; when no CRLF arrived, the logged text is empty.
    const char *eol = std::strstr(reply, "\r\n");
    LOG_INFO("send ok %zu, %d %s (%.*s)", request.size(), port, host, eol ? static_cast<int>(eol - reply) : 0, reply);
    return true;
}

// At most one sender runs per push subscription, guarded by the sending flag. Each round takes one
// request under the lock and sends it without the lock. When the outbox is empty the sender clears
// sending and exits, so the next QueueNotify starts a fresh thread.
void PushSender(int index, unsigned generation)
{
    pthread_setname_np(pthread_self(), "EventNotify");
    while (true)
    {
        std::string request;
        char host[TES_HOST_MAX + 1];
        int port;
        {
            std::lock_guard lk(g_tes_lock);
            TES_SUBSCRIPTION &s = tesData[index];
            if (s.generation != generation)
                return;
            if (!s.in_use || s.outbox.empty())
            {
                s.sending = false;
                return;
            }
            request = std::move(s.outbox.front());
            s.outbox.pop_front();
            // The destination is copied out because the slot may be changed or freed once the lock
            // is released.
            std::memcpy(host, s.host, sizeof host);
            port = s.port;
        }
        SendNotify(host, port, request);
    }
}

// Under g_tes_lock: queues one Notify for a push subscription and makes sure
// a sender drains its outbox.
void QueueNotify(int index, unsigned word, long long utc)
{
    TES_SUBSCRIPTION &s = tesData[index];
    char request[8192];
    size_t n = tes_BuildNotify(request, sizeof request, s.host, s.path, word, utc);
    // tes_BuildNotify returns 0 when the request does not fit the 8192-byte buffer; the event is
    // then skipped for this consumer only.
    if (!n)
        return;
    s.outbox.emplace_back(request, n);
    if (s.outbox.size() > static_cast<size_t>(TES_PUSH_QUEUE_SIZE))
        s.outbox.pop_front();
    if (s.sending)
        return;
    try
    {
        // The caller holds g_tes_lock, so the new thread blocks on it until this returns and then
        // finds sending already set. If creation throws, sending stays false, the request stays in
        // the outbox, and the next QueueNotify tries again.
        std::thread(PushSender, index, s.generation).detach();
        s.sending = true;
    }
    catch (const std::exception &e)
    {
        LOG_ERR("EventNotify thread creation failed: %s", e.what());
    }
}

// Under g_tes_lock: every recorded state that passes the subscription's
// filters, kinds 0-3 and sources 0-3 in order, at most limit of them.
std::vector<unsigned> RecordedStates(int index, int limit)
{
    std::vector<unsigned> out;
    for (int k = 0; k < 4; ++k)
        for (int src = 0; src < 4; ++src)
        {
            if (g_state[k][src] < 0 || static_cast<int>(out.size()) >= limit)
                continue;
            unsigned w = MakeWord(k, src, g_state[k][src]);
            if (tes_FilterCheck(tesData[index].filters, w))
                out.push_back(w);
        }
    return out;
}

// Drains the queue one word per round and yields between words. Only when the queue is empty does
// it wait, for up to 100 ms, and then free expired slots. During a burst, expired slots are
// skipped by the fan-out's own time check instead.
void EventServiceThreadFunction()
{
    pthread_setname_np(pthread_self(), "EventService");
    while (true)
    {
        if (tes_EventManageThreadFunc())
        {
            std::this_thread::yield();
            continue;
        }
        {
            std::unique_lock lk(g_queue_lock);
            g_queue_cv.wait_for(lk, std::chrono::milliseconds(100), [] { return OnvifEventQueue.count > 0; });
        }
        tes_FreeExpired(onvif_utc_now());
    }
}

// ---- SOAP helpers -----------------------------------------------------------------------------

// Answers with a WS-Addressing Action made from the request's: its text after
// the last '/' replaced by the response name, or the standard action when it
// has no '/'. A request without a header is answered without one.
void AnswerAction(struct soap *soap, const char *handler, const char *response, const char *standard,
                  const char *only_for = nullptr)
{
    const char *action = soap->header ? soap->header->wsa5__Action : nullptr;
    if (!soap->header)
    {
        LOG_INFO("%s :: xx", handler);
        return;
    }
    LOG_INFO("%s :: %s", handler, action ? action : "");
    auto *h = soap_new_SOAP_ENV__Header(soap);
    soap->header = h;
    // An absent Action, or one that differs from only_for, leaves the response header empty.
    if (!action || (only_for && std::strcmp(action, only_for) != 0))
        return;
    const char *slash = std::strrchr(action, '/');
    if (!slash)
    {
        h->wsa5__Action = soap_strdup(soap, standard);
        return;
    }
    std::string a(action, static_cast<size_t>(slash - action + 1));
    a += response;
    h->wsa5__Action = soap_strdup(soap, a.c_str());
}

int NoSubscriptionManager(struct soap *soap)
{
    return onvif_fault_sender_error(soap, "ter:Action", "ter:NoSubscriptionManager",
                                    "The requested Subscription Manager does not exist");
}

// The subscription that the request's address names, when the caller may
// manage it; otherwise -1 with the fault set and its result in fault.
int SubscriptionOf(struct soap *soap, int &fault)
{
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    int index = tes_GetEventID(ctx ? ctx->query : nullptr);
    int rc = tes_CheckOwner(index, ctx ? ctx->user : "", ctx ? ctx->priority : -1);
    if (rc == -2)
    {
        LOG_WARN("subscription %d belongs to another account; %s refused", index,
                 ctx && ctx->user[0] ? ctx->user : "-");
        fault = onvif_fault_not_authorized(soap);
        return -1;
    }
    if (rc < 0)
    {
        fault = NoSubscriptionManager(soap);
        return -1;
    }
    return index;
}

// Seconds from now of a termination time or time-out: an xs:duration
// ("PT60S") or an xs:dateTime ("2030-01-01T00:00:00Z", by the camera's clock);
// fallback when absent, 0 when unreadable or passed, at most
// TES_MAX_TERMINATION_S.
int TimeOr(const std::string *text, int fallback)
{
    if (!text || text->empty())
        return fallback;
    long long ms = 0;
    if (!convert_PT_long(text->c_str(), &ms) || ms <= 0)
        return 0;
    // For example, "PT60S" gives 60000 ms and so 60. Any positive value under 1000 ms gives 0, the
    // same as an unreadable one.
    return ms / 1000 > TES_MAX_TERMINATION_S ? TES_MAX_TERMINATION_S : static_cast<int>(ms / 1000);
}

time_t *NewTime(struct soap *soap, long long value)
{
    // Allocated in the soap context's memory, so it goes away with the request; the result is null
    // when the allocation fails.
    auto *t = static_cast<time_t *>(soap_malloc(soap, sizeof(time_t)));
    if (t)
        *t = static_cast<time_t>(value);
    return t;
}

// Uses the same topic and message text as tes_BuildNotify, so pull and push deliveries of an event
// carry the same content.
wsnt__NotificationMessageHolderType *NewMessage(struct soap *soap, unsigned word, long long utc)
{
    char topic[128], message[1024];
    tes_PutEventTopic(topic, sizeof topic, WordKind(word));
    tes_PutEventString(message, sizeof message, WordKind(word), WordSource(word), WordState(word), utc);
    auto *m = soap_new_wsnt__NotificationMessageHolderType(soap);
    m->Topic = soap_new_wsnt__TopicExpressionType(soap);
    m->Topic->Dialect = kConcreteSet;
    m->Topic->__item = topic;
    m->Message.__any = soap_strdup(soap, message);
    return m;
}

// Creates a subscription of the given kind with its filters; the slot, or a
// fault already set (returned negated).
int CreateSubscription(struct soap *soap, int kind, const std::string *initial, wsnt__FilterType *filter,
                       const char *consumer)
{
    int timeout = TimeOr(initial, 60);
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    // Without a request context the creator counts as priority 3 with an empty name, so the
    // per-account quotas apply.
    int index = tes_create(timeout, kind, ctx ? ctx->user : "", ctx ? ctx->priority : 3);
    if (index < 0)
        return -onvif_fault_sender_error(soap, "ter:Action", "ter:TooManySubscriptionManager",
                                         "There are too many Subscription Manager exist");
    LOG_INFO("eventid = %d address = %s", index, consumer ? consumer : "");
    if (kind == 0 && tes_SetConsumer(index, consumer) != 0)
    {
        tes_Delete(index);
        return -onvif_fault_sender_error(soap, "ter:InvalidArgVal", "wsnt:SubscribeCreationFailedFault",
                                         "The consumer address is not an http address of an IPv4 host.");
    }
    if (filter)
        for (char *element : filter->__any)
            if (tes_AddFilter(index, element) != 0)
            {
                tes_Delete(index);
                return -onvif_fault_sender_error(soap, "ter:InvalidArgVal", "ter:InvalidFilter", "Invalid Filter.");
            }
    return index;
}

// Later requests find the slot through the tesid reference via tes_GetEventID. If the slot has
// already been freed, the reference is empty.
std::string ReferenceAddress(struct soap *soap, int index)
{
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    char port[8], reference[TES_REFERENCE_LEN + 1];
    get_main_http_port(port);
    tes_GetReference(index, reference);
    return std::string("http://") + (ctx && ctx->host ? ctx->host : "") + port + "/onvif?tesid=" + reference;
}
} // namespace

// ---- queue, state and subscriptions ------------------------------------------------------------

int get_main_OnvifEventIndex()
{
    // A value of 2 selects the alternative motion topic in tes_PutEventTopic, tes_PutEventString
    // and GetEventProperties alike.
    return gInitVal.SYS_ONVIFEVENTINDEX;
}

int Init_Onvif_EventService()
{
    // The bookkeeping starts empty with the process (tes_InitEventService
    // clears it): this runs at the first posted event, when subscriptions
    // made before it must stay.
    std::call_once(g_started, [] {
        try
        {
            std::thread(EventServiceThreadFunction).detach();
        }
        catch (const std::exception &)
        {
            LOG_ERR("EventServiceThread creation failed");
        }
    });
    return 0;
}

// index becomes the word's source. Words whose kind or source is above 3 are dropped when the
// service thread reads them, and the result is 0 even then.
int Put_Onvif_EventService(unsigned int kind, int index, int state)
{
    Init_Onvif_EventService();
    tes_PutEventData(MakeWord(static_cast<int>(kind), index, state));
    return 0;
}

int tes_PutEventData(unsigned word)
{
    {
        std::lock_guard lk(g_queue_lock);
        // A full ring drops the newest event and keeps the older ones.
        if (OnvifEventQueue.count >= ONVIF_EVENT_QUEUE_SIZE)
            return 0; // full: the event is dropped
        OnvifEventQueue.words[OnvifEventQueue.write] = word;
        OnvifEventQueue.write = (OnvifEventQueue.write + 1) % ONVIF_EVENT_QUEUE_SIZE;
        ++OnvifEventQueue.count;
    }
    // Signalled after the lock is released, so the woken thread does not block on it at once.
    g_queue_cv.notify_one();
    return 0;
}

// Returns 0 only when the queue is empty and 1 for every word taken, including discarded ones, so
// the service thread keeps draining without waiting. Any nonzero state counts as 1. g_tes_lock is
// held for the whole fan-out, but QueueNotify only builds and queues requests.
int tes_EventManageThreadFunc()
{
    unsigned word;
    {
        std::lock_guard lk(g_queue_lock);
        if (OnvifEventQueue.count == 0)
            return 0;
        word = OnvifEventQueue.words[OnvifEventQueue.read];
        OnvifEventQueue.read = (OnvifEventQueue.read + 1) % ONVIF_EVENT_QUEUE_SIZE;
        --OnvifEventQueue.count;
    }
    int kind = WordKind(word), source = WordSource(word), state = WordState(word) ? 1 : 0;
    // Such words do not fit g_state; the masked fields are never negative, so only the upper bound
    // needs a check.
    if (kind > 3 || source > 3)
        return 1;
    word = MakeWord(kind, source, state);
    long long now = onvif_utc_now();
    std::lock_guard lk(g_tes_lock);
    int &recorded = g_state[kind][source];
    // A source's first report is news only when it is active: an alarm that
    // starts before anything else was reported is not lost, while the idle
    // states reported at start are only recorded.
    bool first = recorded == -1;
    // A first report of 0 is recorded and nothing is sent; a first report of 1 is recorded and
    // sent; a repeat of the recorded state sends nothing.
    if (recorded == state || (first && state == 0))
    {
        recorded = state;
        return 1;
    }
    recorded = state;
    LOG_INFO("tes_EventManageThreadFunc :: Send");
    for (int i = 0; i < TES_MAX_SUBSCRIPTION; ++i)
    {
        TES_SUBSCRIPTION &s = tesData[i];
        // Slots that have expired but have not yet been freed are skipped here.
        if (!s.in_use || now >= s.termination || !tes_FilterCheck(s.filters, word))
            continue;
        LOG_INFO("i=%d ip = %s kind=%d", i, s.kind ? "pull point" : s.host, s.kind);
        if (s.kind == 1)
        {
            s.pending.push_back({word, now});
            if (s.pending.size() > static_cast<size_t>(TES_PULL_QUEUE_SIZE))
                s.pending.pop_front();
            g_tes_cv.notify_all();
        }
        else
            QueueNotify(i, word, now);
    }
    return 1;
}

// Returns the number of slots freed.
int tes_FreeExpired(long long now)
{
    std::lock_guard lk(g_tes_lock);
    int n = 0;
    for (int i = 0; i < TES_MAX_SUBSCRIPTION; ++i)
        if (tesData[i].in_use && now >= tesData[i].termination)
        {
            FreeSlot(tesData[i]);
            ++n;
        }
    return n;
}

// The random bytes are drawn before the lock is taken, and a failure to get them refuses the
// creation. A caller whose priority is not 0 is refused when its own live slots reach
// TES_MAX_PER_ACCOUNT, or when the live slots of all such callers reach TES_MAX_SUBSCRIPTION -
// TES_ADMIN_RESERVE; this keeps TES_ADMIN_RESERVE slots for priority 0.
int tes_create(int timeout, int kind, const char *owner, int priority)
{
    if (!owner)
        owner = "";
    unsigned char random[TES_REFERENCE_LEN / 2];
    if (RAND_bytes(random, sizeof random) != 1)
    {
        LOG_ERR("no random bytes for a subscription reference");
        return -1;
    }
    std::lock_guard lk(g_tes_lock);
    long long now = onvif_utc_now();
    int free_slot = -1, own = 0, others = 0;
    for (int i = 0; i < TES_MAX_SUBSCRIPTION; ++i)
    {
        TES_SUBSCRIPTION &s = tesData[i];
        if (!s.in_use || now >= s.termination)
        {
            if (free_slot < 0)
                free_slot = i; // free, or expired and not yet swept
            continue;
        }
        if (s.owner_priority != 0)
        {
            ++others;
            // Own slots are counted by owner name, and only among slots not made with priority 0.
            own += std::strcmp(s.owner, owner) == 0;
        }
    }
    if (free_slot < 0)
        return -1;
    if (priority != 0 && (own >= TES_MAX_PER_ACCOUNT || others >= TES_MAX_SUBSCRIPTION - TES_ADMIN_RESERVE))
    {
        LOG_WARN("subscription refused: the share of %s is used up (%d own, %d of accounts)", *owner ? owner : "-",
                 own, others);
        return -1;
    }
    TES_SUBSCRIPTION &s = tesData[free_slot];
    // Clears any expired occupant that has not yet been freed and moves the generation on, so that
    // occupant's sender and waiters stop.
    FreeSlot(s);
    s.in_use = 1;
    s.timeout = timeout;
    s.kind = kind;
    s.termination = now + timeout;
    std::snprintf(s.owner, sizeof s.owner, "%s", owner);
    s.owner_priority = priority;
    // Each byte becomes two hex digits; the NUL written by the last snprintf ends the reference.
    for (size_t i = 0; i < sizeof random; ++i)
        std::snprintf(s.reference + 2 * i, 3, "%02x", random[i]);
    return free_slot;
}

// out must hold TES_REFERENCE_LEN + 1 characters; it is left empty on failure.
int tes_GetReference(int index, char *out)
{
    out[0] = '\0';
    if (!ValidIndex(index))
        return -1;
    std::lock_guard lk(g_tes_lock);
    if (!tesData[index].in_use)
        return -1;
    std::memcpy(out, tesData[index].reference, TES_REFERENCE_LEN + 1);
    return 0;
}

// Returns 0 when the caller may manage the slot, -1 when the slot is unknown and -2 when it
// belongs to someone else. A caller of priority 0 manages any slot. Any other caller manages only
// slots made by a caller that was not priority 0 under the same user name.
int tes_CheckOwner(int index, const char *user, int priority)
{
    if (!ValidIndex(index))
        return -1;
    std::lock_guard lk(g_tes_lock);
    const TES_SUBSCRIPTION &s = tesData[index];
    if (!s.in_use)
        return -1;
    if (priority == 0 || (s.owner_priority != 0 && std::strcmp(s.owner, user ? user : "") == 0))
        return 0;
    return -2;
}

// Reading the termination time also extends it: for a live slot with timeout 60, a read at 1000
// moves termination to 1060 and returns it. An expired slot is freed and 0 is returned.
long long tes_GetTermTime(int index, long long now)
{
    if (!ValidIndex(index))
        return 0;
    std::lock_guard lk(g_tes_lock);
    TES_SUBSCRIPTION &s = tesData[index];
    if (s.in_use && now < s.termination)
    {
        s.termination = now + s.timeout;
        return s.termination;
    }
    if (s.in_use)
        FreeSlot(s);
    return 0;
}

// Only the timeout is stored here; the termination moves at the next tes_GetTermTime. An expired
// slot is freed, yet 0 is still returned, and the caller's following tes_GetTermTime then yields
// 0.
int tes_UpdateTimeout(int index, int timeout)
{
    if (!ValidIndex(index))
        return -1;
    std::lock_guard lk(g_tes_lock);
    TES_SUBSCRIPTION &s = tesData[index];
    if (!s.in_use)
        return -1;
    if (onvif_utc_now() < s.termination)
        s.timeout = timeout;
    else
        FreeSlot(s);
    return 0;
}

int tes_Delete(int index)
{
    if (!ValidIndex(index))
        return -1;
    std::lock_guard lk(g_tes_lock);
    if (!tesData[index].in_use)
        return -1;
    FreeSlot(tesData[index]);
    return 0;
}

namespace
{
// The recorded states of a push subscription that pass its filters, queued
// for the sending thread in the order of PullMessages (g_tes_lock held).
int SendSyncNotifyLocked(int index)
{
    long long now = onvif_utc_now();
    for (unsigned w : RecordedStates(index, 16))
        QueueNotify(index, w, now);
    return 0;
}
} // namespace

// A pull point only gets a flag, which the next tes_WaitEvent turns into a snapshot; a push
// subscription gets its snapshot queued at once.
int tes_SetSync(int index)
{
    if (!ValidIndex(index))
        return -1;
    std::lock_guard lk(g_tes_lock);
    TES_SUBSCRIPTION &s = tesData[index];
    if (!s.in_use)
        return -1;
    if (s.kind == 1)
    {
        s.sync_requested = 1;
        g_tes_cv.notify_all();
        return 0;
    }
    return SendSyncNotifyLocked(index);
}

int tes_SendSyncNotify(int index)
{
    if (!ValidIndex(index))
        return -1;
    std::lock_guard lk(g_tes_lock);
    if (!tesData[index].in_use || tesData[index].kind != 0)
        return -1;
    return SendSyncNotifyLocked(index);
}

// Only the stored address text changes; sending still uses the host, port and path set by
// tes_SetConsumer.
int tes_AddReference(int index, const char *reference)
{
    if (!ValidIndex(index) || !reference || std::strlen(reference) > TES_ADDRESS_MAX)
        return -1;
    std::lock_guard lk(g_tes_lock);
    TES_SUBSCRIPTION &s = tesData[index];
    if (!s.in_use || s.kind != 0)
        return -1;
    std::snprintf(s.address, sizeof s.address, "%s", reference);
    return 0;
}

// Returns -1 for an unknown or non-pull slot, or one freed during the wait; 2 with pending events;
// 1 with a snapshot of recorded states; 0 on timeout. Events beyond limit stay pending. The wait
// is capped by the slot's remaining lifetime: with 5 s left and a timeout of 60, it waits 5 s.
int tes_WaitEvent(int index, int timeout, int limit, std::vector<TES_EVENT> &out)
{
    if (!ValidIndex(index))
        return -1;
    std::unique_lock lk(g_tes_lock);
    TES_SUBSCRIPTION &s = tesData[index];
    if (!s.in_use || s.kind != 1)
        return -1;
    unsigned generation = s.generation;
    long long left = s.termination - onvif_utc_now();
    if (left < timeout)
        timeout = left > 0 ? static_cast<int>(left) : 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    g_tes_cv.wait_until(lk, deadline,
                        [&] { return s.generation != generation || s.sync_requested || !s.pending.empty(); });
    if (s.generation != generation)
        return -1;
    if (!s.pending.empty())
    {
        while (!s.pending.empty() && static_cast<int>(out.size()) < limit)
        {
            out.push_back(s.pending.front());
            s.pending.pop_front();
        }
        // Pending events take precedence, and delivering them also clears a requested
        // synchronization point, so no snapshot follows.
        s.sync_requested = 0;
        return 2;
    }
    if (!s.sync_requested)
        return 0;
    s.sync_requested = 0;
    long long now = onvif_utc_now();
    for (unsigned w : RecordedStates(index, limit))
        out.push_back({w, now});
    return 1;
}

namespace
{
// The reference that the first "tesid" of the query names (32 lower-case hex
// digits) into out; false when there is none.
bool QueryReference(const char *query, char (&out)[TES_REFERENCE_LEN + 1])
{
    for (const char *p = query; p && *p;)
    {
        const char *amp = std::strchr(p, '&');
        size_t n = amp ? static_cast<size_t>(amp - p) : std::strlen(p);
        if (n >= 5 && std::strncmp(p, "tesid", 5) == 0 && (n == 5 || p[5] == '='))
        {
            if (n != 6 + TES_REFERENCE_LEN)
                return false;
            for (size_t i = 6; i < n; ++i)
                if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f')))
                    return false;
            std::memcpy(out, p + 6, TES_REFERENCE_LEN);
            out[TES_REFERENCE_LEN] = '\0';
            return true;
        }
        if (!amp)
            break;
        p = amp + 1;
    }
    return false;
}

// Under g_tes_lock: the slot in use whose reference is ref, or -1.
int FindReference(const char *ref)
{
    // CRYPTO_memcmp takes a time that does not depend on where the bytes differ.
    for (int i = 0; i < TES_MAX_SUBSCRIPTION; ++i)
        if (tesData[i].in_use && CRYPTO_memcmp(tesData[i].reference, ref, TES_REFERENCE_LEN) == 0)
            return i;
    return -1;
}
} // namespace

// The index is valid only at the moment of the lookup: the slot can be freed and reused
// afterwards, which is why Unsubscribe deletes by reference.
int tes_GetEventID(const char *query)
{
    char ref[TES_REFERENCE_LEN + 1];
    if (!QueryReference(query, ref))
        return -1;
    std::lock_guard lk(g_tes_lock);
    return FindReference(ref);
}

// The lookup and the freeing happen under one hold of the lock, so only the slot that still
// carries this reference can be freed.
int tes_DeleteNamed(const char *query)
{
    char ref[TES_REFERENCE_LEN + 1];
    if (!QueryReference(query, ref))
        return -1;
    std::lock_guard lk(g_tes_lock);
    int index = FindReference(ref);
    if (index < 0)
        return -1;
    FreeSlot(tesData[index]);
    return 0;
}

void tes_PutEventTopic(char *buffer, size_t size, int kind)
{
    // An unknown kind gives an empty topic.
    const char *topic = "";
    switch (kind)
    {
    case 0: topic = "tns1:Device/tns1:Trigger/tns1:DigitalInput"; break;
    case 1: topic = "tns1:VideoSource/tns1:SignalLoss"; break;
    case 2:
        topic = get_main_OnvifEventIndex() == 2 ? "tns1:VideoAnalytics/tnsaxis:MotionDetection"
                                                : "tns1:VideoSource/tns1:MotionAlarm";
        break;
    case 3: topic = "tns1:VideoSource/tns1:RadiometryAlarm"; break;
    default: break;
    }
    std::snprintf(buffer, size, "%s", topic);
}

// A digital input's token is source + 1, so source 0 gives "1"; the other kinds name
// "<source>_VIDEO_SOURCE". The alternative motion form ignores the source. snprintf truncates to
// size.
void tes_PutEventString(char *buffer, size_t size, int kind, int source, int state, long long utc)
{
    char when[40];
    FormatUtc(utc, when, sizeof when);
    if (kind == 2 && get_main_OnvifEventIndex() == 2)
    {
        std::snprintf(buffer, size,
                      "<tt:Message UtcTime=\"%s\"><tt:Source><tt:SimpleItem Name=\"window\" Value=\"0\"/>"
                      "<tt:SimpleItem Name=\"app\" Value=\"motiondetection\"/></tt:Source><tt:Data>"
                      "<tt:SimpleItem Name=\"motion\" Value=\"%d\" /></tt:Data></tt:Message>",
                      when, state ? 1 : 0);
        return;
    }
    char value[24];
    const char *name = kind == 0 ? "InputToken" : "Source";
    if (kind == 0)
        std::snprintf(value, sizeof value, "%d", source + 1);
    else
        std::snprintf(value, sizeof value, "%d_VIDEO_SOURCE", source);
    std::snprintf(buffer, size,
                  "<tt:Message UtcTime=\"%s\" PropertyOperation=\"Changed\"><tt:Source><tt:SimpleItem Name=\"%s\" "
                  "Value=\"%s\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"%s\" Value=\"%s\" /></tt:Data></tt:Message>",
                  when, name, value, kind == 0 ? "LogicalState" : "State", state ? "true" : "false");
}

int tes_ParseUrl(const char *address, char *host, size_t host_size, char *path, size_t path_size)
{
    if (!address || std::strlen(address) > static_cast<size_t>(TES_ADDRESS_MAX) ||
        strncasecmp(address, "http://", 7) != 0)
        return -1;
    const char *p = address + 7;
    size_t hn = std::strspn(p, "0123456789.");
    if (hn == 0 || hn >= host_size)
        return -1;
    char h[TES_HOST_MAX + 1];
    if (hn > static_cast<size_t>(TES_HOST_MAX))
        return -1;
    std::memcpy(h, p, hn);
    h[hn] = '\0';
    struct in_addr a;
    if (inet_pton(AF_INET, h, &a) != 1)
        return -1;
    p += hn;
    long port = 80;
    if (*p == ':')
    {
        ++p;
        size_t dn = std::strspn(p, "0123456789");
        // At most five digits, so strtol cannot overflow; 0 and values above 65535 are refused.
        if (dn == 0 || dn > 5)
            return -1;
        port = std::strtol(p, nullptr, 10);
        if (port < 1 || port > 65535)
            return -1;
        p += dn;
    }
    // Anything other than a path after the host and port, such as a query without a leading '/',
    // is refused.
    if (*p && *p != '/')
        return -1;
    const char *path_text = *p ? p : "/";
    size_t pn = std::strlen(path_text);
    if (pn >= path_size || pn > static_cast<size_t>(TES_PATH_MAX))
        return -1;
    for (const char *c = path_text; *c; ++c)
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7F)
            return -1; // the path goes into the request line as it stands
    std::memcpy(host, h, hn + 1);
    std::memcpy(path, path_text, pn + 1);
    return static_cast<int>(port);
}

// The URL is parsed before the lock is taken; the slot keeps the address as given together with
// its parsed host, path and port.
int tes_SetConsumer(int index, const char *address)
{
    if (!ValidIndex(index))
        return -1;
    char host[TES_HOST_MAX + 1], path[TES_PATH_MAX + 1];
    int port = tes_ParseUrl(address, host, sizeof host, path, sizeof path);
    if (port < 0)
    {
        LOG_ERR("tes_EventManageThreadFunc :: address is not valid");
        return -1;
    }
    std::lock_guard lk(g_tes_lock);
    TES_SUBSCRIPTION &s = tesData[index];
    if (!s.in_use || s.kind != 0)
        return -1;
    std::snprintf(s.address, sizeof s.address, "%s", address);
    std::memcpy(s.host, host, sizeof host);
    std::memcpy(s.path, path, sizeof path);
    s.port = port;
    return 0;
}

int tes_AddFilter(int index, const char *element)
{
    if (!ValidIndex(index))
        return -1;
    std::lock_guard lk(g_tes_lock);
    if (!tesData[index].in_use)
        return -1;
    // Nonzero from tes_FilterAdd means the element was refused, and CreateSubscription then
    // deletes the slot.
    return tes_FilterAdd(tesData[index].filters, element);
}

int tes_CheckFilters(int index, unsigned word)
{
    if (!ValidIndex(index))
        return 0;
    std::lock_guard lk(g_tes_lock);
    return tes_FilterCheck(tesData[index].filters, word);
}

// The envelope is formatted first so its length can go into Content-Length. Returns 0 when either
// the envelope or the full request would be truncated. "Connection: close" lets SendNotify stop
// once the reply header has arrived.
size_t tes_BuildNotify(char *out, size_t size, const char *host, const char *path, unsigned word, long long utc)
{
    char topic[128], message[1024], doc[4096];
    tes_PutEventTopic(topic, sizeof topic, WordKind(word));
    tes_PutEventString(message, sizeof message, WordKind(word), WordSource(word), WordState(word), utc);
    int n = std::snprintf(
        doc, sizeof doc,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""
        " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
        " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" xmlns:tt=\"http://www.onvif.org/ver10/schema\""
        " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
        " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" xmlns:ter=\"http://www.onvif.org/ver10/error\""
        " xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:tnsaxis=\"%s\">"
        "<SOAP-ENV:Header><wsa:Action SOAP-ENV:mustUnderstand=\"true\">%s</wsa:Action></SOAP-ENV:Header>"
        "<SOAP-ENV:Body><wsnt:Notify><wsnt:NotificationMessage><wsnt:Topic Dialect=\"%s\">%s</wsnt:Topic>"
        "<wsnt:Message>%s</wsnt:Message></wsnt:NotificationMessage></wsnt:Notify></SOAP-ENV:Body></SOAP-ENV:Envelope>",
        kAltMotionNs, kNotifyAction, kConcreteSet, topic, message);
    if (n < 0 || static_cast<size_t>(n) >= sizeof doc)
        return 0;
    int m = std::snprintf(out, size,
                          "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                          "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                          path, host, n, doc);
    if (m < 0 || static_cast<size_t>(m) >= size)
        return 0;
    return static_cast<size_t>(m);
}

// Clears the queue, frees every slot (moving their generations on and waking waiters) and forgets
// all recorded states. The two locks are taken one after the other, never together.
void tes_InitEventService()
{
    {
        std::lock_guard lk(g_queue_lock);
        OnvifEventQueue.read = OnvifEventQueue.write = OnvifEventQueue.count = 0;
    }
    std::lock_guard lk(g_tes_lock);
    for (int i = 0; i < TES_MAX_SUBSCRIPTION; ++i)
        FreeSlot(tesData[i]);
    for (auto &row : g_state)
        for (int &v : row)
            v = -1;
}

// ---- handlers ---------------------------------------------------------------------------------

int __tev__Subscribe(struct soap *soap, _wsnt__Subscribe *req, _wsnt__SubscribeResponse &resp)
{
    // Creates a push subscription. tes_GetTermTime, called right after creation, both gives the
    // termination and catches a slot created with timeout 0.
    AnswerAction(soap, "__tev__Subscribe", "SubscribeResponse",
                 "http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeResponse");
    int index = CreateSubscription(soap, 0, req ? req->InitialTerminationTime : nullptr, req ? req->Filter : nullptr,
                                   req ? req->ConsumerReference.Address : nullptr);
    if (index < 0)
        return -index;
    long long now = onvif_utc_now();
    long long term = tes_GetTermTime(index, now);
    if (!term)
        return NoSubscriptionManager(soap);
    resp.SubscriptionReference.Address = soap_strdup(soap, ReferenceAddress(soap, index).c_str());
    resp.CurrentTime = NewTime(soap, now);
    resp.TerminationTime = NewTime(soap, term);
    return SOAP_OK;
}

int __tev__CreatePullPointSubscription(struct soap *soap, _tev__CreatePullPointSubscription *req,
                                       _tev__CreatePullPointSubscriptionResponse &resp)
{
    AnswerAction(soap, "__tev__CreatePullPointSubscription", "CreatePullPointSubscriptionResponse",
                 "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionResponse");
    // Same path as Subscribe with kind 1 and no consumer; the times go into plain values instead
    // of allocated ones.
    int index = CreateSubscription(soap, 1, req ? req->InitialTerminationTime : nullptr, req ? req->Filter : nullptr,
                                   nullptr);
    if (index < 0)
        return -index;
    long long now = onvif_utc_now();
    long long term = tes_GetTermTime(index, now);
    if (!term)
        return NoSubscriptionManager(soap);
    resp.SubscriptionReference.Address = soap_strdup(soap, ReferenceAddress(soap, index).c_str());
    resp.wsnt__CurrentTime = static_cast<time_t>(now);
    resp.wsnt__TerminationTime = static_cast<time_t>(term);
    return SOAP_OK;
}

int __tev__PullMessages(struct soap *soap, _tev__PullMessages *req, _tev__PullMessagesResponse &resp)
{
    AnswerAction(soap, "__tev__PullMessages", "PullMessagesResponse", nullptr, kPullMessagesRequest);
    int fault = 0;
    int index = SubscriptionOf(soap, fault);
    if (index < 0)
        return fault;
    // A missing Timeout gives 60 s, and the result is then capped at TES_PULL_MAX_WAIT_S.
    int timeout = TimeOr(req ? &req->Timeout : nullptr, 60);
    if (timeout > TES_PULL_MAX_WAIT_S)
        timeout = TES_PULL_MAX_WAIT_S;
    // A missing MessageLimit, or one of 0 or below, gives 1; larger values are capped at
    // TES_PULL_QUEUE_SIZE.
    int limit = req && req->MessageLimit > 0 ? req->MessageLimit : 1;
    if (limit > TES_PULL_QUEUE_SIZE)
        limit = TES_PULL_QUEUE_SIZE;
    std::vector<TES_EVENT> events;
    if (tes_WaitEvent(index, timeout, limit, events) < 0)
        return NoSubscriptionManager(soap);
    long long now = onvif_utc_now();
    resp.CurrentTime = static_cast<time_t>(now);
    // Also extends the subscription; if the slot was freed after the wait, this reports 0.
    resp.TerminationTime = static_cast<time_t>(tes_GetTermTime(index, now));
    for (const TES_EVENT &e : events)
        resp.wsnt__NotificationMessage.push_back(NewMessage(soap, e.word, e.utc));
    return SOAP_OK;
}

int __tev__SetSynchronizationPoint(struct soap *soap, _tev__SetSynchronizationPoint *,
                                   _tev__SetSynchronizationPointResponse &)
{
    AnswerAction(soap, "__tev__SetSynchronizationPoint", "SetSynchronizationPointResponse",
                 "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/SetSynchronizationPointResponse");
    int fault = 0;
    int index = SubscriptionOf(soap, fault);
    if (index < 0)
        return fault;
    // The result is not checked: a slot freed between the owner check and this call still gets a
    // successful answer.
    tes_SetSync(index);
    return SOAP_OK;
}

static int EventRenew(struct soap *soap, _wsnt__Renew *req, _wsnt__RenewResponse &resp)
{
    AnswerAction(soap, "__tev__Renew", "RenewResponse",
                 "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewResponse");
    int fault = 0;
    int index = SubscriptionOf(soap, fault);
    if (index < 0)
        return fault;
    // A missing TerminationTime gives 0, so tes_GetTermTime sets the termination to the current
    // time and the slot expires at the next check.
    int timeout = TimeOr(req ? req->TerminationTime : nullptr, 0);
    if (tes_UpdateTimeout(index, timeout) != 0)
        return NoSubscriptionManager(soap);
    long long now = onvif_utc_now();
    long long term = tes_GetTermTime(index, now);
    if (!term)
        return NoSubscriptionManager(soap);
    resp.CurrentTime = NewTime(soap, now);
    resp.TerminationTime = static_cast<time_t>(term);
    return SOAP_OK;
}

static int EventUnsubscribe(struct soap *soap)
{
    AnswerAction(soap, "__tev__Unsubscribe", "UnsubscribeResponse",
                 "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeResponse");
    int fault = 0;
    int index = SubscriptionOf(soap, fault);
    if (index < 0)
        return fault;
    // By its reference: should the slot have been freed and taken again since
    // the owner was checked, the new subscription stays.
    ONVIF_REQUEST_CONTEXT *ctx = onvif_request_context(soap);
    if (tes_DeleteNamed(ctx ? ctx->query : nullptr) != 0)
        return NoSubscriptionManager(soap);
    return SOAP_OK;
}

// Both entry points for Renew share one body, as the two for Unsubscribe below do.
int __tev__Renew(struct soap *soap, _wsnt__Renew *req, _wsnt__RenewResponse &resp)
{
    return EventRenew(soap, req, resp);
}
int __tev__Renew_(struct soap *soap, _wsnt__Renew *req, _wsnt__RenewResponse &resp)
{
    return EventRenew(soap, req, resp);
}
int __tev__Unsubscribe(struct soap *soap, _wsnt__Unsubscribe *, _wsnt__UnsubscribeResponse &)
{
    return EventUnsubscribe(soap);
}
int __tev__Unsubscribe_(struct soap *soap, _wsnt__Unsubscribe *, _wsnt__UnsubscribeResponse &)
{
    return EventUnsubscribe(soap);
}

int __tev__GetEventProperties(struct soap *soap, _tev__GetEventProperties *, _tev__GetEventPropertiesResponse &resp)
{
    AnswerAction(soap, "__tev__GetEventProperties", "GetEventPropertiesResponse",
                 "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesResponse");
    resp.TopicNamespaceLocation.push_back("http://www.onvif.org/onvif/ver10/topics/topicns.xml");
    resp.wsnt__FixedTopicSet = true;
    // The motion topic follows the same configuration choice as tes_PutEventTopic and
    // tes_PutEventString, so the advertised topics match the ones sent.
    std::string set;
    if (get_main_OnvifEventIndex() == 2)
        set += std::string("<tns1:VideoAnalytics wstop:topic=\"true\"><tnsaxis:MotionDetection xmlns:tnsaxis=\"") +
               kAltMotionNs +
               "\" wstop:topic=\"true\"><tt:MessageDescription><tt:Source><tt:SimpleItemDescription Name=\"window\" "
               "Type=\"xsd:int\"></tt:SimpleItemDescription></tt:Source><tt:Data><tt:SimpleItemDescription "
               "Name=\"motion\" Type=\"xsd:int\"></tt:SimpleItemDescription></tt:Data></tt:MessageDescription>"
               "</tnsaxis:MotionDetection></tns1:VideoAnalytics>";
    else
        set += "<tns1:VideoSource><tns1:MotionAlarm wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"true\">"
               "<tt:Source><tt:SimpleItemDescription Name=\"Source\" Type=\"tt:ReferenceToken\"/></tt:Source><tt:Data>"
               "<tt:SimpleItemDescription Name=\"State\" Type=\"xsd:boolean\"/></tt:Data></tt:MessageDescription>"
               "</tns1:MotionAlarm></tns1:VideoSource>";
    set += "<tns1:VideoSource><tns1:SignalLoss wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"true\">"
           "<tt:Source><tt:SimpleItemDescription Name=\"Source\" Type=\"tt:ReferenceToken\"/></tt:Source><tt:Data>"
           "<tt:SimpleItemDescription Name=\"State\" Type=\"xsd:boolean\"/></tt:Data></tt:MessageDescription>"
           "</tns1:SignalLoss></tns1:VideoSource>"
           "<tns1:Device><tns1:Trigger><tns1:DigitalInput wstop:topic=\"true\"><tt:MessageDescription "
           "IsProperty=\"true\"><tt:Source><tt:SimpleItemDescription Name=\"InputToken\" Type=\"xsd:int\"/>"
           "</tt:Source><tt:Data><tt:SimpleItemDescription Name=\"LogicalState\" Type=\"xsd:boolean\"/></tt:Data>"
           "</tt:MessageDescription></tns1:DigitalInput></tns1:Trigger></tns1:Device>"
           "<tns1:VideoSource><tns1:RadiometryAlarm wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"true\">"
           "<tt:Source><tt:SimpleItemDescription Name=\"Source\" Type=\"tt:ReferenceToken\"/></tt:Source><tt:Data>"
           "<tt:SimpleItemDescription Name=\"State\" Type=\"xsd:boolean\"/></tt:Data></tt:MessageDescription>"
           "</tns1:RadiometryAlarm></tns1:VideoSource>";
    resp.wstop__TopicSet = soap_new_wstop__TopicSetType(soap);
    resp.wstop__TopicSet->__any = soap_strdup(soap, set.c_str());
    resp.wsnt__TopicExpressionDialect.push_back(kConcreteSet);
    resp.wsnt__TopicExpressionDialect.push_back("http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete");
    resp.MessageContentFilterDialect.push_back("http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter");
    resp.MessageContentSchemaLocation.push_back("http://www.onvif.org/onvif/ver10/schema/onvif.xsd");
    return SOAP_OK;
}
