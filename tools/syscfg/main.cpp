// syscfg: reads and writes the configuration store from the shell.
//
//   syscfg get KEY          prints the value; exit 1 when the key is absent
//   syscfg set KEY VALUE    stores VALUE (any text; control bytes are escaped)
//   syscfg unset KEY        removes the key
//   syscfg dump             every key as KEY=VALUE, escaped as in the file
//   syscfg save             makes the running values permanent
//   syscfg reset            returns the store to its factory values
//
// Exit status: 0 done, 1 key absent (get), 2 usage or store error.
#include <stdio.h>
#include <string.h>

#include "syscfg.h"

namespace {

int usage()
{
    fprintf(stderr,
            "usage: syscfg get KEY | set KEY VALUE | unset KEY | dump | save | reset\n");
    return 2;
}

int failed(const char *what)
{
    perror(what);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if (!strcmp(cmd, "get") && argc == 3) {
        if (!syscfg_key_valid(argv[2])) {
            fprintf(stderr, "syscfg: invalid key\n");
            return 2;
        }
        const char *v = getsyscfg(argv[2]);
        if (!v)
            return 1;
        printf("%s\n", v);
        return 0;
    }
    if (!strcmp(cmd, "set") && argc == 4) {
        if (!syscfg_key_valid(argv[2])) {
            fprintf(stderr, "syscfg: invalid key\n");
            return 2;
        }
        return setsyscfg(argv[2], argv[3]) == 0 ? 0 : failed("syscfg set");
    }
    if (!strcmp(cmd, "unset") && argc == 3) {
        if (!syscfg_key_valid(argv[2])) {
            fprintf(stderr, "syscfg: invalid key\n");
            return 2;
        }
        return unsetsyscfg(argv[2]) == 0 ? 0 : failed("syscfg unset");
    }
    if (!strcmp(cmd, "dump") && argc == 2)
        return syscfg_dump(stdout) == 0 && fflush(stdout) == 0 ? 0 : 2;
    if (!strcmp(cmd, "save") && argc == 2)
        return syscfg_save() == 0 ? 0 : failed("syscfg save");
    if (!strcmp(cmd, "reset") && argc == 2)
        return syscfg_reset() == 0 ? 0 : failed("syscfg reset");
    return usage();
}
