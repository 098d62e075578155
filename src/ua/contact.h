// A number of an account: what registers and places calls under one user.
#ifndef SRC_CONTACT_H
#define SRC_CONTACT_H

#include "obj.h"
#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct contact {
    obj_header hdr; // "contact", parent the alias
    int id;         // 0..3: which configured number
    char *dial_digits;
    char *login;
    char *password; // never logged
    char *display_name;
    char *call_id_number;                // made at the first REGISTER, kept for life
    int cseq;                            // out-of-dialog counter, incremented before use
    int dialog_cseq;                     // INVITE and in-dialog counter
    int auth_retries;                    // REGISTER challenges answered in a row
    int i_call;                          // calls using this number
    int reg_flag;                        // 1 once a REGISTER was sent
    int registered;                      // 1 while its last REGISTER stands (a 200, not since lost)
    osip_from_t *saved_from;             // From of a challenged REGISTER, reused
    osip_www_authenticate_t *www_auth;   // challenge to answer
    osip_www_authenticate_t *proxy_auth; // proxy challenge to answer
    osip_transaction_t *reg_trans;       // REGISTER in flight
    // Nonce count: how often the nonce below has been answered.
    char *nc_nonce;
    unsigned int nc;
} contact;

int contact_init(contact *c, void *parent);
contact *contact_create(void *parent);
int contact_destroy(void *c);
// strcmp of the dial digits; -1 when either is null.
int contact_cmp(void *a, const void *b);
// 0 when the number's reg_trans is the transaction, else 1.
int contact_transaction_cmp(void *c, const void *trans);
// 0 when the ids are equal (key: pointer to int), else 1.
int contact_id_cmp(void *c, const void *id);

#ifdef __cplusplus
}
#endif

#endif
