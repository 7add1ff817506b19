// Multicast-DNS core: registers DNS-SD services in this process and answers
// for them on the local links. A service's owner gets its results through a
// callback: registered (0), name conflict (the owner may rename and
// re-register), memory free (after deregistration; the record is the owner's
// again). One thread drives the core: it waits on the descriptors that
// mDNSPosixGetFDSet names and hands the ready ones to mDNSPosixProcessFDSet.
// Built on avahi-core, inside the process (no daemon).
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/select.h>
#include <sys/time.h>

typedef int32_t mStatus;
constexpr mStatus mStatus_NoError = 0;
constexpr mStatus mStatus_UnknownErr = -65537;
constexpr mStatus mStatus_NoMemoryErr = -65539;
constexpr mStatus mStatus_BadParamErr = -65540;
constexpr mStatus mStatus_NameConflict = -65548;
constexpr mStatus mStatus_MemFree = -65792;

// One label: a length byte and up to 63 bytes.
struct domainlabel
{
    uint8_t c[64];
};
// A domain name, kept as its dotted text ("_http._tcp.", "local.").
struct domainname
{
    char c[256];
};

struct mDNS;
struct ServiceRecordSet;
struct mDNS_Impl;
typedef void mDNSCallback(mDNS *m, mStatus result);
typedef void mDNSServiceCallback(mDNS *m, ServiceRecordSet *sr, mStatus result);

// Storage of the platform layer (nothing the caller fills).
struct mDNS_PlatformSupport
{
    int unused;
};

// The core; the caller provides the storage, mDNS_Init fills it.
struct mDNS
{
    mDNS_PlatformSupport *p;
    mDNS_Impl *impl;
    mDNSCallback *MainCallback;
    void *MainContext;
};

// One registered service; the caller provides the storage, which must stay
// until its memory-free callback (or until registration failed).
struct ServiceRecordSet
{
    mDNSServiceCallback *ServiceCallback;
    void *ServiceContext;
    // Filled by the core:
    mDNS *m;
    domainlabel name;
    domainname type;
    domainname domain;
    uint16_t port; // host order
    uint8_t txt[257];
    uint16_t txtlen;
    void *group;   // the core's entry group
    bool pending;  // to be (re-)added once the core runs
    bool listed;   // in the core's list of services
    ServiceRecordSet *next;
};

// Starts the core. rrcache/rrcachesize: unused (the core keeps its own cache);
// AdvertiseLocalAddresses: publish the host's address records.
mStatus mDNS_Init(mDNS *m, mDNS_PlatformSupport *p, void *rrcache, uint32_t rrcachesize, bool AdvertiseLocalAddresses,
                  mDNSCallback *Callback, void *Context);
// Registers a service on every interface. host: nullptr for the core's own
// host name (the only form supported); port in network byte order; txtinfo
// the TXT record data (length-prefixed strings). subtypes/NumSubTypes and
// InterfaceID must be nullptr/0/0.
mStatus mDNS_RegisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *name, const domainname *type,
                             const domainname *domain, const domainname *host, uint16_t port, const uint8_t *txtinfo,
                             uint16_t txtlen, void *subtypes, uint32_t NumSubTypes, int InterfaceID,
                             mDNSServiceCallback *Callback, void *Context);
// After a name conflict: registers again under newname, or (nullptr) under
// the next free alternative of the current name ("name #2", ...).
mStatus mDNS_RenameAndReregisterService(mDNS *m, ServiceRecordSet *sr, const domainlabel *newname);
// Withdraws the service (goodbye records) and calls its callback with
// mStatus_MemFree before returning.
mStatus mDNS_DeregisterService(mDNS *m, ServiceRecordSet *sr);
// Sends the pending goodbyes and stops the core.
void mDNS_Close(mDNS *m);

// Runs what is due, then adds the core's descriptors to readfds (raising
// *nfds to the highest plus one) and shortens *timeout to the next due work.
void mDNSPosixGetFDSet(mDNS *m, int *nfds, fd_set *readfds, struct timeval *timeout);
// Handles the ready descriptors of readfds and what is due.
void mDNSPosixProcessFDSet(mDNS *m, fd_set *readfds);

// "Model_0011AA" -> label; false when the text is longer than 63 bytes.
bool MakeDomainLabelFromLiteralString(domainlabel *label, const char *cstr);
// "_http._tcp." -> name; false when empty or too long.
bool MakeDomainNameFromDNSNameString(domainname *name, const char *cstr);
// The service's full name as text ("Name._http._tcp.local."), for logs.
const char *mDNS_ServiceNameText(const ServiceRecordSet *sr, char *out, size_t outlen);
