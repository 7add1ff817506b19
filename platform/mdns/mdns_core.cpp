// Multicast-DNS core on avahi-core (see mdns_core.h). avahi-core runs on a
// main-loop adapter of our own: its descriptor watches and timeouts are kept
// here and driven by the caller's select loop.
#include "mdns_core.h"

#include "qx_log.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/select.h>
#include <vector>

// One descriptor watch handed to avahi-core, owned by impl->watches; watch_free only marks it dead
// and collect deletes it later, so a watch freed inside its own callback stays valid until that
// callback returns.
struct AvahiWatch
{
    mDNS_Impl *impl;
    int fd;
    AvahiWatchEvent events;
    // Set to AVAHI_WATCH_IN only while the callback runs and zero otherwise; watch_get_events
    // returns it.
    AvahiWatchEvent happened;
    AvahiWatchCallback callback;
    void *userdata;
    bool dead;
};

// One-shot timer for avahi-core: enabled false means disarmed, and when is an absolute time of
// day; freeing is deferred like a watch's.
struct AvahiTimeout
{
    mDNS_Impl *impl;
    bool enabled;
    struct timeval when;
    AvahiTimeoutCallback callback;
    void *userdata;
    bool dead;
};

struct mDNS_Impl
{
    // api.userdata points back to this object so each adapter function can reach it.
    AvahiPoll api{};
    std::vector<std::unique_ptr<AvahiWatch>> watches;
    std::vector<std::unique_ptr<AvahiTimeout>> timeouts;
    AvahiServer *server = nullptr;
    mDNS *m = nullptr;
    ServiceRecordSet *services = nullptr; // newest first
    // True only from the core's RUNNING state until it leaves that state; publishing waits for it.
    bool running = false;
};

namespace
{
mDNS_Impl *impl_of(const AvahiPoll *api) { return static_cast<mDNS_Impl *>(api->userdata); }

AvahiWatch *watch_new(const AvahiPoll *api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void *userdata)
{
    mDNS_Impl *impl = impl_of(api);
    auto w = std::make_unique<AvahiWatch>(AvahiWatch{impl, fd, event, AvahiWatchEvent(0), callback, userdata, false});
    AvahiWatch *raw = w.get();
    impl->watches.push_back(std::move(w));
    return raw;
}
void watch_update(AvahiWatch *w, AvahiWatchEvent event) { w->events = event; }
AvahiWatchEvent watch_get_events(AvahiWatch *w) { return w->happened; }
void watch_free(AvahiWatch *w) { w->dead = true; }

AvahiTimeout *timeout_new(const AvahiPoll *api, const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata)
{
    mDNS_Impl *impl = impl_of(api);
    // A null tv creates a disarmed timeout.
    auto t = std::make_unique<AvahiTimeout>(AvahiTimeout{impl, tv != nullptr, {}, callback, userdata, false});
    if (tv)
        t->when = *tv;
    AvahiTimeout *raw = t.get();
    impl->timeouts.push_back(std::move(t));
    return raw;
}
void timeout_update(AvahiTimeout *t, const struct timeval *tv)
{
    t->enabled = tv != nullptr;
    if (tv)
        t->when = *tv;
}
void timeout_free(AvahiTimeout *t) { t->dead = true; }

// Deletes objects marked dead; it is called only after the loops that run callbacks have finished.
void collect(mDNS_Impl *impl)
{
    std::erase_if(impl->watches, [](const auto &w) { return w->dead; });
    std::erase_if(impl->timeouts, [](const auto &t) { return t->dead; });
}

// Runs every timeout that is due (also those that new work makes due at once).
void run_due(mDNS_Impl *impl)
{
    // Each round fires the first due timeout found; 64 rounds bound the work when callbacks keep
    // arming timeouts that are due at once, leaving the rest for the next call.
    for (int round = 0; round < 64; ++round)
    {
        struct timeval now;
        gettimeofday(&now, nullptr);
        AvahiTimeout *due = nullptr;
        for (auto &t : impl->timeouts)
            if (!t->dead && t->enabled && avahi_timeval_compare(&t->when, &now) <= 0)
            {
                due = t.get();
                break;
            }
        if (!due)
            break;
        // Disarmed before the callback, so a callback that re-arms it with timeout_update keeps
        // its new time.
        due->enabled = false;
        due->callback(due, due->userdata);
    }
    collect(impl);
}

void entry_group_callback(AvahiServer *, AvahiSEntryGroup *g, AvahiEntryGroupState state, void *userdata);

// (Re-)adds a service to its entry group and commits it. Only while the core runs.
void publish(mDNS_Impl *impl, ServiceRecordSet *sr)
{
    // Cleared first, so a failed publish is not retried on every loop, only after another pending
    // mark.
    sr->pending = false;
    // The group is created once with sr as its userdata; later calls reset it to drop the old
    // entries before adding them again.
    auto *g = static_cast<AvahiSEntryGroup *>(sr->group);
    if (!g)
    {
        g = avahi_s_entry_group_new(impl->server, entry_group_callback, sr);
        if (!g)
        {
            LOG_ERR("mdns: no entry group: %s", avahi_strerror(avahi_server_errno(impl->server)));
            return;
        }
        sr->group = g;
    }
    else
        avahi_s_entry_group_reset(g);
    char name[64];
    // The label has a length byte and no terminator; %.*s copies its c[0] bytes, at most 63, into
    // name.
    std::snprintf(name, sizeof name, "%.*s", sr->name.c[0], reinterpret_cast<const char *>(sr->name.c + 1));
    AvahiStringList *txt = nullptr;
    // TXT data: length-prefixed strings; an empty record is one empty string.
    for (size_t i = 0; i < sr->txtlen;)
    {
        // E.g. bytes 3 'a' '=' '1' 0 give the single string a=1; a length running past txtlen ends
        // the parse.
        size_t n = sr->txt[i];
        if (i + 1 + n > sr->txtlen)
            break;
        if (n) // an empty string is what an empty TXT record holds anyway
            txt = avahi_string_list_add_arbitrary(txt, sr->txt + i + 1, n);
        i += 1 + n;
    }
    // Reversed so the strings reach the core in their record order.
    txt = avahi_string_list_reverse(txt);
    int rc = avahi_server_add_service_strlst(impl->server, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AvahiPublishFlags(0), name, sr->type.c, sr->domain.c, nullptr, sr->port,
                                             txt);
    avahi_string_list_free(txt);
    // rc holds the error of whichever step failed; a collision reports NameConflict, any other
    // failure UnknownErr.
    if (rc < 0 || (rc = avahi_s_entry_group_commit(g)) < 0)
    {
        LOG_ERR("mdns: cannot publish %s: %s", name, avahi_strerror(rc));
        if (sr->ServiceCallback)
            sr->ServiceCallback(impl->m, sr, rc == AVAHI_ERR_COLLISION ? mStatus_NameConflict : mStatus_UnknownErr);
    }
}

void publish_pending(mDNS_Impl *impl)
{
    if (!impl->running)
        return;
    for (ServiceRecordSet *sr = impl->services; sr; sr = sr->next)
        if (sr->pending)
            publish(impl, sr);
}

// Maps the group states to the service callback; other states, such as registering, are not
// reported.
void entry_group_callback(AvahiServer *, AvahiSEntryGroup *, AvahiEntryGroupState state, void *userdata)
{
    auto *sr = static_cast<ServiceRecordSet *>(userdata);
    if (!sr->ServiceCallback)
        return;
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
        sr->ServiceCallback(sr->m, sr, mStatus_NoError);
    else if (state == AVAHI_ENTRY_GROUP_COLLISION)
        sr->ServiceCallback(sr->m, sr, mStatus_NameConflict);
    else if (state == AVAHI_ENTRY_GROUP_FAILURE)
        sr->ServiceCallback(sr->m, sr, mStatus_UnknownErr);
}

void server_callback(AvahiServer *s, AvahiServerState state, void *userdata)
{
    auto *impl = static_cast<mDNS_Impl *>(userdata);
    if (!impl->server)
        impl->server = s; // called from inside avahi_server_new
    switch (state)
    {
    case AVAHI_SERVER_RUNNING:
        // Every service is marked, so all are published again each time the core comes up; the
        // select loop does the work.
        impl->running = true;
        // Groups are (re-)added from the select loop, outside this callback.
        for (ServiceRecordSet *sr = impl->services; sr; sr = sr->next)
            sr->pending = true;
        break;
    case AVAHI_SERVER_COLLISION:
    {
        impl->running = false;
        // On a host name clash the core is given the alternative name that avahi derives from the
        // current one.
        char *n = avahi_alternative_host_name(avahi_server_get_host_name(s));
        LOG_WARN("mdns: host name conflict, now %s", n ? n : "?");
        if (n)
            avahi_server_set_host_name(s, n);
        avahi_free(n);
        break;
    }
    case AVAHI_SERVER_REGISTERING:
        impl->running = false;
        // Resetting withdraws each group's entries while the core registers; RUNNING later marks
        // them for publishing again.
        for (ServiceRecordSet *sr = impl->services; sr; sr = sr->next)
            if (sr->group)
                avahi_s_entry_group_reset(static_cast<AvahiSEntryGroup *>(sr->group));
        break;
    case AVAHI_SERVER_FAILURE:
        impl->running = false;
        LOG_ERR("mdns: core failure: %s", avahi_strerror(avahi_server_errno(s)));
        break;
    default: break;
    }
}

void unlist(mDNS_Impl *impl, ServiceRecordSet *sr)
{
    // The pointer-to-pointer walk removes sr at the head or inside the list alike; next and listed
    // are cleared even when sr was not found.
    for (ServiceRecordSet **p = &impl->services; *p; p = &(*p)->next)
        if (*p == sr)
        {
            *p = sr->next;
            break;
        }
    sr->next = nullptr;
    sr->listed = false;
}
} // namespace

// E.g. "Printer" gives c[0] = 7 followed by the seven bytes; a null, empty or over-63-byte string
// fails.
bool MakeDomainLabelFromLiteralString(domainlabel *label, const char *cstr)
{
    size_t n = cstr ? std::strlen(cstr) : 0;
    if (!label || n == 0 || n > 63)
        return false;
    label->c[0] = static_cast<uint8_t>(n);
    std::memcpy(label->c + 1, cstr, n);
    return true;
}

// Unlike a label, the name is kept as dotted text with its NUL, e.g. "_http._tcp."; it must fit
// together with the terminator.
bool MakeDomainNameFromDNSNameString(domainname *name, const char *cstr)
{
    size_t n = cstr ? std::strlen(cstr) : 0;
    if (!name || n == 0 || n >= sizeof name->c)
        return false;
    std::memcpy(name->c, cstr, n + 1);
    return true;
}

// E.g. label "Web", type "_http._tcp." and domain "local." give "Web._http._tcp.local."; snprintf
// cuts the text to outlen.
const char *mDNS_ServiceNameText(const ServiceRecordSet *sr, char *out, size_t outlen)
{
    std::snprintf(out, outlen, "%.*s.%s%s", sr->name.c[0], reinterpret_cast<const char *>(sr->name.c + 1), sr->type.c,
                  sr->domain.c);
    return out;
}

mStatus mDNS_Init(mDNS *m, mDNS_PlatformSupport *p, void *, uint32_t, bool AdvertiseLocalAddresses,
                  mDNSCallback *Callback, void *Context)
{
    if (!m)
        return mStatus_BadParamErr;
    *m = mDNS{p, nullptr, Callback, Context};
    auto impl = std::make_unique<mDNS_Impl>();
    impl->m = m;
    impl->api.userdata = impl.get();
    impl->api.watch_new = watch_new;
    impl->api.watch_update = watch_update;
    impl->api.watch_get_events = watch_get_events;
    impl->api.watch_free = watch_free;
    impl->api.timeout_new = timeout_new;
    impl->api.timeout_update = timeout_update;
    impl->api.timeout_free = timeout_free;
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // IPv4 only; local addresses are published only on request, and no HINFO, workstation or
    // domain records.
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_addresses = AdvertiseLocalAddresses ? 1 : 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    // server_callback can run inside this call, before s is returned, which is why it records the
    // server itself.
    AvahiServer *s = avahi_server_new(&impl->api, &config, server_callback, impl.get(), &error);
    avahi_server_config_free(&config);
    if (!s)
    {
        LOG_ERR("mdns: core not started: %s", avahi_strerror(error));
        // On failure the unique_ptr frees impl and m->impl stays null, so the other calls reject
        // m.
        return mStatus_UnknownErr;
    }
    impl->server = s;
    // From here m owns impl; mDNS_Close deletes it.
    m->impl = impl.release();
    return mStatus_NoError;
}

mStatus mDNS_RegisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *name, const domainname *type,
                             const domainname *domain, const domainname *host, uint16_t port, const uint8_t *txtinfo,
                             uint16_t txtlen, void *subtypes, uint32_t NumSubTypes, int InterfaceID,
                             mDNSServiceCallback *Callback, void *Context)
{
    // A host, subtypes or an interface choice are rejected, and the TXT data must fit in sr->txt.
    if (!m || !m->impl || !sr || !name || !type || host || subtypes || NumSubTypes || InterfaceID ||
        txtlen > sizeof sr->txt || (txtlen && !txtinfo))
        return mStatus_BadParamErr;
    *sr = ServiceRecordSet{};
    sr->ServiceCallback = Callback;
    sr->ServiceContext = Context;
    sr->m = m;
    sr->name = *name;
    sr->type = *type;
    // A missing or unusable domain becomes "local.".
    if (!domain || !MakeDomainNameFromDNSNameString(&sr->domain, domain->c))
        MakeDomainNameFromDNSNameString(&sr->domain, "local.");
    // The two bytes are swapped; e.g. 0x5000 gives 0x0050, i.e. port 80.
    sr->port = static_cast<uint16_t>((port >> 8) | (port << 8)); // network to host order
    if (txtlen)
        std::memcpy(sr->txt, txtinfo, txtlen);
    sr->txtlen = txtlen;
    // The name and type must be ones the core accepts.
    char full[320];
    mDNS_ServiceNameText(sr, full, sizeof full);
    std::string stype(sr->type.c);
    // The type is checked without its trailing dot, and an empty label is refused.
    if (!stype.empty() && stype.back() == '.')
        stype.pop_back();
    if (!avahi_is_valid_service_type_generic(stype.c_str()) || name->c[0] == 0)
    {
        LOG_ERR("mdns: not a valid service: %s", full);
        return mStatus_BadParamErr;
    }
    mDNS_Impl *impl = m->impl;
    // Inserted at the head and published now if the core is running, otherwise once it reaches
    // RUNNING.
    sr->pending = true;
    sr->listed = true;
    sr->next = impl->services;
    impl->services = sr;
    publish_pending(impl);
    return mStatus_NoError;
}

// Without newname the alternative name avahi derives from the current label is used; if none is
// returned or it exceeds 63 bytes, NoMemoryErr results.
mStatus mDNS_RenameAndReregisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *newname)
{
    if (!m || !m->impl || !sr || !sr->listed)
        return mStatus_BadParamErr;
    if (newname)
        sr->name = *newname;
    else
    {
        char old[64];
        std::snprintf(old, sizeof old, "%.*s", sr->name.c[0], reinterpret_cast<const char *>(sr->name.c + 1));
        char *alt = avahi_alternative_service_name(old);
        bool ok = alt && MakeDomainLabelFromLiteralString(&sr->name, alt);
        avahi_free(alt);
        if (!ok)
            return mStatus_NoMemoryErr;
    }
    // Re-added from the select loop: this may run inside the group's callback.
    sr->pending = true;
    return mStatus_NoError;
}

mStatus mDNS_DeregisterService(mDNS *m, ServiceRecordSet *sr)
{
    if (!m || !m->impl || !sr || !sr->listed)
        return mStatus_BadParamErr;
    // Unlisted first so no pending publish can touch it; MemFree then tells the owner the record
    // is no longer used.
    unlist(m->impl, sr);
    if (sr->group)
        avahi_s_entry_group_free(static_cast<AvahiSEntryGroup *>(sr->group)); // sends the goodbyes
    sr->group = nullptr;
    if (sr->ServiceCallback)
        sr->ServiceCallback(m, sr, mStatus_MemFree);
    return mStatus_NoError;
}

void mDNS_Close(mDNS *m)
{
    if (!m || !m->impl)
        return;
    mDNS_Impl *impl = m->impl;
    while (impl->services)
        unlist(impl, impl->services); // the owners' records are theirs again
    // Let the goodbyes of withdrawn services leave before the sockets close.
    struct timeval end;
    gettimeofday(&end, nullptr);
    // The core is driven for at most 300 ms.
    avahi_timeval_add(&end, 300000);
    for (;;)
    {
        int nfds = 0;
        fd_set rd;
        FD_ZERO(&rd);
        struct timeval tv = {0, 50000};
        mDNSPosixGetFDSet(m, &nfds, &rd, &tv);
        struct timeval now;
        gettimeofday(&now, nullptr);
        // The loop also stops once GetFDSet leaves tv at 50 ms or more, i.e. nothing is due
        // sooner; e.g. a timeout 20 ms away shrinks tv to 20 ms and the loop selects again.
        if (avahi_timeval_compare(&now, &end) >= 0 || tv.tv_sec > 0 || tv.tv_usec >= 50000)
            break;
        if (select(nfds, &rd, nullptr, nullptr, &tv) > 0)
            mDNSPosixProcessFDSet(m, &rd);
    }
    avahi_server_free(impl->server);
    delete impl;
    m->impl = nullptr;
}

// The caller sets nfds, readfds and timeout beforehand; this only adds descriptors and can only
// shorten timeout, and mDNSPosixProcessFDSet must follow select.
void mDNSPosixGetFDSet(mDNS *m, int *nfds, fd_set *readfds, struct timeval *timeout)
{
    if (!m || !m->impl)
        return;
    mDNS_Impl *impl = m->impl;
    run_due(impl);
    publish_pending(impl);
    // Run again because publishing can arm timeouts that are already due.
    run_due(impl);
    for (auto &w : impl->watches)
        if (!w->dead && (w->events & AVAHI_WATCH_IN) && w->fd >= 0 && w->fd < FD_SETSIZE)
        {
            FD_SET(w->fd, readfds);
            *nfds = std::max(*nfds, w->fd + 1);
        }
    struct timeval now;
    gettimeofday(&now, nullptr);
    for (auto &t : impl->timeouts)
    {
        if (t->dead || !t->enabled)
            continue;
        AvahiUsec left = avahi_timeval_diff(&t->when, &now);
        // An overdue timeout counts as zero so select returns at once; e.g. a caller's 1 s with a
        // timeout 250000 µs away gives {0, 250000}.
        if (left < 0)
            left = 0;
        AvahiUsec cur = static_cast<AvahiUsec>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
        if (left < cur)
        {
            timeout->tv_sec = static_cast<time_t>(left / 1000000);
            timeout->tv_usec = static_cast<suseconds_t>(left % 1000000);
        }
    }
}

void mDNSPosixProcessFDSet(mDNS *m, fd_set *readfds)
{
    if (!m || !m->impl)
        return;
    mDNS_Impl *impl = m->impl;
    // Callbacks may add or free watches: walk a snapshot, skip the freed ones.
    std::vector<AvahiWatch *> ready;
    for (auto &w : impl->watches)
        if (!w->dead && w->fd >= 0 && w->fd < FD_SETSIZE && FD_ISSET(w->fd, readfds))
            ready.push_back(w.get());
    for (AvahiWatch *w : ready)
    {
        if (w->dead)
            continue;
        // happened is set only for the callback, for watch_get_events.
        w->happened = AVAHI_WATCH_IN;
        w->callback(w, w->fd, AVAHI_WATCH_IN, w->userdata);
        w->happened = AvahiWatchEvent(0);
    }
    // Once the callbacks are done, freed objects are deleted, then due timeouts and pending
    // publishes run.
    collect(impl);
    run_due(impl);
    publish_pending(impl);
}
