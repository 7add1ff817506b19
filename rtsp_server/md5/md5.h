/* MD5 message digest (RFC 1321) and the digest helpers of RTSP authentication. */
#ifndef RTSP_MD5_H
#define RTSP_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct crypto_md5_ctx_s {
    uint32_t buf[4];
    uint32_t bits[2];
    uint8_t in[64];
} crypto_md5_ctx;

#define HASHLEN 16
typedef unsigned char HASH[HASHLEN];
#define HASHHEXLEN 32
typedef unsigned char HASHHEX[HASHHEXLEN + 1];

void crypto_md5_start(crypto_md5_ctx *ctx);
void crypto_md5_append(crypto_md5_ctx *ctx, const void *data, size_t len);
void crypto_md5_finish(crypto_md5_ctx *ctx, uint8_t out[16]);
void crypto_md5_simple(uint8_t *out, const void *data, size_t size);

/* 32 lower-case hexadecimal digits and a NUL from an unpredictable source;
 * 0, or -1 when no random bytes could be had (outbuff then holds "") */
int create_nonce(char *outbuff);
void create_opaque(char *opaque);
void CvtHex(unsigned char *Bin, unsigned char *Hex);
char *our_MD5Data(const unsigned char *data, unsigned int len, char *buf);
int compute_digest_response(const char *username, const char *password, const char *realm, const char *cmd,
                            const char *url, const char *nonce, char *result);
void DigestCalcHA1(char *pszAlg, char *pszUserName, char *pszRealm, char *pszPassword, char *pszNonce,
                   char *pszCNonce, unsigned char *SessionKey);
void DigestCalcResponse(unsigned char *HA1, char *pszNonce, char *pszNonceCount, char *pszCNonce, char *pszQop,
                        char *pszMethod, char *pszDigestUri, unsigned char *HEntity, unsigned char *Response);

#ifdef __cplusplus
}
#endif

#endif
