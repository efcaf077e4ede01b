/* Command-line switches: argParse consumes single-letter switches from the
 * front of a command line according to an option table, "~" negates a
 * counting switch, "-?" prints the help screen. */
#ifndef TESSALD_RUNTIME_ARG_H
#define TESSALD_RUNTIME_ARG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One switch; a table ends with an entry whose description is NULL. */
typedef struct argOption {
    int *counter;            /* incremented (decremented when negated), or NULL */
    char letter;             /* switch character */
    int *number;             /* receives a numeric argument (0x.. is hex), or NULL */
    char **text;             /* receives a text argument, or NULL */
    const char *description; /* help text */
} argOption;

#define ARG_END {NULL, 0, NULL, NULL, NULL}

/* Program name (shown as application name) and usage line. */
typedef struct argProgram {
    const char *name;
    const char *usage;
} argProgram;

/* Set to 1 when the help screen is printed / an unknown switch is met;
 * both cleared at the start of each switch. */
extern int help;
extern int wrong_param;

/* Consumes the switches at the front of *argv (argv[0] is the program),
 * shifting the rest down and reducing *argc. Prints the help screen (exit 0)
 * on "-?" or when no more than `minimum` words remain; unknown switches and
 * missing arguments print a message and exit with status 1. */
void argParse(int *argc, char ***argv, const argOption *options, const argProgram *program,
              int minimum);

/* Prints the help screen and exits with status 0. */
void argHelp(const argOption *options, const argProgram *program) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif
