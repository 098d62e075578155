// Seams shared by both programs: the path table, the monotonic clock, the
// log time stamp, the escaping of control bytes and the private random
// generator.
#ifndef GWBASE_H
#define GWBASE_H

#include "gw_clock.h"
#include "gw_escape.h"
#include "gw_log.h"
#include "gw_paths.h"
#include "gw_random.h"

#endif
