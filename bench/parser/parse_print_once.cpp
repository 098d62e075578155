// Parses and prints one message file once; run under callgrind with
// --toggle-collect=gw_parse_and_print to count the instructions of one
// parse + print. With "warm" as second argument the same work is done once
// before (outside the counted function), so that the count shows a heap
// that already holds freed blocks, as in a running agent.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "osipparser2.h"

static int parse_and_print(const char *text, size_t *printed)
{
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0)
        return -1;
    int rc = osip_message_parse(m, text);
    char *out = nullptr;
    if (rc == 0)
        rc = osip_message_to_str(m, &out);
    *printed = out != nullptr ? strlen(out) : 0;
    osip_free(out);
    osip_message_free(m);
    return rc;
}

extern "C" __attribute__((noinline)) int gw_parse_and_print(const char *text, size_t *printed)
{
    return parse_and_print(text, printed);
}

extern "C" __attribute__((noinline)) int gw_warm_up(const char *text, size_t *printed)
{
    return parse_and_print(text, printed);
}

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "warm") == 0)) {
        fprintf(stderr, "usage: %s message-file [warm]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    size_t printed = 0;
    if (argc == 3)
        gw_warm_up(text.c_str(), &printed);
    int rc = gw_parse_and_print(text.c_str(), &printed);
    printf("parsed %zu bytes, printed %zu bytes, result %d\n", text.size(), printed, rc);
    return rc == 0 ? 0 : 1;
}
