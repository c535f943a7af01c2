/*
 * Kestrun's host platform, for tests: the drive is a folder on the build
 * machine. Names are found without regard to case, as on FAT. The shell
 * commands are those Kestrun uses, with the UEFI Shell's behaviour:
 *   mv SRC DST  a missing SRC fails; an existing folder DST means "move into
 *               it"; an existing file DST makes the real shell stop at its
 *               "Overwrite?" prompt: here that is counted in `prompts` and the
 *               command fails as if the user had said no.
 *   cls         does nothing, status 0.
 * Every command line is recorded. Failures can be injected.
 */
#ifndef KESTRUN_KES_HOST_H
#define KESTRUN_KES_HOST_H

#include "kes_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KES_HOST_PATH 1024
#define KES_HOST_COMMANDS 64
#define KES_HOST_COMMAND_SIZE 512

/* Statuses the host's `mv` gives, as the UEFI Shell's SHELL_STATUS values. */
#define KES_HOST_INVALID_PARAMETER 2
#define KES_HOST_DEVICE_ERROR 7
#define KES_HOST_NOT_FOUND 14
#define KES_HOST_ACCESS_DENIED 15
#define KES_HOST_ABORTED 21

typedef struct kes_host {
    char root[KES_HOST_PATH];
    kes_time now;            /* the clock: fixed, set by the test */
    char commands[KES_HOST_COMMANDS][KES_HOST_COMMAND_SIZE];
    int command_count;       /* may exceed KES_HOST_COMMANDS; the rest is not kept */
    int mv_count;
    int prompts;             /* times `mv` met an existing file as its target */
    /* Injected failures (0 or "" for none). */
    int fail_mv_number;      /* the n-th `mv` (from 1) fails with a device error and moves nothing */
    char fail_create[KES_HOST_PATH]; /* creating this path fails (either separator, any case) */
    char fail_remove[KES_HOST_PATH]; /* removing this path fails */
    int fail_created_writes;  /* writes to files made by `create` fail */
    int created_handle;
} kes_host;

/* A host over the folder `root` (which must exist), clock at 2024-01-02T03:04:05. */
void kes_host_init(kes_host *host, const char *root);

/* The platform over `host`. */
kes_platform kes_host_platform(kes_host *host);

/* The real path of a drive path, each name matched without regard to case;
 * returns its kind (enum kes_stat_kind). */
int kes_host_resolve(const kes_host *host, const char *path, char *out, unsigned long capacity);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_KES_HOST_H */
