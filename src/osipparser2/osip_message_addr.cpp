// Message setters and getters of the name-address headers and of Via.
#include <cstdio>
#include <cstring>

#include "osip_message.h"
#include "osip_msg_util.h"
#include "osip_port.h"

using namespace osipmsg;

// Turns header values into records held by the message and hands those records out again. The
// setters go through two shared templates: set_single fills an empty slot and refuses a second
// value, while set_list adds one record per call at the end; both mark the message text as changed
// once the record is stored. The getters return the stored record itself, not a copy. The last
// function completes the topmost Via of a request from a given address and port.
int osip_message_set_from(osip_message *sip, const char *hvalue)
{
    return set_single<osip_from>(sip, sip ? &sip->from : nullptr, hvalue, osip_from_init, osip_from_parse,
                                 osip_from_free);
}

int osip_message_set_to(osip_message *sip, const char *hvalue)
{
    return set_single<osip_from>(sip, sip ? &sip->to : nullptr, hvalue, osip_from_init, osip_from_parse,
                                 osip_from_free);
}

// Contacts are kept as osip_from records but read by a parser of their own, unlike Route and
// Record-Route.
int osip_message_set_contact(osip_message *sip, const char *hvalue)
{
    return set_list<osip_from>(sip, sip ? sip->contacts : nullptr, hvalue, osip_from_init, osip_contact_parse,
                               osip_from_free);
}

int osip_message_set_route(osip_message *sip, const char *hvalue)
{
    return set_list<osip_from>(sip, sip ? sip->routes : nullptr, hvalue, osip_from_init, osip_from_parse,
                               osip_from_free);
}

int osip_message_set_record_route(osip_message *sip, const char *hvalue)
{
    return set_list<osip_from>(sip, sip ? sip->record_routes : nullptr, hvalue, osip_from_init,
                               osip_from_parse, osip_from_free);
}

int osip_message_set_via(osip_message *sip, const char *hvalue)
{
    return set_list<osip_via>(sip, sip ? sip->vias : nullptr, hvalue, osip_via_init, osip_via_parse,
                              osip_via_free);
}

// Unlike osip_message_set_via, a null value is an error here, and an empty one goes to the parser.
int osip_message_append_via(osip_message *sip, const char *hvalue)
{
    if (sip == nullptr || sip->vias == nullptr || hvalue == nullptr)
        return -1;
    osip_via *via = nullptr;
    if (osip_via_init(&via) != 0)
        return -1;
    // Position 0 puts the record ahead of the present Vias. Until the list has taken it, the
    // record belongs to this function, so either failure must free it.
    if (osip_via_parse(via, hvalue) != 0 || osip_list_add(sip->vias, via, 0) < 0) {
        osip_via_free(via);
        return -1;
    }
    mark_changed(sip);
    return 0;
}

osip_from *osip_message_get_from(const osip_message *sip)
{
    return sip != nullptr ? sip->from : nullptr;
}

osip_from *osip_message_get_to(const osip_message *sip)
{
    return sip != nullptr ? sip->to : nullptr;
}

// Success gives back pos, so the first element yields 0: test for a negative result, not for
// nonzero.
int osip_message_get_contact(const osip_message *sip, int pos, osip_from **dest)
{
    return list_get<osip_from>(sip != nullptr ? sip->contacts : nullptr, pos, dest);
}

int osip_message_get_route(const osip_message *sip, int pos, osip_from **dest)
{
    return list_get<osip_from>(sip != nullptr ? sip->routes : nullptr, pos, dest);
}

int osip_message_get_record_route(const osip_message *sip, int pos, osip_from **dest)
{
    return list_get<osip_from>(sip != nullptr ? sip->record_routes : nullptr, pos, dest);
}

int osip_message_get_via(const osip_message *sip, int pos, osip_via **dest)
{
    return list_get<osip_via>(sip != nullptr ? sip->vias : nullptr, pos, dest);
}

int osip_message_fix_last_via_header(osip_message *sip, const char *ip_addr, int port)
{
    if (sip == nullptr || ip_addr == nullptr)
        return -1;
    if (sip->sip_method == nullptr) // a response: left alone
        return 0;
    osip_via *via = nullptr;
    if (list_get<osip_via>(sip->vias, 0, &via) < 0 || via == nullptr || via->host == nullptr)
        return -1;
    osip_uri_param *rport = nullptr;
    // An rport that already has a value keeps it, and a missing one is not added.
    if (osip_uri_param_get_byname(via->parameters, "rport", &rport) == 0 && rport != nullptr &&
        rport->value == nullptr) {
        // Room for seven characters and the NUL; the highest port, 65535, takes five.
        char buf[8];
        snprintf(buf, sizeof buf, "%i", port);
        rport->value = osip_strdup(buf);
    }
    if (strcmp(via->host, ip_addr) != 0)
        osip_uri_param_add(via->parameters, osip_strdup("received"), osip_strdup(ip_addr));
    return 0;
}
