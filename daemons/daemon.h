/* Daemon support shared by the framework's daemons: daemonizing with a pid
 * file, checking for a running instance, forking children that leave the
 * parent's pid file alone, real-time scheduling, one common signal handler,
 * and the client side of the software watchdog. */
#ifndef TESSALD_DAEMONS_DAEMON_H
#define TESSALD_DAEMONS_DAEMON_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default pid file directory (through pathFixed) and the watchdog FIFO. */
#define DAEMON_PID_DIR "/var/run/tessald"
#define WATCHDOG_FIFO "/tmp/watchdogfifo"
#define DAEMON_PID_PATH_MAX 4096

/* One watchdog request: 12 bytes, machine byte order, no padding.
 * A timeout of 0 deletes the (pid, auxid) timer. */
typedef struct watchdogRequest {
    int32_t pid;
    int32_t auxid;
    int32_t timeout;
} watchdogRequest;

/* Callbacks run by the common signal handler. The crash function has the
 * signature of gwlogBackTrace so daemons can pass it directly. */
typedef void (*daemonCleanupFunc)(void);
typedef int (*daemonCrashFunc)(void);

/* Unless foreground: fork (the parent exits 0) and start a new session.
 * Then chdir("/"), umask(0), create the pid file (pidfilePath, or
 * DAEMON_PID_DIR/pidfileName when null) and remove it at normal exit.
 * Returns 0 or -1. */
int daemonize(const char *name, const char *pidfilePath, const char *pidfileName, int foreground);

/* Creates the pid file holding "<pid>\n"; -1 if it exists or can't be written. */
int pidfileCreate(const char *path);

/* The pid recorded in the file if that process exists, else 0. */
int daemonRunning(const char *pidfilePath);

/* fork(); the child no longer owns the parent's pid file. */
pid_t daemonFork(void);

/* Removes the pid file if this process owns it. */
void daemonQuit(void);

/* SCHED_FIFO at priority 10; logs and exits with status 1 on failure. */
int daemonSchedRealtime(void);

/* Installs the common handler for SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGSEGV
 * (only with a crash function), SIGABRT, SIGXCPU, SIGXFSZ and SIGFPE.
 * quit and reconfigure are set to 1 by the handler; either callback may be
 * null. Exits with status 1 if a handler can't be installed. */
void daemonSignalHandlersRegister(volatile int *quit, volatile int *reconfigure, daemonCleanupFunc cleanup,
                                  daemonCrashFunc crash);

/* The name given to daemonize ("" before). */
const char *daemonName(void);

/* The default pid file path for a pid file name: DAEMON_PID_DIR "/%s". */
const char *daemonPidfileDefault(const char *pidfileName, char *buffer, int size);

/* Sends one watchdog request (getpid(), auxid, timeout) to the monitor;
 * 0 or -1 (e.g. no monitor reading the FIFO). */
int watchdogTimerSet(int auxid, int timeout);

/* watchdogTimerSet(auxid, 0). */
int watchdogTimerCancel(int auxid);

#ifdef __cplusplus
}
#endif
#endif
