/* chronoctl: create, fill, modify, query and list time-series stores. */
#include "chronodb/chronodb.h"
#include "runtime/arg.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Program name used in usage messages; main replaces it with argv[0].
const char *prog = "chronoctl";

/* Conversion failures end the program with status 255 before the store is
 * touched. */
uint32_t toUint(const char *s)
{
    char *end = nullptr;
    errno = 0;
    // Parses base-10 text; leading digits are enough, so "12abc" gives 12. Any '-' anywhere in the
    // text is rejected, because strtoull would otherwise wrap a negative number to a large
    // unsigned one. Values above UINT32_MAX are also rejected.
    unsigned long long v = strtoull(s, &end, 10);
    if (end == s) {
        fprintf(stderr, "No digits were found\n");
        exit(255);
    }
    if (errno == ERANGE || v > UINT32_MAX || strchr(s, '-')) {
        fprintf(stderr, "Could't convert to uint\n");
        exit(255);
    }
    return static_cast<uint32_t>(v);
}

double toDouble(const char *s)
{
    char *end = nullptr;
    errno = 0;
    // strtod also ignores trailing text. It sets ERANGE on underflow as well as overflow, and
    // either case ends the program.
    double v = strtod(s, &end);
    if (end == s) {
        fprintf(stderr, "No digits were found\n");
        exit(255);
    }
    if (errno == ERANGE) {
        fprintf(stderr, "Sample would have caused overflow/underflow\n");
        exit(255);
    }
    return v;
}

/* A number when the text starts with digits, else -1. */
int numberOrFail(const char *s)
{
    char *end = nullptr;
    errno = 0;
    // A negative number is returned unchanged, so callers that treat a result below 0 as failure
    // reject it too.
    long v = strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return -1;
    return static_cast<int>(v);
}

// One command: its name, the minimum number of arguments after the name (extra ones are ignored),
// and a usage format that takes the program name.
struct Command {
    const char *name;
    int args;
    const char *usage;
};

const Command commands[] = {
    {"create", 4, "Usage: %s create path slot_size slot_count data_type\n"},
    {"insert_text", 7, "Usage: %s insert_text path ts_sec ts_usec lat long seq sample\n"},
    {"insert_double", 7, "Usage: %s insert_double path ts_sec ts_usec lat long seq sample\n"},
    {"dump", 1, "Usage: %s dump path\n"},
    {"info", 1, "Usage: %s info path\n"},
    {"modifyts", 4, "Usage: %s modifyts path index sec usec\n"},
    {"modify_double", 3, "Usage: %s modify_double path index sample\n"},
    {"query", 2, "Usage: %s query path ts_sec\n"},
    {"queryjs", 6, "Usage: %s queryjs path ts_sec_start ts_sec_end maxSamples stepDuration function\n"},
    {"querystepjs", 5, "Usage: %s querystepjs path ts_sec_start ts_sec_end step_sec function\n"},
    {"querylastjs", 1, "Usage: %s querylastjs path\n"},
};

int insert(char **a, bool text)
{
    const char *path = a[0];
    // Arguments in order: path, sec, usec, lat, long, seq, sample. Every number is converted
    // before the store is opened, so bad input exits with 255 and the store is never touched.
    uint32_t sec = toUint(a[1]);
    uint32_t usec = toUint(a[2]);
    float lat = static_cast<float>(toDouble(a[3]));
    float lon = static_cast<float>(toDouble(a[4]));
    uint32_t seq = toUint(a[5]);
    double value = 0;
    if (!text)
        value = toDouble(a[6]);
    int h = chronodbOpenLast(path);
    if (h < 0)
        return 255;
    // A text sample passes the argument string itself. A double sample passes the address of the
    // value parsed above.
    chronodbStore(h, sec, usec, seq, text ? static_cast<const void *>(a[6]) : &value, lat, lon);
    chronodbClose(h);
    return 0;
}

int query(char **a)
{
    uint32_t sec = toUint(a[1]);
    int h = chronodbOpenLast(a[0]);
    if (h < 0)
        return 255;
    int data = -1;
    uint32_t size = 0;
    // The handle's data is read as chronodbOpenStore to learn the data type. The result handle
    // holds a string for text stores and eight bytes of a double otherwise, and it is freed after
    // printing.
    const chronodbOpenStore *s = static_cast<const chronodbOpenStore *>(memGetData(h));
    bool text = s->header->dataType == CHRONODB_TYPE_TEXT;
    // When no sample lies at or after sec, nothing is printed and the exit status is still 0.
    if (chronodbQuery(h, sec, &data, &size) == 0) {
        if (text) {
            printf("result=%s\n", static_cast<const char *>(memGetData(data)));
        } else {
            double v;
            memcpy(&v, memGetData(data), sizeof v);
            char buf[64];
            snprintf(buf, sizeof buf, "%f", v);
            printf("result=%s\n", buf);
        }
        memFree(data);
    }
    chronodbClose(h);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    gwsetdefaultlog(stderr);
    prog = argv[0];
    int debug = 0;
    argOption options[] = {
        {&debug, 'd', nullptr, nullptr, "switch on debug output"},
        ARG_END,
    };
    argProgram program = {"chronoctl", "chronoctl [-v] <cmd> [ <args> ]"};
    // argParse consumes the options it recognises and rewrites argc and argv, so argv[1] is the
    // command afterwards.
    argParse(&argc, &argv, options, &program, 0);

    if (argc < 2) {
        fprintf(stderr, "Args needed\n");
        return 1;
    }
    const char *cmd = argv[1];
    const Command *c = nullptr;
    for (const Command &k : commands)
        if (strcmp(k.name, cmd) == 0)
            c = &k;
    if (!c) {
        // An unknown command is reported on stdout and exits with status 0, unlike missing
        // arguments, which exit with 1.
        printf("Unknown command %s\n", cmd);
        return 0;
    }
    // Example: "dump" needs 1 argument, so "chronoctl dump" (argc 2) prints the usage line and
    // exits with 1.
    if (argc - 2 < c->args) {
        fprintf(stderr, c->usage, prog);
        fprintf(stderr, "Args needed\n");
        return 1;
    }
    char **a = argv + 2;
    const char *name = c->name;

    if (strcmp(name, "create") == 0) {
        uint32_t size = toUint(a[1]);
        uint32_t count = toUint(a[2]);
        uint32_t type;
        // Type names are matched exactly, so the case must match.
        if (strcmp(a[3], "double") == 0)
            type = CHRONODB_TYPE_DOUBLE;
        else if (strcmp(a[3], "text") == 0)
            type = CHRONODB_TYPE_TEXT;
        else {
            fprintf(stderr, "Expected double or text format, got %s\n", a[3]);
            return 255;
        }
        return chronodbCreate(a[0], size, count, type) == 0 ? 0 : 255;
    }
    if (strcmp(name, "insert_text") == 0)
        return insert(a, true);
    if (strcmp(name, "insert_double") == 0)
        return insert(a, false);
    if (strcmp(name, "dump") == 0) {
        chronodbDump(a[0]);
        return 0;
    }
    if (strcmp(name, "info") == 0) {
        chronodbInfo(a[0]);
        return 0;
    }
    if (strcmp(name, "modifyts") == 0) {
        uint32_t index = toUint(a[1]);
        uint32_t sec = toUint(a[2]);
        uint32_t usec = toUint(a[3]);
        chronodbModifyTS(a[0], index, sec, usec);
        return 0;
    }
    if (strcmp(name, "modify_double") == 0) {
        uint32_t index = toUint(a[1]);
        double v = toDouble(a[2]);
        chronodbModifyData(a[0], index, &v);
        return 0;
    }
    if (strcmp(name, "query") == 0)
        return query(a);
    if (strcmp(name, "queryjs") == 0) {
        uint32_t start = toUint(a[1]);
        uint32_t end = toUint(a[2]);
        uint32_t maxSamples = toUint(a[3]);
        uint32_t step = toUint(a[4]);
        // queryjs tries the function name first and then a number; querystepjs does it the other
        // way round. A numeric function is not range-checked here, but chronodbExportJsonRange
        // rejects values outside none..decibelAvg.
        int function = chronodbStrToFunction(a[5]);
        if (function == CHRONODB_FUNC_INVALID) {
            function = numberOrFail(a[5]);
            if (function < 0) {
                fprintf(stderr, "Unknown function %s\n", a[5]);
                return 255;
            }
        }
        return chronodbExportJsonRange(a[0], start, end, maxSamples, step, function, nullptr, stdout) == 0 ? 0 : 255;
    }
    if (strcmp(name, "querystepjs") == 0) {
        uint32_t start = toUint(a[1]);
        uint32_t end = toUint(a[2]);
        uint32_t step = toUint(a[3]);
        int function = numberOrFail(a[4]);
        if (function < 0) {
            function = chronodbStrToFunction(a[4]);
            if (function == CHRONODB_FUNC_INVALID) {
                fprintf(stderr, "Unknown function %s\n", a[4]);
                return 255;
            }
        }
        // maxSamples is passed as 0, so every step yields its own entry.
        return chronodbExportJsonRange(a[0], start, end, 0, step, function, nullptr, stdout) == 0 ? 0 : 255;
    }
    /* querylastjs */
    return chronodbExportJsonLast(a[0], nullptr, stdout) == 0 ? 0 : 255;
}
