// JPEG (RFC 2435) and MPEG-4 video frame assembly in the session's frame buffer.
//
// A JPEG frame is built in `frame`: on the fragment at offset 0 the JPEG headers
// (SOI, quantisation tables, restart interval, baseline frame header, the
// standard Huffman tables and the scan header), then the scan data of every
// fragment in order; the fragment with the RTP marker adds EOI and the whole
// picture is copied to `buff`. A fragment whose offset does not continue the
// scan (a lost or reordered packet) drops the picture: frame_cur_pos is -1 until
// the next picture starts.
#include "kvlink_depack_internal.h"

#include <algorithm>
#include <cstring>

using kvlink_depack_detail::log;

namespace
{
// Quantisation tables of the JPEG standard (zigzag order), scaled by the Q factor.
constexpr unsigned char kLumaQuant[64] = {
    16, 11, 12, 14, 12, 10, 16, 14,  13, 14,  18,  17,  16,  19,  24,  40,  26,  24,  22,  22, 24, 49,
    35, 37, 29, 40, 58, 51, 61, 60,  57, 51,  56,  55,  64,  72,  92,  78,  64,  68,  87,  69, 55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
// The chroma table, like the luma table above it, is scaled by make_tables when a packet carries
// no quantisation tables of its own.
constexpr unsigned char kChromaQuant[64] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard Huffman tables (JPEG Annex K.3): code counts by length, then symbols.
constexpr unsigned char kLumDcCodelens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char kLumDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr unsigned char kLumAcCodelens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr unsigned char kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
    0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
    0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
    0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
    0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
    0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr unsigned char kChmDcCodelens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr unsigned char kChmDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr unsigned char kChmAcCodelens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr unsigned char kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
    0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
    0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
    0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Adds up the sixteen per-length code counts of a Huffman table. The static_asserts below use it
// so that any edit to a count array that no longer matches its symbol array fails at compile time,
// since put_huffman writes both and derives the segment length from the symbol count.
constexpr int codelen_sum(const unsigned char (&l)[16])
{
    int n = 0;
    for (unsigned char c : l)
        n += c;
    return n;
}
static_assert(codelen_sum(kLumDcCodelens) == sizeof kLumDcSymbols);
static_assert(codelen_sum(kLumAcCodelens) == sizeof kLumAcSymbols);
static_assert(codelen_sum(kChmDcCodelens) == sizeof kChmDcSymbols);
static_assert(codelen_sum(kChmAcCodelens) == sizeof kChmAcSymbols);

// Room for the largest header: 2 DQT of 16-bit tables, DHT, SOF, SOS and DRI.
constexpr size_t kMaxHeader = 2 + 2 * (5 + 128) + 6 + 19 + 4 * (5 + 16) + 162 * 2 + 12 * 2 + 14;

// Appends bytes and big-endian 16-bit words to a raw buffer and counts them. It checks no bound,
// so the caller must reserve the room; mjpeg_make_frame makes sure frame_size is at least
// kMaxHeader before make_headers writes through it.
class Writer
{
  public:
    explicit Writer(unsigned char *p) : p_(p) {}
    void byte(unsigned v) { p_[n_++] = static_cast<unsigned char>(v); }
    void word(unsigned v)
    {
        byte(v >> 8);
        byte(v & 0xff);
    }
    void bytes(const unsigned char *s, size_t n)
    {
        std::memcpy(p_ + n_, s, n);
        n_ += n;
    }
    size_t size() const { return n_; }

  private:
    unsigned char *p_;
    size_t n_ = 0;
};

// Scales both standard tables by the Q factor, first clamped to 1..99. Below 50 the scale is
// 5000/q, otherwise 200-2q. At q=50 the scale is 100 and the tables stay as they are. At q=80 the
// scale is 40, so 16 becomes (640+50)/100=6. At q=10 the scale is 500, so 16 becomes 80. Each
// entry is clamped to 1..255 so it stays a nonzero 8-bit value.
void make_tables(int q, unsigned char *luma, unsigned char *chroma)
{
    int factor = std::clamp(q, 1, 99);
    int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
    for (int i = 0; i < 64; i++) {
        luma[i] = static_cast<unsigned char>(std::clamp((kLumaQuant[i] * scale + 50) / 100, 1, 255));
        chroma[i] = static_cast<unsigned char>(std::clamp((kChromaQuant[i] * scale + 50) / 100, 1, 255));
    }
}

// Writes one DHT segment. Its length field counts itself (2), the class/id byte (1), the 16 code
// counts and the symbols. The id's high nibble selects DC (0) or AC (1), and its low nibble
// selects the table number.
void put_huffman(Writer &w, unsigned id, const unsigned char (&codelens)[16], const unsigned char *symbols,
                 size_t nsymbols)
{
    w.word(0xffc4);
    w.word(static_cast<unsigned>(3 + 16 + nsymbols));
    w.byte(id);
    w.bytes(codelens, 16);
    w.bytes(symbols, nsymbols);
}

// Fields of the RTP JPEG main header, with width and height already in pixels (the packet gives
// them in units of 8). Bit 0 and bit 1 of precision make the first and second in-band table 128
// bytes instead of 64. With one_table set, both components use the single table.
struct Picture {
    unsigned type, width, height, dri;
    const unsigned char *tables; // two tables from the packet, or NULL
    unsigned precision;
    int q;
    bool one_table;
};

// Writes the JPEG headers up to and including the scan header; their length.
size_t make_headers(unsigned char *out, const Picture &pic)
{
    Writer w(out);
    w.word(0xffd8);
    unsigned char luma[64], chroma[64];
    const unsigned char *tab[2] = {luma, chroma};
    unsigned bytes[2] = {64, 64};
    // Tables from the packet are used as they are. Their sizes follow the precision bits, and with
    // one_table both DQT segments point at the same bytes.
    if (pic.tables) {
        tab[0] = pic.tables;
        bytes[0] = (pic.precision & 1) ? 128 : 64;
        tab[1] = pic.one_table ? pic.tables : pic.tables + bytes[0];
        bytes[1] = pic.one_table ? bytes[0] : (pic.precision & 2) ? 128 : 64;
    } else
        make_tables(pic.q, luma, chroma);
    for (unsigned i = 0; i < 2; i++) {
        w.word(0xffdb);
        w.word(3 + bytes[i]);
        // The high nibble marks 16-bit entries (128-byte tables); the low nibble is the table id,
        // 0 for luma and 1 for chroma.
        w.byte((bytes[i] == 128 ? 0x10 : 0) | i);
        w.bytes(tab[i], bytes[i]);
    }
    // A DRI segment is written only for a nonzero restart interval, which comes from a type
    // 64..127 packet.
    if (pic.dri) {
        w.word(0xffdd);
        w.word(4);
        w.word(pic.dri);
    }
    // The SOF0 has 8-bit samples and three components. Component 1 samples 2x1 (type 0) or 2x2
    // (type 1) and uses table 0; components 2 and 3 sample 1x1 and use table 1.
    w.word(0xffc0);
    w.word(17);
    w.byte(8);
    w.word(pic.height);
    w.word(pic.width);
    w.byte(3);
    w.byte(1);
    w.byte(pic.type == 0 ? 0x21 : 0x22); // 4:2:2 or 4:2:0
    w.byte(0);
    w.byte(2);
    w.byte(0x11);
    w.byte(1);
    w.byte(3);
    w.byte(0x11);
    w.byte(1);
    // These ids match the selectors in the scan header below: luma uses DC/AC table 0, and both
    // chroma components use table 1.
    put_huffman(w, 0x00, kLumDcCodelens, kLumDcSymbols, sizeof kLumDcSymbols);
    put_huffman(w, 0x10, kLumAcCodelens, kLumAcSymbols, sizeof kLumAcSymbols);
    put_huffman(w, 0x01, kChmDcCodelens, kChmDcSymbols, sizeof kChmDcSymbols);
    put_huffman(w, 0x11, kChmAcCodelens, kChmAcSymbols, sizeof kChmAcSymbols);
    // The SOS header is followed directly by the scan data of the fragments. Its last three bytes
    // give the spectral range 0..63 with no successive approximation.
    w.word(0xffda);
    w.word(12);
    w.byte(3);
    w.byte(1);
    w.byte(0x00);
    w.byte(2);
    w.byte(0x11);
    w.byte(3);
    w.byte(0x11);
    w.byte(0);
    w.byte(63);
    w.byte(0);
    return w.size();
}

// Length of the headers make_headers wrote at the front of a frame: its segments
// are walked up to the scan header. 0 when they are not there.
size_t header_length(const unsigned char *f, size_t n)
{
    // Walks from just past SOI. Each length field counts itself, so a segment spans 2 + length
    // bytes. It returns the end of the SOS segment, the point where scan data begins, and 0 if a
    // segment is not a marker or runs past n.
    size_t pos = 2;
    while (pos + 4 <= n && f[pos] == 0xff) {
        size_t seg = 2 + (static_cast<size_t>(f[pos + 2]) << 8 | f[pos + 3]);
        if (f[pos + 1] == 0xda)
            return pos + seg <= n ? pos + seg : 0;
        pos += seg;
    }
    return 0;
}

unsigned be16(const unsigned char *p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Drops the picture under assembly until the next one starts.
int drop_picture(kvlink_depack_t *d, int marker)
{
    // Both 0 and -1 make the next continuation fragment fail the frame_cur_pos <= 0 test. Only a
    // fragment at offset 0 starts a new picture.
    d->frame_cur_pos = marker ? 0 : -1;
    return 0;
}
} // namespace

// Returns the length of a finished picture copied into buff, or 0 while a picture is still
// incomplete, dropped, or too large for buff.
int mjpeg_make_frame(kvlink_depack_t *d, const char *payload, int len, int marker)
{
    if (!d || !payload || len <= 0)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(payload);
    const size_t n = static_cast<size_t>(len);
    if (n < 8) {
        log(3, "ERROR: JPEG payload of %zu bytes has no header\n", n);
        return drop_picture(d, marker);
    }
    // The fragment offset is a 24-bit big-endian count of scan-data bytes that earlier fragments
    // of this picture carried.
    const size_t offset = static_cast<size_t>(p[1]) << 16 | static_cast<size_t>(p[2]) << 8 | p[3];
    // p[6] and p[7] are in 8-pixel units, so 80 and 60 give 640x480.
    Picture pic{p[4], p[6] * 8u, p[7] * 8u, 0, nullptr, 0, p[5], false};
    size_t pos = 8;
    // Types 64..127 carry a 4-byte restart header after the main header. Its first word is the
    // restart interval, and removing 64 gives the base type.
    if (pic.type >= 64 && pic.type <= 127) {
        if (n < pos + 4)
            return drop_picture(d, marker);
        pic.dri = be16(p + pos);
        pic.type -= 64;
        pos += 4;
    }
    if (pic.type > 1) {
        log(3, "ERROR: JPEG type %u is not supported\n", static_cast<unsigned>(p[4]));
        return drop_picture(d, marker);
    }
    // In-band tables appear only on the first fragment, for Q 128..255. A 4-byte header (a zero
    // byte, precision, 16-bit length) precedes them.
    if (pic.q >= 128 && offset == 0) {
        if (n < pos + 4)
            return drop_picture(d, marker);
        pic.precision = p[pos + 1];
        const size_t qlen = be16(p + pos + 2);
        pos += 4;
        if (qlen > n - pos) {
            log(3, "ERROR: JPEG quantisation tables (%zu bytes) exceed the packet\n", qlen);
            return drop_picture(d, marker);
        }
        // need is the size of two tables. Precision 0 needs 128 bytes, and precision 1 needs 192.
        // A qlen of exactly one table's size means one shared table. A qlen of 0 leaves tables
        // NULL, so make_headers computes them from q, which make_tables clamps to 99. Any extra
        // bytes past need are skipped by the pos += qlen below.
        const size_t need = ((pic.precision & 1) ? 128 : 64) + ((pic.precision & 2) ? 128 : 64);
        const size_t one = (pic.precision & 1) ? 128 : 64;
        if (qlen >= need)
            pic.tables = p + pos;
        else if (qlen == one) { // one table for all components
            pic.tables = p + pos;
            pic.one_table = true;
        } else if (qlen != 0) {
            log(3, "ERROR: JPEG quantisation tables of %zu bytes, %zu expected\n", qlen, need);
            return drop_picture(d, marker);
        }
        pos += qlen;
    }
    auto *frame = reinterpret_cast<unsigned char *>(d->frame);
    size_t have = 0;
    // Offset 0 always restarts the picture, even if a partial one was pending.
    if (offset == 0) {
        if (d->frame_size < kMaxHeader)
            return drop_picture(d, marker);
        have = make_headers(frame, pic);
    } else {
        if (d->frame_cur_pos <= 0)
            return drop_picture(d, marker); // the start of this picture was lost
        have = static_cast<size_t>(d->frame_cur_pos);
        // The scan bytes received so far are the frame length minus the generated headers. With
        // 623 header bytes and two 1000-byte fragments, have is 2623, so the next fragment must
        // carry offset 2000.
        const size_t hdr = have <= d->frame_size ? header_length(frame, have) : 0;
        if (hdr == 0 || have - hdr != offset) {
            log(3, "ERROR: JPEG fragment at offset %zu does not follow the %zu bytes received\n", offset,
                hdr ? have - hdr : 0);
            return drop_picture(d, marker);
        }
    }
    const size_t data = n - pos;
    // On the marker packet, 2 more bytes must remain for the EOI added below.
    if (data > d->frame_size - have || (marker && d->frame_size - have - data < 2)) {
        log(3, "ERROR: JPEG frame size is too big %zu:%zu\n", have + data + 2, d->frame_size);
        return drop_picture(d, marker);
    }
    std::memcpy(frame + have, p + pos, data);
    have += data;
    if (!marker) {
        d->frame_cur_pos = static_cast<int>(have);
        return 0;
    }
    frame[have++] = 0xff;
    frame[have++] = 0xd9;
    // Resetting to 0 means a fragment at nonzero offset that arrives after the marker is rejected
    // until a new offset 0 arrives.
    d->frame_cur_pos = 0;
    if (have > d->buff_size) {
        log(3, "ERROR: JPEG frame size is too big %zu:%zu\n", have, d->buff_size);
        return 0;
    }
    std::memcpy(d->buff, frame, have);
    return static_cast<int>(have);
}

// Concatenates payloads in frame until the RTP marker and returns the whole frame copied into
// buff. A frame_cur_pos of -1 means the frame is being skipped to its marker. A frame in progress
// that saw a discontinuity is dropped; one that has not started yet (position 0) is still
// accepted.
int mpeg4_ev_make_frame(kvlink_depack_t *d, const char *payload, int len, int marker)
{
    if (!d || !payload || len < 0)
        return 0;
    const size_t n = static_cast<size_t>(len);
    if (d->discontinuity && d->frame_cur_pos > 0)
        d->frame_cur_pos = -1; // the frame under assembly lost a packet
    if (d->frame_cur_pos >= 0) {
        const size_t have = static_cast<size_t>(d->frame_cur_pos);
        if (have > d->frame_size || n > d->frame_size - have) {
            log(3, "ERROR: MPEG-4 frame size is too big %zu:%zu\n", have + n, d->frame_size);
            d->frame_cur_pos = -1; // dropped whole, up to the end of the frame
        } else {
            std::memcpy(d->frame + have, payload, n);
            d->frame_cur_pos += static_cast<int>(n);
        }
    }
    if (!marker)
        return 0;
    // Every marker resets the position to 0, so the packet after it starts a new frame whether
    // this one was kept or dropped.
    const int have = d->frame_cur_pos;
    d->frame_cur_pos = 0;
    if (have <= 0)
        return 0;
    if (static_cast<size_t>(have) > d->buff_size) {
        log(3, "ERROR: MPEG-4 frame size is too big %d:%zu\n", have, d->buff_size);
        return 0;
    }
    std::memcpy(d->buff, d->frame, static_cast<size_t>(have));
    return have;
}
