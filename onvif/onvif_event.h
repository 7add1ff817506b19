// ONVIF event service: the queue of local event words, the "EventService"
// thread, push subscriptions (WS-BaseNotification Notify over HTTP) and pull
// points. Event word: kind << 16 | source index << 8 | state; kinds 0 digital
// input, 1 video signal loss, 2 motion, 3 the alarm-output state.
#pragma once
#include "services/neighbour_services.h" // the entry points the core calls
#include <cstddef>
#include <vector>

constexpr int TES_MAX_SUBSCRIPTION = 16;
// Shares of the 16 slots: an account other than the administrator holds at
// most TES_MAX_PER_ACCOUNT subscriptions, and all of them together leave
// TES_ADMIN_RESERVE slots free, so that the administrator always finds room.
// Requests without credentials (login skip) count as one account.
constexpr int TES_MAX_PER_ACCOUNT = 4;
constexpr int TES_ADMIN_RESERVE = 4;
// A subscription's reference: 128 random bits as 32 lower-case hex digits,
// the "tesid" of its address.
constexpr int TES_REFERENCE_LEN = 32;
constexpr int ONVIF_EVENT_QUEUE_SIZE = 16;
// Event words a pull point keeps for its reader; past that the oldest goes.
constexpr int TES_PULL_QUEUE_SIZE = 16;
// Notify requests waiting for one push consumer; past that the oldest goes.
constexpr int TES_PUSH_QUEUE_SIZE = 16;
// Limits of one Notify: connect, send and the wait for the reply's header.
constexpr int TES_NOTIFY_TIMEOUT_MS = 2000;
// The longest a PullMessages request holds a request thread.
constexpr int TES_PULL_MAX_WAIT_S = 10;
// The longest termination time a subscription gets, whatever it asks for: a
// later one is cut to this (the answer tells the time granted).
constexpr int TES_MAX_TERMINATION_S = 365 * 86400;
constexpr int TES_ADDRESS_MAX = 127;
constexpr int TES_HOST_MAX = 63;
constexpr int TES_PATH_MAX = 63;

enum ONVIF_EVENT_KIND
{
    ONVIF_EVENT_DIGITAL_INPUT = 0,
    ONVIF_EVENT_SIGNAL_LOSS = 1,
    ONVIF_EVENT_MOTION = 2,
    ONVIF_EVENT_ALARM_OUTPUT = 3,
};

// Posts one local event (called by stream control for every event); the first
// call starts the service. Returns 0.
int Init_Onvif_EventService();
// The motion-topic selector (2: the alternative motion topic and message).
int get_main_OnvifEventIndex();

// An event word and the UTC second it happened.
struct TES_EVENT
{
    unsigned word;
    long long utc;
};

int tes_PutEventData(unsigned word);
// The first free subscription slot, taken (kind 1 pull point, 0 push) for the
// owner (user name, "" without credentials) of the given priority (0 the
// administrator); -1 when every slot is taken or the owner's share is used up.
int tes_create(int timeout, int kind, const char *owner = "", int priority = 0);
// The reference of a subscription in use (out: TES_REFERENCE_LEN + 1 bytes); 0, or -1.
int tes_GetReference(int index, char *out);
// 0 when the caller (user name and priority) may manage the subscription: the
// administrator may manage all, others their own; -1 when it is not in use,
// -2 when it belongs to another account.
int tes_CheckOwner(int index, const char *user, int priority);
// Renews a live subscription's termination time and returns it; frees an
// expired or free one and returns 0.
long long tes_GetTermTime(int index, long long now);
int tes_UpdateTimeout(int index, int timeout);
int tes_Delete(int index);
// Frees the subscription whose reference the query names; 0, or -1 when none.
int tes_DeleteNamed(const char *query);
int tes_SetSync(int index);
// The synchronization of a push subscription: its recorded states are queued
// as Notify messages for the sending thread; -1 for a free slot or a pull point.
int tes_SendSyncNotify(int index);
// Writes a reference text (at most the address length) into a push
// subscription's address field; -1 for a free slot, a pull point or a longer text.
int tes_AddReference(int index, const char *reference);
// The subscription whose reference is the "tesid" value of the query, or -1
// (the query is not changed). Indexes ("tesid=3") name none.
int tes_GetEventID(const char *query);
// Waits up to timeout seconds (never past the subscription's end) for a pull
// point's events: -1 not a pull point (or freed meanwhile), 0 nothing, 1
// after a synchronization request (every recorded state that passes the
// filters), 2 pending events; at most limit of them go to out.
int tes_WaitEvent(int index, int timeout, int limit, std::vector<TES_EVENT> &out);
void tes_PutEventTopic(char *buffer, size_t size, int kind);
// The tt:Message text of an event at utc (UTC seconds).
void tes_PutEventString(char *buffer, size_t size, int kind, int source, int state, long long utc);
// Splits an http consumer address: the port, or -1 when it is not
// "http://" + dotted IPv4 host + optional ":port" + optional path without
// spaces or control characters, or a part is too long.
int tes_ParseUrl(const char *address, char *host, size_t host_size, char *path, size_t path_size);
// Stores a filter element for the subscription (0, or -1 refused).
int tes_AddFilter(int index, const char *element);
int tes_CheckFilters(int index, unsigned word);
// Sets the consumer address of a push subscription: 0, or -1 when it is not
// an acceptable http address.
int tes_SetConsumer(int index, const char *address);
// One notification step (the thread runs it); 0 when the queue was empty.
int tes_EventManageThreadFunc();
// Frees every subscription whose termination time has passed; the count.
int tes_FreeExpired(long long now);
// Builds the whole HTTP request of one Notify; its length, 0 when it does not fit.
size_t tes_BuildNotify(char *out, size_t size, const char *host, const char *path, unsigned word, long long utc);
// Drops every subscription, queued word and recorded state (the state the
// process starts with; tests between cases).
void tes_InitEventService();
