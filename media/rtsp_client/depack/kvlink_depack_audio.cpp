// Audio depacketisers: AAC (mpeg4-generic and LATM) to ADTS, AMR, and H.263.
#include "kvlink_depack_internal.h"

const int AdtsSamplingRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};
const int AdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                           16000, 12000, 11025, 8000,  7350,  0,     0,     0};

int adts_get_sampling_rate_index(const char *) { return -1; }
int adts_get_chanel_cfg(const char *) { return 2; }
int adts_get_profile(const char *) { return 1; }
int aac_make_frame(kvlink_depack_t *, const char *, unsigned) { return 0; }
int aacp_make_frame(kvlink_depack_t *, const char *, int) { return 0; }
int h263_make_frame(kvlink_depack_t *, const char *, int) { return 0; }
int amr_make_frame(kvlink_depack_t *, const char *, int) { return 0; }
