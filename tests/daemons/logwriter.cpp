/* Test writer for the log FIFO: logs numbered records through the logging
 * client, as fast as possible or paced, until the count is reached or a
 * SIGTERM arrives. Usage: test_logwriter ident count prefix [pause_us] */
#include "runtime/log.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static volatile sig_atomic_t stopFlag;

static void onTerm(int)
{
    stopFlag = 1;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    long count = atol(argv[2]);
    const char *prefix = argv[3];
    long pauseUs = argc > 4 ? atol(argv[4]) : 0;
    signal(SIGTERM, onTerm);
    gwopenlog(argv[1], 0, GWLOG_REMOTE0);
    for (long i = 0; !stopFlag && (count < 0 || i < count); i++) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s %ld", prefix, i);
        if (pauseUs > 0)
            usleep((useconds_t)pauseUs);
    }
    printf("done\n");
    return 0;
}
