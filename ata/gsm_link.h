// The GSM module's entry points used by the line channel and the FIFO.
// Weak until the module is linked in: a missing one is skipped.
#ifndef ATA_GSM_LINK_H
#define ATA_GSM_LINK_H

struct fxo_channel;
struct gsm_module;

__attribute__((weak)) gsm_module *gsm_init(fxo_channel *channel);
__attribute__((weak)) int emit_event_to_gsm(const char *event, void *argument);
__attribute__((weak)) int gsm_push_cmd(const char *text, int delay);
__attribute__((weak)) int send_sms(const char *number, const char *text, int quoted);
extern gsm_module *gsm __attribute__((weak));

#endif
