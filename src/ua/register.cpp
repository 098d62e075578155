// The REGISTER request of a number.
#include "sipmsg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <time.h>

#include <string>

#include "stack_events.h"
#include "digest.h"
#include "fastcrypt.h"
#include "gw_random.h"
#include "log.h"
#include "md5.h"
#include "phone.h"
#include "syscfg.h"
#include "options.h"

namespace {

// Passing null to a "%s" is undefined in C, so texts that may be unset go through here and print
// as nothing.
const char *nz(const char *s) { return s ? s : ""; }

} // namespace

// ---------------------------------------------------------------- REGISTER

extern "C" int build_register_msg(osip_message_t **dest, alias *a, const char *target, const char *dial_digits,
                                  osip_from_t *saved_from)
{
    // Every failure from here on returns -1, and once *dest has been cleared it stays null. On
    // success the caller owns the message. Each call also moves the number's CSeq on, so a message
    // that is built and dropped still uses up a number.
    if (!dest || !a)
        return -1;
    *dest = nullptr;
    phone *p = alias_get_phone(a);
    if (!p)
        return -1;
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0 || !sip) {
        klog("OSIP message init error!");
        return -1;
    }
    // The message takes over these strings and frees them later, hence the copies of the literals.
    osip_message_set_method(sip, strdup("REGISTER"));
    osip_message_set_version(sip, strdup("SIP/2.0"));

    osip_to_t *target_to = nullptr;
    const char *target_host = nullptr;
    if (target) {
        klog("contact:%s", target);
        // target is parsed as a To header, so it may be a bare URI or one in angle brackets with a
        // name. target_host points into the parsed value, which is why target_to is not freed
        // until the message is finished.
        if (osip_to_init(&target_to) != 0 || osip_to_parse(target_to, target) != 0 || !target_to->url ||
            !target_to->url->host) {
            klog("contact error!");
            osip_to_free(target_to);
            osip_message_free(sip);
            return -1;
        }
        target_host = target_to->url->host;
    }

    // An unknown number falls back to the account's first contact. The digits in the addresses
    // still come from the argument, while display name, Call-ID and CSeq come from c.
    contact *c = get_contact_by_dial_digits(a, dial_digits);
    const char *digits = dial_digits ? dial_digits : get_dial_digits(a);
    if (!digits)
        digits = "";

    // The request goes to the target's host if given, else to the alias's server, else to the
    // phone's registrar. Empty texts count as unset.
    const char *ruri_host = target_host;
    if (!ruri_host && a->server && a->server[0])
        ruri_host = a->server;
    if (!ruri_host && p->registrar && p->registrar[0])
        ruri_host = p->registrar;
    if (!ruri_host) {
        klog("server not set!");
        osip_to_free(target_to);
        osip_message_free(sip);
        return -1;
    }
    char buf[512];
    snprintf(buf, sizeof buf, "sip:%s", ruri_host);
    osip_uri_t *ruri = nullptr;
    if (osip_uri_init(&ruri) != 0 || osip_uri_parse(ruri, buf) != 0) {
        osip_uri_free(ruri);
        osip_to_free(target_to);
        osip_message_free(sip);
        return -1;
    }
    // From here the message owns the URI and frees it along with itself.
    osip_message_set_uri(sip, ruri);

    // To and From name the account's domain rather than the server, so the Request-URI and the
    // addresses can differ.
    const char *host = target_host ? target_host : nz(a->home_domain);
    // --reg-mode 1 writes that host resolved, in dotted form; left as it is
    // when no address is found for it.
    char dotted[INET_ADDRSTRLEN];
    if (gi_reg_mode == 1 && host[0]) {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sdp_c_addr_resolver(p, host, &sin, a);
        // sin was zeroed above, so an address of 0 shows that the resolver wrote nothing and the
        // name is kept.
        if (sin.sin_addr.s_addr != 0 && inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted))
            host = dotted;
    }
    if (c && c->display_name && c->display_name[0])
        snprintf(buf, sizeof buf, "\"%s\" <sip:%s@%s>", c->display_name, digits, host);
    else
        snprintf(buf, sizeof buf, "sip:%s@%s", digits, host);
    osip_message_set_to(sip, buf);
    // A saved From is cloned with its tag, so this request keeps the same sender identity.
    // Otherwise From equals To and gets a new random tag.
    if (saved_from) {
        osip_from_t *copy = nullptr;
        if (osip_from_clone(saved_from, &copy) == 0)
            sip->from = copy;
    } else if (osip_message_set_from(sip, buf) == 0 && sip->from) {
        osip_from_set_tag(sip->from, osip_call_id_new_random());
    }

    // The Call-ID is made from the number's stored part, so repeated registrations share it and
    // are told apart by CSeq.
    snprintf(buf, sizeof buf, "%s@%s", c ? nz(c->call_id_number) : "", get_client_ip(p->client_addr));
    osip_message_set_call_id(sip, buf);
    // The counter is raised before use: with a stored 4 the header reads "5 REGISTER" and 5 is
    // kept.
    int seq = c ? ++c->cseq : 1;
    snprintf(buf, sizeof buf, "%d REGISTER", seq);
    osip_message_set_cseq(sip, buf);
    sipmsg_add_common(sip, p);

    if (gi_reg_send_star != 1) {
        // Unregistering is tested first, so a cur_expires of 3600 still gives expires=0. Otherwise
        // a positive value is written as it is, and without one the registrar chooses the
        // lifetime.
        if (a->state == ALIAS_UNREGISTERING)
            snprintf(buf, sizeof buf, "<sip:%s@%s>;expires=0", digits, nz(p->client_addr));
        else if (a->cur_expires > 0)
            snprintf(buf, sizeof buf, "<sip:%s@%s>;expires=%d", digits, nz(p->client_addr), a->cur_expires);
        else
            snprintf(buf, sizeof buf, "<sip:%s@%s>", digits, nz(p->client_addr));
        osip_message_set_contact(sip, buf);
        // With gi_exp_mode 0 the lifetime is given a second time as a header, under the same
        // conditions and with the same value as in Contact.
        if (!gi_exp_mode && (a->cur_expires > 0 || a->state == ALIAS_UNREGISTERING)) {
            snprintf(buf, sizeof buf, "%d", a->state == ALIAS_UNREGISTERING ? 0 : a->cur_expires);
            osip_message_set_header(sip, "Expires", buf);
        }
    }
    if (gi_fast_crypt) {
        const char *mac = getsyscfg("MAC0%-");
        if (mac)
            osip_message_set_header(sip, "MAC", mac);
    }
    osip_message_set_content_length(sip, "0");
    // The result is ignored because -1 also stands for an account without an outbound proxy, which
    // needs no Route.
    set_route_by_alias(sip, a);
    osip_to_free(target_to);
    *dest = sip;
    return 0;
}
