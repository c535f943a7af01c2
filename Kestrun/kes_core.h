/*
 * Kestrun's portable core: the switch of the standard Windows boot names
 * (\boot\BCD, \sources, \efi\microsoft) between the installers of a FAT32
 * drive, and the companion files it reads and writes:
 *   /boot/ZAM_KES_EFI.COM  entries: one hex-encoded line per installer
 *   /boot/KESTRUN.COM      state: the own names of the installer that holds
 *                          the standard names now
 *   /efi/boot/error.log    log of the latest run
 * Plain C without a C library, over the platform interface of kes_platform.h.
 */
#ifndef KESTRUN_KES_CORE_H
#define KESTRUN_KES_CORE_H

#include "kes_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buffers and bounds. */
#define KES_NAME_SIZE 100        /* every name buffer: 99 characters and the terminator */
#define KES_LINE_SIZE 512        /* raw and decoded entries line; also log line, command line */
#define KES_LINE_MAX 511         /* characters of a stored entries line */
#define KES_STATE_READ_SIZE 2048 /* bytes of the state file that are read */
#define KES_STATE_PART_SIZE 112  /* last "\" part of a state value, line end included */
#define KES_STATE_TEXT_SIZE 2048 /* the state file's text as written */
#define KES_CMD_SIZE 512         /* one shell command line */

#define KES_MAX_BCD 93           /* chosen installer: boot store name in \boot */
#define KES_MAX_SRC 98           /* setup folder name at the root */
#define KES_MAX_EFI 94           /* UEFI boot folder name in \efi */
#define KES_MAX_ACTIVE_BCD 97    /* names read from the state file */
#define KES_MAX_ACTIVE_SRC 99
#define KES_MAX_ACTIVE_EFI 99

#define KES_LOG_PATH "/efi/boot/error.log"
#define KES_STATE_PATH "/boot/KESTRUN.COM"
#define KES_STATE_NEW_PATH "/boot/KESTRUN.NEW"
#define KES_ENTRIES_PATH "/boot/ZAM_KES_EFI.COM"

/* One own name. `too_long` is set when the value read did not fit the buffer;
 * `text` is then empty and the name is refused before anything is renamed. */
typedef struct kes_name {
    char text[KES_NAME_SIZE];
    int too_long;
} kes_name;

/* One rename that was carried out, kept so that a failed switch can be undone. */
typedef struct kes_rename {
    char from[KES_STATE_PART_SIZE];
    char to[KES_STATE_PART_SIZE];
} kes_rename;

typedef struct kes_state {
    const kes_platform *platform;
    int log_handle; /* -1: no log */
    /* The chosen installer's own names, from its entry. */
    kes_name bcd_name, src_name, efi_name;
    /* The own names of the installer that holds the standard names now. */
    kes_name active_bcd, active_src, active_efi;
    /* "\boot\<bcd>", "\<src>", "\efi\<efi>". */
    char bcd_path[KES_NAME_SIZE], src_path[KES_NAME_SIZE], efi_path[KES_NAME_SIZE];
    /* Renames done by this run, in order. */
    kes_rename done[8];
    int done_count;
} kes_state;

/* An empty state over a platform (no log open). */
void kes_state_init(kes_state *st, const kes_platform *platform);

/*
 * The whole program: argc counts the program name, argv[1] is the installer
 * ID (UTF-8). Returns 0 when the chosen installer holds the standard names at
 * the end or nothing had to be done, -1 on failure (see the log).
 */
int kes_main(const kes_platform *platform, int argc, const char *const *argv);

/*
 * Looks up the entry of `id` in the entries file and fills bcd_name,
 * src_name, efi_name from it. 1 when found, -1 otherwise (also when the file
 * cannot be opened).
 */
int kes_find_entry(kes_state *st, const char *id);

/* Reads the state file into active_bcd, active_src, active_efi. 0, or -1
 * after logging the reason. */
int kes_read_active_set(kes_state *st);

/*
 * Replaces the state file with the chosen installer's names. The new text
 * goes to /boot/KESTRUN.NEW first; only when that is complete is the old file
 * removed and the new one renamed into place. Returns the number of bytes of
 * the state text; -1 when the old state file is untouched (nothing could be
 * written); -2 when the old file is gone and the new state is left in
 * /boot/KESTRUN.NEW (kes_read_active_set reads it from there).
 */
int kes_write_active_set(kes_state *st);

/* The state file's text for the chosen installer's names; its length, or -1
 * when it does not fit `capacity`. */
int kes_format_active_set(const kes_state *st, char *out, int capacity);

/* Appends one line to the log: local time "%Y-%m-%dT%H:%M:%S", TAB, message, LF. */
void kes_log(kes_state *st, const char *message);

/*
 * Whether `name` may stand in a path and a shell command line: one path
 * component of letters, digits and "_ - . ~ ( ) +", at most `max_length`
 * characters, not made of dots only and not ending with a dot (FAT drops
 * trailing dots, so such a name would address another item).
 */
int kes_name_is_safe(const char *name, int max_length);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_KES_CORE_H */
