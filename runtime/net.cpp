#include "runtime/net.h"
void netInit(void) {}
int netListen(int) { return -1; }
int netListenAddress(const char *, int) { return -1; }
int netAccept(int) { return -2; }
int netConnect(const char *, int) { return -2; }
int netExternal(int) { return -2; }
int netSetCallback(int, netCallback, void *) { return -2; }
int netPoll(int) { return -1; }
void netPollRescan(int) {}
int netRead(int, int) { return -2; }
int netReadRaw(int, int, int) { return -2; }
int netWrite(int, const char *) { return -2; }
int netWriteRaw(int, const void *, int) { return -2; }
int netReadable(int) { return -2; }
int netWritable(int) { return -2; }
int netConnected(int) { return 1; }
int netReadPoll(int) { return -2; }
int netWritePoll(int) { return -2; }
int netExceptPoll(int) { return -2; }
int netReadDepth(int) { return -2; }
int netWriteDepth(int) { return -2; }
int netClose(int) { return 1; }
