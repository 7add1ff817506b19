// Frame buffers and rate statistics of stream flow control (flo_internal.h).
#include "flo_internal.h"

#include "qx_log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

// Each FLO_FRAME owns its data and frees it when the last reference to the frame goes away. A
// frame handed out by BUF_GetData therefore stays valid after the buffer has released its slot.
FLO_FRAME::~FLO_FRAME()
{
    std::free(data);
}

// ---------------------------------------------------------------- statistics

int64_t BAND_NowUs()
{
    // Monotonic microseconds: steady_clock does not jump with wall-clock changes, so the elapsed
    // windows in BAND_AddAt cannot turn negative from a clock step.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts a fresh measuring window from now, with no samples and no pending bytes. Only the last
// finished sample survives, so BAND_GetLast keeps answering across a reset.
void BAND_Reset(BAND_RECORD *b)
{
    int last = b->last;
    *b = BAND_RECORD{};
    b->last = last;
    b->since_us = BAND_NowUs();
}

// Full reset for a new buffer or client: like BAND_Reset, but the last sample is cleared too.
void BAND_Init(BAND_RECORD *b)
{
    BAND_Reset(b);
    b->last = 0;
}

// Adds bytes to the open window. Once more than one second has passed since the window began, the
// window closes into one sample in kbit/s (bytes * 8 / milliseconds); for example, 250000 bytes
// over 1.25 s give 250000 * 8 / 1250 = 1600. The sample goes into a ring of BAND_SAMPLES entries,
// and both averages are recomputed from that ring.
void BAND_AddAt(BAND_RECORD *b, int bytes, int64_t now_us)
{
    b->sum += bytes;
    int64_t elapsed = now_us - b->since_us;
    // Up to one second the bytes only accumulate; the bytes of the call that closes a window are
    // counted in that window.
    if (elapsed <= 1000000)
        return;
    int64_t ms = elapsed / 1000;
    // Clamped so that a huge byte count over a short window cannot overflow the int sample.
    int sample = int(std::min<int64_t>(b->sum * 8 / ms, INT32_MAX));
    b->samples[b->next] = sample;
    b->next = (b->next + 1) % BAND_SAMPLES;
    b->count = std::min(b->count + 1, BAND_SAMPLES);
    b->last = sample;
    int64_t all = 0;
    for (int i = 0; i < b->count; i++)
        all += b->samples[i];
    b->all = int(all / b->count);
    // recent averages the newest BAND_RECENT samples, or fewer while the ring is filling, walking
    // backward from the slot just written. Adding BAND_SAMPLES keeps the index non-negative when
    // next has wrapped to 0.
    int n = std::min(b->count, BAND_RECENT);
    int64_t recent = 0;
    for (int i = 1; i <= n; i++)
        recent += b->samples[(b->next - i + BAND_SAMPLES) % BAND_SAMPLES];
    b->recent = int(recent / n);
    // The next window starts at the moment this one closed, so windows are contiguous and no bytes
    // fall between them.
    b->sum = 0;
    b->since_us = now_us;
}

void BAND_Add(BAND_RECORD *b, int bytes)
{
    BAND_AddAt(b, bytes, BAND_NowUs());
}
int BAND_GetAll(const BAND_RECORD *b)
{
    return b->all;
}
int BAND_GetRecent(const BAND_RECORD *b)
{
    return b->recent;
}
int BAND_GetLast(const BAND_RECORD *b)
{
    return b->last;
}

// ------------------------------------------------------------- frame buffers

namespace
{
// One buffered frame with its key flag and the two caller-supplied info values, which BUF_GetData
// passes back unchanged.
struct Slot
{
    FLO_FRAME_REF frame;
    int kind = -1; // -1 empty, 1 key frame, 0 other
    int info1 = 0, info2 = 0;
};

// One consumer's cursor. A non-negative pos is the slot it reads next; a negative value means it
// stands on no slot and holds nothing back.
struct Reader
{
    bool used = false;
    int pos = -1; // slot, -1 waits for a key frame, -2 for the next frame
};

// Ring of capacity slots: the live frames run from read (the oldest) for count slots, and write is
// where the next frame goes. max_reader is the highest reader index in use and bounds every reader
// loop. need_key stays set while no non-key video frame may be stored. mu guards every field.
struct FLO_Buf
{
    std::mutex mu;
    bool created = false;
    Slot slots[FLO_MAX_SLOTS];
    int read = 0, write = 0, count = 0, capacity = 0;
    int max_reader = 0;
    int full_mode = 0; // 0 refuse, 1 drop
    bool need_key = true;
    Reader readers[FLO_MAX_CLIENTS];
    BAND_RECORD band;
    // Holds one reference to the most recently released frame until the next release or a
    // create/destroy, after its slot has been cleared.
    FLO_FRAME_REF kept; // the frame released last
};

// Static buffers, one per video channel and per audio entry; buffer() maps only audio channel 0.
FLO_Buf g_video[FLO_MAX_VIDEO];
FLO_Buf g_audio[FLO_MAX_AUDIO];

FLO_Buf *buffer(int av_type, int channel)
{
    if (av_type == FLO_VIDEO && channel >= 0 && channel < FLO_MAX_VIDEO)
        return &g_video[channel];
    if (av_type == FLO_AUDIO && channel == 0)
        return &g_audio[0];
    return nullptr;
}

// Wraps at capacity, not at FLO_MAX_SLOTS: with capacity 8, slot 7 is followed by slot 0.
int next_slot(const FLO_Buf &b, int s)
{
    return s + 1 >= b.capacity ? 0 : s + 1;
}

// Frees the oldest frames as long as no reader stands on the oldest one.
void release_unreferenced(FLO_Buf &b)
{
    // Readers ahead of the oldest slot do not stop the release. Only a reader standing exactly on
    // read does, which keeps every frame from that reader onward.
    while (b.count > 0)
    {
        for (int r = 0; r <= b.max_reader && r < FLO_MAX_CLIENTS; r++)
            if (b.readers[r].used && b.readers[r].pos == b.read)
                return;
        Slot &s = b.slots[b.read];
        b.kept = std::move(s.frame);
        // Clearing the slot marks it empty (kind -1), so a stale position pointing there fails in
        // BUF_GetData.
        s = Slot{};
        b.read = next_slot(b, b.read);
        b.count--;
    }
}

// A full buffer: the readers that stand on the oldest frame are the ones
// that fell a whole buffer behind. They wait for the next key frame, so that
// one slow client never holds the producer or the other clients back.
void drop_laggards(FLO_Buf &b)
{
    for (int r = 0; r <= b.max_reader && r < FLO_MAX_CLIENTS; r++)
        if (b.readers[r].used && b.readers[r].pos == b.read)
            b.readers[r].pos = -1;
    // Since no reader stands on the oldest slot any more, at least that slot is freed here
    // whenever the buffer holds frames.
    release_unreferenced(b);
}

Reader *reader_of(FLO_Buf &b, int reader)
{
    // Null for a buffer not created, an index outside the reader table, or a free reader.
    if (!b.created || reader < 0 || reader >= FLO_MAX_CLIENTS || !b.readers[reader].used)
        return nullptr;
    return &b.readers[reader];
}

// Runs fn on the channel's buffer under its lock; -1 for a channel outside
// video 0-8 and audio 0.
template <typename Fn> int locked(int av_type, int channel, Fn fn)
{
    FLO_Buf *b = buffer(av_type, channel);
    if (!b)
        return -1;
    std::lock_guard lk(b->mu);
    return fn(*b);
}
} // namespace

// Empties the channel's buffer, with capacity clamped to 1..FLO_MAX_SLOTS. full_mode 0 refuses
// frames when full; any other value drops them. All readers are forgotten, so reader indexes
// handed out before become invalid. Returns 0, or -1 for an unknown channel.
int BUF_Create(int av_type, int channel, int capacity, int full_mode)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      for (Slot &s : b.slots)
                          s = Slot{};
                      b.read = b.write = b.count = 0;
                      b.capacity = std::clamp(capacity, 1, FLO_MAX_SLOTS);
                      b.max_reader = 0;
                      b.full_mode = full_mode;
                      // A new buffer stores no non-key video frame before the first key frame.
                      b.need_key = true;
                      for (Reader &r : b.readers)
                          r = Reader{};
                      BAND_Init(&b.band);
                      b.kept.reset();
                      b.created = true;
                      return 0;
                  });
}

// Drops every frame and reader and marks the buffer not created; puts and reader calls then fail
// with -1.
int BUF_Destory(int av_type, int channel)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      for (Slot &s : b.slots)
                          s = Slot{};
                      for (Reader &r : b.readers)
                          r = Reader{};
                      b.kept.reset();
                      b.read = b.write = b.count = 0;
                      b.created = false;
                      return 0;
                  });
}

// Returns 1 when the buffer now owns data, -2 when data was freed without being stored, and -1
// when the frame was refused, in which case data still belongs to the caller.
int BUF_PutData(int av_type, int channel, char *data, int size, int key, int info1, int info2)
{
    if (!data || size < 0)
        return -1;
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      if (!b.created)
                          return -1;
                      if (b.count >= b.capacity)
                          drop_laggards(b);
                      if (b.count >= b.capacity)
                      {
                          // Only reachable when the laggards could not be moved on.
                          if (b.full_mode == 0)
                          {
                              LOG_WARN("buffer full");
                              return -1;
                          }
                          // A dropped frame still counts toward the produced rate, so the rate
                          // reflects what was produced, not what was kept.
                          BAND_Add(&b.band, size);
                          std::free(data);
                          // After a dropped video frame, need_key makes the later non-key frames
                          // be discarded until the next key frame.
                          if (av_type == FLO_VIDEO)
                              b.need_key = true;
                          return -2;
                      }
                      bool taken = false;
                      // A key frame is a start point: every reader waiting for a key frame (-1) or
                      // for any next frame (-2) is placed on the slot this frame will take.
                      if (key)
                      {
                          b.need_key = false;
                          for (int r = 0; r <= b.max_reader && r < FLO_MAX_CLIENTS; r++)
                              if (b.readers[r].used && b.readers[r].pos < 0)
                              {
                                  b.readers[r].pos = b.write;
                                  taken = true;
                              }
                      }
                      else if (!b.need_key)
                      {
                          // A non-key frame only picks up readers waiting for the next frame;
                          // readers at -1 keep waiting for a key frame.
                          for (int r = 0; r <= b.max_reader && r < FLO_MAX_CLIENTS; r++)
                              if (b.readers[r].used && b.readers[r].pos == -2)
                              {
                                  b.readers[r].pos = b.write;
                                  taken = true;
                              }
                      }
                      BAND_Add(&b.band, size);
                      // Frames are stored only when a reader can reach them. Into an empty buffer
                      // a frame goes only if a reader was just placed on it, and a non-key frame
                      // never goes in while a key frame is awaited. For example, with no readers
                      // count stays 0, and every frame is freed here with -2.
                      if ((b.count == 0 && !taken) || (!key && b.need_key))
                      {
                          std::free(data);
                          return -2;
                      }
                      auto frame = std::make_shared<FLO_FRAME>();
                      frame->data = data;
                      frame->size = size;
                      Slot &s = b.slots[b.write];
                      s.frame = std::move(frame);
                      s.kind = key ? 1 : 0;
                      s.info1 = info1;
                      s.info2 = info2;
                      b.count++;
                      b.write = next_slot(b, b.write);
                      return 1;
                  });
}

// Copies out the frame at the reader's position without moving the reader; the returned reference
// keeps the frame alive even if the slot is released later. Returns its size, or -1 when the
// reader is unknown, waiting (negative position) or on an empty slot.
int BUF_GetData(int av_type, int channel, int reader, FLO_FRAME_REF *frame, int *key, int *info1, int *info2)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      Reader *r = reader_of(b, reader);
                      if (!r || r->pos < 0 || r->pos >= b.capacity || b.slots[r->pos].kind < 0)
                          return -1;
                      const Slot &s = b.slots[r->pos];
                      if (frame)
                          *frame = s.frame;
                      if (key)
                          *key = s.kind == 1 ? 1 : 0;
                      if (info1)
                          *info1 = s.info1;
                      if (info2)
                          *info2 = s.info2;
                      return s.frame->size;
                  });
}

// Moves a reader past the frame it consumed, then frees the frames nobody stands on. Modes 0 and 1
// step one frame. Mode 2 jumps to the next buffered key frame, or else steps one frame. Mode 3
// jumps to the next buffered key frame, or else waits for one (-1). Mode 4 waits for a key frame.
// Returns 0, or -1 for an invalid reader, a reader not on a slot, or a mode outside 0-4.
int BUF_FreeData(int av_type, int channel, int reader, int mode)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      Reader *r = reader_of(b, reader);
                      if (!r || r->pos < 0 || r->pos >= b.capacity || mode < 0 || mode >= 5)
                          return -1;
                      int next = next_slot(b, r->pos);
                      switch (mode)
                      {
                      case 0:
                      case 1:
                          // Reaching write means everything stored has been consumed; -2 makes the
                          // next put place the reader on the new frame, whatever its kind.
                          r->pos = next == b.write ? -2 : next;
                          break;
                      case 2:
                          if (next == b.write)
                              r->pos = -2;
                          else
                          {
                              r->pos = next;
                              // Scans only the stored frames from next up to write; the frames
                              // skipped this way become releasable.
                              for (int s = next; s != b.write; s = next_slot(b, s))
                                  if (b.slots[s].kind == 1)
                                  {
                                      r->pos = s;
                                      break;
                                  }
                          }
                          break;
                      case 3:
                      {
                          int found = -1;
                          for (int s = next; s != b.write; s = next_slot(b, s))
                              if (b.slots[s].kind == 1)
                              {
                                  found = s;
                                  break;
                              }
                          r->pos = found;
                          break;
                      }
                      default:
                          r->pos = -1;
                          break;
                      }
                      release_unreferenced(b);
                      return 0;
                  });
}

// Takes the lowest free reader index and starts it at -1, so a new reader begins at the next key
// frame. Returns the index, or -1 when the buffer is not created or all FLO_MAX_CLIENTS readers
// are used.
int BUF_AddClient(int av_type, int channel)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      if (!b.created)
                          return -1;
                      for (int r = 0; r < FLO_MAX_CLIENTS; r++)
                          if (!b.readers[r].used)
                          {
                              b.readers[r] = Reader{true, -1};
                              b.max_reader = std::max(b.max_reader, r);
                              return r;
                          }
                      return -1;
                  });
}

// Frees a reader and lowers max_reader to the highest remaining used index below it, or to 0. Only
// a reader on the oldest frame can have held frames back, so the release runs only then. Returns
// 1, or -1 for an unknown reader.
int BUF_DelClient(int av_type, int channel, int reader)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      Reader *r = reader_of(b, reader);
                      if (!r)
                          return -1;
                      bool held_oldest = b.count > 0 && r->pos == b.read;
                      *r = Reader{};
                      if (reader == b.max_reader)
                      {
                          b.max_reader = 0;
                          for (int i = reader - 1; i >= 0; i--)
                              if (b.readers[i].used)
                              {
                                  b.max_reader = i;
                                  break;
                              }
                      }
                      if (held_oldest)
                          release_unreferenced(b);
                      return 1;
                  });
}

// Changes the full behaviour without touching stored frames.
int BUF_SetMode(int av_type, int channel, int full_mode)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      b.full_mode = full_mode;
                      return 0;
                  });
}

// Starts a new rate window; only the last sample is kept.
int BUF_ClearInfo(int av_type, int channel)
{
    return locked(av_type, channel,
                  [&](FLO_Buf &b)
                  {
                      BAND_Reset(&b.band);
                      return 0;
                  });
}

int BUF_GetRecentBand(int av_type, int channel)
{
    return locked(av_type, channel, [&](FLO_Buf &b) { return BAND_GetRecent(&b.band); });
}

int BUF_GetLastBand(int av_type, int channel)
{
    return locked(av_type, channel, [&](FLO_Buf &b) { return BAND_GetLast(&b.band); });
}

// An unknown channel or reader gives -3 here, so it cannot be confused with the waiting positions
// -1 and -2.
int BUF_GetPosition(int av_type, int channel, int reader)
{
    FLO_Buf *b = buffer(av_type, channel);
    if (!b)
        return -3;
    std::lock_guard lk(b->mu);
    Reader *r = reader_of(*b, reader);
    return r ? r->pos : -3;
}

int BUF_GetCount(int av_type, int channel)
{
    return locked(av_type, channel, [&](FLO_Buf &b) { return b.count; });
}

// Returned without taking the buffer lock; the buffers are static, so the pointer stays valid.
BAND_RECORD *BUF_Stats(int av_type, int channel)
{
    FLO_Buf *b = buffer(av_type, channel);
    return b ? &b->band : nullptr;
}
