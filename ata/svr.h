// Group mode: the server.
#ifndef ATA_SVR_H
#define ATA_SVR_H

struct svr_record;

// Completed with group mode: until then no server is made.
svr_record *svr_create(void);
void reset_cli_cf(void);

#endif
