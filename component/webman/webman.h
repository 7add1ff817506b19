// Web-server set-up: the server thread that runs one server lifetime after
// another, the generated /tmp/appweb.conf, /tmp/users.db and /tmp/groups.db,
// the authentication realm, the form and page-script registrations, the
// restart request and the device's TLS certificate.
#pragma once
#include <atomic>
#include <pthread.h>
#include <semaphore.h>

extern char aoRealm[32];
extern sem_t semaWebManPost; // SetParam path of the parameter API
extern sem_t semaCap;        // snapshot slots
extern sem_t semaPSIA;       // one PSIA request at a time
extern pthread_mutex_t mutexWebManApi; // initialised once, never again
// 1 from a restart request (appwebRestart, user-table changes) until the next
// server lifetime begins to build its files.
extern std::atomic<int> WebServerRestart;

// Makes the semaphores and starts the one server thread on the first call; a
// later call leaves the running server (its thread, ports and locks) as it is.
int WEBMAN_Initialization(void);
int WEBMAN_Termination(void);
int appwebRestart(void);
// Starts the server thread unless it runs already. Returns 0.
int appwebTest(void);
void *appwebTestThreadFunction(void *arg);
int MakeConfFile(void);
// Writes /tmp/users.db and /tmp/groups.db (each replaced whole) from the user table.
// From WEBMAN_Initialization on, every change of the user table writes them again and
// the running server takes them before the change returns: no restart for logins.
int MakeUserFile(void);

// The device's certificate and key (/home/zvr/misc/ydek.crt, .key): made once,
// when either is missing, with a new key of this device. 0, or -1 on failure.
int WEBMAN_EnsureCertificate(void);

// Developer tools may register further forms; called after the camera's own
// registrations in every server lifetime.
void WEBMAN_SetExtraRegistrations(void (*registrations)(void));

// Number of server lifetimes started so far (1 after the first start).
int WEBMAN_Lifetimes(void);
// True once the server thread has been started.
bool WEBMAN_ServerStarted(void);

// Snapshot slots (four pictures of up to 2 MiB being fetched at once). Each
// request gives the video interface a ticket of its own as the picture index;
// the interface hands the picture to WEBMAN_Capture, which stores it only while
// that request still waits in its slot (a picture that comes after its
// requester gave up is dropped, never kept for the next request). Returns 0.
constexpr int WEBMAN_CAPTURE_SLOTS = 4;
constexpr int WEBMAN_CAPTURE_SIZE = 2097152;
int WEBMAN_Capture(int ticket, const char *data, int length);
// Takes slot `slot` (waiting up to 1 s for it to be free), asks the video
// interface for one JPEG picture of encoder stream `stream` (QX_VIO_SnapShot2
// when variant is non-zero, else QX_VIO_SnapShot), taken after this call, and
// waits up to 1 s for it. On success *out is a copy of the picture (the caller
// frees it with free()) and *length its size; otherwise *out is null and
// *length 0. Returns 0.
int WEBMAN_CapCallback(int slot, int stream, char **out, int *length, int variant);

// The web server's callbacks for the event pictures, the stream description and
// posts. Live video and pictures need a user (rights.h): `user` is the
// requester's authenticated name (null: none, the login-skip priority holds);
// a requester without that right gets WEBMAN_NOT_ALLOWED and nothing else.
constexpr int WEBMAN_NOT_ALLOWED = -2;
// The last event picture of channel 0-3 when it is newer than *sequence: a
// malloc'd copy in *out (the caller frees it), *sequence updated, its size;
// -1 when there is none newer (EVTMAN_LastFrameGet).
int WEBMAN_MjpegCallback(int channel, unsigned char **out, int *sequence, const char *user);
// Points *out at the SDP text of the running multicast session and returns 1;
// 0 with *out null when none runs (RTSPMAN_get_sdp).
int WEBMAN_SDPReadCallback(void *ignored, char **out, const char *user);
// Posts need nothing further: 1.
int WEBMAN_PostCallback(void);
// True once WEBMAN_Initialization has made the semaphores.
bool WEBMAN_SemaphoresReady(void);

class MaRequest;
// Checks the credentials of a request to a URI that no protected directory
// covers, with the scheme and realm of the protected directories. 0: the
// server names the user; -1: the reply (401 or 400) has been prepared.
int WEBMAN_Authenticate(MaRequest *rq);
// Prepares 401 with the challenge of the protected directories.
void WEBMAN_Challenge(MaRequest *rq);
