// AVI 1.0 clips built in one memory buffer: a 2,048-byte header area, the movie
// chunks and an idx1 index at the end. A clip holds at most AVI_MAX_LEN bytes.
#pragma once
#include <cstdint>
#include <ctime>

constexpr int AVI_MAX_LEN = 2000000;
constexpr int AVI_HEADER_BYTES = 2048;

struct AVI_INDEX_ENTRY
{
    char id[4];
    uint32_t flags;
    uint32_t offset;
    uint32_t length;
};

struct AVI_OUTPUT
{
    unsigned char *buffer;
    int width, height;
    double fps;
    char compressor[5];
    uint32_t last_ts, first_ts; // 90 kHz
    int video_frames;
    int audio_format, audio_channels, audio_rate, audio_bits;
    int aac_rate_flag;
    long audio_bytes;
    long pos;
    long n_idx, max_idx;
    AVI_INDEX_ENTRY *idx;
    long last_pos, last_len;
    int must_use_index;
    int started;
    time_t t_start, t_first_audio, t_close;
};

AVI_OUTPUT *AVI_open_output_file(void);
void AVI_set_video(AVI_OUTPUT *avi, int width, int height, int ignored, int timing_a, int timing_b,
                   const char *compressor);
void AVI_set_audio(AVI_OUTPUT *avi, int channels, int rate, int bits, int format, int aac_rate_flag);
// -2 when the clip is full, -1 when the index cannot grow, else 0.
int AVI_write_frame(AVI_OUTPUT *avi, const unsigned char *data, long len, int keyframe, uint32_t timestamp);
int AVI_dup_frame(AVI_OUTPUT *avi);
int AVI_write_audio(AVI_OUTPUT *avi, const unsigned char *data, long len);
long AVI_bytes_remain(AVI_OUTPUT *avi);
// Appends the index and writes the header: 0 when video was written, 1 when the
// clip never started. The clip's length is then avi->pos.
int AVI_close_output_file(AVI_OUTPUT *avi);
int AVI_close(AVI_OUTPUT *avi);
int AVI_close_withoutfree(AVI_OUTPUT *avi);
