// E-mail notification: a bounded job queue filled by the event manager and the
// event recorder, one "EmailSend" thread that writes subject and text in the
// configured language and sends each job, and the test e-mail of the web API.
#pragma once
#include "evt_external.h"

#include <string>

int EmailSendQueueInit(int queue);
int EmailSendQueueClear(int queue);
// Appends a job: copy 1 copies data (limit 4 jobs), copy 0 takes the caller's
// heap buffer over (limit 2 jobs). Returns the jobs now waiting, or -1.
int EmailSendQueuePut(int queue, int size, unsigned char *data, int code, RTC_TIME time, int attach, int copy,
                      short kind);
// Takes the oldest job; its attachment (malloc'd, may be null) now belongs to
// the caller. Returns the jobs left, or -1 when empty.
int EmailSendQueueGet(int queue, int *size, unsigned char **data, int *code, RTC_TIME *time, int *attach,
                      short *kind);
int EmailSendQueueGetNum(int queue);

int EventRecEmailSendWithoutVideo(int code);
int EventRecEmailSendWithJPEG(int code, const unsigned char *jpeg, int size);
// Clip-done callback of the event recorder: takes the clip buffer (malloc'd) over.
int EventRecEmailCallback(int rec_id, unsigned char *clip, int size, int code, int time0, int time1);

int EmailTestSend(void);
int EmailTestSendwithParam(const char *server, int port, const char *login, const char *password,
                           const char *recipients, const char *sender, const char *subject, const char *text,
                           int tls);

void *EmailSendThreadFunction(void *);

// The device address text of the mails: the DDNS domain while it is registered
// and working, else the current IPv4 address.
std::string EML_AddressText(void);
