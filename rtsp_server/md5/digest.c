/* Digest helpers of RTSP authentication (RFC 2617 without "qop" for the
 * check itself; the full request-digest for completeness). */
#define _GNU_SOURCE
#include "md5.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

static const char hexdigits[] = "0123456789abcdef";

/* Writes two lowercase hex digits per byte, high nibble first (0xA5 becomes "a5"), then a
   terminator at Hex[HASHHEXLEN], so Hex must hold HASHHEXLEN + 1 bytes. */
void CvtHex(unsigned char *Bin, unsigned char *Hex)
{
    for (int i = 0; i < HASHLEN; i++) {
        Hex[2 * i] = (unsigned char)hexdigits[Bin[i] >> 4];
        Hex[2 * i + 1] = (unsigned char)hexdigits[Bin[i] & 0x0f];
    }
    Hex[HASHHEXLEN] = 0;
}

/* Fills buf with random bytes from the kernel; the process's rand() state is
 * never touched, so a nonce cannot be predicted from the clock. */
static int random_bytes(unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            /* Any error other than EINTR ends this loop; /dev/urandom then fills only the bytes
               still missing. */
            break;
        }
        got += (size_t)n;
    }
    if (got == len)
        return 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        /* End of file or a non-EINTR error ends the loop, and the count check below returns -1. */
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    return got == len ? 0 : -1;
}

/* On failure outbuff is set to an empty string and -1 is returned, with no other source tried. On
   success it holds the hex text, so it needs HASHHEXLEN + 1 bytes. */
int create_nonce(char *outbuff)
{
    unsigned char r[16];
    if (random_bytes(r, sizeof r) != 0) {
        outbuff[0] = 0;
        return -1;
    }
    CvtHex(r, (unsigned char *)outbuff);
    /* Clears the random bytes from the stack once they are copied out as hex. */
    memset(r, 0, sizeof r);
    return 0;
}

void create_opaque(char *opaque)
{
    /* A fixed value, the same for every challenge; opaque must hold 33 bytes. */
    memset(opaque, 'A', 32);
    opaque[32] = 0;
}

/* Returns buf so the hex digest can be used inline; buf needs HASHHEXLEN + 1 bytes. */
char *our_MD5Data(const unsigned char *data, unsigned int len, char *buf)
{
    HASH h;
    crypto_md5_simple(h, data, len);
    CvtHex(h, (unsigned char *)buf);
    return buf;
}

/* MD5 hex of the parts joined by ':' */
static void md5_joined(char out[HASHHEXLEN + 1], const char *const *parts, int n)
{
    /* A ':' goes before every part but the first, so {"u", "r", "p"} is hashed as "u:r:p"; every
       part must be a non-null string. */
    crypto_md5_ctx c;
    HASH h;
    crypto_md5_start(&c);
    for (int i = 0; i < n; i++) {
        if (i)
            crypto_md5_append(&c, ":", 1);
        crypto_md5_append(&c, parts[i], strlen(parts[i]));
    }
    crypto_md5_finish(&c, h);
    CvtHex(h, (unsigned char *)out);
}

int compute_digest_response(const char *username, const char *password, const char *realm, const char *cmd,
                            const char *url, const char *nonce, char *result)
{
    /* Any null argument returns -1 and leaves result untouched. */
    if (!username || !password || !realm || !cmd || !url || !nonce || !result)
        return -1;
    /* HA1 = MD5(user:realm:password), HA2 = MD5(method:url) and result = MD5(HA1:nonce:HA2), each
       as hex text; result needs HASHHEXLEN + 1 bytes. */
    char ha1[HASHHEXLEN + 1], ha2[HASHHEXLEN + 1];
    const char *a1[] = {username, realm, password};
    md5_joined(ha1, a1, 3);
    const char *a2[] = {cmd, url};
    md5_joined(ha2, a2, 2);
    const char *r[] = {ha1, nonce, ha2};
    md5_joined(result, r, 3);
    /* ha1 is derived from the password, so it is cleared before returning. */
    memset(ha1, 0, sizeof ha1);
    return 0;
}

void DigestCalcHA1(char *pszAlg, char *pszUserName, char *pszRealm, char *pszPassword, char *pszNonce,
                   char *pszCNonce, unsigned char *SessionKey)
{
    crypto_md5_ctx c;
    HASH h;
    crypto_md5_start(&c);
    crypto_md5_append(&c, pszUserName, strlen(pszUserName));
    crypto_md5_append(&c, ":", 1);
    crypto_md5_append(&c, pszRealm, strlen(pszRealm));
    crypto_md5_append(&c, ":", 1);
    crypto_md5_append(&c, pszPassword, strlen(pszPassword));
    crypto_md5_finish(&c, h);
    /* For "md5-sess" in any letter case, the binary first hash, not its hex, is hashed again with
       ":nonce:cnonce"; a null pszAlg keeps plain MD5. */
    if (pszAlg && strcasecmp(pszAlg, "md5-sess") == 0) {
        crypto_md5_start(&c);
        crypto_md5_append(&c, h, HASHLEN);
        crypto_md5_append(&c, ":", 1);
        crypto_md5_append(&c, pszNonce, strlen(pszNonce));
        crypto_md5_append(&c, ":", 1);
        crypto_md5_append(&c, pszCNonce, strlen(pszCNonce));
        crypto_md5_finish(&c, h);
    }
    CvtHex(h, SessionKey);
}

void DigestCalcResponse(unsigned char *HA1, char *pszNonce, char *pszNonceCount, char *pszCNonce, char *pszQop,
                        char *pszMethod, char *pszDigestUri, unsigned char *HEntity, unsigned char *Response)
{
    crypto_md5_ctx c;
    HASH h;
    HASHHEX ha2;
    crypto_md5_start(&c);
    crypto_md5_append(&c, pszMethod, strlen(pszMethod));
    crypto_md5_append(&c, ":", 1);
    crypto_md5_append(&c, pszDigestUri, strlen(pszDigestUri));
    /* The entity hash joins HA2 only for qop "auth-int" (any letter case) with a non-null HEntity. */
    if (pszQop && strcasecmp(pszQop, "auth-int") == 0 && HEntity) {
        crypto_md5_append(&c, ":", 1);
        crypto_md5_append(&c, HEntity, HASHHEXLEN);
    }
    crypto_md5_finish(&c, h);
    CvtHex(h, ha2);

    crypto_md5_start(&c);
    crypto_md5_append(&c, HA1, HASHHEXLEN);
    crypto_md5_append(&c, ":", 1);
    crypto_md5_append(&c, pszNonce, strlen(pszNonce));
    crypto_md5_append(&c, ":", 1);
    /* A null or empty qop gives MD5(HA1:nonce:HA2), the same shape compute_digest_response uses;
       any other qop inserts nonce count, cnonce and qop before HA2. */
    if (pszQop && *pszQop) {
        crypto_md5_append(&c, pszNonceCount, strlen(pszNonceCount));
        crypto_md5_append(&c, ":", 1);
        crypto_md5_append(&c, pszCNonce, strlen(pszCNonce));
        crypto_md5_append(&c, ":", 1);
        crypto_md5_append(&c, pszQop, strlen(pszQop));
        crypto_md5_append(&c, ":", 1);
    }
    crypto_md5_append(&c, ha2, HASHHEXLEN);
    crypto_md5_finish(&c, h);
    CvtHex(h, Response);
}
