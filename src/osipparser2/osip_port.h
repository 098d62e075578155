// String helpers of the SIP stack.
//
// Everything works on NUL-terminated byte strings. A text returned as "new"
// is malloc memory that the caller releases with osip_free or free. The
// texts inside the records may come from the stack's own pool: they are
// released with osip_free only, which takes malloc memory too.
#ifndef OSIPPARSER2_OSIP_PORT_H
#define OSIPPARSER2_OSIP_PORT_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#define osip_malloc(S) malloc(S)
#define osip_realloc(P, S) realloc((P), (S))
#define osip_free(P)                   \
    do {                               \
        if ((P) != NULL)               \
            osip_text_free((void *)(P)); \
    } while (0)

#ifdef __cplusplus
extern "C" {
#endif

// Frees a text of a record (the stack's own or malloc memory handed over) or
// any other malloc memory; not null.
void osip_text_free(void *text);

// Copies at most n bytes of src (padding with NULs) and writes a NUL at
// dest[n]; dest must hold n + 1 bytes. Returns dest.
char *osip_strncpy(char *dest, const char *src, size_t n);
// New copy; null for null.
char *osip_strdup(const char *text);
// Lower-cases in place; 0.
int osip_tolower(char *text);
int osip_strcasecmp(const char *a, const char *b);
int osip_strncasecmp(const char *a, const char *b, size_t n);
// Trims SP, HT, CR and LF at both ends in place; 0, or -1 for null.
int osip_clrspace(char *text);

// Cuts one token ending at `separator` from `text` into a new *dest and
// points *next behind the separator; -1 (dest untouched) for an empty token
// or when the line or text ends first.
int __osip_set_next_token(char **dest, char *text, int separator, char **next);
// First double-quote that is not escaped by an odd run of backslashes.
char *__osip_quote_find(const char *text);
// Appends text at *pos of the heap buffer *buf of *capacity bytes, growing
// it when the text and its NUL do not fit. Returns the position of the new
// NUL; null when the buffer could not grow (the buffer is then unchanged).
char *__osip_sdp_append_string(char **buf, size_t *capacity, char *pos, const char *text);

// Decimal value with the meaning of a signed 32-bit conversion: -1 for null
// and for anything at or beyond the 32-bit limits.
int osip_atoi(const char *text);
// A non-negative pseudo-random number from the process's private generator.
int osip_build_random_number(void);

// A copy without the enclosing double quotes when the text is quoted.
char *osip_strdup_without_quote(const char *text);
// A new quoted-string: ", \ and DEL escaped, CR and LF turned into blanks.
char *osip_enquote(const char *text);
// Removes the quotes and backslash escapes of a quoted text in place.
void osip_dequote(char *text);
void osip_usleep(int useconds);

// Tracing is not used: the stack prints its few messages directly.
int osip_trace_initialize(int level, FILE *file);
int osip_trace_initialize_syslog(int level, const char *ident);
void osip_trace_enable_level(int level);
void osip_trace_disable_level(int level);
int osip_is_trace_level_activate(int level);
int osip_trace(const char *file, int line, int level, FILE *out, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
