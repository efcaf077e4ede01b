/* The host's IPC service: operator requests fetched on the main thread when
 * the IPC poll thread wakes the loop. */
#include <string.h>

#include <string>
#include <string_view>

#include "host/gwrun.h"
#include "runtime/tessald.h"

namespace {

// Shared by every function below: conn is null until gwrunIpcStart and again after gwrunIpcStop,
// payload and reply are string handles allocated in gwrunIpcStart, and closed is set once polling
// fails, after which ipcCallback does nothing until the next start.
gwMsgConnection *conn = nullptr;
runtimeProfile *ipcProfile = nullptr;
int payload = -1;
int reply = -1;
bool closed = false;

// Strips only trailing CR and LF; a NULL text gives an empty string.
std::string trimEnd(const char *text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

/* Tag names from the shell may carry its line end and blanks. */
std::string trimTag(std::string s)
{
    // Trailing blanks go first, then leading ones; text made only of blanks and tabs gives an
    // empty string.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t b = s.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b);
}

/* A line the router cannot carry would leave the requester waiting. */
const int kMaxReply = 65536;

// Set by gwrunIpcStart; replyName compares against it.
std::string clientName;

/* Replies go out under the name the request reached (it may carry a suffix),
 * unless that is not ours, as for a broadcast to "all". */
const char *replyName(const char *receiver)
{
    // The base is the text before the first '.', or all of it; receiver "gwrun.2" with client
    // "gwrun" is kept as "gwrun.2", while "all" is replaced by "gwrun".
    std::string_view r(receiver);
    std::string_view base = r.substr(0, r.find('.'));
    return base == clientName ? receiver : clientName.c_str();
}

void answer(const char *to, const char *as, int type)
{
    as = replyName(as);
    // The buffer is cut in place at kMaxReply-16 and the 15-character marker is appended, so a
    // long reply ends at 65535 characters.
    if (stringLen(reply) > kMaxReply) {
        stringText(reply)[kMaxReply - 16] = '\0';
        stringCats(reply, " ...(truncated)");
    }
    gwMsgReply(conn, to, as, type, reply);
}

void handle(const char *receiver, const char *sender, int type)
{
    // payload was filled by gwMsgPoll just before this call.
    std::string text = trimEnd(stringText(payload));
    switch (type) {
    case GW_MSG_STATSQUERY:
        gwrunStatsAnswer(text.c_str(), reply);
        answer(sender, receiver, GW_MSG_SUCCESS);
        break;
    case GW_MSG_GETNEXTCONTEXT: {
        int rc = gwrunContextAnswer(text.c_str(), reply);
        answer(sender, receiver, rc == 0 ? GW_MSG_SUCCESS : GW_MSG_FAIL);
        break;
    }
    case GW_MSG_LUACMD:
        gwrunLuaCommand(text.c_str(), reply);
        answer(sender, receiver, GW_MSG_SUCCESS);
        break;
    case GW_MSG_REMOTEGET: {
        // An unknown tag still gets a reply, "tag=" with an empty value.
        std::string tag = trimTag(text);
        stringPrintf(reply, "%s=%s", tag.c_str(), rtdbGetRequest(tag.c_str()));
        answer(sender, receiver, GW_MSG_SUCCESS);
        break;
    }
    case GW_MSG_REMOTESET: {
        // Only the first '=' splits; the value keeps any later '=' and its blanks, so "a = 5" sets
        // tag "a" to " 5". No reply is sent for a set, whether it is accepted or rejected.
        size_t eq = text.find('=');
        std::string tag = trimTag(text.substr(0, eq));
        if (eq == std::string::npos || tag.empty()) {
            gwsyslog(GWLOG_WARNING, GWLOG_MODULE_MSG, "%s bad set request '%s' from %s\n", "gwrunIpc", text.c_str(),
                     sender);
            break;
        }
        rtdbSetRequest(tag.c_str(), text.c_str() + eq + 1, 0);
        break;
    }
    case GW_MSG_POST: {
        char event[256];
        char param[1024];
        paramGetString(text.c_str(), "event", event, sizeof event);
        paramGetString(text.c_str(), "param", param, sizeof param);
        std::string name = trimTag(event);
        // The reply is FAIL when the event name is empty after trimming or eventPost returns
        // nonzero; an empty param is posted as NULL.
        int rc = -1;
        if (!name.empty())
            rc = eventPost(name.c_str(), param[0] ? param : nullptr, 0);
        stringPrintf(reply, "event=%s", name.c_str());
        answer(sender, receiver, rc == 0 ? GW_MSG_SUCCESS : GW_MSG_FAIL);
        break;
    }
    // These types get no reply.
    case GW_MSG_SUCCESS:
    case GW_MSG_NEWCLIENTBROADCAST:
        break; /* stray replies and announcements */
    default:
        gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_MSG, "%s unknown message type %d from %s\n", "gwrunIpc", type, sender);
        break;
    }
}

// Runs as the runtime callback: drains every queued message with a zero timeout until the poll
// reports a timeout, and returns how many it handled.
int ipcCallback(void *)
{
    if (!conn || closed)
        return 0;
    int handled = 0;
    char receiver[GW_MSG_NAME_SIZE];
    char sender[GW_MSG_NAME_SIZE];
    for (;;) {
        int type = 0;
        int rc = gwMsgPoll(conn, receiver, sender, &type, payload, 0);
        if (rc == GW_MSG_RESULT_TIMEOUT)
            break;
        if (rc != GW_MSG_RESULT_OK) {
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_MSG, "%s connection to the router lost (%d)\n", "gwrunIpc", rc);
            closed = true;
            break;
        }
        handle(receiver, sender, type);
        handled++;
    }
    return handled;
}

} // namespace

// A second start while connected does nothing; -1 when gwMsgInit yields no connection.
extern "C" int gwrunIpcStart(const char *name)
{
    if (conn)
        return 0;
    payload = stringAlloc(256);
    reply = stringAlloc(256);
    ipcProfile = runtimeNewCallback("ipc", ipcCallback, nullptr);
    gwMsgSetRuntimeWakeup(ipcProfile);
    clientName = name && *name ? name : GWRUN_CLIENT_NAME;
    conn = gwMsgInit(clientName.c_str());
    closed = false;
    /* lines that arrived during registration */
    runtimeWakeup(ipcProfile);
    return conn ? 0 : -1;
}

extern "C" void gwrunIpcStop(void)
{
    if (!conn)
        return;
    // The wakeup is detached before the connection is closed and the profile deleted, so nothing
    // wakes the callback being removed.
    gwMsgSetRuntimeWakeup(nullptr);
    gwMsgClose(conn);
    conn = nullptr;
    runtimeDeleteCallback(ipcProfile);
    ipcProfile = nullptr;
    stringFree(payload);
    stringFree(reply);
    payload = reply = -1;
}
