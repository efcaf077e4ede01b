/* gwrun: the script runtime host. */
#include "host/gwrun.h"

int main(int, char **)
{
    return 0;
}
