// Snapshot slots and the picture route /capture/ch1.jpg: a JPEG of the current
// picture of the camera's video channel; the web server's callbacks for the
// last event picture, the SDP text and uploads.
#include "webapi.h"
#include "webman.h"

#include "QX_VIO_Export.h"
#include "evtman.h"
#include "rights.h"
#include "rtspman.h"
#include "qx_log.h"
#include "web_server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
constexpr int kSlotFree = 0, kSlotWaiting = 1, kSlotStored = 2;
constexpr int kWaitSteps = 100; // of 10 ms: at most 1 s for a free slot, 1 s for the picture

// Guarded by semaCap. A waiting slot expects the picture of one request: the
// index that request gave the video interface (its ticket). A picture with
// another index (one that came after its requester gave up) is dropped.
char aoCaptureData[WEBMAN_CAPTURE_SLOTS][WEBMAN_CAPTURE_SIZE];
int nCaptureSize[WEBMAN_CAPTURE_SLOTS];
int nCaptureState[WEBMAN_CAPTURE_SLOTS];
int nCaptureTicket[WEBMAN_CAPTURE_SLOTS];
unsigned nCaptureRound; // requests so far; makes each ticket new

bool ValidSlot(int slot) { return slot >= 0 && slot < WEBMAN_CAPTURE_SLOTS; }

// Takes a free slot for a new request under semaCap: its ticket, or -1 while
// the slot is busy. Tickets are slot + WEBMAN_CAPTURE_SLOTS * round, never the
// plain slot number, and stay positive.
int TakeSlot(int slot)
{
    WEBAPI_SemLock g(&semaCap);
    if (nCaptureState[slot] != kSlotFree)
        return -1;
    nCaptureRound = nCaptureRound % (0x7fffffffu / WEBMAN_CAPTURE_SLOTS - 1) + 1;
    nCaptureState[slot] = kSlotWaiting;
    nCaptureTicket[slot] = slot + WEBMAN_CAPTURE_SLOTS * static_cast<int>(nCaptureRound);
    return nCaptureTicket[slot];
}

// A stored picture as a copy of its own, the slot freed; false while none is stored.
bool TakePicture(int slot, char **out, int *length)
{
    WEBAPI_SemLock g(&semaCap);
    if (nCaptureState[slot] != kSlotStored)
        return false;
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(nCaptureSize[slot])));
    if (copy)
    {
        std::memcpy(copy, aoCaptureData[slot], static_cast<size_t>(nCaptureSize[slot]));
        *out = copy;
        *length = nCaptureSize[slot];
    }
    else
        LOG_ERR("can't malloc");
    nCaptureState[slot] = kSlotFree;
    return true;
}

// Who may fetch a picture: a user of priority 3 or better (any account), or
// anyone while login skipping grants such a priority; requests of the camera
// itself pass, as they do everywhere on the web server. False when the reply
// (401 with a challenge, or 400) has been prepared.
bool MayViewVideo(MaRequest *rq)
{
    if (WEB_AuthSkip(maGetPeerAddress(rq), nullptr))
        return true;
    const char *user = maGetUserName(rq);
    if (!(user && *user) && maGetHeader(rq, "Authorization"))
    {
        // No protected directory covers the route: the credentials are checked here.
        if (WEBMAN_Authenticate(rq) != 0)
            return false;
        user = maGetUserName(rq);
    }
    if (RIGHTS_RequesterPriority(user) <= RIGHTS_USER)
        return true;
    WEBMAN_Challenge(rq);
    return false;
}
} // namespace

int WEBMAN_Capture(int ticket, const char *data, int length)
{
    if (!WEBMAN_SemaphoresReady())
    {
        LOG_ERR("not init sema");
        return 0;
    }
    if (ticket < 0 || !data || length <= 0)
        return 0;
    int slot = ticket % WEBMAN_CAPTURE_SLOTS;
    WEBAPI_SemLock g(&semaCap);
    if (nCaptureState[slot] != kSlotWaiting || nCaptureTicket[slot] != ticket)
        return 0; // its requester has given up (or it never asked): nobody takes it
    if (length > WEBMAN_CAPTURE_SIZE)
    {
        std::printf("JPEG size is too big\n");
        return 0;
    }
    std::memcpy(aoCaptureData[slot], data, static_cast<size_t>(length));
    nCaptureSize[slot] = length;
    nCaptureState[slot] = kSlotStored;
    return 0;
}

int WEBMAN_CapCallback(int slot, int stream, char **out, int *length, int variant)
{
    *out = nullptr;
    *length = 0;
    if (!WEBMAN_SemaphoresReady() || !ValidSlot(slot))
        return 0;
    int ticket = -1;
    for (int i = 0; i < kWaitSteps && (ticket = TakeSlot(slot)) < 0; i++)
        usleep(10000);
    if (ticket < 0)
        return 0; // the slot stayed busy: no picture
    int asked = variant ? QX_VIO_SnapShot2(ticket, 1, stream) : QX_VIO_SnapShot(ticket, 1, stream, 0);
    for (int i = 0; i < kWaitSteps; i++)
    {
        if (TakePicture(slot, out, length))
            return 0;
        if (asked != QX_VIO_OK)
            break; // the video interface has refused: nothing will come
        usleep(10000);
    }
    // Freed whether or not a picture came in the meantime; the ticket goes with
    // it, so a picture of this request that comes later is dropped.
    WEBAPI_SemLock g(&semaCap);
    nCaptureState[slot] = kSlotFree;
    nCaptureTicket[slot] = -1;
    return 0;
}

int WEBMAN_MjpegCallback(int channel, unsigned char **out, int *sequence, const char *user)
{
    if (!RIGHTS_Allows(RIGHTS_RequesterPriority(user), RIGHTS_VIEW))
        return WEBMAN_NOT_ALLOWED;
    return EVTMAN_LastFrameGet(channel, out, sequence);
}

int WEBMAN_SDPReadCallback(void *, char **out, const char *user)
{
    if (!RIGHTS_Allows(RIGHTS_RequesterPriority(user), RIGHTS_VIEW))
    {
        *out = nullptr;
        return WEBMAN_NOT_ALLOWED;
    }
    return RTSPMAN_get_sdp(nullptr, out);
}

int WEBMAN_PostCallback(void)
{
    return 1;
}

int captureapi(MaRequest *rq, char *, char *, char *, char *, int)
{
    if (!MayViewVideo(rq))
        return 0;
    // Registered for the camera's one video channel (1): the primary stream's picture.
    static std::atomic<unsigned> nextSlot{0};
    int slot = static_cast<int>(nextSlot.fetch_add(1) % WEBMAN_CAPTURE_SLOTS);
    char *jpeg = nullptr;
    int length = 0;
    WEBMAN_CapCallback(slot, 0, &jpeg, &length, 0);
    if (!jpeg)
    {
        maSetResponseCode(rq, 503);
        maSetHeader(rq, "Retry-After: 1", 0);
        maSetHeader(rq, "Content-Type: text/plain", 0);
        maWriteStr(rq, "No picture\r\n");
        return 0;
    }
    maSetHeader(rq, "Content-Type: image/jpeg", 0);
    maWrite(rq, jpeg, length);
    std::free(jpeg);
    return 0;
}
