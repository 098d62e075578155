/*
 * Gives the SIP stack its C text primitives: copying, trimming, tokenising, quoting and growing
 * NUL-terminated strings, plus number conversion, a random number, a sleep and inert trace calls.
 * The code keeps no state of its own. New texts come from osip_malloc and pass to the caller,
 * while the in-place editors never lengthen what they are given. osip_strncpy is the shared copier
 * that also terminates, so the tokeniser and the append routine allow one byte beyond the text.
 */
#include "osip_port.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/time.h>

#include "gw_random.h"
#include "osip_msg_util.h"

void osip_text_free(void *text)
{
    osipmsg::text_free(text);
}

char *osip_strncpy(char *dest, const char *src, size_t n)
{
    if (dest == NULL)
        return NULL;
    if (src == NULL) {
        dest[0] = '\0';
        return dest;
    }
    // strncpy pads with NULs; callers size dest for n + 1 bytes.
    size_t len = strnlen(src, n);
    // strnlen stops at n, so src needs no NUL within its first n bytes. With n = 5 and "ab", len
    // is 2 and the memset clears dest[2] to dest[5].
    memcpy(dest, src, len);
    memset(dest + len, 0, n - len + 1);
    return dest;
}

char *osip_strdup(const char *text)
{
    if (text == NULL)
        return NULL;
    size_t len = strlen(text);
    char *copy = static_cast<char *>(osip_malloc(len + 1));
    if (copy != NULL)
        memcpy(copy, text, len + 1);
    return copy;
}

int osip_tolower(char *text)
{
    if (text == NULL)
        return 0;
    for (; *text != '\0'; text++)
        *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
    return 0;
}

int osip_strcasecmp(const char *a, const char *b)
{
    return strcasecmp(a, b);
}

int osip_strncasecmp(const char *a, const char *b, size_t n)
{
    return strncasecmp(a, b, n);
}

static bool is_lws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int osip_clrspace(char *text)
{
    if (text == NULL)
        return -1;
    size_t len = strlen(text);
    if (len == 0)
        return 0;
    size_t start = 0;
    while (start < len && is_lws(text[start]))
        start++;
    if (start == len) {
        text[0] = '\0';
        return 0;
    }
    size_t end = len;
    while (end > start && is_lws(text[end - 1]))
        end--;
    memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return 0;
}

int __osip_set_next_token(char **dest, char *text, int separator, char **next)
{
    *next = NULL;
    if (text == NULL)
        return -1;
    char *p = text;
    while (*p != separator && *p != '\0' && *p != '\r' && *p != '\n')
        p++;
    // A line end before the separator, or a separator at the very start, is no token. The NUL test
    // also refuses a separator of 0, which would put *next behind the end of the text.
    if (*p != separator || *p == '\0' || p == text)
        return -1;
    size_t len = static_cast<size_t>(p - text);
    char *tok = static_cast<char *>(osip_malloc(len + 1));
    if (tok == NULL)
        return -1;
    osip_strncpy(tok, text, len);
    *dest = tok;
    *next = p + 1;
    return 0;
}

char *__osip_quote_find(const char *text)
{
    if (text == NULL)
        return NULL;
    const char *q = strchr(text, '"');
    while (q != NULL) {
        size_t slashes = 0;
        // Parity decides: \" is an escaped quote, while \\" is an escaped backslash and then a
        // real quote. The bound at text stops the scan from reading before the start.
        for (const char *b = q; b > text && b[-1] == '\\'; b--)
            slashes++;
        if (slashes % 2 == 0)
            return const_cast<char *>(q);
        q = strchr(q + 1, '"');
    }
    return NULL;
}

char *__osip_sdp_append_string(char **buf, size_t *capacity, char *pos, const char *text)
{
    // The offset is taken first because realloc may move the buffer and leave pos dangling.
    // Capacity 10, offset 8 and a 5-byte text need 14 bytes, so the buffer grows to 25.
    size_t off = static_cast<size_t>(pos - *buf);
    size_t len = strlen(text);
    if (off + len + 1 > *capacity) {
        size_t grown = *capacity + len + 10;
        char *nb = static_cast<char *>(osip_realloc(*buf, grown));
        if (nb == NULL)
            return NULL;
        *buf = nb;
        *capacity = grown;
        pos = nb + off;
    }
    osip_strncpy(pos, text, len);
    return pos + len;
}

int osip_atoi(const char *text)
{
    if (text == NULL)
        return -1;
    // 64-bit conversion, then the limits of a 32-bit long: the value at
    // either limit is also what an overflowing conversion gives.
    errno = 0;
    long long v = strtoll(text, NULL, 10);
    if (v <= INT32_MIN || v >= INT32_MAX)
        return -1;
    return static_cast<int>(v);
}

int osip_build_random_number(void)
{
    return static_cast<int>(gw_random_u32() & 0x7fffffffu);
}

char *osip_strdup_without_quote(const char *text)
{
    char *copy = osip_strdup(text);
    if (copy == NULL || copy[0] != '"')
        return copy;
    size_t len = strlen(copy);
    if (len < 2) {
        copy[0] = '\0';
        return copy;
    }
    // The first and last bytes go: "ab" in its quotes has len 4, so two bytes move down and the
    // NUL lands at index 2.
    memmove(copy, copy + 1, len - 2);
    copy[len - 2] = '\0';
    return copy;
}

char *osip_enquote(const char *text)
{
    if (text == NULL)
        return NULL;
    size_t len = strlen(text);
    // Worst case: each byte gains a backslash, plus two quotes and the NUL.
    char *out = static_cast<char *>(osip_malloc(2 * len + 3));
    if (out == NULL)
        return NULL;
    char *w = out;
    *w++ = '"';
    for (const char *r = text; *r != '\0'; r++) {
        switch (*r) {
        case '"':
        case '\\':
        case 0x7f:
            *w++ = '\\';
            *w++ = *r;
            break;
        case '\r':
        case '\n':
            *w++ = ' ';
            break;
        default:
            *w++ = *r;
        }
    }
    *w++ = '"';
    *w = '\0';
    return out;
}

void osip_dequote(char *text)
{
    if (text == NULL || text[0] != '"')
        return;
    size_t len = strlen(text);
    memmove(text, text + 1, len);  // with the NUL
    len--;
    if (len > 0 && text[len - 1] == '"')
        text[--len] = '\0';
    char *w = text;
    // w never overtakes r, so rewriting in place loses nothing. A backslash at the very end has
    // nothing to escape and stays.
    for (char *r = text; *r != '\0'; r++) {
        if (*r == '\\' && r[1] != '\0')
            r++;
        *w++ = *r;
    }
    *w = '\0';
}

void osip_usleep(int useconds)
{
    struct timeval tv;
    // From one second up the wait is in whole seconds, so 2500000 waits 2 s. Below that tv_usec
    // carries the value, and a negative one becomes 0 because select rejects negative timeouts.
    if (useconds >= 1000000) {
        tv.tv_sec = useconds / 1000000;
        tv.tv_usec = 0;
    } else {
        tv.tv_sec = 0;
        tv.tv_usec = useconds < 0 ? 0 : useconds;
    }
    select(0, NULL, NULL, NULL, &tv);
}

int osip_trace_initialize(int, FILE *)
{
    return 0;
}

int osip_trace_initialize_syslog(int, const char *)
{
    return 0;
}

void osip_trace_enable_level(int) {}

void osip_trace_disable_level(int) {}

int osip_is_trace_level_activate(int)
{
    return 0;
}

int osip_trace(const char *, int, int, FILE *, const char *, ...)
{
    return 0;
}
