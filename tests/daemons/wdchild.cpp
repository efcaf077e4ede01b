/* A watched test child: daemon-style start with a pid file, renews its
 * watchdog timer, and can stop renewing or ignore SIGQUIT on request. */
#include "daemons/daemon.h"
#include "runtime/log.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

static volatile int quitFlag;
static volatile int reconfFlag;

int main(int argc, char **argv)
{
    std::string name = "wdchild";
    int auxid = 1, timeout = 30, renewMs = 100, renewals = -1, ignoreQuit = 0;
    const char *startsFile = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "n:a:t:r:k:ql:")) != -1) {
        switch (opt) {
        case 'n': name = optarg; break;
        case 'a': auxid = atoi(optarg); break;
        case 't': timeout = atoi(optarg); break;
        case 'r': renewMs = atoi(optarg); break;
        case 'k': renewals = atoi(optarg); break;
        case 'q': ignoreQuit = 1; break;
        case 'l': startsFile = optarg; break;
        default: return 2;
        }
    }
    if (daemonize(name.c_str(), nullptr, (name + ".pid").c_str(), 1) < 0)
        return 1;
    daemonSignalHandlersRegister(&quitFlag, &reconfFlag, nullptr, nullptr);
    if (ignoreQuit)
        signal(SIGQUIT, SIG_IGN);
    if (startsFile) {
        FILE *f = fopen(startsFile, "a");
        if (f) {
            fprintf(f, "%d\n", (int)getpid());
            fclose(f);
        }
    }
    while (!quitFlag) {
        if (renewals != 0) {
            watchdogTimerSet(auxid, timeout);
            if (renewals > 0)
                renewals--;
        }
        struct timespec ts = {renewMs / 1000, (renewMs % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    watchdogTimerCancel(auxid);
    return 0;
}
