// The output queue of one RTSP connection: its bound, the drop to the next key
// frame, and interleaved framing that stays whole whatever is dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "rtsp_outq.h"
}

namespace {

struct Pair {
    int w = -1, r = -1;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        w = sv[0];
        r = sv[1];
        int small = 4096;
        setsockopt(w, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(r, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fcntl(r, F_SETFL, O_NONBLOCK);
    }
    ~Pair()
    {
        close(w);
        close(r);
    }
    std::string drain() const
    {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = read(r, buf, sizeof buf);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
};

// One frame of `npkt` interleaved packets on `channel`, each packet carrying
// `tag` in every payload byte; the payload is shared, the headers are the
// item's own.
rtsp_outq_item_t *frame(rtsp_shared_t *payload, int channel, int key, unsigned npkt, size_t plen)
{
    rtsp_outq_item_t *it = rtsp_outq_item_new(2 * npkt, 4 * npkt);
    for (unsigned i = 0; i < npkt; i++) {
        unsigned char *h = it->own + 4 * i;
        h[0] = '$';
        h[1] = static_cast<unsigned char>(channel);
        h[2] = static_cast<unsigned char>(plen >> 8);
        h[3] = static_cast<unsigned char>(plen);
        it->iov[2 * i] = {h, 4};
        it->iov[2 * i + 1] = {payload->data, plen};
    }
    it->bytes = npkt * (4 + plen);
    it->channel = channel;
    it->key = key;
    it->shared = rtsp_shared_ref(payload);
    return it;
}

rtsp_shared_t *payload(size_t len, unsigned char tag)
{
    rtsp_shared_t *b = rtsp_shared_new(len);
    memset(b->data, tag, len);
    b->size = len;
    return b;
}

// Splits what the client read into interleaved packets and control text;
// fails the test on any packet that is cut or mixed.
struct Parsed {
    std::vector<std::pair<int, unsigned char>> packets; // channel, payload tag
    std::string control;
};

Parsed parse(const std::string &wire)
{
    Parsed p;
    size_t i = 0;
    while (i < wire.size()) {
        if (wire[i] != '$') {
            size_t e = wire.find("\r\n\r\n", i);
            EXPECT_NE(e, std::string::npos) << "text cut at " << i;
            if (e == std::string::npos)
                break;
            p.control += wire.substr(i, e + 4 - i);
            i = e + 4;
            continue;
        }
        EXPECT_LE(i + 4, wire.size());
        size_t len = (static_cast<unsigned char>(wire[i + 2]) << 8) | static_cast<unsigned char>(wire[i + 3]);
        EXPECT_LE(i + 4 + len, wire.size()) << "packet cut at " << i;
        if (i + 4 + len > wire.size())
            break;
        unsigned char tag = static_cast<unsigned char>(wire[i + 4]);
        for (size_t k = 0; k < len; k++)
            EXPECT_EQ(static_cast<unsigned char>(wire[i + 4 + k]), tag) << "mixed packet at " << i;
        p.packets.emplace_back(static_cast<unsigned char>(wire[i + 1]), tag);
        i += 4 + len;
    }
    return p;
}

// Writes the queue out to the reader until it is empty.
std::string write_all(rtsp_outq_t *q, const Pair &sp)
{
    std::string wire;
    for (int guard = 0; guard < 100000; guard++) {
        int w = rtsp_outq_write(q, sp.w, 1);
        wire += sp.drain();
        if (w == 1)
            return wire + sp.drain();
        EXPECT_GE(w, 0);
        if (w < 0)
            break;
    }
    ADD_FAILURE() << "the queue never emptied";
    return wire;
}

TEST(RtspOutq, MediaBeyondTheBoundDropsToTheNextKeyFrameOfEachChannel)
{
    rtsp_outq_t q;
    ASSERT_EQ(rtsp_outq_init(&q, 10000), 0);
    rtsp_shared_t *k1 = payload(1000, 'K'), *p1 = payload(1000, 'p'), *a = payload(100, 'a'),
                  *k2 = payload(1000, 'L');
    // 2 x 4,004 bytes fit; the third frame passes the bound of 10,000
    EXPECT_EQ(rtsp_outq_push(&q, frame(k1, 0, 1, 4, 1000), 1), 0);
    EXPECT_EQ(rtsp_outq_push(&q, frame(p1, 0, 0, 4, 1000), 1), 0);
    EXPECT_EQ(rtsp_outq_push(&q, frame(p1, 0, 0, 4, 1000), 5), 1);
    EXPECT_EQ(q.media_bytes, 0u) << "nothing was being written: all media went";
    EXPECT_EQ(q.drops, 1u);
    EXPECT_EQ(rtsp_outq_behind_ms(&q, 105), 100);
    // video waits for its key frame; the audio channel waits for its own
    EXPECT_EQ(rtsp_outq_push(&q, frame(p1, 0, 0, 1, 1000), 6), 1);
    EXPECT_EQ(rtsp_outq_push(&q, frame(a, 2, 1, 1, 100), 6), 0);
    EXPECT_EQ(rtsp_outq_push(&q, frame(a, 2, 0, 1, 100), 6), 0);
    EXPECT_EQ(rtsp_outq_push(&q, frame(k2, 0, 1, 2, 1000), 6), 0);
    EXPECT_EQ(rtsp_outq_push(&q, frame(p1, 0, 0, 1, 1000), 6), 0);
    // answers and reports are never dropped, and have a bound of their own
    const char answer[] = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    EXPECT_EQ(rtsp_outq_push_copy(&q, answer, sizeof answer - 1, 6), 0);
    std::string big(RTSP_OUTQ_MAX_CONTROL, 'x');
    EXPECT_EQ(rtsp_outq_push_copy(&q, big.data(), big.size(), 6), -1);

    Pair sp;
    Parsed p = parse(write_all(&q, sp));
    std::vector<std::pair<int, unsigned char>> want = {{2, 'a'}, {2, 'a'}, {0, 'L'}, {0, 'L'}, {0, 'p'}};
    EXPECT_EQ(p.packets, want);
    EXPECT_EQ(p.control, answer);
    EXPECT_EQ(rtsp_outq_behind_ms(&q, 1000), 0) << "a drained queue is in step again";
    EXPECT_EQ(rtsp_outq_bytes(&q), 0u);
    for (rtsp_shared_t *b : {k1, p1, a, k2})
        rtsp_shared_unref(b);
    rtsp_outq_destroy(&q);
}

TEST(RtspOutq, AFrameBeingWrittenIsFinishedWhateverIsDropped)
{
    rtsp_outq_t q;
    ASSERT_EQ(rtsp_outq_init(&q, 64 * 1024), 0);
    Pair sp;
    std::vector<rtsp_shared_t *> blobs;
    // the client reads nothing: the socket fills in the middle of a frame
    unsigned char tag = 'A';
    int accepted = 0, refused = 0, full = 0, behind = 0;
    for (int f = 0; f < 200; f++, tag = static_cast<unsigned char>(tag == 'Z' ? 'A' : tag + 1)) {
        blobs.push_back(payload(1400, tag));
        int r = rtsp_outq_push(&q, frame(blobs.back(), 0, f % 10 == 0, 5, 1400), 10 + f);
        (r == 0 ? accepted : refused)++;
        int w = rtsp_outq_write(&q, sp.w, 10 + f);
        ASSERT_GE(w, 0);
        full += w == 0;
        behind += rtsp_outq_behind_ms(&q, 11 + f) > 0;
        ASSERT_LE(q.media_bytes, 64u * 1024 + 5 * 1404) << "bound held at frame " << f;
    }
    EXPECT_GT(full, 0) << "the socket filled";
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(q.drops, 0u);
    EXPECT_GT(behind, 0) << "the client was behind";
    // the client reads again: every packet arrives whole, in order
    Parsed p = parse(write_all(&q, sp));
    EXPECT_GT(p.packets.size(), 0u);
    EXPECT_EQ(p.packets.size() % 5, 0u) << "frames arrive whole";
    EXPECT_EQ(rtsp_outq_behind_ms(&q, 20000), 0);
    for (rtsp_shared_t *b : blobs)
        rtsp_shared_unref(b);
    rtsp_outq_destroy(&q);
}

TEST(RtspOutq, TheWakeDescriptorTellsTheWriterThatTheQueueFilled)
{
    rtsp_outq_t q;
    ASSERT_EQ(rtsp_outq_init(&q, 0), 0);
    EXPECT_EQ(q.max_media, RTSP_OUTQ_MAX_MEDIA);
    struct pollfd pf = {q.wake_fd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0);
    const char msg[] = "RTSP/1.0 200 OK\r\n\r\n";
    EXPECT_EQ(rtsp_outq_push_copy(&q, msg, sizeof msg - 1, 1), 0);
    EXPECT_EQ(poll(&pf, 1, 0), 1);
    rtsp_outq_clear_wake(&q);
    EXPECT_EQ(poll(&pf, 1, 0), 0);
    // a failed write keeps the bytes for the next one (the connection
    // counts the failures); a broken connection takes nothing more
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    EXPECT_EQ(rtsp_outq_write(&q, sv[0], 1), -1);
    EXPECT_EQ(rtsp_outq_bytes(&q), sizeof msg - 1);
    rtsp_outq_break(&q);
    EXPECT_EQ(rtsp_outq_push_copy(&q, msg, sizeof msg - 1, 1), -1);
    EXPECT_EQ(rtsp_outq_write(&q, sv[0], 1), -1);
    close(sv[0]);
    rtsp_outq_destroy(&q);
}

} // namespace

namespace {

// A frame of `npkt` packets of `plen` bytes each, packet i filled with 'a'+i.
rtsp_frame_t *shared_frame(unsigned npkt, size_t plen)
{
    rtsp_frame_t *f = rtsp_frame_new(96);
    f->pkt = static_cast<rtsp_frame_pkt_t *>(calloc(npkt, sizeof *f->pkt));
    f->cap = f->npkt = npkt;
    f->blob = rtsp_shared_new(npkt * plen);
    for (unsigned i = 0; i < npkt; i++) {
        f->pkt[i].off = static_cast<uint32_t>(i * plen);
        f->pkt[i].len = static_cast<uint32_t>(plen);
        f->pkt[i].time = 0x01020304u + i;
        f->pkt[i].seq = static_cast<uint16_t>(65534 + i);
        f->pkt[i].marker = i + 1 == npkt;
        f->pkt[i].key = i == 0;
        memset(f->blob->data + i * plen, 'a' + static_cast<int>(i), plen);
    }
    f->blob->size = npkt * plen;
    return f;
}

// What one receiver must read: packets [first, npkt) framed on `channel`.
std::string expected_wire(const rtsp_frame_t *f, unsigned first, int channel, uint32_t ssrc)
{
    std::string out;
    for (unsigned i = first; i < f->npkt; i++) {
        const rtsp_frame_pkt_t &p = f->pkt[i];
        size_t len = 12 + p.len;
        unsigned char h[16] = {'$', static_cast<unsigned char>(channel), static_cast<unsigned char>(len >> 8),
                               static_cast<unsigned char>(len), 0x80,
                               static_cast<unsigned char>(96 | (p.marker ? 0x80 : 0)),
                               static_cast<unsigned char>(p.seq >> 8), static_cast<unsigned char>(p.seq),
                               static_cast<unsigned char>(p.time >> 24), static_cast<unsigned char>(p.time >> 16),
                               static_cast<unsigned char>(p.time >> 8), static_cast<unsigned char>(p.time)};
        memcpy(h + 12, &ssrc, 4);
        out.append(reinterpret_cast<char *>(h), 16);
        out.append(reinterpret_cast<const char *>(f->blob->data + p.off), p.len);
    }
    return out;
}

} // namespace

// One packetised frame, referenced by two receivers: each gets its own
// headers (channel, SSRC) built by the writer, byte for byte, through a
// socket that takes a few kilobytes at a time and so cuts headers apart.
TEST(RtspOutq, FrameReferencesAreFramedPerReceiverByTheWriter)
{
    rtsp_frame_t *f = shared_frame(40, 1001);
    for (unsigned first : {0u, 3u}) {
        Pair sp;
        rtsp_outq_t q;
        ASSERT_EQ(rtsp_outq_init(&q, 0), 0);
        const uint32_t ssrc = 0x11223344u + first;
        rtsp_outq_item_t *it = rtsp_outq_item_frame(f, first, 2, ssrc, 16);
        EXPECT_EQ(it->key, first == 0);
        EXPECT_EQ(rtsp_outq_push(&q, it, 1), 0);
        EXPECT_EQ(write_all(&q, sp), expected_wire(f, first, 2, ssrc));
        rtsp_outq_destroy(&q);
    }
    rtsp_frame_unref(f);
}

// Media handed to the sender thread reaches the socket without the owner's
// thread being woken; forgetting the queue waits until the thread is done.
TEST(RtspOutq, TheSenderThreadWritesMarkedQueues)
{
    Pair sp;
    rtsp_outq_t q;
    ASSERT_EQ(rtsp_outq_init(&q, 0), 0);
    static int sock;
    sock = sp.w;
    q.flush = [](rtsp_outq_t *qq) { return rtsp_outq_flush(qq, sock, 1); };
    rtsp_frame_t *f = shared_frame(3, 100);
    ASSERT_EQ(rtsp_outq_push(&q, rtsp_outq_item_frame(f, 0, 0, 7, 16), 1), 0);
    struct pollfd wake = {q.wake_fd, POLLIN, 0};
    EXPECT_EQ(poll(&wake, 1, 0), 0) << "media for the sender thread woke the owner";
    rtsp_sender_mark(&q);
    rtsp_sender_kick();
    const std::string want = expected_wire(f, 0, 0, 7);
    std::string got;
    for (int i = 0; i < 1000 && got.size() < want.size(); i++) {
        struct pollfd pf = {sp.r, POLLIN, 0};
        poll(&pf, 1, 10);
        got += sp.drain();
    }
    EXPECT_EQ(got, want);
    rtsp_sender_forget(&q);
    EXPECT_EQ(q.flush, nullptr);
    rtsp_outq_destroy(&q);
    rtsp_frame_unref(f);
}
