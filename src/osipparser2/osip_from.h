// Name-address headers (From, To, Contact, Route, Record-Route) and generic parameters.
#ifndef OSIPPARSER2_OSIP_FROM_H
#define OSIPPARSER2_OSIP_FROM_H

#endif
