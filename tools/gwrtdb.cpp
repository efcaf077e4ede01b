/* gwrtdb: read or write one tag of the script runtime from the command line. */
#include "runtime/gwmsg.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

int main(int argc, char **argv)
{
    memInit();
    gwMsgConnection *conn = gwMsgInit("gwrtdb");

    if (argc < 3) {
        printf("Usage: gwrtdb [SET|GET] <tag> [<value>]\n");
        return 1;
    }
    // Case-insensitive, so "SET", "set" and "Set" all match.
    bool set = strcasecmp(argv[1], "set") == 0;
    bool get = strcasecmp(argv[1], "get") == 0;
    if (!set && !get) {
        printf("Please specify set or get\n");
        return 1;
    }
    const char *tag = argv[2];
    int status = 0;
    int text = stringAlloc(256);
    if (get) {
        stringCopy(text, tag);
        // The same string handle carries the tag out and receives the reply.
        int res = gwMsgRequest(conn, "gwrun", nullptr, GW_MSG_REMOTEGET, text);
        if (res != 0) {
            fprintf(stderr, "gwrtdb: get %s failed, code=%d\n", tag, res);
            status = 1;
        } else {
            /* The reply is tag=value; print what follows "tag=". */
            const char *reply = stringText(text);
            // E.g. tag "temp" with reply "temp=21": skip is 5 and "21" is printed; a reply shorter
            // than skip prints nothing.
            size_t skip = strlen(tag) + 1;
            if (strlen(reply) >= skip)
                printf("%s\n", reply + skip);
        }
    } else {
        if (argc < 4) {
            printf("Please supply a value to set\n");
            stringFree(text);
            return 1;
        }
        stringPrintf(text, "%s=%s", tag, argv[3]);
        // Its result is not looked at, so a set exits with status 0 once the arguments are valid.
        gwMsgSend(conn, "gwrun", nullptr, GW_MSG_REMOTESET, text);
    }
    stringFree(text);
    gwMsgClose(conn);
    // Nonzero only when the get request returned an error.
    return status;
}
