/* Portability layer of the RTSP server library: Win32-style events, thread
 * handles and critical sections over POSIX threads, the library's thread
 * starter, the levelled logger, random numbers, Base64 and text helpers. */
#ifndef RTSP_PORT_H
#define RTSP_PORT_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handle points at an Event_t or a Thread_t, and both begin with an Event_t. */
typedef void *HANDLE;
typedef unsigned long (*LPTHREAD_START_ROUTINE)(void *);

/* Stored in every live object, cleared by DestroyEvent and checked before each use. */
#define RTSP_OBJ_MAGIC 0x78AE39F3UL
/* Bits of objtype_flags; a thread handle carries EVENT, THREAD and MANUAL together. */
#define RTSP_OBJ_EVENT 1
#define RTSP_OBJ_THREAD 2
#define RTSP_OBJ_MANUAL 4

typedef struct Event_s {
    unsigned long magic;
    int objtype_flags;
    /* References still held; CloseHandle frees the object when this reaches 0. */
    unsigned int ref_cnt;
    pthread_cond_t cond;
    pthread_mutex_t mt;
    /* Signalled state, read and changed only while mt is held. */
    int b_check;
} Event_t;

typedef struct thread_s {
    /* Must stay the first member, so a Thread_t pointer works as an Event_t and is freed as one
       block. */
    Event_t event;
    pthread_t thread;
    pthread_attr_t attr;
    LPTHREAD_START_ROUTINE routine;
    void *param;
    unsigned long flags;
} Thread_t;

/* CRITICAL_SECTION is a default mutex; mutex_t is the same type, made recursive by mt_init. */
typedef pthread_mutex_t CRITICAL_SECTION;
typedef pthread_mutex_t mutex_t;

/* RTSP_THR_MAX sizes the active-thread counters, and any value from it upward is counted as
   RTSP_THR_COMMON. */
typedef enum { RTSP_THR_COMMON = 0, RTSP_THR_SRV = 1, RTSP_THR_CLNT = 2, RTSP_THR_MAX = 3 } thread_type_t;

HANDLE CreateEvent(const char *dummy1, int manual_reset, int init, char *ev_name);
int InitEvent(Event_t *ev, int manual_reset, int init);
int SetEvent(HANDLE object);
int ResetEvent(HANDLE object);
/* Returns 1 when signalled, 0 on timeout and -1 for an invalid handle; the timeout is in ms, a
   negative one waits without limit and 0 only tests. */
int WaitForSingleObject(HANDLE object, int timeout);
int CloseHandle(HANDLE h);
int DestroyEvent(HANDLE object);
HANDLE CreateThread(const void *attr, unsigned int ssize, LPTHREAD_START_ROUTINE routine, void *param,
                    unsigned long flags, int *id);
int TerminateThread(HANDLE h);
unsigned long GetThreadId(HANDLE h);
unsigned long GetCurrentThreadId(void);
int Sleep(unsigned int millisec);
unsigned long timeGetTime(void);
int GetUserName(char *buffer, unsigned long *size);
void InitializeCriticalSection(CRITICAL_SECTION *cs);
void DeleteCriticalSection(CRITICAL_SECTION *cs);
void EnterCriticalSection(CRITICAL_SECTION *cs);
void LeaveCriticalSection(CRITICAL_SECTION *cs);
int TryEnterCriticalSection(CRITICAL_SECTION *cs);
void mt_init(mutex_t *mt);

HANDLE rtsp_create_thread(void *inst, LPTHREAD_START_ROUTINE lpAddr, int *id, const thread_type_t ttype);
int rtsp_thread_wait_exit(HANDLE thr, int timeout);
unsigned int get_thread_counter(const thread_type_t ttype);
int get_memory_stat(char *buffer, int buf_size);

/* Logger. Levels: panic 1, error 3, warning 4, info 6, debug 7 + n. */
#define RTSP_LOG_PANIC 1
#define RTSP_LOG_ERROR 3
#define RTSP_LOG_WARNING 4
#define RTSP_LOG_INFO 6
#define RTSP_LOG_DEBUG 7
/* Each returns 0 when its level is disabled; the format attribute lets the compiler check the
   arguments against fmt. */
int __log_panic(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int __log_error(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int __log_warning(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int __log_info(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* level is added to RTSP_LOG_DEBUG, so 0 is the debug level shown most often. */
int __log_debug(const char *name, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int __log_print(const char *name, int log_level, const char *fmt, va_list ap);
/* Opens syslog, or when the output setting is 0 appends to fname with mode 0644; returns 0 on
   success and -1 otherwise. */
int __log_open(const char *fname, const char *prefix, int facility);
int rtsp_log_enabled(int level);

int Random(void);
/* Returns the characters written, or outlen + 1 when the output does not fit. */
int Encode64_2(char *outbuf, int outlen, char *string, int inlen);
void Encode64(char *outbuf, char *string, int outlen);
/* The value of one Base64 character (0-63), -1 for any other. */
int b64_value(unsigned char c);
/* The output is not NUL-terminated; Decode64 adds the NUL and returns -2 when there is no room for
   it. */
int Decode64_2(char *outbuf, int outlen, const char *string, int inlen);
int Decode64(char *outbuf, char *string, int outlen);
/* With in_size <= 0 it reads up to the NUL; returns buffer. */
char *escape_string(const char *instr, const int in_size, char *buffer, const int size);
void log_multiline(const int debug, const char *header, char *buff);

#ifdef __cplusplus
}
#endif

#endif
