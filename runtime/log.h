/* Logging client: gwsyslog with priority threshold and module mask, written
 * to the log FIFO, the system log or a plain stream; the shared fatal-stop
 * machinery (assertions, halts, backtraces). */
#ifndef TESSALD_RUNTIME_LOG_H
#define TESSALD_RUNTIME_LOG_H

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GWLOG_EMERG 0
#define GWLOG_ALERT 1
#define GWLOG_CRIT 2
#define GWLOG_ERR 3
#define GWLOG_WARNING 4
#define GWLOG_NOTICE 5
#define GWLOG_INFO 6
#define GWLOG_DEBUG 7
#define GWLOG_RAW 0x100

#define GWLOG_MODULE_APP 1
#define GWLOG_MODULE_RUNTIME 2
#define GWLOG_MODULE_MEM 4
#define GWLOG_MODULE_DATA 8
#define GWLOG_MODULE_NET 16
#define GWLOG_MODULE_MQTT 64
#define GWLOG_MODULE_FIELDBUS 256
#define GWLOG_MODULE_SERIAL 512
#define GWLOG_MODULE_CHRONODB 1024
#define GWLOG_MODULE_MSG 2048
#define GWLOG_MODULE_ALL 65535

#define GWLOG_LOCAL0 0
#define GWLOG_REMOTE0 1

#define GWLOG_FIFO "/tmp/logfifo"
#define GWLOG_BACKTRACE_FILE "/var/run/tessald/backtrace"

void gwsyslog(int priority, int module, const char *format, ...) __attribute__((format(printf, 3, 4)));
void gwvsyslog(int priority, int module, const char *format, va_list ap);
void gwopenlog(const char *ident, int options, int facility);
void gwcloselog(void);
void gwsetdefaultlog(FILE *stream);
void gwloglevelset(const char *ident, const char *name);
void gwloglevelincrease(int n);
int gwloglevelget(void);
void gwlogMaskSet(int mask);
int gwcurrentLogMaskGet(void);
void gwlogPosition(const char *script, int line);
int gwlogBackTrace(void);
int gwlogDebuggerAttached(void);
int gwlogForceDebugger(void);
void gwlogGdb(void);

/* Room for any record gwlogFormatRecord writes. */
#define GWLOG_RECORD_SIZE (4096 + 128)

/* Formats the log FIFO record of a message for a component, as the log
 * writes it (for processes that copy their own messages into the event log);
 * returns its length or -1. */
int gwlogFormatRecord(char *rec, int size, const char *component, int priority, const char *message);

/* The ident given to gwopenlog for the log FIFO, or null. */
const char *gwlogComponent(void);

/* The four-character name of a priority 0..9 ("????" otherwise). */
const char *gwlogPriorityName(int priority);

/* Fatal stops shared by every module: "Assertion failed file %s line %d" and
 * "Program halted in file %s at line %d", then debugger stop or backtrace and
 * exit status 1. */
void gwlogAssertFail(const char *file, int line) __attribute__((noreturn));
void gwlogHalt(const char *file, int line) __attribute__((noreturn));

/* The threshold, read inline so that disabled messages cost one comparison. */
extern int gwlogThreshold;

#ifdef __cplusplus
}
#endif

#define gwsyslog(priority, ...) \
    ((((priority) & 0xFF) > gwlogThreshold) ? (void)0 : (gwsyslog)((priority), __VA_ARGS__))

/* Fatal assertion naming the module's source file text and the line. */
#define GW_ASSERT(cond, file)                       \
    do {                                            \
        if (__builtin_expect(!(cond), 0))           \
            gwlogAssertFail((file), __LINE__);      \
    } while (0)

#endif
