// VOS signalling scrambler.
#include "voscrypt.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "options.h"
#include "osip2.h"
#include "rc4.h"

#define VOS_FAILED() klog("%s", "FUNCTION FAILED")

namespace {

unsigned get16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }

void put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

// Keys a fresh state for each call, so the same call both scrambles and restores. The password's
// NUL is left out, and an empty password acts as one zero byte.
void rc4_with_password(const char *password, unsigned char *data, int length)
{
    rc4_state s;
    rc4_setup(&s, reinterpret_cast<const unsigned char *>(password), (int)strlen(password));
    rc4_crypt(&s, data, length);
    // The state is the key in another shape: do not leave it on the stack.
    volatile unsigned char *v = reinterpret_cast<volatile unsigned char *>(&s);
    for (size_t i = 0; i < sizeof s; ++i)
        v[i] = 0;
}

} // namespace

extern "C" void vos_crypt_build_header(unsigned char *out, int length_value)
{
    if (!out)
        return;
    put16(out, VOS_PROTOCOL_ID);
    put16(out + 2, 0);
    put16(out + 4, VOS_ALGORITHM);
    put16(out + 6, (unsigned)length_value & 0xFFFFu);
}

extern "C" const char *get_vos_id_by_msg(const char *text)
{
    // The result lives in a static buffer that the next call overwrites, so callers must use or
    // copy it before then.
    static char id[VOS_MSG_ID_MAX + 1];
    // The clearing also ends the text, since strncpy writes no NUL when the name fills all
    // VOS_MSG_ID_MAX bytes.
    memset(id, 0, sizeof id);
    osip_event_t *ev = text ? osip_parse(text) : nullptr;
    if (!ev || !ev->sip) {
        osip_event_free(ev);
        VOS_FAILED();
        return nullptr;
    }
    const osip_message_t *sip = ev->sip;
    // A response carries the account in To, a request in From.
    const osip_from_t *who = sip->sip_method ? osip_message_get_from(sip) : osip_message_get_to(sip);
    const osip_uri_t *url = who ? osip_from_get_url(who) : nullptr;
    const char *user = url ? osip_uri_get_username(url) : nullptr;
    // A message without a user name yields an empty string rather than null; vos_encrypt refuses
    // both.
    if (user)
        strncpy(id, user, VOS_MSG_ID_MAX);
    osip_event_free(ev);
    return id;
}

namespace {
vos_password_lookup g_password_lookup = nullptr;
} // namespace

// Until a lookup is set, get_vos_passwd_by_id finds no password and both vos_encrypt and
// vos_decrypt fail.
extern "C" void vos_set_password_lookup(vos_password_lookup lookup) { g_password_lookup = lookup; }

extern "C" const char *get_vos_passwd_by_id(const char *id)
{
    if (!id || !*id || !g_password_lookup) {
        klog("%s", "no group matched!");
        return nullptr;
    }
    return g_password_lookup(id);
}

// The context holds copies of both texts, so the caller's strings need not outlive the call. An
// empty password is accepted, an empty identifier is not.
extern "C" voscrypt *create_voscrypt(const char *identifier, const char *password)
{
    if (!identifier || !*identifier || !password || strlen(identifier) > VOS_ID_MAX) {
        VOS_FAILED();
        return nullptr;
    }
    voscrypt *ctx = static_cast<voscrypt *>(calloc(1, sizeof *ctx));
    char *pw = strdup(password);
    // Either allocation may fail alone; free accepts null, so one path releases whichever
    // succeeded.
    if (!ctx || !pw) {
        free(ctx);
        free(pw);
        VOS_FAILED();
        return nullptr;
    }
    strcpy(ctx->identifier, identifier);
    ctx->password = pw;
    return ctx;
}

extern "C" void vos_crypt_release(voscrypt *ctx)
{
    if (!ctx)
        return;
    if (ctx->password) {
        memset(ctx->password, 0, strlen(ctx->password));
        free(ctx->password);
    }
    free(ctx->output);
    free(ctx);
}

// Builds header, identifier and payload in a new buffer that ctx owns until the next successful
// call or the release. Only the payload is scrambled, because the receiver needs the identifier in
// clear to find the password.
extern "C" int vos_crypt_encrypt(voscrypt *ctx, const unsigned char *payload, int length)
{
    if (!ctx || !ctx->password || !payload || length <= 0)
        return -1;
    const size_t idlen = strlen(ctx->identifier);
    if (idlen == 0 || idlen > VOS_ID_MAX)
        return -1;
    // The length field is 16 bits: a longer datagram cannot be described.
    const long field = (long)idlen + length + 2;
    if (field > 0xFFFF)
        return -1;
    // field counts what follows the header: two bytes for identifier type and length, the
    // identifier and the payload. A 4-character identifier and 100 payload bytes give 106.
    const int total = (int)field + VOS_HEADER_LEN;
    unsigned char *out = static_cast<unsigned char *>(malloc((size_t)total));
    if (!out)
        return -1;
    vos_crypt_build_header(out, (int)field);
    out[8] = 0; // identifier type
    out[9] = (unsigned char)idlen;
    memcpy(out + VOS_PREFIX_LEN, ctx->identifier, idlen);
    unsigned char *text = out + VOS_PREFIX_LEN + idlen;
    memcpy(text, payload, (size_t)length);
    rc4_with_password(ctx->password, text, length);
    // The previous output is dropped only now, so a failed call leaves it in place.
    free(ctx->output);
    ctx->output = out;
    ctx->output_size = total;
    return total;
}

// Finds the account in the SIP text, looks up its password and replaces *buf with the scrambled
// datagram, returning its length. *buf must be malloc memory, as it is resized; on failure it
// keeps its old content. No NUL is added after the result.
extern "C" int vos_encrypt(char **buf, int length)
{
    if (!buf || !*buf || length <= 0) {
        VOS_FAILED();
        return -1;
    }
    // The queued datagram need not end in a NUL; the parser reads text.
    std::string text(*buf, (size_t)length);
    const char *id = get_vos_id_by_msg(text.c_str());
    if (!id || !*id) {
        VOS_FAILED();
        return -1;
    }
    klog("ID=%s", id);
    const char *pw = get_vos_passwd_by_id(id);
    if (!pw) {
        VOS_FAILED();
        return -1;
    }
    voscrypt *ctx = create_voscrypt(id, pw);
    if (!ctx) {
        VOS_FAILED();
        return -1;
    }
    int n = vos_crypt_encrypt(ctx, reinterpret_cast<const unsigned char *>(*buf), length);
    char *grown = n > 0 ? static_cast<char *>(realloc(*buf, (size_t)n)) : nullptr;
    if (!grown) {
        vos_crypt_release(ctx);
        VOS_FAILED();
        return -1;
    }
    memcpy(grown, ctx->output, (size_t)n);
    *buf = grown;
    vos_crypt_release(ctx);
    return n;
}

// Works in place and on success moves *data forward to the payload inside the same buffer, so the
// caller must keep the original pointer for freeing.
extern "C" int vos_crypt_decrypt(unsigned char **data, int length)
{
    if (!data || !*data || length < VOS_HEADER_LEN) {
        VOS_FAILED();
        return -1;
    }
    unsigned char *d = *data;
    const unsigned proto = get16(d), reserve = get16(d + 2), algorithm = get16(d + 4), field = get16(d + 6);
    klog("protocol id = %x", proto);
    klog("reserve = %x", reserve);
    klog("algorithm = %x", algorithm);
    klog("length = %x", field);
    // The identifier type and length bytes must be there too.
    if (proto != VOS_PROTOCOL_ID || (long)field + VOS_HEADER_LEN != length || length < VOS_PREFIX_LEN) {
        VOS_FAILED();
        return -1;
    }
    const unsigned idtype = d[8], idlen = d[9];
    klog("identifier type = %x", idtype);
    klog("identifier length = %x", idlen);
    // At least one payload byte after the identifier.
    const long payload_len = (long)field - (long)idlen - 2;
    // A field of 106 with idlen 4 leaves 100 bytes. An identifier length too large for the field
    // makes the result negative and is refused before the copy below.
    if (payload_len < 1) {
        VOS_FAILED();
        return -1;
    }
    char id[VOS_ID_MAX + 1] = {0};
    memcpy(id, d + VOS_PREFIX_LEN, idlen);
    // A NUL inside would make a shorter name choose another account.
    if (memchr(id, '\0', idlen)) {
        VOS_FAILED();
        return -1;
    }
    klog("identifier = %s", idlen ? id : "NULL");
    const char *pw = get_vos_passwd_by_id(id);
    if (!pw) {
        klog("%s", "can not get password!");
        VOS_FAILED();
        return -1;
    }
    unsigned char *payload = d + VOS_PREFIX_LEN + idlen;
    rc4_with_password(pw, payload, (int)payload_len);
    *data = payload;
    return (int)payload_len;
}

// Works on a copy, so *buf changes only on success. vos_crypt_decrypt moves payload, which is why
// copy is kept apart for the free.
extern "C" int vos_decrypt(char **buf, int length)
{
    if (!buf || !*buf || length <= 0) {
        VOS_FAILED();
        return -1;
    }
    unsigned char *copy = static_cast<unsigned char *>(calloc(1, (size_t)length));
    if (!copy) {
        VOS_FAILED();
        return -1;
    }
    memcpy(copy, *buf, (size_t)length);
    unsigned char *payload = copy;
    int n = vos_crypt_decrypt(&payload, length);
    if (n > 0) {
        // The payload is shorter than the datagram by at least the header, so these zeros leave a
        // NUL after it.
        memset(*buf, 0, (size_t)length);
        memcpy(*buf, payload, (size_t)n);
    }
    // The copy holds the clear text.
    memset(copy, 0, (size_t)length);
    free(copy);
    return n > 0 ? n : -1;
}
