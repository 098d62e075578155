#include "uimsg.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "utils.h"

namespace {

// One line of the datagram: [start, start + len), without '\n' and a
// trailing '\r'.
struct line_view {
    const char *start;
    size_t len;
};

// Takes the next line from [*pos, end). false at the end of the data.
// *ended tells whether the line had its '\n' (a line cut by the end of the
// datagram has not).
bool next_line(const char **pos, const char *end, line_view *out, bool *ended)
{
    if (*pos >= end)
        return false;
    const char *p = *pos;
    const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
    const char *stop = nl ? nl : end;
    out->start = p;
    out->len = (size_t)(stop - p);
    if (out->len && out->start[out->len - 1] == '\r')
        out->len--;
    *ended = nl != nullptr;
    *pos = nl ? nl + 1 : end;
    return true;
}

bool name_char(unsigned char c) { return isalnum(c) || c == '_' || c == '-'; }
bool attr_name_char(unsigned char c) { return isalnum(c) || c == ' ' || c == '_' || c == '-'; }

// Content-Length: decimal digits only, no more than limit.
bool parse_length(const char *text, size_t limit, int *out)
{
    if (!*text)
        return false;
    unsigned long v = 0;
    for (const char *p = text; *p; p++) {
        if (!isdigit((unsigned char)*p))
            return false;
        v = v * 10 + (unsigned long)(*p - '0');
        if (v > limit)
            return false;
    }
    *out = (int)v;
    return true;
}

} // namespace

void uimsg_free(uimsg *msg)
{
    if (!msg)
        return;
    free(msg->body);
    msg->body = nullptr;
    msg->body_len = 0;
}

int uimsg_parse(const char *data, size_t length, uimsg *msg)
{
    if (!msg)
        return -1;
    memset(msg, 0, sizeof(*msg));
    if (!data)
        return -1;
    const char *pos = data;
    const char *end = data + length;
    line_view line;
    bool ended = false;
    char text[UIMSG_MAX_LINE + 1];

    // First line: the message name.
    if (!next_line(&pos, end, &line, &ended) || line.len == 0)
        return 0;
    if (line.len > UIMSG_MAX_LINE)
        return -1;
    memcpy(text, line.start, line.len);
    text[line.len] = 0;
    ATA_TRACE("msg line: \"%s\"", text);
    size_t n = 0;
    while (n < line.len && name_char((unsigned char)line.start[n]))
        n++;
    if (n == 0)
        return 0;
    if (n >= UIMSG_NAME_SIZE)
        return -1;
    memcpy(msg->name, line.start, n);

    // Attribute lines up to the empty line that ends them. Lines past the
    // 16th are checked and skipped.
    bool have_length = false;
    int content_length = 0;
    bool closed = false;
    for (;;) {
        if (!next_line(&pos, end, &line, &ended))
            break;
        if (line.len == 0) {
            // A "line" cut by the end of the data is no empty line.
            closed = ended;
            break;
        }
        if (line.len > UIMSG_MAX_LINE)
            return -1;
        memcpy(text, line.start, line.len);
        text[line.len] = 0;
        ATA_TRACE("header line: \"%s\"", text);
        size_t k = 0;
        while (k < line.len && attr_name_char((unsigned char)text[k]))
            k++;
        if (k >= UIMSG_NAME_SIZE)
            return -1;
        bool colon = k < line.len && text[k] == ':';
        bool blank = k + 1 < line.len && text[k + 1] == ' ';
        if (!colon && !blank) {
            ATA_TRACE("invalid attribute line: %s", text);
            return -1;
        }
        const char *value = k + 2 <= line.len ? text + k + 2 : "";
        char name[UIMSG_NAME_SIZE];
        memcpy(name, text, k);
        name[k] = 0;
        if (strcasecmp(name, "Content-Length") == 0) {
            // Checked against what is left once the header block ends.
            if (!parse_length(value, UIMSG_MAX_DATAGRAM, &content_length))
                return -1;
            have_length = true;
        }
        if (msg->attr_count < UIMSG_MAX_ATTRS) {
            uimsg_attr &a = msg->attrs[msg->attr_count++];
            memcpy(a.name, name, k + 1);
            ata_strlcpy(a.value, value, sizeof(a.value));
        }
    }
    if (!closed)
        return -1;

    if (have_length) {
        size_t left = (size_t)(end - pos);
        if ((size_t)content_length > left)
            return -1;
        msg->body = static_cast<char *>(calloc(1, (size_t)content_length + 2));
        if (!msg->body) {
            ATA_SYSERR();
            return -1;
        }
        memcpy(msg->body, pos, (size_t)content_length);
        msg->body_len = content_length;
        ATA_TRACE("\n%s", msg->body);
    }
    return 1;
}

const char *uimsg_attr_value(const uimsg *msg, const char *prefix)
{
    if (!msg || !prefix)
        return nullptr;
    size_t n = strlen(prefix);
    const char *found = nullptr;
    for (int i = 0; i < msg->attr_count && i < UIMSG_MAX_ATTRS; i++)
        if (strncasecmp(msg->attrs[i].name, prefix, n) == 0)
            found = msg->attrs[i].value;
    return found;
}

int receive_and_parse_uimsg(int sock, uimsg_reader *reader, uimsg *msg, sockaddr_in *from, socklen_t *from_len)
{
    if (!reader || !msg)
        return -1;
    memset(msg, 0, sizeof(*msg));
    ssize_t got = -1;
    for (int tries = 0; tries < 6; tries++) {
        sockaddr_in sender{};
        socklen_t len = sizeof(sender);
        // MSG_TRUNC: the datagram's real length, so that an oversized one
        // is seen and dropped instead of parsed cut.
        got = recvfrom(sock, reader->buf, sizeof(reader->buf), MSG_TRUNC | MSG_DONTWAIT, (sockaddr *)&sender, &len);
        if (got >= 0) {
            if (from)
                *from = sender;
            if (from_len)
                *from_len = len;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
    }
    if (got < 0) {
        ATA_SYSERR();
        reader->cursor = reader->buf;
        reader->remaining = 0;
        return -1;
    }
    if ((size_t)got > sizeof(reader->buf)) {
        ATA_TRACE("datagram of %d bytes dropped", (int)got);
        reader->cursor = reader->buf;
        reader->remaining = 0;
        return -1;
    }
    reader->cursor = reader->buf;
    reader->remaining = (int)got;
    int r = uimsg_parse(reader->buf, (size_t)got, msg);
    // The datagram is used up whatever the outcome.
    reader->cursor = reader->buf + got;
    reader->remaining = 0;
    return r;
}

int pack_event(char *out, size_t size, const char *name, const char *body)
{
    if (!out || !name || !body)
        return -1;
    int n = snprintf(out, size, "%s %s ui/1.0\n%s\n\n", name, name, body);
    if (n < 0 || (size_t)n >= size)
        return -1;
    return n;
}

int add_content_len(char *out, size_t size, int length)
{
    if (!out)
        return -1;
    int n = snprintf(out, size, "Content-Length: %d\n", length);
    if (n < 0 || (size_t)n >= size)
        return -1;
    return n;
}
