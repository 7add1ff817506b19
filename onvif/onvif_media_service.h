// ONVIF media service helpers shared by its handlers.
#pragma once
#include <cstdint>

// "%u.%u.%u.%u" of the multicast base address (out, 32 bytes).
const char *get_main_multicast_ip(char *out32);
// Accepts a multicast address from a client; the camera keeps its own.
int set_main_multicast_ip(const char *text);
// ":%d" of the RTSP port, empty for 554 (out, 8 bytes).
const char *get_main_rtsp_port(char *out8);
// ":%d" of the RTSP-over-HTTP port (the HTTP port plus one) (out, 8 bytes).
const char *get_main_rtsp_http_port(char *out8);
// The entries of an option-row or value list of the media model, as the
// option answers read it: those before the first negative one, at most
// ONVIF_MEDIA_LIST_MAX (0 for no list).
constexpr int ONVIF_MEDIA_LIST_MAX = 128;
int get_media_count(const int32_t *list);
// Encoder changes answered but not yet applied.
int onvif_media_pending_changes();
// The two filter elements of a metadata configuration's event subscription
// and of the metadata configuration options: an empty topic expression in
// the concrete-set dialect and an empty message content in the item-filter
// dialect.
extern const char *const ONVIF_METADATA_FILTER[2];
