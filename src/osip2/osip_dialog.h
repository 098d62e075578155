// SIP dialogs.
#ifndef OSIP2_OSIP_DIALOG_H
#define OSIP2_OSIP_DIALOG_H

#endif
