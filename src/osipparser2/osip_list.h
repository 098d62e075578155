// The SIP stack's list, positions counted from 0.
#ifndef OSIPPARSER2_OSIP_LIST_H
#define OSIPPARSER2_OSIP_LIST_H

#endif
