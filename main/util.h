// Small shared utilities of the application.
#pragma once
#include <csignal>
#include <pthread.h>
#include <cstddef>

int UTIL_init();
void UTIL_exit();
int UTIL_attachSignalHandler(int sig, void (*handler)(int));
// Milliseconds since the epoch, cut to 32 bits, or 0 on clock failure.
int UTIL_getCurTimeInMsec();
void UTIL_waitMsecs(unsigned int ms);
// Hexadecimal with no prefix; a non-hex character counts as digit 0.
int xstrtoi(const char *text);
int UTIL_getHostName(char *buf, size_t size);
// Returns the text after the last c, or null when c does not occur.
char *UTIL_findLastChar(const char *text, char c);
int UTIL_mutexCreate(pthread_mutex_t *m);
int UTIL_mutexDelete(pthread_mutex_t *m);
int UTIL_mutexLock(pthread_mutex_t *m);
int UTIL_mutexUnlock(pthread_mutex_t *m);
int get_audio_sample_rate(int index, int algorithm);
