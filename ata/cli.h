// ata module cli.
#ifndef ATA_CLI_H
#define ATA_CLI_H

#endif
