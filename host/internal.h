/* Shared between the host's own modules; not for plug-ins. */
#ifndef TESSALD_HOST_INTERNAL_H
#define TESSALD_HOST_INTERNAL_H

#include <string>

/* Main thread: set by gwrunInit; before that every thread counts as main. */
void hostSetMainThread(void);
bool hostOnMainThread(void);

/* Wakes the main loop (set by the core; a no-op until then). */
void hostSetWake(void (*wake)(void));
void hostWake(void);

/* Runs trap callbacks queued by writes from other threads or nested too
 * deep; returns how many ran. Main thread only. */
int rtdbRunDeferred(void);
bool rtdbDeferredPending(void);
/* Forgets every tag and trap (shutdown, tests). */
void rtdbReset(void);

/* Answers for the "listpools" statistics: name and element count. */
struct hostPool {
    std::string name;
    int elements;
};

/* The rules statistics query, or null. */
typedef int (*gwrunStatsQueryFunction)(int index, int string);
gwrunStatsQueryFunction hostRuleStatsQuery(void);

#endif
