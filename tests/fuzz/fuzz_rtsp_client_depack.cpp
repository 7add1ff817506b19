// libFuzzer target of one RTP depacketiser of the RTSP client library, chosen at
// build time with -DDEPACK_SUB=<sub_type> (-1 for JPEG, -2 for MPEG-4 video).
// The input is a run of packets: a 16-bit length, a flags byte (bit 0 the RTP
// marker, bit 1 a sequence gap before the packet) and the payload.
#include "kvlink_depack.h"

#include "depack_test_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
using depacktest::Session;
using depacktest::Stream;
char g_rtpmap[] = "97 X/16000/2";
char g_fmtp[] = "Profile=1";
int quiet(int, const char *, ...) { return 0; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Session *s = new Session();
    static Stream st{};
    kvlink_depack_set_logger(quiet);
    s->buffer_len = s->b_buff_len = s->discontinuity = s->frame_cur_pos = 0;
    st = {DEPACK_SUB < 0 ? KVLINK_SUB_MJPEG : DEPACK_SUB, g_rtpmap, g_fmtp};
    s->stream = &st;
    size_t pos = 0;
    while (pos + 3 <= size) {
        size_t len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
        int flags = data[pos + 2];
        pos += 3;
        len = len < size - pos ? len : size - pos;
        // the packet on the heap at its own size, so that any read past it is caught
        auto pkt = std::make_unique<char[]>(12 + len);
        std::memset(pkt.get(), 0, 12);
        pkt[0] = static_cast<char>(0x80);
        pkt[1] = static_cast<char>((flags & 1) ? 0x80 : 0);
        std::memcpy(pkt.get() + 12, data + pos, len);
        pos += len;
        s->discontinuity = (flags >> 1) & 1;
        int n;
        if (DEPACK_SUB == -1)
            n = mjpeg_make_frame(s, pkt.get() + 12, static_cast<int>(len), flags & 1);
        else if (DEPACK_SUB == -2)
            n = mpeg4_ev_make_frame(s, pkt.get() + 12, static_cast<int>(len), flags & 1);
        else
            n = rtp_make_frame(s, pkt.get(), static_cast<int>(12 + len), 12, pkt.get());
        if (n < 0 || static_cast<size_t>(n) > sizeof s->buff)
            std::abort();
    }
    return 0;
}
