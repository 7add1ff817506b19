/* The library's two exported log settings. A message is written when its
 * level is at most RTSP_server_log_level; bit 0 of RTSP_server_log_output
 * selects syslog, otherwise the log descriptor. */
#define RTSP_EXPORT __attribute__((visibility("default")))

RTSP_EXPORT int RTSP_server_log_level = 2;
RTSP_EXPORT int RTSP_server_log_output = 1;
