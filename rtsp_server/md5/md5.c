/* MD5 after RFC 1321. */
#include "md5.h"

#include <string.h>

/* Selects, bit by bit, y where x is 1 and z where x is 0. For example, bit values x=1, y=0, z=1
   give 0, because z ^ (1 & (0 ^ 1)) = 1 ^ 1. It is written with one fewer operation than (x & y) |
   (~x & z). */
#define F1(x, y, z) (z ^ (x & (y ^ z)))
/* Reuses F1 with its arguments rotated, so the result takes x where z is 1 and y where z is 0. */
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))
/* Adds f and the data word (which already includes its round constant), rotates left by s, then
   adds x. Every s used here lies between 4 and 23, so the shift by 32 - s never reaches 32. The
   arguments are not parenthesised, so callers pass only plain variables. */
#define STEP(f, w, x, y, z, data, s) (w += f(x, y, z) + data, w = (w << s) | (w >> (32 - s)), w += x)

/* Reads four bytes as a little-endian word whatever the host byte order is. For example, bytes 01
   02 03 04 give 0x04030201. */
static uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* Compresses one 64-byte block into the chaining state. It splits the block into 16 little-endian
   words, then runs four rounds of 16 steps. Each round has its own mixing function, word order and
   set of shifts, and the four working words swap roles on every step. */
static void md5_transform(uint32_t buf[4], const uint8_t block[64])
{
    uint32_t in[16];
    for (int i = 0; i < 16; i++)
        in[i] = get_le32(block + 4 * i);
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];

    STEP(F1, a, b, c, d, in[0] + 0xd76aa478, 7);
    STEP(F1, d, a, b, c, in[1] + 0xe8c7b756, 12);
    STEP(F1, c, d, a, b, in[2] + 0x242070db, 17);
    STEP(F1, b, c, d, a, in[3] + 0xc1bdceee, 22);
    STEP(F1, a, b, c, d, in[4] + 0xf57c0faf, 7);
    STEP(F1, d, a, b, c, in[5] + 0x4787c62a, 12);
    STEP(F1, c, d, a, b, in[6] + 0xa8304613, 17);
    STEP(F1, b, c, d, a, in[7] + 0xfd469501, 22);
    STEP(F1, a, b, c, d, in[8] + 0x698098d8, 7);
    STEP(F1, d, a, b, c, in[9] + 0x8b44f7af, 12);
    STEP(F1, c, d, a, b, in[10] + 0xffff5bb1, 17);
    STEP(F1, b, c, d, a, in[11] + 0x895cd7be, 22);
    STEP(F1, a, b, c, d, in[12] + 0x6b901122, 7);
    STEP(F1, d, a, b, c, in[13] + 0xfd987193, 12);
    STEP(F1, c, d, a, b, in[14] + 0xa679438e, 17);
    STEP(F1, b, c, d, a, in[15] + 0x49b40821, 22);

    STEP(F2, a, b, c, d, in[1] + 0xf61e2562, 5);
    STEP(F2, d, a, b, c, in[6] + 0xc040b340, 9);
    STEP(F2, c, d, a, b, in[11] + 0x265e5a51, 14);
    STEP(F2, b, c, d, a, in[0] + 0xe9b6c7aa, 20);
    STEP(F2, a, b, c, d, in[5] + 0xd62f105d, 5);
    STEP(F2, d, a, b, c, in[10] + 0x02441453, 9);
    STEP(F2, c, d, a, b, in[15] + 0xd8a1e681, 14);
    STEP(F2, b, c, d, a, in[4] + 0xe7d3fbc8, 20);
    STEP(F2, a, b, c, d, in[9] + 0x21e1cde6, 5);
    STEP(F2, d, a, b, c, in[14] + 0xc33707d6, 9);
    STEP(F2, c, d, a, b, in[3] + 0xf4d50d87, 14);
    STEP(F2, b, c, d, a, in[8] + 0x455a14ed, 20);
    STEP(F2, a, b, c, d, in[13] + 0xa9e3e905, 5);
    STEP(F2, d, a, b, c, in[2] + 0xfcefa3f8, 9);
    STEP(F2, c, d, a, b, in[7] + 0x676f02d9, 14);
    STEP(F2, b, c, d, a, in[12] + 0x8d2a4c8a, 20);

    STEP(F3, a, b, c, d, in[5] + 0xfffa3942, 4);
    STEP(F3, d, a, b, c, in[8] + 0x8771f681, 11);
    STEP(F3, c, d, a, b, in[11] + 0x6d9d6122, 16);
    STEP(F3, b, c, d, a, in[14] + 0xfde5380c, 23);
    STEP(F3, a, b, c, d, in[1] + 0xa4beea44, 4);
    STEP(F3, d, a, b, c, in[4] + 0x4bdecfa9, 11);
    STEP(F3, c, d, a, b, in[7] + 0xf6bb4b60, 16);
    STEP(F3, b, c, d, a, in[10] + 0xbebfbc70, 23);
    STEP(F3, a, b, c, d, in[13] + 0x289b7ec6, 4);
    STEP(F3, d, a, b, c, in[0] + 0xeaa127fa, 11);
    STEP(F3, c, d, a, b, in[3] + 0xd4ef3085, 16);
    STEP(F3, b, c, d, a, in[6] + 0x04881d05, 23);
    STEP(F3, a, b, c, d, in[9] + 0xd9d4d039, 4);
    STEP(F3, d, a, b, c, in[12] + 0xe6db99e5, 11);
    STEP(F3, c, d, a, b, in[15] + 0x1fa27cf8, 16);
    STEP(F3, b, c, d, a, in[2] + 0xc4ac5665, 23);

    STEP(F4, a, b, c, d, in[0] + 0xf4292244, 6);
    STEP(F4, d, a, b, c, in[7] + 0x432aff97, 10);
    STEP(F4, c, d, a, b, in[14] + 0xab9423a7, 15);
    STEP(F4, b, c, d, a, in[5] + 0xfc93a039, 21);
    STEP(F4, a, b, c, d, in[12] + 0x655b59c3, 6);
    STEP(F4, d, a, b, c, in[3] + 0x8f0ccc92, 10);
    STEP(F4, c, d, a, b, in[10] + 0xffeff47d, 15);
    STEP(F4, b, c, d, a, in[1] + 0x85845dd1, 21);
    STEP(F4, a, b, c, d, in[8] + 0x6fa87e4f, 6);
    STEP(F4, d, a, b, c, in[15] + 0xfe2ce6e0, 10);
    STEP(F4, c, d, a, b, in[6] + 0xa3014314, 15);
    STEP(F4, b, c, d, a, in[13] + 0x4e0811a1, 21);
    STEP(F4, a, b, c, d, in[4] + 0xf7537e82, 6);
    STEP(F4, d, a, b, c, in[11] + 0xbd3af235, 10);
    STEP(F4, c, d, a, b, in[2] + 0x2ad7d2bb, 15);
    STEP(F4, b, c, d, a, in[9] + 0xeb86d391, 21);

    /* Adds the working words back into the chaining state, so the state after a block depends on
       both its value before the block and the block itself. */
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

/* Must run before the first append. It is also needed before any reuse, because finish wipes the
   whole context. */
void crypto_md5_start(crypto_md5_ctx *ctx)
{
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    ctx->bits[0] = ctx->bits[1] = 0;
}

void crypto_md5_append(crypto_md5_ctx *ctx, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    /* Counts the bytes already buffered as (bit count / 8) mod 64. For example, after 70 bytes
       bits[0] is 560, 560 >> 3 is 70, and 70 & 0x3f is 6. */
    uint32_t have = (ctx->bits[0] >> 3) & 0x3f;
    /* The 64-bit bit count is held in two 32-bit halves. It is updated before any buffering and
       wraps modulo 2^64. */
    uint64_t bits = ((uint64_t)ctx->bits[1] << 32 | ctx->bits[0]) + ((uint64_t)len << 3);
    ctx->bits[0] = (uint32_t)bits;
    ctx->bits[1] = (uint32_t)(bits >> 32);
    /* A partial block is topped up first. Input that still does not fill it is only copied, and no
       transform runs. */
    if (have) {
        size_t room = 64 - have;
        if (len < room) {
            memcpy(ctx->in + have, p, len);
            return;
        }
        memcpy(ctx->in + have, p, room);
        md5_transform(ctx->buf, ctx->in);
        p += room;
        len -= room;
    }
    /* Whole blocks are hashed straight from the caller's memory, with no copy. */
    while (len >= 64) {
        md5_transform(ctx->buf, p);
        p += 64;
        len -= 64;
    }
    /* The remainder is shorter than 64 bytes and goes to the start of in, because any earlier
       partial block has been consumed by now. */
    if (len)
        memcpy(ctx->in, p, len);
}

void crypto_md5_finish(crypto_md5_ctx *ctx, uint8_t out[16])
{
    uint8_t tail[8];
    /* The length is captured before padding, because the padding appends below raise the bit
       count. */
    put_le32(tail, ctx->bits[0]);
    put_le32(tail + 4, ctx->bits[1]);
    static const uint8_t pad[64] = {0x80};
    uint32_t have = (ctx->bits[0] >> 3) & 0x3f;
    /* Brings the buffered length to 56 mod 64 and leaves 8 bytes for the length. Padding is always
       at least one byte: the 0x80 followed by zeros. For example, have=55 gives 1, have=56 gives
       64 and have=0 gives 56. */
    size_t padlen = have < 56 ? 56 - have : 120 - have;
    crypto_md5_append(ctx, pad, padlen);
    /* After this the block is exactly full, so the append ends with a transform and leaves nothing
       buffered. */
    crypto_md5_append(ctx, tail, 8);
    for (int i = 0; i < 4; i++)
        put_le32(out + 4 * i, ctx->buf[i]);
    /* Wipes the state and the buffered input so that no message data stays in the context. */
    memset(ctx, 0, sizeof *ctx);
}

void crypto_md5_simple(uint8_t *out, const void *data, size_t size)
{
    /* The caller's out must hold HASHLEN (16) bytes. */
    crypto_md5_ctx c;
    crypto_md5_start(&c);
    crypto_md5_append(&c, data, size);
    crypto_md5_finish(&c, out);
}
