#include "sipagent.h"

int main(int argc, char **argv)
{
    return sipagent_main(argc, argv);
}
