#include "svr.h"

// Completed with group mode.

svr_record *svr_create(void)
{
    return nullptr;
}

void reset_cli_cf(void)
{
}
