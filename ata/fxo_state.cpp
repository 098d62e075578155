/*
 * Bridges calls between a GSM module and the SIP side, with one state machine per line channel.
 * The tables at the end pair event names with handlers; a handler plays tones, sends words to the
 * SIP side or events to the GSM side, and often loads the next table with a time limit. A GSM
 * caller goes through an optional password to a hot line or to keyed digits. A SIP caller goes
 * through a query of the module and an optional password to a preset or keyed number. Both meet in
 * the calling state, and enter_idle clears what the call left on the channel.
 */
#include "fxo_state.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "audio.h"
#include "uilink.h"
#include "cli.h"
#include "dial_plan.h"
#include "fxo.h"
#include "fxo_utils.h"
#include "gsm.h"
#include "syscfg.h"

namespace {

constexpr int kNoTimeout = -1;
// Plain timeouts count seconds; the flag marks a value as milliseconds, so ms(1500) waits a second
// and a half where a bare 1500 would wait 25 minutes.
constexpr int ms(int value) { return ATA_TIMEOUT_MS | value; }

constexpr int kWaitAnswerS = 6;
constexpr int kPrepareS = 12;
constexpr int kAuthToneMs = 500;
constexpr int kAuthS = 15;
constexpr int kDialToneS = 2;
constexpr int kInterKeyS = 5;
constexpr int kAfterPoundS = 60;
constexpr int kDialS = 30;
constexpr int kDialAfterPasswordS = 15;
constexpr int kDialAfterBusyS = 15;
constexpr int kPromptDelayMs = 1500;
constexpr int kAuthFailS = 2;

fxo_channel *chan(void *object) { return static_cast<fxo_channel *>(object); }

// The single door to a new state. With timeout_event null an expiry arrives as "OnTimedOut";
// otherwise the named event is raised, and the table needs a row for it. Handlers that collect
// keys pass reset 0, so the digits typed so far outlive the re-entry that restarts the timer.
void enter(fxo_channel *ch, const char *name, const ata_state_entry *table, int timeout, int reset = 1,
           const char *timeout_event = nullptr)
{
    _ata_load_state(ch, name, table, timeout, reset, timeout_event);
}

// Points into the channel itself, not at a copy: a caller that needs the text after a state change
// must copy it first, as gsm_call_out does.
const char *keys(fxo_channel *ch) { return ch->header.state_data; }
bool no_keys(fxo_channel *ch) { return ch->header.state_data[0] == '\0'; }

void tone(fxo_channel *ch, unsigned int code) { gen_tone(&ch->player, code); }
void stop_prompt(fxo_channel *ch) { dsp_stop_music(&ch->player); }
void play(fxo_channel *ch, const char *prompt, int loop) { ivr(&ch->player, prompt, loop); }
void send(fxo_channel *ch, const char *word) { ipp_send(ch, word); }
void to_gsm(const char *event, void *argument = nullptr) { emit_event_to_gsm(event, argument); }

bool is_one(const char *key)
{
    const char *v = getsyscfg(key);
    return v && strcmp(v, "1") == 0;
}

// Run at the start of a GSM call and before a protocol dial, so that rule texts matched for an
// earlier number do not carry over to the new one.
void clear_dial_marks(fxo_channel *ch)
{
    ch->candidate_rule[0] = '\0';
    ch->matched_rule[0] = '\0';
    ch->full_rule[0] = '\0';
    ch->exact = 0;
}

void normal_detection(fxo_channel *ch) { dtmf_decode_detect(ch->player.ctl_fd, 0); }
void collecting_detection(fxo_channel *ch) { dtmf_decode_detect(ch->player.ctl_fd, 1); }

// Every way back to idle: a call that ended while a SIP caller keyed a
// password or a number must not leave the line taking its later keys from
// the SIP side (or dropping the DSP's), nor a forward number for the next
// call to dial.
void enter_idle(fxo_channel *ch)
{
    // The flags are tested before they are cleared: they alone tell whether the detector may still
    // be in collecting mode.
    if (ch->sip_password || ch->ignore_dsp_keys || ch->sip_dialing)
        normal_detection(ch);
    ch->sip_password = 0;
    ch->ignore_dsp_keys = 0;
    ch->sip_dialing = 0;
    ch->forward_number[0] = '\0';
    enter(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, kNoTimeout);
}

// Without a time limit the call lasts until one of the sides ends it. A limit suits a call still
// waiting for its answer; connected and gsm_answered enter again without one and so lift it.
void enter_calling(fxo_channel *ch, int timeout = kNoTimeout)
{
    enter(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, timeout);
}

// ---- Shared actions -------------------------------------------------------

int release(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    // The forward number and the dialling count go with enter_idle, which
    // also puts the DSP back to normal detection when the count was set.
    tone(ch, FXO_TONE_OFF);
    stop_prompt(ch);
    fxo_hook_down(ch);
    to_gsm("GSMOutCall");
    enter_idle(ch);
    return 0;
}

// Answers both sides at once and gives the GSM caller 30 seconds for the first key. After that
// each key sets its own, shorter limit.
int answer_for_dialling(fxo_channel *ch)
{
    fxo_hook_up(ch, 1);
    to_gsm("GSMAnswer");
    enter(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, kDialS);
    return 0;
}

int answer_for_dialling_event(void *object, const char *, void *) { return answer_for_dialling(chan(object)); }

int busy(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    // Only a hot-line channel gets "hu" here. With DIAL_AT_FWFAIL at "1" the GSM call is kept and
    // its caller may key another number; otherwise the code falls through to the common hang-up
    // below.
    if (ch->hot_line) {
        send(ch, "hu");
        if (is_one("DIAL_AT_FWFAIL")) {
            // The hot-line target is busy: the GSM caller may dial instead.
            answer_for_dialling(ch);
            // Replaces the state that answer_for_dialling has just loaded: same state name, but
            // the second dial table and 15 seconds instead of 30.
            enter(ch, FXO_DIAL_STATE_NAME, fxo_dial2_state, kDialAfterBusyS);
            return 0;
        }
    }
    fxo_hook_down(ch);
    to_gsm("GSMOutCall");
    enter_idle(ch);
    return 0;
}

// The SIP side has answered. For a hot line entered without a password this is the moment the GSM
// call is answered, so its caller is not connected while the target still rings.
int connected(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    fxo_hook_up(ch, 1);
    to_gsm("GSMAnswer");
    enter_calling(ch);
    return 0;
}

// The GSM party has answered, which is passed on to the SIP side as "hd". The calling state is
// loaded afresh without a time limit.
int gsm_answered(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    send(ch, "hd");
    enter_calling(ch);
    return 0;
}

// Turns the SIP caller away before anything was dialled. Unlike release it sends no "GSMOutCall",
// since this line has placed no GSM call that would need ending.
int refuse(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    send(ch, "hu");
    enter_idle(ch);
    return 0;
}

// The module is in a call while the line, about to place one, carries
// none: a call left up from before a restart of ours. It would run on at
// the operator's cost and keep every new call out; end it and ask again,
// within the preparation's time limit.
int hang_up_orphan(void *, const char *, void *)
{
    ATA_TRACE("the module carries a call of no line: hanging it up");
    gsm_push_call_cmd("ATH", -1);
    gsm_query_call_state();
    return 0;
}

int tone_silence(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_SILENCE);
    stop_prompt(ch);
    return 0;
}

int tone_wait(void *object, const char *, void *)
{
    tone(chan(object), FXO_TONE_WAIT);
    return 0;
}

int tone_dial(void *object, const char *, void *)
{
    tone(chan(object), FXO_TONE_DIAL);
    return 0;
}

int music(void *object, const char *, void *)
{
    play(chan(object), AU_PROMPT_MUSIC, 1);
    return 0;
}

// ---- A GSM caller reaches the line ------------------------------------------

int gsm_incoming(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    if (!ch->login) {
        // The caller hears why nobody can be reached; no "hd".
        tone(ch, FXO_TONE_OFF);
        play(ch, AU_PROMPT_LOGIN_FAIL, 0);
        to_gsm("GSMAnswer");
        // The dial state serves as the time limit of the announcement: if no key comes within 30
        // seconds, dial_timeout hangs up.
        enter(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, kDialS);
        return -1;
    }
    clear_dial_marks(ch);
    // The password comes before the hot line, so a protected line places no SIP call until the
    // right keys were typed. It also means the GSM call must be answered here, as the caller could
    // not key anything otherwise.
    if (pstn_auth_passwd()) {
        fxo_hook_up(ch, 1);
        to_gsm("GSMAnswer");
        enter(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, kAuthS);
        return 0;
    }
    if (fxo_mode_predefined_dial(ch)) {
        // The GSM call is answered only when the SIP side answers.
        enter(ch, FXO_WAITING_ANSWER_STATE_NAME, fxo_waiting_answer_state, kWaitAnswerS);
        return 0;
    }
    return answer_for_dialling(ch);
}

// A RING repeated by the network while the line carries the call: the call
// is the same one, already handed to the SIP side.
int gsm_ring_in_call(void *, const char *, void *) { return 0; }

// Each repeated RING restarts the 6-second limit, so the state lasts as long as the network keeps
// ringing. Once the caller gives up, the rings stop and the timeout releases the line, even if no
// "GSMDropCall" arrives.
int gsm_ring_again(void *object, const char *, void *)
{
    enter(chan(object), FXO_WAITING_ANSWER_STATE_NAME, fxo_waiting_answer_state, kWaitAnswerS);
    return 0;
}

// The keys of a GSM caller toward a SIP number.
int dtmf_key_press(void *object, const char *, void *argument)
{
    fxo_channel *ch = chan(object);
    const char *key = static_cast<const char *>(argument);
    if (!key || !*key)
        return -1;
    ATA_TRACE("key %c", key[0]);
    tone(ch, FXO_TONE_SILENCE);
    stop_prompt(ch);
    fxo_append_key(ch, key[0]);
    // The rules are tried on the whole number after each key, so a number that completes a rule
    // goes out at once, without a pound key or a pause.
    if (match_dial_rule(ch, keys(ch), 1)) {
        ATA_TRACE("dial out: %s", keys(ch));
        // A result above zero means a call was placed. Any other result leads to the star command
        // state, which has no time limit and takes no keys; it ends by a busy or idle report of
        // the SIP side or by the GSM drop.
        if (fxo_dial_out(ch, ch->header.state_data) > 0)
            enter_calling(ch);
        else
            enter(ch, STAR_CMD_STATE_NAME, star_cmd_state, kNoTimeout);
        return 0;
    }
    // No rule matched yet: keep the keys and allow 5 seconds for the next one. With 1, 2 and 3
    // typed and then a pause, dial_timeout sends out 123.
    enter(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, kInterKeyS, 0);
    return 0;
}

// Appends the star itself instead of reading the event argument, and tries no dial rule: a number
// ending in a star waits for a further key, the pound key or the pause.
int star_key_press(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_SILENCE);
    stop_prompt(ch);
    fxo_append_key(ch, '*');
    enter(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, kInterKeyS, 0);
    return 0;
}

// Pound ends the number at once but is also part of it: 12 and pound are handed over as "12#". The
// 60-second limit releases the line if the SIP side does not answer; connected removes it.
int pound_key_press(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_SILENCE);
    stop_prompt(ch);
    fxo_append_key(ch, '#');
    fxo_dial_out(ch, ch->header.state_data);
    enter_calling(ch, kAfterPoundS);
    return 0;
}

// Expiry has two meanings here. With keys typed, the pause marks the end of the number and it is
// dialled; with none, the caller did nothing and both sides are hung up.
int dial_timeout(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    if (!no_keys(ch)) {
        fxo_dial_out(ch, ch->header.state_data);
        enter_calling(ch);
        return 0;
    }
    tone(ch, FXO_TONE_SILENCE);
    fxo_hook_down(ch);
    to_gsm("GSMOutCall");
    enter_idle(ch);
    return 0;
}

// ---- Password of a GSM caller ------------------------------------------------

int pstn_auth_prompt_later(void *object, const char *, void *)
{
    enter(chan(object), PSTN_AUTH_STATE_NAME, pstn_auth_state, ms(kPromptDelayMs), 0, "PSTNAuth");
    return 0;
}

int pstn_auth_prompt(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    play(ch, AU_PROMPT_PASSWD, 0);
    enter(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, kAuthS, 0);
    return 0;
}

// Silences the prompt at the first key, then stores the key and restarts the 15 seconds. The
// password is compared only when pound arrives, so a wrong key is not reported early.
int dtmf_key_press_in_pstn_auth(void *object, const char *, void *argument)
{
    fxo_channel *ch = chan(object);
    const char *key = static_cast<const char *>(argument);
    tone(ch, FXO_TONE_OFF);
    stop_prompt(ch);
    if (!pstn_auth_passwd() || !key || !*key)
        return 0;
    fxo_append_key(ch, key[0]);
    enter(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, kAuthS, 0);
    return 0;
}

int pound_key_press_in_pstn_auth(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    stop_prompt(ch);
    const char *password = pstn_auth_passwd();
    if (!password)
        return 0;
    // The comparison is exact and covers the whole key buffer: for a password 1234, neither 123
    // nor 12345 passes.
    if (strcmp(keys(ch), password) == 0) {
        play(ch, AU_PROMPT_ENTER, 0);
        if (fxo_mode_predefined_dial(ch)) {
            // The hot line was dialled: wait for its answer as without a
            // password; the GSM call is answered already.
            enter_calling(ch);
        } else {
            // The default reset drops the password keys here; kept, they would become the first
            // digits of the number to dial.
            enter(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, kDialAfterPasswordS);
        }
        return 0;
    }
    play(ch, AU_PROMPT_WRONG_PW, 0);
    // The line is not released at once, as the caller should hear the prompt first: after 2
    // seconds the expiry arrives as "AuthFail", whose row is release.
    enter(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, kAuthFailS, 0, "AuthFail");
    return -1;
}

int pstn_auth_timeout(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    stop_prompt(ch);
    if (!no_keys(ch))
        return 0;  // keys were typed: wait for the next one
    send(ch, "hu");
    fxo_hook_down(ch);
    // The GSM call was answered for the password: hang it up too.
    to_gsm("GSMOutCall");
    enter_idle(ch);
    return 0;
}

// ---- A SIP caller reaches the line --------------------------------------------

int sip_call(fxo_channel *ch)
{
    if (gsm_login) {
        gsm_query_call_state();
        enter(ch, PREPARE_OUTGOING_CALL_STATE_NAME, prepare_outgoing_call_state, kPrepareS);
        return 0;
    }
    send(ch, "hu");
    to_gsm("GSMOutCall");
    enter_idle(ch);
    return -1;
}

int ipp_ring(void *object, const char *, void *) { return sip_call(chan(object)); }

// The SIP side rings only a line it holds idle: the call this line still
// carries is no longer its own (it restarted), and would run on at the
// operator's cost with the new call kept out. End it, without a "hu" that
// would refuse the new call, and take the new one.
int ring_over_a_lost_call(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    ATA_TRACE("the SIP side rings: ending the call it no longer has");
    tone(ch, FXO_TONE_OFF);
    stop_prompt(ch);
    fxo_line_free(ch);
    to_gsm("GSMOutCall");
    enter_idle(ch);
    return sip_call(ch);
}

int gateway_forward(void *object, const char *, void *argument)
{
    fxo_channel *ch = chan(object);
    // Cleared first, so a refused number leaves the field empty instead of holding an older one.
    // The call itself still goes on, and start_gsm_call then falls back to the configured number
    // or to keying.
    ch->forward_number[0] = '\0';
    const char *number = static_cast<const char *>(argument);
    while (number && isspace((unsigned char)*number))
        number++;
    // The number is written into the dial command: dial characters only.
    if (number && *number && strlen(number) < sizeof(ch->forward_number) && is_dial_text(number))
        ata_strlcpy(ch->forward_number, number, sizeof(ch->forward_number));
    else
        ATA_TRACE("forward number refused");
    return sip_call(ch);
}

// Chooses the GSM number of a SIP caller and dials it, or lets the caller
// key it.
int start_gsm_call(fxo_channel *ch)
{
    int early = have_183();
    fxo_hook_up(ch, early);
    // The sources are tried in a fixed order: the pending dial number, the forward number, the
    // configured one, and last the caller's own keys. The first two serve one call only and are
    // cleared before they are used.
    if (ch->pdial_number) {
        char *number = ch->pdial_number;
        // The channel owns this heap string. The field is emptied before the event goes out, so no
        // later path can find a pointer that is about to be freed.
        ch->pdial_number = nullptr;
        to_gsm("GSMDial", number);
        free(number);
        enter_calling(ch);
        return 0;
    }
    if (ch->forward_number[0]) {
        char number[sizeof(ch->forward_number)];
        ata_strlcpy(number, ch->forward_number, sizeof(number));
        ch->forward_number[0] = '\0';
        to_gsm("GSMDial", number);
        enter_calling(ch);
        return 0;
    }
    const char *fixed = get_syscfg("L%d_FW_NUM_TO_PSTN", ch->line + 1);
    if (fixed && *fixed) {
        char number[128];
        ata_strlcpy(number, fixed, sizeof(number));
        to_gsm("GSMDial", number);
        enter_calling(ch);
        return 0;
    }
    tone(ch, FXO_TONE_OFF);
    tone(ch, FXO_TONE_USER_DIAL);
    // Counts the dial tone periods, this one being the first. Being nonzero, it also tells
    // enter_idle to restore normal detection.
    ch->sip_dialing = 1;
    collecting_detection(ch);
    // The table remembers the early answer: the second one has no "IPPINFO_CNT" row. While no key
    // is typed, the 2-second expiry arrives as "DIAL_TONE" and repeats the tone.
    enter(ch, FXO_USER_DIALING_STATE_NAME, early ? voip_user_dialing2_state : voip_user_dialing_state,
          kDialToneS, 1, "DIAL_TONE");
    return 0;
}

int module_idle(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    if (disable_out()) {
        send(ch, "hu");
        enter_idle(ch);
        return -1;
    }
    // With a password set, "hd" answers the SIP caller before any number is dialled, since the
    // password has to be keyed over an open call. The password tone follows half a second later
    // through "VoIPAuthToneStart".
    if (voip_auth_passwd()) {
        ch->sip_password = 1;
        ch->ignore_dsp_keys = 0;
        send(ch, "hd");
        enter(ch, VOIP_AUTH_STATE_NAME, voip_auth_state, ms(kAuthToneMs), 1, "VoIPAuthToneStart");
        return 0;
    }
    return start_gsm_call(ch);
}

// ---- Password of a SIP caller ------------------------------------------------

int voip_auth_tone_start(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    tone(ch, FXO_TONE_PASSWORD);
    collecting_detection(ch);
    enter(ch, VOIP_AUTH_STATE_NAME, voip_auth_state, kAuthS);
    return 0;
}

int voip_auth_tone_stop(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    collecting_detection(ch);
    enter(ch, VOIP_AUTH_STATE_NAME, voip_auth_state, kAuthS);
    return 0;
}

// Undoes what module_idle and the tone handlers set up for the password. It leaves the typed keys
// alone, so the pound handler can still compare them afterwards.
void end_sip_password(fxo_channel *ch)
{
    normal_detection(ch);
    ch->sip_password = 0;
    ch->ignore_dsp_keys = 0;
}

int dtmf_key_press_in_voip_auth(void *object, const char *, void *argument)
{
    fxo_channel *ch = chan(object);
    const char *key = static_cast<const char *>(argument);
    tone(ch, FXO_TONE_OFF);
    // The setting is read again at each key. If it was emptied in the meantime, the password step
    // ends and the call goes on to dialling.
    if (voip_auth_passwd()) {
        if (key && *key)
            fxo_append_key(ch, key[0]);
        enter(ch, VOIP_AUTH_STATE_NAME, voip_auth_state, kAuthS, 0);
        return 0;
    }
    end_sip_password(ch);
    return start_gsm_call(ch);
}

int pound_key_press_in_voip_auth(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    end_sip_password(ch);
    const char *password = voip_auth_passwd();
    // The keys must be compared before start_gsm_call, which loads a new state. There is one
    // attempt only: a wrong password ends the call with "hu", without a prompt.
    if (!password || strcmp(keys(ch), password) == 0)
        return start_gsm_call(ch);
    send(ch, "hu");
    enter_idle(ch);
    return -1;
}

// Each key restarts the 15 seconds, so this runs after a pause of that length whether or not keys
// were typed; a password has to be closed with pound.
int voip_auth_timeout(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    end_sip_password(ch);
    send(ch, "hu");
    enter_idle(ch);
    return 0;
}

// ---- A SIP caller keys the GSM number ---------------------------------------

// Re-enters the dialling state with the table it is in.
void reenter_user_dialing(fxo_channel *ch, int timeout, int reset, const char *event)
{
    // Going back to the other table would add or lose the "IPPINFO_CNT" row in the middle of the
    // dialling.
    const ata_state_entry *table =
        ch->header.table == voip_user_dialing2_state ? voip_user_dialing2_state : voip_user_dialing_state;
    enter(ch, FXO_USER_DIALING_STATE_NAME, table, timeout, reset, event);
}

int gsm_call_out(fxo_channel *ch)
{
    ATA_TRACE("GSM dial out: %s", keys(ch));
    // Detection and count are put back here because this path goes to the calling state, not
    // through enter_idle. A count left set would keep marking the caller as dialling.
    normal_detection(ch);
    ch->sip_dialing = 0;
    char number[sizeof(ch->header.state_data)];
    ata_strlcpy(number, keys(ch), sizeof(number));
    to_gsm("GSMDial", number);
    enter_calling(ch);
    return 0;
}

int dial_tone(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    tone(ch, FXO_TONE_OFF);
    tone(ch, FXO_TONE_USER_DIAL);
    // start_gsm_call set the count to 1, so the 14th expiry makes it 15 and still repeats the
    // tone; the 15th makes it 16, above FXO_MAX_DIAL_TONES, and releases the line. At 2 seconds
    // each, a caller who keys nothing has about 30 seconds.
    ch->sip_dialing++;
    if (ch->sip_dialing > FXO_MAX_DIAL_TONES)
        return release(ch, nullptr, nullptr);
    reenter_user_dialing(ch, kDialToneS, 1, "DIAL_TONE");
    return 0;
}

int dtmf_key_press_in_user_dialing(void *object, const char *, void *argument)
{
    fxo_channel *ch = chan(object);
    const char *key = static_cast<const char *>(argument);
    tone(ch, FXO_TONE_OFF);
    if (key && *key)
        fxo_append_key(ch, key[0]);
    if (match_dial_rule(ch, keys(ch), 0))
        return gsm_call_out(ch);
    // From the first key on, the expiry means "AutoDialOut" instead of "DIAL_TONE": a pause of 5
    // seconds dials what was typed and the tone does not return. Reset 0 keeps the digits.
    reenter_user_dialing(ch, kInterKeyS, 0, "AutoDialOut");
    return 0;
}

// Serves both pound and the pause after a key. Pound is not added to the number here, unlike in
// pound_key_press, and pound without any digit gives the call up.
int dial_now(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    if (no_keys(ch))
        return release(ch, nullptr, nullptr);
    tone(ch, FXO_TONE_OFF);
    return gsm_call_out(ch);
}

// ---- During a call -------------------------------------------------------------

int dtmf_key_press_in_calling(void *object, const char *, void *argument)
{
    fxo_channel *ch = chan(object);
    const char *key = static_cast<const char *>(argument);
    // With in-band DTMF the key is not sent as a word, as the tone already travels in the audio
    // and the far end could get it twice.
    if (!key || !*key || inband_dtmf())
        return 0;
    char word[2] = {key[0], '\0'};
    send(ch, word);
    return 0;
}

int pstn_release_call_in_fxo_calling_state(void *object, const char *, void *)
{
    fxo_channel *ch = chan(object);
    ATA_TRACE("in_use=%d", ch->in_use);
    // Only an in_use of 2 ends the call here; with any other value the event is ignored and the
    // call goes on.
    if (ch->in_use != 2)
        return 0;
    send(ch, "hu");
    ch->in_use = 0;
    if (ch->group_client)
        keepAlive(ch->group_client);
    enter_idle(ch);
    return 0;
}

int fxo_handle_protocal_dial(void *object, const char *, void *argument)
{
    fxo_channel *ch = chan(object);
    clear_dial_marks(ch);
    const char *text = static_cast<const char *>(argument);
    if (!text)
        text = "";
    while (isspace((unsigned char)*text))
        text++;
    // Both buffers are static and thus shared by all lines: each call overwrites them, and two
    // threads must not run this handler at once. There are two because get_digit_map reads the
    // plan while it writes its result.
    static char plan[DIAL_PLAN_SIZE];
    get_pstn_dial_plan(ch->line, plan, sizeof(plan));
    if (use_load_digit_map()) {
        static char with_map[DIAL_PLAN_SIZE];
        get_digit_map(with_map, sizeof(with_map), plan);
        memcpy(plan, with_map, sizeof(plan));
    }
    char number[128];
    // Works on a copy, since the matching may rewrite the number in place. The copy holds at most
    // 127 characters.
    ata_strlcpy(number, text, sizeof(number));
    dial_plan_matching(number, sizeof(number), plan, ch->full_rule);
    ATA_TRACE("pstn dial out: %s", number);
    tone(ch, FXO_TONE_OFF);
    // An empty number dials nothing, yet the line still moves to the calling state.
    if (number[0])
        to_gsm("GSMDial", number);
    enter_calling(ch);
    return 0;
}

} // namespace

int have_183(void)
{
    const char *type = getsyscfg("ENDPOINT_TYPE");
    if (!type || strcmp(type, "SIP") != 0)
        return 0;
    // A missing "SIP_183" counts as not "1", so a SIP endpoint without that setting answers early.
    return !is_one("SIP_183");
}

// Like each table here it ends with a null row, which must stay last. It has no "OnTimedOut" row
// because enter_idle sets no time limit.
const ata_state_entry fxo_idle_state[] = {
    {"GSMIncoming", gsm_incoming},
    {"USERDIAL", answer_for_dialling_event},
    {"IPPINFO_RG", ipp_ring},
    {"GateWayFW", gateway_forward},
    {"GSMDropCall", release},
    {nullptr, nullptr},
};

// The GSM call still rings unanswered here, so "IPPINFO_CNT" is the row that answers it, while a
// busy or idle SIP side ends the attempt.
const ata_state_entry fxo_waiting_answer_state[] = {
    {"GSMIncoming", gsm_ring_again}, {"GSMDropCall", release},  {"OnTimedOut", release},
    {"IPPINFO_BZ_TONE", busy},       {"IPPINFO_IDLE", release}, {"IPPINFO_CNT", connected},
    {nullptr, nullptr},
};

// The SIP caller may give up while the module is asked: "bz" ends the call
// as "idle" does, before anything is dialled.
const ata_state_entry prepare_outgoing_call_state[] = {
    {"GSMIdle", module_idle},  {"GSMInUsed", refuse},         {"GSMInCalling", hang_up_orphan},
    {"OnTimedOut", refuse},    {"IPPINFO_IDLE", release},     {"IPPINFO_BZ_TONE", release},
    {nullptr, nullptr},
};

const ata_state_entry voip_auth_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_voip_auth},
    {"StarKeyPress", dtmf_key_press_in_voip_auth},
    {"PoundKeyPress", pound_key_press_in_voip_auth},
    {"IPPINFO_BZ_TONE", busy},
    {"IPPINFO_IDLE", release},
    {"VoIPAuthToneStart", voip_auth_tone_start},
    {"VoIPAuthToneStop", voip_auth_tone_stop},
    {"OnTimedOut", voip_auth_timeout},
    {"GSMDropCall", release},
    {"PDIAL", fxo_handle_protocal_dial},
    {nullptr, nullptr},
};

// "DIAL_TONE" and "AutoDialOut" are the expiry events named by reenter_user_dialing; without their
// rows neither the tone would repeat nor a pause dial the number.
const ata_state_entry voip_user_dialing_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_user_dialing},
    {"StarKeyPress", dtmf_key_press_in_user_dialing},
    {"PoundKeyPress", dial_now},
    {"IPPINFO_BZ_TONE", busy},
    {"AutoDialOut", dial_now},
    {"OnTimedOut", release},
    {"IPPINFO_IDLE", release},
    {"IPPINFO_CNT", connected},
    {"GSMInCalling", gsm_answered},
    {"DIAL_TONE", dial_tone},
    {nullptr, nullptr},
};

// Under early answer the SIP side is answered already: no "CONNECTED" row.
const ata_state_entry voip_user_dialing2_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_user_dialing},
    {"StarKeyPress", dtmf_key_press_in_user_dialing},
    {"PoundKeyPress", dial_now},
    {"IPPINFO_BZ_TONE", busy},
    {"AutoDialOut", dial_now},
    {"OnTimedOut", release},
    {"IPPINFO_IDLE", release},
    {"GSMInCalling", gsm_answered},
    {"DIAL_TONE", dial_tone},
    {nullptr, nullptr},
};

// Used for calls of both directions, before and after the answer. "OnTimedOut" matters after
// pound_key_press, the one handler here that enters this state with a limit.
const ata_state_entry fxo_calling_state[] = {
    {"GSMIncoming", gsm_ring_in_call},
    {"IPPINFO_RG", ring_over_a_lost_call},
    {"DTMFKeyPress", dtmf_key_press_in_calling},
    {"StarKeyPress", dtmf_key_press_in_calling},
    {"PoundKeyPress", dtmf_key_press_in_calling},
    {"OnTimedOut", release},
    {"IPPINFO_BZ_TONE", busy},
    {"IPPINFO_IDLE", release},
    {"IPPINFO_SS", tone_silence},
    {"IPPINFO_WT_TONE", tone_wait},
    {"GSMDropCall", release},
    {"IPPINFO_CNT", connected},
    {"PSTNReleaseCall", pstn_release_call_in_fxo_calling_state},
    {"PDIAL", fxo_handle_protocal_dial},
    {"IPPINFO_MUSIC", music},
    {"GSMInCalling", gsm_answered},
    {nullptr, nullptr},
};

const ata_state_entry fxo_dial_state[] = {
    {"OnTimedOut", dial_timeout},   {"DTMFKeyPress", dtmf_key_press}, {"StarKeyPress", star_key_press},
    {"PoundKeyPress", pound_key_press}, {"IPPINFO_DL_TONE", tone_dial}, {"IPPINFO_WT_TONE", tone_wait},
    {"IPPINFO_BZ_TONE", busy},      {"IPPINFO_IDLE", release},        {"IPPINFO_SS", tone_silence},
    {"GSMDropCall", release},       {nullptr, nullptr},
};

// Loaded after a busy hot line. A digit or star loads fxo_dial_state, so this table covers the
// wait for the first key; a row changed in one of the two usually belongs in the other as well.
const ata_state_entry fxo_dial2_state[] = {
    {"OnTimedOut", dial_timeout},   {"DTMFKeyPress", dtmf_key_press}, {"StarKeyPress", star_key_press},
    {"PoundKeyPress", pound_key_press}, {"IPPINFO_DL_TONE", tone_dial}, {"IPPINFO_WT_TONE", tone_wait},
    {"IPPINFO_BZ_TONE", busy},      {"IPPINFO_IDLE", release},        {"IPPINFO_SS", tone_silence},
    {"GSMDropCall", release},       {nullptr, nullptr},
};

const ata_state_entry pstn_auth_state[] = {
    {"OnTimedOut", pstn_auth_timeout},
    {"DTMFKeyPress", dtmf_key_press_in_pstn_auth},
    {"StarKeyPress", dtmf_key_press_in_pstn_auth},
    {"PoundKeyPress", pound_key_press_in_pstn_auth},
    {"IPPINFO_BZ_TONE", busy},
    {"IPPINFO_DL_TONE", pstn_auth_prompt_later},
    {"IPPINFO_IDLE", release},
    {"GSMDropCall", release},
    {"PSTNAuth", pstn_auth_prompt},
    {"AuthFail", release},
    {nullptr, nullptr},
};

// No key and no timeout rows: the line stays here until either side ends the call.
const ata_state_entry star_cmd_state[] = {
    {"IPPINFO_BZ_TONE", busy},
    {"IPPINFO_IDLE", release},
    {"GSMDropCall", release},
    {nullptr, nullptr},
};
