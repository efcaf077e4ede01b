#include "runtime/gwmsg.h"
int runtimeIPCSuccess;
int runtimeIPCDisconnect;
int runtimeIPCBacklog;
gwMsgConnection *gwMsgInit(const char *) { return nullptr; }
gwMsgConnection *gwMsgRemoteInit(const char *, const char *) { return nullptr; }
gwMsgConnection *gwMsgRemoteInitPayload(const char *, const char *, const char *) { return nullptr; }
int gwMsgSend(gwMsgConnection *, const char *, const char *, int, int) { return 0; }
int gwMsgRequest(gwMsgConnection *, const char *, const char *, int, int) { return 3; }
int gwMsgReply(gwMsgConnection *, const char *, const char *, int, int) { return 0; }
int gwMsgGet(gwMsgConnection *, char *, char *, int *, int) { return 3; }
int gwMsgPoll(gwMsgConnection *, char *, char *, int *, int, int) { return 3; }
void gwMsgTimeoutSet(gwMsgConnection *, int) {}
void gwMsgSetRuntimeWakeup(void *) {}
void gwMsgClose(gwMsgConnection *) {}
int gwMsgParse(const char *, char *, char *, int *, int *, int) { return 0; }
