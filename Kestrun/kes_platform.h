/*
 * What Kestrun's core needs from the machine it runs on. Two implementations:
 * kes_uefi.c (the UEFI Shell's protocols, the real program) and kes_host.c (a
 * folder on the build machine that behaves like a FAT drive and like the
 * shell's `mv`, for tests).
 *
 * Paths are absolute on the drive the program runs from, with "/" or "\" as
 * separators ("/boot/KESTRUN.COM", "\sources"); a platform accepts both.
 * File handles are small non-negative integers.
 */
#ifndef KESTRUN_KES_PLATFORM_H
#define KESTRUN_KES_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

enum kes_stat_kind {
    KES_STAT_NONE = 0, /* nothing of that name (or it cannot be looked at) */
    KES_STAT_FILE = 1,
    KES_STAT_DIR = 2
};

/* A local date and time of day, as the firmware clock gives it. */
typedef struct kes_time {
    int year, month, day, hour, minute, second;
} kes_time;

typedef struct kes_platform {
    void *ctx;
    /* Removes a file or an empty folder. 0, or -1 on failure. */
    int (*remove)(void *ctx, const char *path);
    /* Opens a file for writing at its end, creating it when missing. Handle or -1. */
    int (*open_append)(void *ctx, const char *path);
    /* Creates a file for writing (an existing one is emptied). Handle or -1. */
    int (*create)(void *ctx, const char *path);
    /* Opens an existing file for reading. Handle or -1 (also for a folder). */
    int (*open_read)(void *ctx, const char *path);
    /* Bytes read (0 at the end), or -1. */
    long (*read)(void *ctx, int handle, void *buffer, unsigned long size);
    /* Bytes written, or -1. */
    long (*write)(void *ctx, int handle, const void *buffer, unsigned long size);
    /* 0, or -1 when the file could not be closed (its data may be lost). */
    int (*close)(void *ctx, int handle);
    /* One of enum kes_stat_kind. */
    int (*stat)(void *ctx, const char *path);
    /* Runs one UEFI Shell command line and waits for it. 0 when it ran, with
     * the command's own status (0 = success) in *status; -1 when it could not
     * be run at all. */
    int (*execute)(void *ctx, const char *command_line, long *status);
    /* The local date and time of now. */
    void (*local_time)(void *ctx, kes_time *now);
} kes_platform;

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_KES_PLATFORM_H */
