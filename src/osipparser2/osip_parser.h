// Message parser and serialiser.
#ifndef OSIPPARSER2_OSIP_PARSER_H
#define OSIPPARSER2_OSIP_PARSER_H

#endif
