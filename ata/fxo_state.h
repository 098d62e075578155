// The call-flow states of a line channel: a GSM caller reaching SIP and a
// SIP caller reaching a GSM number.
#ifndef ATA_FXO_STATE_H
#define ATA_FXO_STATE_H

#include "utils.h"

#define FXO_IDLE_STATE_NAME "FXO IDLE STATE"
#define FXO_WAITING_ANSWER_STATE_NAME "FXO WAITING ANSWER STATE"
#define PREPARE_OUTGOING_CALL_STATE_NAME "PREPARE OUTGOING CALL STATE"
#define VOIP_AUTH_STATE_NAME "VOIP AUTH STATE"
#define FXO_USER_DIALING_STATE_NAME "FXO USER DIALING STATE"
#define FXO_CALLING_STATE_NAME "FXO CALLING STATE"
#define FXO_DIAL_STATE_NAME "FXO DIAL STATE"
#define PSTN_AUTH_STATE_NAME "PSTN AUTH STATE"
#define STAR_CMD_STATE_NAME "STAR CMD STATE"

// Tones of the call flows (DSP tone codes).
#define FXO_TONE_OFF 0x80000000u
#define FXO_TONE_SILENCE 0u
#define FXO_TONE_DIAL 1u
#define FXO_TONE_WAIT 2u
#define FXO_TONE_PASSWORD 0x80808004u
#define FXO_TONE_USER_DIAL 0x80808005u

// Dial-tone periods a SIP caller may leave without a key.
#define FXO_MAX_DIAL_TONES 15

extern const ata_state_entry fxo_idle_state[];
extern const ata_state_entry fxo_waiting_answer_state[];
extern const ata_state_entry prepare_outgoing_call_state[];
extern const ata_state_entry voip_auth_state[];
extern const ata_state_entry voip_user_dialing_state[];
extern const ata_state_entry voip_user_dialing2_state[];
extern const ata_state_entry fxo_calling_state[];
extern const ata_state_entry fxo_dial_state[];
extern const ata_state_entry fxo_dial2_state[];
extern const ata_state_entry pstn_auth_state[];
extern const ata_state_entry star_cmd_state[];

// 1 when a SIP caller is answered before the GSM number is dialled:
// "ENDPOINT_TYPE" is "SIP" and "SIP_183" is not "1".
int have_183(void);

#endif
