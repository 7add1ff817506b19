/* libFuzzer target: the Authorization readers (Digest pairs, Basic Base64)
 * on arbitrary request text. */
#include "rtsp_auth.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *req = malloc(size + 1);
    memcpy(req, data, size);
    req[size] = 0;
    rtsp_digest_auth_t d;
    rtsp_parse_digest_auth(req, size, &d);
    char out[256];
    int n = Decode64_2(out, (int)sizeof out, req, (int)size);
    if (n > (int)sizeof out + 1)
        abort(); /* the decoder reports overflow as outlen + 1 */
    free(req);
    return 0;
}
