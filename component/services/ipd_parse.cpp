// Classification and field splitting of the datagrams of the UDP discovery
// service (no I/O: also run by the fuzz target on its own).
#include "ipdiscovery.h"

#include <openssl/crypto.h>

#include <cstring>

namespace
{
// Copies one '&'-terminated field starting at text[pos]; false when the field
// has no terminator or is too long for its slot.
bool take_field(const char *text, size_t len, size_t &pos, char (&slot)[IPD_FIELD_SIZE], const char *&why)
{
    const void *amp = std::memchr(text + pos, '&', len - pos);
    if (!amp)
    {
        why = "a field has no closing '&'";
        return false;
    }
    size_t n = static_cast<size_t>(static_cast<const char *>(amp) - (text + pos));
    if (n >= IPD_FIELD_SIZE)
    {
        why = "a field is longer than 127 characters";
        return false;
    }
    std::memcpy(slot, text + pos, n);
    slot[n] = 0;
    pos += n + 1;
    return true;
}
} // namespace

IPD_KIND IPD_ParseDatagram(const uint8_t *data, size_t len, IPD_REQUEST *req)
{
    std::memset(req, 0, sizeof *req);
    req->kind = IPD_IGNORED;
    if (len > IPD_MAX_DATAGRAM || len < 3)
        return req->kind;
    std::memcpy(req->magic, data, 3);
    if (std::memcmp(data, "ZVR", 3) != 0 && std::memcmp(data, "IPD", 3) != 0)
        return req->kind;
    auto malformed = [req](const char *why) {
        req->kind = IPD_MALFORMED;
        req->why = why;
        return req->kind;
    };
    if (len > 7 && data[7] == '&')
    {
        // A text command: "dddd&" and its fields. The text ends at the first NUL.
        const char *text = reinterpret_cast<const char *>(data) + 3;
        size_t tlen = strnlen(text, len - 3);
        if (tlen < 5)
            return malformed("the text ends inside the command");
        char cmd[5] = {text[0], text[1], text[2], text[3], 0};
        int want = 0;
        IPD_KIND kind;
        if (!std::strcmp(cmd, "1001"))
            kind = IPD_QUERY;
        else if (!std::strcmp(cmd, "1003"))
            kind = IPD_SET_NETWORK, want = 5;
        else if (!std::strcmp(cmd, "1005"))
            kind = IPD_SET_PRODUCTION, want = 3;
        else if (!std::strcmp(cmd, "2001"))
            kind = IPD_TEXT_GET_MODEL;
        else if (!std::strcmp(cmd, "2003"))
            kind = IPD_TEXT_SET_MODEL;
        else
            return req->kind; // an answer of a camera, or a command we do not know
        size_t pos = 5;
        for (int i = 0; i < want; ++i)
        {
            const char *why = nullptr;
            if (!take_field(text, tlen, pos, req->field[i], why))
                return malformed(why);
            req->fields = i + 1;
        }
        req->kind = kind;
        return kind;
    }
    // Fixed-layout records: recognised by their magic text and exact length.
    char magic[8] = {};
    std::memcpy(magic, data, len < 8 ? len : 8);
    bool query = std::memcmp(magic, "IPD2001", 8) == 0;
    bool write = std::memcmp(magic, "IPD2003", 8) == 0;
    if (!query && !write)
        return req->kind;
    if (query && len != 72)
        return malformed("a model-information query is not 72 bytes");
    if (write && len != sizeof(MODEL_INFO_PACKET))
        return malformed("a model-information write is not 164 bytes");
    std::memcpy(req->uuid, data + 8, 64);
    req->uuid[64] = 0;
    if (write)
        std::memcpy(&req->packet, data, sizeof req->packet);
    req->kind = query ? IPD_MODEL_QUERY : IPD_MODEL_WRITE;
    return req->kind;
}


bool IPD_IsWrite(IPD_KIND kind)
{
    return kind == IPD_SET_NETWORK || kind == IPD_SET_PRODUCTION || kind == IPD_MODEL_WRITE;
}

bool IPD_NamesInstance(const IPD_REQUEST *req, const char *instance_uuid)
{
    if ((!IPD_IsWrite(req->kind) && req->kind != IPD_MODEL_QUERY) || !instance_uuid)
        return false;
    const char *named = req->kind == IPD_SET_NETWORK || req->kind == IPD_SET_PRODUCTION ? req->field[0] : req->uuid;
    size_t n = std::strlen(instance_uuid);
    return n != 0 && std::strlen(named) == n && CRYPTO_memcmp(named, instance_uuid, n) == 0;
}
