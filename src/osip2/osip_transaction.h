// Transactions, events and the transaction layer context.
#ifndef OSIP2_OSIP_TRANSACTION_H
#define OSIP2_OSIP_TRANSACTION_H

#endif
