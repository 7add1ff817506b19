// Web-server set-up: the server thread that runs one server lifetime after
// another, the generated /tmp/appweb.conf, /tmp/users.db and /tmp/groups.db,
// the authentication realm, the form and page-script registrations, the
// restart request and the device's TLS certificate.
#pragma once
#include <pthread.h>
#include <semaphore.h>

extern char aoRealm[32];
extern sem_t semaWebManPost; // SetParam path of the parameter API
extern sem_t semaCap;        // snapshot slots
extern sem_t semaPSIA;       // one PSIA request at a time
extern pthread_mutex_t mutexWebManApi;

int WEBMAN_Initialization(void);
int WEBMAN_Termination(void);
int appwebRestart(void);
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

// Snapshot slots (four pictures of up to 2 MiB being fetched at once). The
// video interface hands a requested picture to WEBMAN_Capture, which stores it
// when its slot waits for one; returns 0.
constexpr int WEBMAN_CAPTURE_SLOTS = 4;
constexpr int WEBMAN_CAPTURE_SIZE = 2097152;
int WEBMAN_Capture(int slot, const char *data, int length);
// Takes slot `slot` (waiting up to 1 s for it to be free), asks the video
// interface for one JPEG picture of encoder stream `stream` (QX_VIO_SnapShot2
// when variant is non-zero, else QX_VIO_SnapShot) and waits up to 1 s for it.
// On success *out is a copy of the picture (the caller frees it with free())
// and *length its size; otherwise *out is null and *length 0. Returns 0.
int WEBMAN_CapCallback(int slot, int stream, char **out, int *length, int variant);
// True once WEBMAN_Initialization has made the semaphores.
bool WEBMAN_SemaphoresReady(void);

class MaRequest;
// Checks the credentials of a request to a URI that no protected directory
// covers, with the scheme and realm of the protected directories. 0: the
// server names the user; -1: the reply (401 or 400) has been prepared.
int WEBMAN_Authenticate(MaRequest *rq);
// Prepares 401 with the challenge of the protected directories.
void WEBMAN_Challenge(MaRequest *rq);
