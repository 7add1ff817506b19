/* Portability layer of the RTSP server library (see rtsp_port.h). */
#define _GNU_SOURCE
#include "rtsp_port.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

extern int RTSP_server_log_level;
extern int RTSP_server_log_output;
/* Log lines go to this descriptor, which is standard error until __log_open replaces it. */
static int RTSP_server_log_fd = 2;

/* ---------------------------------------------------------------- logger */

int rtsp_log_enabled(int level)
{
    /* Lower numbers are more severe, so a level passes when it does not exceed the configured one. */
    return level <= __atomic_load_n(&RTSP_server_log_level, __ATOMIC_RELAXED);
}

/* Formats the message and strips trailing newlines. It sends the result to syslog when bit 1 of
   RTSP_server_log_output is set, and otherwise writes one "[name] HH:MM:SS <level> message" line.
   Returns 0, or -1 when the line cannot be formatted. */
int __log_print(const char *name, int log_level, const char *fmt, va_list ap)
{
    if (!rtsp_log_enabled(log_level))
        return 0;
    if (!name || !*name)
        name = "RTSP server";
    /* The message is formatted on its own first, so neither the source name
     * nor peer text that ends up in it is ever used as a format. */
    char msg[1024];
    /* Messages longer than 1023 characters are cut here. */
    vsnprintf(msg, sizeof msg, fmt, ap);
    size_t ml = strlen(msg);
    while (ml && msg[ml - 1] == '\n')
        msg[--ml] = 0;
    if (RTSP_server_log_output & 1) {
        /* Syslog priorities run from 0 to 7, so debug sublevels above 7 are sent as 7 and negative
           levels as 0. */
        int prio = log_level < 0 ? 0 : (log_level > 7 ? 7 : log_level);
        syslog(prio, "[%s] %s", name, msg);
        return 0;
    }
    char line[1024];
    time_t t = time(NULL);
    struct tm tmv;
    char ts[16] = "";
    /* When the local time can't be had, the time field stays empty. */
    if (localtime_r(&t, &tmv))
        strftime(ts, sizeof ts, "%H:%M:%S", &tmv);
    int n = snprintf(line, sizeof line, "[%s] %s <%i> %s\n", name, ts, log_level, msg);
    if (n < 0)
        return -1;
    /* On a line that is too long, snprintf reports the full length. The line is cut to 1023 bytes
       and its last byte made a newline, so the next entry starts on its own line. */
    if (n >= (int)sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    ssize_t w = write(RTSP_server_log_fd, line, (size_t)n);
    (void)w;
    return 0;
}

/* The level is tested before va_start, so a disabled message costs no formatting. */
#define LOG_FN(fn, lvl)                                                                                    \
    int fn(const char *name, const char *fmt, ...)                                                       \
    {                                                                                                      \
        if (!rtsp_log_enabled(lvl))                                                                        \
            return 0;                                                                                      \
        va_list ap;                                                                                        \
        va_start(ap, fmt);                                                                                 \
        int r = __log_print(name, lvl, fmt, ap);                                                           \
        va_end(ap);                                                                                        \
        return r;                                                                                          \
    }
LOG_FN(__log_panic, RTSP_LOG_PANIC)
LOG_FN(__log_error, RTSP_LOG_ERROR)
LOG_FN(__log_warning, RTSP_LOG_WARNING)
LOG_FN(__log_info, RTSP_LOG_INFO)

int __log_debug(const char *name, int level, const char *fmt, ...)
{
    /* Debug sublevels stack on 7: level 2 is passed as 9 and shows only when the configured level
       is 9 or more. */
    if (!rtsp_log_enabled(RTSP_LOG_DEBUG + level))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int r = __log_print(name, RTSP_LOG_DEBUG + level, fmt, ap);
    va_end(ap);
    return r;
}

int __log_open(const char *fname, const char *prefix, int facility)
{
    /* In syslog mode the file name is ignored; only the prefix and facility are used. */
    if (RTSP_server_log_output & 1) {
        openlog(prefix, 0, facility);
        return 0;
    }
    /* Any other nonzero output setting opens no file. */
    if (RTSP_server_log_output != 0)
        return -1;
    int fd = open(fname, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("Can't open log file (%s): %s\n", fname ? fname : "", strerror(errno));
        return -1;
    }
    int old = RTSP_server_log_fd;
    RTSP_server_log_fd = fd;
    /* Descriptors 0-2 are never closed, so the default standard error stays open. */
    if (old > 2)
        close(old);
    return 0;
}

/* ---------------------------------------------------------------- events */

static int event_alive(const Event_t *ev)
{
    /* InitEvent sets the magic last and DestroyEvent clears it, which tells a live event or thread
       from a destroyed one. */
    return ev && ev->magic == RTSP_OBJ_MAGIC;
}

/* Returns 1 on success. On failure it frees ev itself, so ev must be a heap block or the first
   member of one, as in CreateThread. ref_cnt starts at 0 for the caller to set. */
int InitEvent(Event_t *ev, int manual_reset, int init)
{
    if (pthread_cond_init(&ev->cond, NULL) != 0) {
        free(ev);
        return 0;
    }
    if (pthread_mutex_init(&ev->mt, NULL) != 0) {
        pthread_cond_destroy(&ev->cond);
        free(ev);
        return 0;
    }
    ev->objtype_flags = RTSP_OBJ_EVENT | (manual_reset ? RTSP_OBJ_MANUAL : 0);
    ev->b_check = init != 0;
    ev->ref_cnt = 0;
    ev->magic = RTSP_OBJ_MAGIC;
    return 1;
}

HANDLE CreateEvent(const char *dummy1, int manual_reset, int init, char *ev_name)
{
    Event_t *ev = calloc(1, sizeof *ev);
    if (!ev || !InitEvent(ev, manual_reset, init))
        return NULL;
    /* The creator holds the only reference; CloseHandle frees the event when it drops to zero. */
    ev->ref_cnt = 1;
    return ev;
}

int SetEvent(HANDLE object)
{
    Event_t *ev = object;
    if (!event_alive(ev) || pthread_mutex_lock(&ev->mt) != 0)
        return 0;
    ev->b_check = 1;
    /* A manual-reset event stays signalled, so every waiter may go. */
    if (ev->objtype_flags & RTSP_OBJ_MANUAL)
        pthread_cond_broadcast(&ev->cond);
    else
        pthread_cond_signal(&ev->cond);
    pthread_mutex_unlock(&ev->mt);
    return 1;
}

int ResetEvent(HANDLE object)
{
    Event_t *ev = object;
    if (!event_alive(ev) || pthread_mutex_lock(&ev->mt) != 0)
        return 0;
    /* Only clears the state; no waiter is woken. */
    ev->b_check = 0;
    pthread_mutex_unlock(&ev->mt);
    return 1;
}

/* Returns 1 when signalled, 0 on timeout and -1 for an invalid handle. A negative timeout waits
   without limit, 0 only tests, and a positive one is in milliseconds. An auto-reset event is
   cleared on the way out, so each signal releases one waiter. */
int WaitForSingleObject(HANDLE object, int timeout)
{
    Event_t *ev = object;
    if (!event_alive(ev) || pthread_mutex_lock(&ev->mt) != 0)
        return -1;
    struct timespec ts;
    /* The deadline is absolute on CLOCK_REALTIME, the clock pthread_cond_timedwait uses by
       default. */
    clock_gettime(CLOCK_REALTIME, &ts);
    if (timeout > 0) {
        ts.tv_sec += timeout / 1000;
        /* Example: 1500 ms adds 1 s and 500000000 ns; if tv_nsec was 700000000 it becomes
           1200000000, and the carry below turns that into one more second and 200000000 ns. */
        ts.tv_nsec += (long)(timeout % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
    }
    int rc = 0;
    /* b_check is tested again after each wake, because a condition wait can return without a
       signal. */
    while (!ev->b_check && timeout != 0) {
        rc = timeout < 0 ? pthread_cond_wait(&ev->cond, &ev->mt) : pthread_cond_timedwait(&ev->cond, &ev->mt, &ts);
        if (rc == ETIMEDOUT)
            break;
    }
    int res = ev->b_check ? 1 : 0;
    if (!(ev->objtype_flags & RTSP_OBJ_MANUAL))
        ev->b_check = 0;
    pthread_mutex_unlock(&ev->mt);
    return res;
}

/* Tears down the primitives and clears the magic but does not free; CloseHandle does the freeing. */
int DestroyEvent(HANDLE object)
{
    Event_t *ev = object;
    if (!event_alive(ev))
        return -1;
    pthread_cond_destroy(&ev->cond);
    int r = pthread_mutex_destroy(&ev->mt);
    ev->magic = 0;
    return r;
}

/* Serialises reference counting in CloseHandle across all handles. */
static pthread_mutex_t handle_lock = PTHREAD_MUTEX_INITIALIZER;

/* Drops one reference and frees at zero. Returns 1 when a reference was dropped, and 0 for a NULL
   or invalid handle or for a thread still running. */
int CloseHandle(HANDLE h)
{
    Event_t *ev = h;
    if (!ev) {
        __log_error("RTP Tools", "CloseHandle: NULL event handle");
        return 0;
    }
    pthread_mutex_lock(&handle_lock);
    if (!event_alive(ev)) {
        pthread_mutex_unlock(&handle_lock);
        __log_error("RTP Tools", "CloseHandle: invalid event handle");
        return 0;
    }
    if (ev->ref_cnt > 0)
        ev->ref_cnt--;
    if (ev->ref_cnt > 0) {
        pthread_mutex_unlock(&handle_lock);
        __log_debug("RTP Tools", 0, "CloseHandle ( %p ); ref_cnt %u", h, ev->ref_cnt);
        return 1;
    }
    /* The last reference of a thread handle may go only after its routine has ended, which
       thread_release marks with SetEvent before closing. Otherwise the reference is restored and
       the close is refused. */
    if (ev->objtype_flags & RTSP_OBJ_THREAD) {
        Thread_t *t = h;
        if (!ev->b_check) {
            ev->ref_cnt = 1;
            pthread_mutex_unlock(&handle_lock);
            __log_error("RTP Tools", "CloseHandle: thread %p (pthr %lX) is alive", h, (unsigned long)t->thread);
            return 0;
        }
        pthread_attr_destroy(&t->attr);
    }
    DestroyEvent(ev);
    pthread_mutex_unlock(&handle_lock);
    __log_debug("RTP Tools", 0, "CloseHandle ( %p )", h);
    free(ev);
    return 1;
}

/* --------------------------------------------------------------- threads */

static void thread_release(Thread_t *t)
{
    /* The event is set before the reference is dropped, so whichever of creator and thread closes
       last finds b_check set and frees the object. */
    SetEvent(&t->event);
    CloseHandle(t);
}

static void thread_cleanup(void *arg)
{
    thread_release(arg);
}

static void *thread_routine(void *arg)
{
    Thread_t *t = arg;
    __log_debug("RTP Tools", 0, "ThreadRoutine: thr %p, pthr %lX started", (void *)t, (unsigned long)pthread_self());
    /* The handler runs if the thread is cancelled inside its routine, so a cancelled thread still
       signals and drops its reference. */
    pthread_cleanup_push(thread_cleanup, t);
    t->routine(t->param);
    /* Argument 0 removes the handler without running it; the normal release follows below. */
    pthread_cleanup_pop(0);
    __log_debug("RTP Tools", 0, "ThreadRoutine: thr %p, pthr %lX finished", (void *)t, (unsigned long)pthread_self());
    thread_release(t);
    return NULL;
}

HANDLE CreateThread(const void *attr, unsigned int ssize, LPTHREAD_START_ROUTINE routine, void *param,
                    unsigned long flags, int *id)
{
    Thread_t *t = calloc(1, sizeof *t);
    if (!t)
        return NULL;
    if (!InitEvent(&t->event, 1, 0))
        return NULL; /* InitEvent freed t */
    t->event.objtype_flags |= RTSP_OBJ_THREAD;
    t->routine = routine;
    t->param = param;
    t->flags = flags;
    pthread_attr_init(&t->attr);
    /* Detached, so nobody joins the thread; its end shows through the manual-reset event, which
       stays set for every later waiter. */
    if (pthread_attr_setdetachstate(&t->attr, PTHREAD_CREATE_DETACHED) != 0)
        __log_error("RTP Tools", "CreateThread: can't set attribute");
    /* one reference for the creator, one for the thread itself */
    t->event.ref_cnt = 2;
    /* The thread never started, so its reference is never used and the object is torn down here
       directly. */
    if (pthread_create(&t->thread, &t->attr, thread_routine, t) != 0) {
        pthread_attr_destroy(&t->attr);
        DestroyEvent(&t->event);
        free(t);
        return NULL;
    }
    if (id)
        *id = (int)(unsigned long)t->thread;
    __log_debug("RTP Tools", 0, "CreateThread: thr %p, pthr %lX", (void *)t, (unsigned long)t->thread);
    return t;
}

/* Returns 1 only when the thread ends on its own within 20 ms. Otherwise it requests cancellation,
   waits up to 500 ms more and returns 0 either way. The handle stays open. */
int TerminateThread(HANDLE h)
{
    Thread_t *t = h;
    if (!event_alive(&t->event) || !(t->event.objtype_flags & RTSP_OBJ_THREAD))
        return 0;
    __log_debug("RTP Tools", 0, "TerminateThread: thr %p, pthr %lX", h, (unsigned long)t->thread);
    if (WaitForSingleObject(h, 20) == 1)
        return 1;
    pthread_cancel(t->thread);
    __log_info("RTP Tools", "TerminateThread: thr %p, pthr %lX cancelled", h, (unsigned long)t->thread);
    if (WaitForSingleObject(h, 500) != 1)
        __log_info("RTP Tools", "TerminateThread: thr %p, pthr %lX not finished", h, (unsigned long)t->thread);
    return 0;
}

unsigned long GetThreadId(HANDLE h)
{
    Thread_t *t = h;
    if (!t || !event_alive(&t->event) || !(t->event.objtype_flags & RTSP_OBJ_THREAD))
        return 0;
    return (unsigned long)t->thread;
}

unsigned long GetCurrentThreadId(void)
{
    return (unsigned long)pthread_self();
}

int Sleep(unsigned int millisec)
{
    /* Example: 2500 ms gives 2 s and 500000000 ns. */
    struct timespec ts = {millisec / 1000, (long)(millisec % 1000) * 1000000L};
    /* After a signal, nanosleep leaves the remaining time in ts, so the loop sleeps only what is
       left. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

unsigned long timeGetTime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    /* Milliseconds since the epoch, kept to the low 32 bits, so the value returns to 0 about every
       49.7 days. */
    return (unsigned long)(uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

/* Copies the effective user's name with its NUL and sets *size to that length. Returns 0 when the
   lookup fails or *size can't hold the name. Example: a 4-character name needs *size of at least 5
   and sets it to 5. */
int GetUserName(char *buffer, unsigned long *size)
{
    if (!buffer || !size)
        return 0;
    struct passwd pw, *res = NULL;
    char tmp[1024];
    if (getpwuid_r(geteuid(), &pw, tmp, sizeof tmp, &res) != 0 || !res)
        return 0;
    size_t n = strlen(pw.pw_name);
    if (n >= *size)
        return 0;
    memcpy(buffer, pw.pw_name, n + 1);
    *size = n + 1;
    return 1;
}

/* Plain default mutexes: a thread must leave before entering again, unlike mutexes set up by
   mt_init. */
void InitializeCriticalSection(CRITICAL_SECTION *cs) { pthread_mutex_init(cs, NULL); }
void DeleteCriticalSection(CRITICAL_SECTION *cs) { pthread_mutex_destroy(cs); }
void EnterCriticalSection(CRITICAL_SECTION *cs) { pthread_mutex_lock(cs); }
void LeaveCriticalSection(CRITICAL_SECTION *cs) { pthread_mutex_unlock(cs); }
/* Returns 1 when the lock was taken and 0 when it is held elsewhere. */
int TryEnterCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_trylock(cs) == 0; }

void mt_init(mutex_t *mt)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    /* Recursive: the owner may lock again and must unlock as many times. */
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mt, &a);
    pthread_mutexattr_destroy(&a);
}

/* ------------------------------------------------------- library threads */

static unsigned int n_active_threads[RTSP_THR_MAX];

/* Start record passed to a new thread. The creator fills thr only after the thread exists, so sm4
   holds the thread back until then. */
struct rtsp_thread_s {
    unsigned long thr;
    LPTHREAD_START_ROUTINE routine;
    void *arg;
    thread_type_t ttype;
    sem_t sm4;
};

static unsigned long rtsp_thread_routine(void *p)
{
    struct rtsp_thread_s *st = p;
    while (sem_wait(&st->sm4) != 0 && errno == EINTR) {
    }
    /* The record is copied and freed at once, and the thread keeps only its copy. */
    struct rtsp_thread_s copy = *st;
    sem_destroy(&st->sm4);
    free(st);
    /* Unknown types are counted as RTSP_THR_COMMON, as in rtsp_create_thread. */
    thread_type_t k = copy.ttype < RTSP_THR_MAX ? copy.ttype : RTSP_THR_COMMON;
    __log_debug("RTP Tools", 0, "Thread %lX (type %i) started", copy.thr, (int)copy.ttype);
    unsigned long rc = copy.routine(copy.arg);
    /* the counter was raised by the creator, before the thread could run */
    unsigned int cur = __atomic_load_n(&n_active_threads[k], __ATOMIC_SEQ_CST);
    /* Compare-and-swap lowers the counter without going below 0, even when another thread changes
       it in between. */
    while (cur > 0 && !__atomic_compare_exchange_n(&n_active_threads[k], &cur, cur - 1, 0, __ATOMIC_SEQ_CST,
                                                   __ATOMIC_SEQ_CST)) {
    }
    __log_debug("RTP Tools", 0, "Thread %lX (type %i) finished", copy.thr, (int)copy.ttype);
    return rc;
}

/* Runs lpAddr(inst) on a new thread and returns its handle, which carries the creator's reference
   and must be closed with CloseHandle. Returns NULL on failure, with the counter restored. */
HANDLE rtsp_create_thread(void *inst, LPTHREAD_START_ROUTINE lpAddr, int *id, const thread_type_t ttype)
{
    struct rtsp_thread_s *st = calloc(1, sizeof *st);
    if (!st)
        return NULL;
    if (sem_init(&st->sm4, 0, 0) != 0) {
        free(st);
        return NULL;
    }
    st->routine = lpAddr;
    st->arg = inst;
    st->ttype = ttype;
    thread_type_t k = ttype < RTSP_THR_MAX ? ttype : RTSP_THR_COMMON;
    /* Counted from creation on, so that a stop that looks at the counters
     * never misses a thread that has not yet reached its routine. */
    __atomic_add_fetch(&n_active_threads[k], 1, __ATOMIC_SEQ_CST);
    int tid = 0;
    HANDLE h = CreateThread(NULL, 0, rtsp_thread_routine, st, 0, &tid);
    if (!h) {
        __atomic_sub_fetch(&n_active_threads[k], 1, __ATOMIC_SEQ_CST);
        sem_destroy(&st->sm4);
        free(st);
        return NULL;
    }
    st->thr = GetThreadId(h);
    if (id)
        *id = tid;
    __log_debug("RTP Tools", 0, "rtsp_create_thread: id %lX", st->thr);
    /* Only now may the thread run its routine, with thr already set. */
    sem_post(&st->sm4);
    return h;
}

int rtsp_thread_wait_exit(HANDLE thr, int timeout)
{
    if (!thr)
        return -1;
    /* Returns 0 when the thread ended within timeout ms (a negative timeout waits forever), and -1
       otherwise or for NULL. */
    return WaitForSingleObject(thr, timeout) == 1 ? 0 : -1;
}

unsigned int get_thread_counter(const thread_type_t ttype)
{
    thread_type_t k = ttype < RTSP_THR_MAX ? ttype : RTSP_THR_COMMON;
    return __atomic_load_n(&n_active_threads[k], __ATOMIC_SEQ_CST);
}

/* Reads the first six /proc/<pid>/statm numbers and writes current and highest-seen sizes in KB.
   Returns -1 when the file can't be read or holds fewer than six numbers. */
int get_memory_stat(char *buffer, int buf_size)
{
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    /* The highest values seen over all calls, updated under the lock. */
    static long maxv[6];
    if (!buffer || buf_size <= 0)
        return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/statm", (unsigned)getpid());
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long v[6] = {0};
    int n = fscanf(f, "%ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    fclose(f);
    if (n != 6)
        return -1;
    long pg = sysconf(_SC_PAGESIZE);
    pthread_mutex_lock(&lock);
    for (int i = 0; i < 6; i++) {
        /* statm counts pages: with 4096-byte pages, 300 pages give 300 * 4096 / 1024 = 1200 KB. */
        v[i] = v[i] * pg / 1024;
        if (v[i] > maxv[i])
            maxv[i] = v[i];
    }
    /* Text longer than buf_size - 1 is cut. */
    snprintf(buffer, (size_t)buf_size,
             "Memory usage (current/max, in KB): total %li/%li, resident %li/%li, shared %li/%li, code %li/%li, "
             "lib %li/%li, data %li/%li",
             v[0], maxv[0], v[1], maxv[1], v[2], maxv[2], v[3], maxv[3], v[4], maxv[4], v[5], maxv[5]);
    pthread_mutex_unlock(&lock);
    return 0;
}

/* ---------------------------------------------------------------- random */

static void random_seed(void)
{
    srandom((unsigned)(time(NULL) + random()));
}

int Random(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    /* Seeds once per process, on the first call from any thread. */
    pthread_once(&once, random_seed);
    /* The mask keeps the result within 0 to 2147483647. */
    return (int)(random() & 0x7fffffff);
}

/* ---------------------------------------------------------------- Base64 */

static const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Encodes each 3 input bytes as 4 characters, padding with '='. Returns the characters written,
   not counting the NUL, or outlen + 1 when the next group does not fit. Example: "Ma" gives
   "TWE=", and outlen 5 leaves room for the NUL. */
__attribute__((visibility("default"))) int Encode64_2(char *outbuf, int outlen, char *string, int inlen)
{
    const unsigned char *in = (const unsigned char *)string;
    int o = 0;
    for (int i = 0; i < inlen; i += 3) {
        int rem = inlen - i;
        if (o + 4 > outlen)
            return outlen + 1;
        unsigned v = (unsigned)in[i] << 16;
        if (rem > 1)
            v |= (unsigned)in[i + 1] << 8;
        if (rem > 2)
            v |= in[i + 2];
        outbuf[o++] = b64_alphabet[(v >> 18) & 63];
        outbuf[o++] = b64_alphabet[(v >> 12) & 63];
        /* A final group of 1 byte ends with "==", one of 2 bytes with a single "=". */
        outbuf[o++] = rem > 1 ? b64_alphabet[(v >> 6) & 63] : '=';
        outbuf[o++] = rem > 2 ? b64_alphabet[v & 63] : '=';
        if (o < outlen)
            outbuf[o] = 0;
    }
    if (o < outlen)
        outbuf[o] = 0;
    return o;
}

__attribute__((visibility("default"))) void Encode64(char *outbuf, char *string, int outlen)
{
    if (outlen <= 0)
        return;
    int r = Encode64_2(outbuf, outlen, string, (int)strlen(string));
    /* An exact fit leaves no room for the NUL, so the last character is overwritten; full output
       needs outlen of at least 4 * ceil(length / 3) + 1. */
    if (r >= outlen)
        outbuf[outlen - 1] = 0;
}

int b64_value(unsigned char c)
{
    /* NUL is excluded because strchr would find the alphabet's own terminator. */
    const char *p = c ? strchr(b64_alphabet, c) : NULL;
    return p ? (int)(p - b64_alphabet) : -1;
}

/* Decodes until inlen, '=' or NUL: 4 characters make 3 bytes, a trailing 2 or 3 make 1 or 2, and a
   lone trailing one is dropped. It writes no NUL and returns the byte count, or outlen + 1 when
   the bytes don't fit. Example: "TWE=" stops at '=' after 3 characters and gives "Ma". */
__attribute__((visibility("default"))) int Decode64_2(char *outbuf, int outlen, const char *string, int inlen)
{
    int o = 0;
    unsigned char grp[4];
    int g = 0;
    for (int i = 0; i < inlen; i++) {
        unsigned char c = (unsigned char)string[i];
        if (c == '=' || c == 0)
            break;
        grp[g++] = (unsigned char)b64_value(c); /* 255 for a foreign character */
        if (g == 4) {
            if (o + 3 > outlen)
                return outlen + 1;
            outbuf[o++] = (char)((grp[0] << 2) | (grp[1] >> 4));
            outbuf[o++] = (char)((grp[1] << 4) | (grp[2] >> 2));
            outbuf[o++] = (char)((grp[2] << 6) | grp[3]);
            g = 0;
        }
    }
    if (g >= 2) {
        int n = g - 1;
        if (o + n > outlen)
            return outlen + 1;
        outbuf[o++] = (char)((grp[0] << 2) | (grp[1] >> 4));
        if (g == 3)
            outbuf[o++] = (char)((grp[1] << 4) | (grp[2] >> 2));
    }
    return o;
}

__attribute__((visibility("default"))) int Decode64(char *outbuf, char *string, int outlen)
{
    int r = Decode64_2(outbuf, outlen, string, (int)strlen(string));
    /* r equal to outlen also fails, since the NUL needs one more byte. */
    if (r >= outlen)
        return -2;
    outbuf[r] = 0;
    return r;
}

/* ------------------------------------------------------------------ text */

char *escape_string(const char *instr, const int in_size, char *buffer, const int size)
{
    /* Makes a printable copy. NUL, \n, \r and \t become backslash pairs, other bytes outside
       0x20-0x7e become a backslash and three octal digits (0x1b gives \033). With in_size <= 0 it
       reads up to the NUL, otherwise exactly in_size bytes. Always NUL-terminates buffer and
       returns it. */
    if (!buffer || size <= 0)
        return buffer;
    int o = 0;
    const unsigned char *in = (const unsigned char *)instr;
    /* Every output item fits before the room check passes: at most four
     * characters are added and one byte is kept for the NUL. */
    for (int i = 0; in && (in_size <= 0 ? in[i] != 0 : i < in_size); i++) {
        unsigned char c = in[i];
        /* Five bytes hold the longest item, a four-character octal escape, plus the NUL from
           snprintf. */
        char item[5];
        int n;
        if (c == 0) n = snprintf(item, sizeof item, "\\0");
        else if (c == '\n') n = snprintf(item, sizeof item, "\\n");
        else if (c == '\r') n = snprintf(item, sizeof item, "\\r");
        else if (c == '\t') n = snprintf(item, sizeof item, "\\t");
        else if (c >= 0x20 && c < 0x7f) { item[0] = (char)c; item[1] = 0; n = 1; }
        else n = snprintf(item, sizeof item, "\\%03o", c);
        /* An item that doesn't fit ends the copy whole, so no escape is half-written. Example:
           with size 4 and input "a\n", "a" fits, and then "\n" fits too because o + n = 3 is not
           above 3. */
        if (o + n > size - 1)
            break;
        memcpy(buffer + o, item, (size_t)n);
        o += n;
    }
    buffer[o] = 0;
    return buffer;
}

/* Logs the text line by line, at info level or at debug sublevel 0 when debug is set, with header
   before each line. */
void log_multiline(const int debug, const char *header, char *buff)
{
    int lvl = debug ? RTSP_LOG_DEBUG : RTSP_LOG_INFO;
    if (!buff || !rtsp_log_enabled(lvl))
        return;
    /* Credentials never reach a log: a request that carries them anywhere
     * (its Authorization header, or the word in any other line the
     * authentication readers might take) is not shown at all. */
    if (strcasestr(buff, "authorization")) {
        if (debug)
            __log_debug(NULL, 0, "%.255s: (not shown: the text carries credentials)", header);
        else
            __log_info(NULL, "%.255s: (not shown: the text carries credentials)", header);
        return;
    }
    const char *p = buff;
    while (*p) {
        const char *e = p;
        while (*e && *e != '\r' && *e != '\n')
            e++;
        size_t len = (size_t)(e - p);
        /* Length 0 happens only when the text starts with a line break, because each pass skips
           every break after its line; then nothing is logged. */
        if (len == 0)
            break;
        /* The skipped breaks stay in the range passed to escape_string, so each logged line ends
           with its breaks shown as \r\n, and blank lines fold into the line before. */
        while (*e == '\r' || *e == '\n')
            e++;
        char esc[512];
        escape_string(p, (int)(e - p), esc, sizeof esc);
        if (debug)
            __log_debug(NULL, 0, "%.255s: %.255s", header, esc);
        else
            __log_info(NULL, "%.255s: %.255s", header, esc);
        /* Escaped text past 255 characters goes out as a second line marked (c); anything past 510
           characters is not shown. */
        if (strlen(esc) >= 256) {
            if (debug)
                __log_debug(NULL, 0, "%.255s(c): %.255s", header, esc + 255);
            else
                __log_info(NULL, "%.255s(c): %.255s", header, esc + 255);
        }
        p = e;
    }
}
