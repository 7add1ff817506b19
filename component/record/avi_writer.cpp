// AVI writer of the event recorder: one clip in one memory buffer.
#include "avi_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// The index array grows by 4,096 entries (65,536 bytes at 16 bytes an entry) each time it runs
// full.
constexpr long kIndexGrow = 4096;
// Close uses this when the rounded microseconds per frame come out 0, for example when the first
// and last stamps are equal; 33,333 µs is about 30 fps.
constexpr uint32_t kDefaultUsPerFrame = 33333; // when the time stamps give no duration

// Stores v little-endian, as RIFF requires: 0x12345678 becomes the bytes 78 56 34 12.
void Put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void Put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

// A small cursor over the header area.
struct Out
{
    // Next byte to write. Each method moves it past what it wrote, so header fields land in the
    // order of the calls.
    unsigned char *p;
    void Id(const char *id)
    {
        std::memcpy(p, id, 4);
        p += 4;
    }
    void U32(uint32_t v)
    {
        Put32(p, v);
        p += 4;
    }
    void U16(uint16_t v)
    {
        Put16(p, v);
        p += 2;
    }
    void Zero(size_t n)
    {
        std::memset(p, 0, n);
        p += n;
    }
};

// A clip has an audio stream only when AVI_set_audio gave a channel count above 0; calloc leaves
// the count at 0 otherwise.
bool HasAudio(const AVI_OUTPUT *avi)
{
    return avi->audio_channels > 0;
}

// Room for a chunk of len bytes plus its pad byte, its index entry, and the
// idx1 header that closing appends.
bool Fits(const AVI_OUTPUT *avi, long len)
{
    // Example: pos 2,048, no index entries and len 1,001 need 2048 + 8 + 1001 + 1 pad + 16 + 8 =
    // 3,082 bytes. A negative len is refused by the len test even when the sum fits.
    long need = avi->pos + 8 + len + (len & 1) + 16 * (avi->n_idx + 1) + 8;
    return len >= 0 && need <= AVI_MAX_LEN;
}

int AddIndex(AVI_OUTPUT *avi, const char *id, uint32_t flags, long offset, long len)
{
    // If realloc fails, the old array stays and -1 is returned with n_idx unchanged. Callers add
    // the entry before writing the chunk, so the chunk is not written either.
    if (avi->n_idx >= avi->max_idx)
    {
        auto *grown = static_cast<AVI_INDEX_ENTRY *>(
            std::realloc(avi->idx, (size_t)(avi->max_idx + kIndexGrow) * sizeof(AVI_INDEX_ENTRY)));
        if (!grown)
            return -1;
        avi->idx = grown;
        avi->max_idx += kIndexGrow;
    }
    AVI_INDEX_ENTRY &e = avi->idx[avi->n_idx++];
    std::memcpy(e.id, id, 4);
    e.flags = flags;
    // Offsets are positions in the buffer, that is, from the start of the RIFF file, and they
    // point at the chunk's four-character id.
    e.offset = (uint32_t)offset;
    e.length = (uint32_t)len;
    return 0;
}

// Callers must pass Fits first, because nothing here checks the end of the buffer. An odd length
// gets one zero pad byte so the next chunk starts at an even offset, while the size field keeps
// the unpadded length.
void WriteChunk(AVI_OUTPUT *avi, const char *id, const unsigned char *data, long len)
{
    unsigned char *p = avi->buffer + avi->pos;
    std::memcpy(p, id, 4);
    Put32(p + 4, (uint32_t)len);
    std::memcpy(p + 8, data, (size_t)len);
    if (len & 1)
        p[8 + len] = 0;
    avi->pos += 8 + len + (len & 1);
}
} // namespace

AVI_OUTPUT *AVI_open_output_file(void)
{
    // calloc zeroes every field, so the clip starts with no index, no frames, no audio and not
    // started.
    auto *avi = static_cast<AVI_OUTPUT *>(std::calloc(1, sizeof(AVI_OUTPUT)));
    if (!avi)
        return nullptr;
    // The whole clip lives in this one AVI_MAX_LEN buffer. The first AVI_HEADER_BYTES are kept for
    // the header that AVI_close_output_file fills in last, so chunks start at offset 2,048.
    avi->buffer = static_cast<unsigned char *>(std::malloc(AVI_MAX_LEN));
    if (!avi->buffer)
    {
        std::free(avi);
        return nullptr;
    }
    std::memset(avi->buffer, 0, AVI_HEADER_BYTES);
    avi->pos = AVI_HEADER_BYTES;
    avi->t_start = time(nullptr);
    return avi;
}

void AVI_set_video(AVI_OUTPUT *avi, int width, int height, int ignored, int timing_a, int timing_b,
                   const char *compressor)
{
    avi->width = width;
    avi->height = height;
    // The rate is timing_a over timing_b, so 30000/1001 gives 29.97; a zero divisor takes timing_a
    // alone. Close later overwrites fps from the frame duration it measures.
    avi->fps = timing_b ? (double)timing_a / timing_b : (double)timing_a;
    // Keeps at most four characters and always ends the five-byte field with a NUL.
    std::snprintf(avi->compressor, sizeof avi->compressor, "%.4s", compressor);
}

void AVI_set_audio(AVI_OUTPUT *avi, int channels, int rate, int bits, int format, int aac_rate_flag)
{
    avi->audio_channels = channels;
    avi->audio_rate = rate;
    avi->audio_bits = bits;
    avi->audio_format = format;
    avi->aac_rate_flag = aac_rate_flag;
}

int AVI_write_frame(AVI_OUTPUT *avi, const unsigned char *data, long len, int keyframe, uint32_t timestamp)
{
    // Frames before the first key frame are dropped with a return of 0, so a clip starts with a
    // key frame. The stamp of the first frame kept opens the duration span.
    if (!avi->started)
    {
        if (!keyframe)
            return 0;
        avi->started = 1;
        avi->first_ts = timestamp;
    }
    if (!Fits(avi, len))
        return -2;
    // Flag 0x10 marks a key frame in the idx1 entry.
    if (AddIndex(avi, "00db", keyframe ? 0x10 : 0, avi->pos, len) < 0)
        return -1;
    // Remembered so that AVI_dup_frame can index this chunk again.
    avi->last_pos = avi->pos;
    avi->last_len = len;
    WriteChunk(avi, "00db", data, len);
    avi->last_ts = timestamp;
    avi->video_frames++;
    return 0;
}

int AVI_dup_frame(AVI_OUTPUT *avi)
{
    // Before the first frame there is nothing to repeat, so this returns 0 and changes nothing.
    if (avi->video_frames == 0)
        return 0;
    // Only an index entry is added, so the room checked is that entry plus the idx1 header, with
    // no chunk bytes.
    if (avi->pos + 16 * (avi->n_idx + 1) + 8 > AVI_MAX_LEN)
        return -2;
    // The new entry points at the last frame's existing chunk, so the frame shows twice without
    // copying any data, and it is always flagged as a key frame. must_use_index then sets flag
    // 0x20 in the main header, because the index no longer matches the chunk order.
    if (AddIndex(avi, "00db", 0x10, avi->last_pos, avi->last_len) < 0)
        return -1;
    avi->must_use_index = 1;
    avi->video_frames++;
    return 0;
}

int AVI_write_audio(AVI_OUTPUT *avi, const unsigned char *data, long len)
{
    // Audio that arrives before the first key frame is dropped, so a clip never holds audio
    // without video.
    if (!avi->started)
        return 0;
    if (!Fits(avi, len))
        return -2;
    if (AddIndex(avi, "01wb", 0, avi->pos, len) < 0)
        return -1;
    // t_first_audio records the wall-clock time of the first audio chunk that carries bytes.
    if (avi->audio_bytes == 0)
        avi->t_first_audio = time(nullptr);
    WriteChunk(avi, "01wb", data, len);
    avi->audio_bytes += len;
    return 0;
}

long AVI_bytes_remain(AVI_OUTPUT *avi)
{
    // 1,999,992 is AVI_MAX_LEN less the 8-byte idx1 header. The index bytes already owed are
    // subtracted too.
    return 1999992 - avi->pos - 16 * avi->n_idx;
}

int AVI_close_output_file(AVI_OUTPUT *avi)
{
    avi->t_close = time(nullptr);
    // The index (its room is kept free by every write).
    unsigned char *p = avi->buffer + avi->pos;
    // The chunk area ends here, and the movi list size below is measured up to this point.
    long movie_end = avi->pos;
    std::memcpy(p, "idx1", 4);
    // Each entry takes 16 bytes, and entries are written in the order they were added.
    Put32(p + 4, (uint32_t)(16 * avi->n_idx));
    p += 8;
    for (long i = 0; i < avi->n_idx; i++, p += 16)
    {
        std::memcpy(p, avi->idx[i].id, 4);
        Put32(p + 4, avi->idx[i].flags);
        Put32(p + 8, avi->idx[i].offset);
        Put32(p + 12, avi->idx[i].length);
    }
    avi->pos += 8 + 16 * avi->n_idx;

    // Keeps the divisions below from dividing by zero. A clip with no frames is still closed, but
    // the function reports 1.
    int frames = avi->video_frames > 0 ? avi->video_frames : 1;
    bool audio = HasAudio(avi);
    uint32_t span = avi->last_ts - avi->first_ts; // 90 kHz, wraps like the stamps
    // The span of the stamps shared out over the frames counted (duplicates
    // included); a single frame gets the default duration below.
    double us_per_frame = (double)span * 100.0 / 9.0 / frames;
    uint32_t avih_rate = 0;
    if (audio)
    {
        // With audio, the frame duration comes from how long the audio lasts instead of from the
        // stamps: audio bytes × 8 over an assumed bit rate (64,000 for format 7, otherwise 133,500
        // or 66,750 by aac_rate_flag). Example: 80,000 bytes at 64,000 b/s last 10 s, so 300
        // frames give 30 fps and 33,333.3 µs per frame.
        double bits_per_s = avi->audio_format == 7 ? 64000.0 : avi->aac_rate_flag ? 133500.0 : 66750.0;
        double atime = (double)avi->audio_bytes * 8.0 / bits_per_s;
        // With no audio bytes, the value taken from the stamps stays.
        if (atime > 0)
        {
            double fps = frames / atime;
            us_per_frame = 1000000.0 / fps;
            avih_rate = (uint32_t)fps;
            std::printf("=========> Atime = %f, revised FPS = %f, mf = %f\n", atime, fps, (double)frames);
        }
    }
    // Rounded to whole microseconds. Stamps 90,000 ticks (1 s) apart over 30 frames give 90000 ×
    // 100 / 9 / 30 = 33,333.3, so scale is 33,333.
    uint32_t scale = (uint32_t)(us_per_frame + 0.5);
    if (scale == 0)
        scale = kDefaultUsPerFrame;
    avi->fps = 1000000.0 / scale;
    // Whole seconds of the stamp span; only the log line below uses it.
    int seconds = (int)(span / 90000);
    std::printf("\tAVIRECORD: TIME = %d, FPS = %f, AudioBytes = %d, time_diff = %d\n", seconds,
                (double)frames / (seconds + 1), (int)avi->audio_bytes, (int)span);
    (void)avih_rate;

    // Header area.
    unsigned char *h = avi->buffer;
    // The header area is cleared on each close, so any field not written stays 0.
    std::memset(h, 0, AVI_HEADER_BYTES);
    Out o{h};
    o.Id("RIFF");
    // The RIFF size counts everything after its own 8-byte header.
    o.U32((uint32_t)(avi->pos - 8));
    o.Id("AVI ");
    o.Id("LIST");
    // hdrl size is 4 ("hdrl") + 64 (avih chunk) + 132 (video strl list) = 200. The audio strl list
    // adds 108, giving 308.
    o.U32(audio ? 308 : 200);
    o.Id("hdrl");
    o.Id("avih");
    o.U32(56);
    o.U32(scale); // microseconds per frame
    o.U32(10000000);
    o.U32(0);
    // 0x10 says an idx1 index is present; 0x20 says players must use it and is set once a
    // duplicate frame has been indexed.
    o.U32(0x10000 | 0x10 | (avi->must_use_index ? 0x20 : 0));
    o.U32((uint32_t)avi->video_frames);
    o.U32(0);
    // Stream count: video, plus one more when there is audio.
    o.U32(audio ? 2 : 1);
    o.U32(0);
    o.U32((uint32_t)avi->width);
    o.U32((uint32_t)avi->height);
    o.Zero(16);
    // Video stream.
    o.Id("LIST");
    // 4 ("strl") + 72 (strh chunk) + 48 (strf chunk) = 124.
    o.U32(124);
    o.Id("strl");
    o.Id("strh");
    o.U32(64);
    o.Id("vids");
    o.Id(avi->compressor);
    o.U32(0);
    o.U32(0);
    o.U32(0);
    o.U32(scale);
    // Rate over scale gives frames per second: 1,000,000 / 33,333 ≈ 30.
    o.U32(1000000);
    o.U32(0);
    o.U32((uint32_t)avi->video_frames);
    o.U32(0);
    o.U32(0xFFFFFFFF);
    o.U32(0);
    o.Zero(16);
    o.Id("strf");
    o.U32(40);
    // Bitmap header of 40 bytes: size, width, height, one plane, 24 bits, the compressor as the
    // compression code, width × height as the image size, then 16 zero bytes.
    o.U32(40);
    o.U32((uint32_t)avi->width);
    o.U32((uint32_t)avi->height);
    o.U16(1);
    o.U16(24);
    o.Id(avi->compressor);
    o.U32((uint32_t)(avi->width * avi->height));
    o.Zero(16);
    if (audio)
    {
        bool ulaw = avi->audio_format == 7;
        uint32_t channels = (uint32_t)avi->audio_channels;
        o.Id("LIST");
        // 4 + 72 + 24 (strf chunk holding a 16-byte wave format) = 100.
        o.U32(100);
        o.Id("strl");
        o.Id("strh");
        o.U32(64);
        o.Id("auds");
        o.U32(0);
        o.U32(0);
        o.U32(0);
        o.U32(0);
        // For format 7, scale 1 and rate 8,000 give 8,000 units per second; other formats use
        // scale 8 with 133,500 or 66,750 by aac_rate_flag.
        o.U32(ulaw ? 1 : 8);
        o.U32(ulaw ? 8000 : avi->aac_rate_flag ? 133500 : 66750);
        o.U32(0);
        o.U32((uint32_t)avi->audio_bytes);
        o.U32(0);
        o.U32(0);
        o.U32(ulaw ? channels : 8);
        o.Zero(16);
        o.Id("strf");
        o.U32(16);
        o.U16((uint16_t)avi->audio_format);
        o.U16((uint16_t)channels);
        o.U32((uint32_t)avi->audio_rate);
        // Average bytes per second: 8,000 per channel for format 7, otherwise 16,200 or 8,100 by
        // aac_rate_flag.
        o.U32(ulaw ? 8000 * channels : avi->aac_rate_flag ? 16200 : 8100);
        o.U16((uint16_t)(ulaw ? channels : 1));
        o.U16((uint16_t)avi->audio_bits);
    }
    o.Id("JUNK");
    // JUNK pads the header to offset 2,036. The hdrl list ends at 12 + 8 + 200 = 220 (328 with
    // audio) and the JUNK header takes 8 bytes, so 2036 − 228 = 1,808 (1,700 with audio) filler
    // bytes follow.
    o.U32(audio ? 1700 : 1808);
    // zero filler up to 2036 (already zero)
    o.p = h + 2036;
    o.Id("LIST");
    // The movi list header sits at 2,036. Its size covers the "movi" id at 2,044 and every chunk
    // up to movie_end, so the chunk offsets, which start at 2,048, fall inside it.
    o.U32((uint32_t)(movie_end - 2044));
    o.Id("movi");
    return avi->video_frames > 0 ? 0 : 1;
}

int AVI_close(AVI_OUTPUT *avi)
{
    if (!avi)
        return 1;
    // Frees the buffer first, then AVI_close_withoutfree frees the index and the struct. Returns 1
    // in every case.
    std::free(avi->buffer);
    AVI_close_withoutfree(avi);
    return 1;
}

int AVI_close_withoutfree(AVI_OUTPUT *avi)
{
    if (!avi)
        return 1;
    // The buffer is left to whoever took avi->buffer, such as a done callback.
    std::free(avi->idx);
    std::free(avi);
    return 1;
}
