/* Fixed system paths and ports, relocatable for tests and side-by-side stacks.
 *
 * Every fixed path of the system ("/etc/tessald/tessald.conf", "/tmp/logfifo",
 * "/var/chronodb", ...) goes through pathFixed(): when the environment variable
 * TESSALD_ROOT is set, its value is put in front of the path. Paths given by a
 * user or a script are used as given and never pass through here. */
#ifndef TESSALD_RUNTIME_PATH_H
#define TESSALD_RUNTIME_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* The root prefix ("" when TESSALD_ROOT is unset). */
const char *pathRoot(void);

/* The fixed path with the root prefix; the text stays valid for the life of
 * the process. */
const char *pathFixed(const char *fixed);

/* A fixed port, overridden by the environment variable envName when that holds
 * a number in 1..65535. */
int pathPort(const char *envName, int defaultPort);

#define PATH_IPC_PORT_ENV "TESSALD_IPC_PORT"
#define PATH_COAP_PORT_ENV "TESSALD_COAP_PORT"
#define pathIpcPort() pathPort(PATH_IPC_PORT_ENV, 4242)
#define pathCoapPort() pathPort(PATH_COAP_PORT_ENV, 5683)

/* Creates every missing directory of the path's directory part (mode 0755);
 * returns 0 or -1. */
int pathMakeParents(const char *path);

#ifdef __cplusplus
}
#endif
#endif
