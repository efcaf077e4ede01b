/*
 * Parses the switches at the front of a command line against a caller-supplied table that ends in
 * an entry with a NULL description. Counts, numbers and text are stored through the table's
 * pointers. argParse walks switch words from argv[1], hands each letter to handleSwitch, and
 * removes the consumed words from argv so the caller sees only the remaining arguments. Help and
 * error paths call exit, so argParse returns only when parsing succeeded.
 */
#include "runtime/arg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef TESSALD_VERSION
#define TESSALD_VERSION "unknown"
#endif
#ifndef TESSALD_GIT_TAG
#define TESSALD_GIT_TAG "v" TESSALD_VERSION
#endif
#ifndef TESSALD_BUILD_TIME
#define TESSALD_BUILD_TIME __DATE__ " " __TIME__
#endif

// Global flags for other code: handleSwitch clears both for every letter, argHelp sets help and an
// unknown letter sets wrong_param just before exiting.
int help;
int wrong_param;

void argHelp(const argOption *options, const argProgram *program)
{
    help = 1;
    printf("\n\ttessald - gateway framework for embedded Linux\n\n");
    printf("\t** Application Name : %s\n", program && program->name ? program->name : "");
    printf("\t** Version : %s\n", TESSALD_VERSION);
    printf("\t** Build time : %s\n", TESSALD_BUILD_TIME);
    printf("\t** git tag : %s\n\n", TESSALD_GIT_TAG);
    printf("Usage:\n\t%s\n\n", program && program->usage ? program->usage : "");
    printf("Where:\n");
    // Stops at the terminating entry; a NULL table prints no switches.
    for (const argOption *o = options; o && o->description; o++)
        printf("\t%c - %s\n", o->letter, o->description);
    printf("\nA tilde (~) before an argument negates it\n");
    fflush(stdout);
    exit(0);
}

namespace {

// Prints the message with the offending letter and ends the process with status 1.
[[noreturn]] void fail(const char *format, char letter)
{
    printf(format, letter);
    printf("\n");
    fflush(stdout);
    exit(1);
}

/* Handles one switch letter; returns 1 when it consumed `next`. */
int handleSwitch(char letter, int negated, const char *next, const argOption *options,
                 const argProgram *program)
{
    help = 0;
    wrong_param = 0;
    if (letter == '?')
        argHelp(options, program);
    const argOption *o = options;
    while (o && o->description && o->letter != letter)
        o++;
    // Reaching the terminator means the letter is not in the table.
    if (!o || !o->description) {
        wrong_param = 1;
        fail("Unknown option '%c', use -? for help", letter);
    }
    // The counter is updated even when the same entry also takes a number or text.
    if (o->counter)
        *o->counter += negated ? -1 : 1;
    if (o->number) {
        if (!next)
            fail("Switch '%c' needs an argument", letter);
        // strtol with base 16 accepts the 0x prefix, so "0x1F" gives 31; other text is read as
        // decimal and stops at the first non-digit.
        int base = strncmp(next, "0x", 2) == 0 ? 16 : 10;
        *o->number = (int)strtol(next, nullptr, base);
        return 1;
    }
    if (o->text) {
        if (!next)
            fail("Switch '%c' needs an argument", letter);
        *o->text = const_cast<char *>(next);
        return 1;
    }
    return 0;
}

} // namespace

void argParse(int *argc, char ***argv, const argOption *options, const argProgram *program, int minimum)
{
    char **v = *argv;
    // With no arguments at all, a minimum of 0 returns quietly and a larger minimum shows the help
    // screen.
    if (*argc < 2) {
        if (minimum < *argc)
            return;
        argHelp(options, program);
    }
    while (*argc > 1 && v[1] && v[1][0] == '-') {
        const char *next = *argc > 2 ? v[2] : nullptr;
        int consumed = 0, negated = 0;
        // Letters of one word are handled in order until one takes the next word as its argument;
        // letters after that one are ignored. "~" negates only the letter right after it.
        for (const char *c = v[1] + 1; *c && !consumed; c++) {
            if (*c == '~') {
                negated = 1;
                continue;
            }
            consumed = handleSwitch(*c, negated, next, options, program);
            negated = 0;
        }
        // Example: argc 4 with "-n 5 x" drops two words; the loop copies x and the terminating
        // argv[4] down to argv[1] and argv[2], leaving argc 2. A lone "-" drops just itself.
        int drop = 1 + consumed;
        for (int i = 1; i + drop <= *argc; i++)
            v[i] = v[i + drop];
        *argc -= drop;
    }
    // After the switches, having no more than minimum words left, the program name included, shows
    // help.
    if (*argc <= minimum)
        argHelp(options, program);
}
