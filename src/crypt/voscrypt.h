// The VOS signalling scrambler: each SIP datagram gets an 8-byte header and
// the account's user name in clear, and its text is RC4-encrypted under the
// account's SIP password.
//
// VOS datagram (lengths big-endian):
//   0  2  protocol id 0x4B53 ("KS")
//   2  2  reserve, 0
//   4  2  algorithm, 1
//   6  2  length of everything after these 8 bytes
//   8  1  identifier type, 0
//   9  1  identifier length L
//  10  L  identifier: the account number (From user of a request, To user
//         of a response), no NUL
//  10+L n SIP text, RC4 under the password, keyed afresh per datagram
#ifndef SRC_VOSCRYPT_H
#define SRC_VOSCRYPT_H

#include "osipparser2.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOS_PROTOCOL_ID 0x4B53
#define VOS_ALGORITHM 1
#define VOS_HEADER_LEN 8
// Header, identifier type and identifier length.
#define VOS_PREFIX_LEN 10
#define VOS_ID_MAX 255
// What get_vos_id_by_msg copies out of a message.
#define VOS_MSG_ID_MAX 127

// One datagram's context.
typedef struct voscrypt {
    char identifier[VOS_ID_MAX + 1]; // the account's user name
    char *password;                  // owned copy; never logged
    unsigned char *output;           // owned: the datagram being built
    int output_size;
} voscrypt;

// Replaces *buf (malloc memory) with the VOS datagram of its first length
// bytes: the new length, or -1 with *buf as it was (no account, no parse,
// no memory, too long for the 16-bit length field).
int vos_encrypt(char **buf, int length);
// Takes apart a received VOS datagram in *buf: on success the buffer holds
// the SIP text followed by zeros up to length, and the text's length is
// returned; otherwise -1 and the buffer is unchanged.
int vos_decrypt(char **buf, int length);

// The identifier of a NUL-terminated SIP text: the user of the From URI of a
// request or of the To URI of a response, at most 127 characters, empty when
// the URI has no user; null when the text does not parse. The buffer is
// static and the next call overwrites it.
const char *get_vos_id_by_msg(const char *text);
// The password of the account number id (borrowed), or null: asked of the
// lookup the user agent set.
const char *get_vos_passwd_by_id(const char *id);
// Where the scrambler finds an account number's password: the user agent
// sets its search over the phone's numbers (phone_init); without one every
// lookup fails.
typedef const char *(*vos_password_lookup)(const char *id);
void vos_set_password_lookup(vos_password_lookup lookup);

// A context for identifier and a copy of password; null when either is
// missing, the identifier is empty or longer than 255, or without memory.
voscrypt *create_voscrypt(const char *identifier, const char *password);
void vos_crypt_release(voscrypt *ctx);
// Builds the VOS datagram of payload into ctx->output: its length, or -1.
int vos_crypt_encrypt(voscrypt *ctx, const unsigned char *payload, int length);
// Decrypts the datagram in the writable copy at *data in place and points
// *data at the payload: the payload length, or -1.
int vos_crypt_decrypt(unsigned char **data, int length);
// Writes the 8-byte header with the given length field.
void vos_crypt_build_header(unsigned char *out, int length_value);

#ifdef __cplusplus
}
#endif

#endif
