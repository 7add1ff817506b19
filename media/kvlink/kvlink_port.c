/* The client library's own instance of the RTSP portability layer (events,
 * threads, critical sections, logger, Base64), with its own pair of log
 * settings. The server library keeps its instance (hidden inside it) and
 * exports the Base64 functions under their names, so the program's copies of
 * those carry a prefix. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#define RTSP_server_log_level kvlink_log_level
#define RTSP_server_log_output kvlink_log_output
#define Encode64_2 kvlink_Encode64_2
#define Encode64 kvlink_Encode64
#define Decode64_2 kvlink_Decode64_2
#define Decode64 kvlink_Decode64

int kvlink_log_level = 2;
int kvlink_log_output = 0;
#include "../../rtsp_server/tools/rtsp_port.c"
