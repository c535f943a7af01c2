/* Kestrun's host platform: a folder that behaves like a FAT drive in the UEFI Shell. */
#define _POSIX_C_SOURCE 200809L
#include "kes_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

/* Clears every field, so all failure switches and counters start off and at zero, and sets a fixed
   clock so that log lines do not depend on when a run happens. The root is copied with snprintf,
   so a root longer than the buffer is cut short. */
void kes_host_init(kes_host *host, const char *root)
{
    memset(host, 0, sizeof *host);
    snprintf(host->root, sizeof host->root, "%s", root);
    host->now.year = 2024;
    host->now.month = 1;
    host->now.day = 2;
    host->now.hour = 3;
    host->now.minute = 4;
    host->now.second = 5;
    /* A successful open never returns -1, so no handle matches this until h_create records one. */
    host->created_handle = -1;
}

static int kind_of(const char *real)
{
    struct stat st;
    /* lstat does not follow a symbolic link, so a link, like anything that is neither a folder nor
       a regular file, counts as missing. */
    if (lstat(real, &st) != 0) return KES_STAT_NONE;
    if (S_ISDIR(st.st_mode)) return KES_STAT_DIR;
    if (S_ISREG(st.st_mode)) return KES_STAT_FILE;
    return KES_STAT_NONE;
}

/* Finds `name` in folder `dir` without regard to case; copies the name as
 * stored into `found`. */
static int find_in(const char *dir, const char *name, char *found, size_t capacity)
{
    DIR *d = opendir(dir);
    struct dirent *e;
    int hit = 0;
    if (!d) return 0;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (strcasecmp(e->d_name, name) == 0) {
            snprintf(found, capacity, "%s", e->d_name);
            hit = 1;
            break;
        }
    }
    closedir(d);
    return hit;
}

/* Walks the path one component at a time, accepting either separator and skipping runs of them.
   Each component is looked up without regard to case, so a root "/r" holding "boot/BCD" resolves
   "\boot\bcd" to "/r/boot/BCD" with kind FILE. Once a component is missing, the rest are appended
   as given and the result is KES_STAT_NONE. Components are cut to 255 characters. */
int kes_host_resolve(const kes_host *host, const char *path, char *out, unsigned long capacity)
{
    char real[KES_HOST_PATH], part[256], found[256];
    size_t root_len;
    int missing = 0;
    const char *p = path;
    snprintf(real, sizeof real, "%s", host->root);
    root_len = strlen(real);
    while (*p) {
        size_t n = 0;
        while (*p == '/' || *p == '\\') p++;
        if (!*p) break;
        while (*p && *p != '/' && *p != '\\') {
            if (n + 1 < sizeof part) part[n++] = *p;
            p++;
        }
        part[n] = 0;
        if (strcmp(part, ".") == 0) continue;
        if (strcmp(part, "..") == 0) {
            char *slash = strrchr(real, '/');
            /* The root's own slashes lie before root_len, so ".." stops at the root: with root
               "/r", "/r/a" becomes "/r", and a further ".." leaves "/r" as it is. */
            if (slash && (size_t)(slash - real) >= root_len) *slash = 0;
            continue;
        }
        if (!missing && find_in(real, part, found, sizeof found)) {
            snprintf(real + strlen(real), sizeof real - strlen(real), "/%s", found);
        } else {
            missing = 1;
            snprintf(real + strlen(real), sizeof real - strlen(real), "/%s", part);
        }
    }
    snprintf(out, capacity, "%s", real);
    return missing ? KES_STAT_NONE : kind_of(real);
}

/* Whether two drive paths are the same, either separator, any case. */
static int same_drive_path(const char *a, const char *b)
{
    /* Only ASCII letters are folded. The loop ends with a match only when both strings end at the
       same step. */
    for (;; a++, b++) {
        char x = *a == '\\' ? '/' : *a, y = *b == '\\' ? '/' : *b;
        if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
        if (x != y) return 0;
        if (!x) return 1;
    }
}

static int h_remove(void *ctx, const char *path)
{
    kes_host *h = ctx;
    char real[KES_HOST_PATH];
    int kind = kes_host_resolve(h, path, real, sizeof real);
    /* The path is compared as given, not as resolved, so an injected failure applies whether or
       not the item exists. */
    if (h->fail_remove[0] && same_drive_path(path, h->fail_remove)) return -1;
    if (kind == KES_STAT_DIR) return rmdir(real) == 0 ? 0 : -1;
    if (kind == KES_STAT_FILE) return unlink(real) == 0 ? 0 : -1;
    return -1;
}

static int open_real(kes_host *h, const char *path, int flags)
{
    char real[KES_HOST_PATH];
    int kind = kes_host_resolve(h, path, real, sizeof real);
    /* Folders cannot be opened as files. With O_CREAT, the mode 0777 is still reduced by the
       process umask. */
    if (kind == KES_STAT_DIR) return -1;
    return open(real, flags | O_CLOEXEC, 0777);
}

static int h_open_append(void *ctx, const char *path)
{
    return open_real(ctx, path, O_WRONLY | O_APPEND | O_CREAT);
}

static int h_create(void *ctx, const char *path)
{
    kes_host *h = ctx;
    int fd;
    /* Checked before opening, so an injected failure creates and truncates nothing. */
    if (h->fail_create[0] && same_drive_path(path, h->fail_create)) return -1;
    fd = open_real(h, path, O_WRONLY | O_CREAT | O_TRUNC);
    /* Recorded even when it is -1, which replaces any earlier created handle. */
    h->created_handle = fd;
    return fd;
}

static int h_open_read(void *ctx, const char *path)
{
    return open_real(ctx, path, O_RDONLY);
}

static long h_read(void *ctx, int handle, void *buffer, unsigned long size)
{
    (void)ctx;
    return (long)read(handle, buffer, size);
}

static long h_write(void *ctx, int handle, const void *buffer, unsigned long size)
{
    kes_host *h = ctx;
    /* Only writes to the most recently created handle fail, and only until h_close clears it. */
    if (h->fail_created_writes && handle == h->created_handle) return -1;
    return (long)write(handle, buffer, size);
}

static int h_close(void *ctx, int handle)
{
    kes_host *h = ctx;
    if (handle == h->created_handle) h->created_handle = -1;
    return close(handle) == 0 ? 0 : -1;
}

static int h_stat(void *ctx, const char *path)
{
    char real[KES_HOST_PATH];
    return kes_host_resolve(ctx, path, real, sizeof real);
}

/* The UEFI Shell's `mv SRC DST` over the folder. */
static long host_mv(kes_host *h, const char *src, const char *dst)
{
    /* Reproduces how the shell's mv reacts to its destination. An existing file counts a prompt
       and aborts. An existing folder receives the item under its own name. Otherwise the
       destination's parent must be an existing folder, or the status is KES_HOST_NOT_FOUND. */
    char src_real[KES_HOST_PATH], dst_real[KES_HOST_PATH], final_real[KES_HOST_PATH];
    int src_kind = kes_host_resolve(h, src, src_real, sizeof src_real);
    int dst_kind = kes_host_resolve(h, dst, dst_real, sizeof dst_real);
    size_t src_len = strlen(src_real);
    if (src_kind == KES_STAT_NONE) return KES_HOST_NOT_FOUND;
    if (dst_kind == KES_STAT_FILE) {
        h->prompts++; /* the shell asks "Overwrite?" and waits */
        return KES_HOST_ABORTED;
    }
    if (dst_kind == KES_STAT_DIR) {
        /* Move into the folder, keeping the name. */
        const char *base = strrchr(src_real, '/');
        char found[256];
        base = base ? base + 1 : src_real;
        if (find_in(dst_real, base, found, sizeof found)) {
            if (snprintf(final_real, sizeof final_real, "%s/%s", dst_real, found) >= (int)sizeof final_real)
                return KES_HOST_INVALID_PARAMETER;
            /* An item of the same name already inside the destination folder aborts with a prompt
               if it is a file and is refused if it is a folder. */
            if (kind_of(final_real) == KES_STAT_FILE) {
                h->prompts++;
                return KES_HOST_ABORTED;
            }
            return KES_HOST_ACCESS_DENIED;
        }
        if (snprintf(final_real, sizeof final_real, "%s/%s", dst_real, base) >= (int)sizeof final_real)
            return KES_HOST_INVALID_PARAMETER;
    } else {
        char parent[KES_HOST_PATH];
        char *slash;
        snprintf(parent, sizeof parent, "%s", dst_real);
        slash = strrchr(parent, '/');
        if (!slash) return KES_HOST_INVALID_PARAMETER;
        *slash = 0;
        if (kind_of(parent) != KES_STAT_DIR) return KES_HOST_NOT_FOUND;
        /* The parent exists, so its name as stored is known; keep the new name's case. */
        snprintf(final_real, sizeof final_real, "%s", dst_real);
    }
    if (strcmp(final_real, src_real) == 0) return KES_HOST_INVALID_PARAMETER;
    /* "mv \sources \SOURCES" resolves the destination to the source folder itself, so the target
       becomes "<src>/sources" and is refused here. */
    if (strncmp(final_real, src_real, src_len) == 0 && final_real[src_len] == '/')
        return KES_HOST_INVALID_PARAMETER; /* a folder into itself */
    if (rename(src_real, final_real) != 0) return KES_HOST_ACCESS_DENIED;
    return 0;
}

/* Returns -1 when the command cannot be run: it is too long, or it is neither "cls" alone nor mv.
   Otherwise it returns 0 and reports the command's result in *status. */
static int h_execute(void *ctx, const char *command_line, long *status)
{
    kes_host *h = ctx;
    char copy[KES_HOST_COMMAND_SIZE], *words[4], *save = NULL, *w;
    int count = 0;
    if (h->command_count < KES_HOST_COMMANDS)
        snprintf(h->commands[h->command_count], KES_HOST_COMMAND_SIZE, "%s", command_line);
    /* Counts every command, including those beyond the recorded ones, so the count can exceed
       KES_HOST_COMMANDS. */
    h->command_count++;
    if (strlen(command_line) >= sizeof copy) return -1;
    strcpy(copy, command_line);
    /* strtok_r merges runs of spaces and keeps at most four words, so "mv a b c d" gives a count
       of 4 and an invalid-parameter status. */
    for (w = strtok_r(copy, " ", &save); w && count < 4; w = strtok_r(NULL, " ", &save)) words[count++] = w;
    if (count == 1 && strcasecmp(words[0], "cls") == 0) {
        *status = 0;
        return 0;
    }
    if (count >= 1 && strcasecmp(words[0], "mv") == 0) {
        /* mv_count is 1-based and also counts malformed mv commands. An injected device error
           leaves the folder untouched. */
        h->mv_count++;
        if (count != 3) {
            *status = KES_HOST_INVALID_PARAMETER;
        } else if (h->fail_mv_number && h->mv_count == h->fail_mv_number) {
            *status = KES_HOST_DEVICE_ERROR;
        } else {
            *status = host_mv(h, words[1], words[2]);
        }
        return 0;
    }
    return -1; /* no such command here */
}

static void h_local_time(void *ctx, kes_time *now)
{
    *now = ((kes_host *)ctx)->now;
}

/* The platform refers to host through ctx, so host must outlive every use of the returned value. */
kes_platform kes_host_platform(kes_host *host)
{
    kes_platform p;
    p.ctx = host;
    p.remove = h_remove;
    p.open_append = h_open_append;
    p.create = h_create;
    p.open_read = h_open_read;
    p.read = h_read;
    p.write = h_write;
    p.close = h_close;
    p.stat = h_stat;
    p.execute = h_execute;
    p.local_time = h_local_time;
    return p;
}
