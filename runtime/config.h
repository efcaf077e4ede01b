/* Configuration file: key=value lines read once into memory, queried by key
 * with a default. Lines starting with '#' are comments; nothing is trimmed. */
#ifndef TESSALD_RUNTIME_CONFIG_H
#define TESSALD_RUNTIME_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Default path (passed through pathFixed when no other path was set). */
#define CONFIG_FILE "/etc/tessald/tessald.conf"
#define CONFIG_PATH_MAX 4096
#define CONFIG_LINE_MAX 4096

/* Replaces the path of the configuration file (up to 4,096 characters). */
void configSetFile(const char *path);
/* The path the next configReadFile uses. */
const char *configGetFile(void);
/* Reads (or rereads) the file; a missing file logs a warning, defaults apply. */
void configReadFile(void);
/* Value of the first entry with exactly this key, else the default. Valid
 * until the next read or close. */
const char *configValue(const char *key, const char *def);
/* Next entry with this key after the one returned last (one position shared
 * by all keys); NULL at the end, after which it starts over. */
const char *configValueR(const char *key);
/* Frees every entry and marks the file as not read. */
void configCloseFile(void);

#ifdef __cplusplus
}
#endif
#endif
