// The process's anonymous resident memory, for the memory benchmarks.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// RssAnon of /proc/self/status in kB; -1 when it cannot be read.
inline long anon_kb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "RssAnon:", 8) == 0)
            kb = atol(line + 8);
    fclose(f);
    return kb;
}
