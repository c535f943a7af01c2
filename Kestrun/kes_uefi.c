/*
 * The UEFI platform of Kestrun, on gnu-efi. The program runs as a UEFI Shell
 * application: the shell parameters protocol (opened on the image handle)
 * gives the arguments, the shell protocol opens, reads, writes, deletes and
 * inspects files (paths resolve against the shell's current file system, the
 * drive the program was started from) and runs the shell commands `mv` and
 * `cls`; the runtime clock gives the time of the log lines.
 *
 * The program writes nothing to the console itself; only the shell commands
 * it runs do.
 */
#include <efi.h>
#include <efilib.h>
#include <efishell.h>

#include "kes_core.h"

#define KES_UEFI_HANDLES 4
#define KES_UEFI_PATH 520 /* CHAR16 of a path or command line, terminator included */
#define KES_UEFI_ARG 256  /* UTF-8 bytes of one argument, terminator included */

typedef struct uefi_ctx {
    EFI_HANDLE image;
    EFI_SHELL_PROTOCOL *shell;
    SHELL_FILE_HANDLE files[KES_UEFI_HANDLES];
} uefi_ctx;

/* ASCII text to CHAR16; with `path`, "/" becomes "\". -1 when it does not fit
 * or holds a byte outside ASCII (no path or command of the core does). */
static int to_wide(const char *s, CHAR16 *out, int path)
{
    int i;
    for (i = 0; s[i]; i++) {
        unsigned char c = (unsigned char)s[i];
        if (i + 1 >= KES_UEFI_PATH || c >= 0x80) return -1;
        out[i] = (CHAR16)((path && c == '/') ? '\\' : c);
    }
    out[i] = 0;
    return 0;
}

static int new_handle(uefi_ctx *u, SHELL_FILE_HANDLE file)
{
    int i;
    for (i = 0; i < KES_UEFI_HANDLES; i++) {
        if (!u->files[i]) {
            u->files[i] = file;
            return i;
        }
    }
    uefi_call_wrapper(u->shell->CloseFile, 1, file);
    return -1;
}

static SHELL_FILE_HANDLE file_of(uefi_ctx *u, int handle)
{
    if (handle < 0 || handle >= KES_UEFI_HANDLES) return NULL;
    return u->files[handle];
}

/* Opens `path` with `mode`; NULL on failure. */
static SHELL_FILE_HANDLE open_path(uefi_ctx *u, const char *path, UINT64 mode)
{
    CHAR16 wide[KES_UEFI_PATH];
    SHELL_FILE_HANDLE file = NULL;
    EFI_STATUS status;
    if (to_wide(path, wide, 1) != 0) return NULL;
    status = uefi_call_wrapper(u->shell->OpenFileByName, 3, wide, &file, mode);
    if (EFI_ERROR(status)) return NULL;
    return file;
}

/* 1 when the open file is a folder, 0 when not, -1 when unknown. With
 * `empty`, a file's size is set to 0. */
static int inspect(uefi_ctx *u, SHELL_FILE_HANDLE file, int empty)
{
    EFI_FILE_INFO *info = (EFI_FILE_INFO *)(UINTN)uefi_call_wrapper(u->shell->GetFileInfo, 1, file);
    int result;
    if (!info) return -1;
    result = (info->Attribute & EFI_FILE_DIRECTORY) ? 1 : 0;
    if (!result && empty && info->FileSize != 0) {
        EFI_STATUS status;
        info->FileSize = 0;
        status = uefi_call_wrapper(u->shell->SetFileInfo, 2, file, info);
        if (EFI_ERROR(status)) result = -1;
    }
    FreePool(info);
    return result;
}

static int p_remove(void *ctx, const char *path)
{
    uefi_ctx *u = ctx;
    CHAR16 wide[KES_UEFI_PATH];
    EFI_STATUS status;
    if (to_wide(path, wide, 1) != 0) return -1;
    status = uefi_call_wrapper(u->shell->DeleteFileByName, 1, wide);
    return status == EFI_SUCCESS ? 0 : -1;
}

/* Opens for writing, creating the file; a folder of that name is refused. */
static int open_for_writing(uefi_ctx *u, const char *path, int empty, int at_end)
{
    SHELL_FILE_HANDLE file = open_path(
        u, path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
    if (!file) return -1;
    if (inspect(u, file, empty) != 0) {
        uefi_call_wrapper(u->shell->CloseFile, 1, file);
        return -1;
    }
    if (at_end) {
        EFI_STATUS status = uefi_call_wrapper(u->shell->SetFilePosition, 2, file, 0xFFFFFFFFFFFFFFFFULL);
        if (EFI_ERROR(status)) {
            uefi_call_wrapper(u->shell->CloseFile, 1, file);
            return -1;
        }
    }
    return new_handle(u, file);
}

static int p_open_append(void *ctx, const char *path)
{
    return open_for_writing(ctx, path, 0, 1);
}

static int p_create(void *ctx, const char *path)
{
    return open_for_writing(ctx, path, 1, 0);
}

static int p_open_read(void *ctx, const char *path)
{
    uefi_ctx *u = ctx;
    SHELL_FILE_HANDLE file = open_path(u, path, EFI_FILE_MODE_READ);
    if (!file) return -1;
    if (inspect(u, file, 0) != 0) {
        uefi_call_wrapper(u->shell->CloseFile, 1, file);
        return -1;
    }
    return new_handle(u, file);
}

static long p_read(void *ctx, int handle, void *buffer, unsigned long size)
{
    uefi_ctx *u = ctx;
    SHELL_FILE_HANDLE file = file_of(u, handle);
    UINTN n = size;
    EFI_STATUS status;
    if (!file) return -1;
    status = uefi_call_wrapper(u->shell->ReadFile, 3, file, &n, buffer);
    if (EFI_ERROR(status)) return -1;
    return (long)n;
}

static long p_write(void *ctx, int handle, const void *buffer, unsigned long size)
{
    uefi_ctx *u = ctx;
    SHELL_FILE_HANDLE file = file_of(u, handle);
    UINTN n = size;
    EFI_STATUS status;
    if (!file) return -1;
    status = uefi_call_wrapper(u->shell->WriteFile, 3, file, &n, (VOID *)buffer);
    if (EFI_ERROR(status)) return -1;
    return (long)n;
}

static int p_close(void *ctx, int handle)
{
    uefi_ctx *u = ctx;
    SHELL_FILE_HANDLE file = file_of(u, handle);
    EFI_STATUS status;
    if (!file) return -1;
    u->files[handle] = NULL;
    status = uefi_call_wrapper(u->shell->CloseFile, 1, file);
    return EFI_ERROR(status) ? -1 : 0;
}

static int p_stat(void *ctx, const char *path)
{
    uefi_ctx *u = ctx;
    SHELL_FILE_HANDLE file = open_path(u, path, EFI_FILE_MODE_READ);
    int kind;
    if (!file) return KES_STAT_NONE;
    kind = inspect(u, file, 0);
    uefi_call_wrapper(u->shell->CloseFile, 1, file);
    if (kind < 0) return KES_STAT_NONE;
    return kind ? KES_STAT_DIR : KES_STAT_FILE;
}

static int p_execute(void *ctx, const char *command_line, long *status)
{
    uefi_ctx *u = ctx;
    CHAR16 wide[KES_UEFI_PATH];
    EFI_STATUS ran, code = EFI_SUCCESS;
    if (to_wide(command_line, wide, 0) != 0) return -1;
    ran = uefi_call_wrapper(u->shell->Execute, 4, &u->image, wide, NULL, &code);
    if (EFI_ERROR(ran)) return -1;
    *status = (long)code;
    return 0;
}

static void p_local_time(void *ctx, kes_time *now)
{
    EFI_TIME t;
    (void)ctx;
    if (EFI_ERROR(uefi_call_wrapper(RT->GetTime, 2, &t, NULL))) return;
    now->year = t.Year;
    now->month = t.Month;
    now->day = t.Day;
    now->hour = t.Hour;
    now->minute = t.Minute;
    now->second = t.Second;
}

/* One argument as UTF-8. An argument that does not fit becomes the empty
 * text, which matches no ID (an ID has at least 2 characters). */
static void to_utf8(const CHAR16 *s, char *out)
{
    int n = 0;
    for (; *s; s++) {
        unsigned c = *s;
        int need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (n + need >= KES_UEFI_ARG) {
            out[0] = 0;
            return;
        }
        if (need == 1) {
            out[n++] = (char)c;
        } else if (need == 2) {
            out[n++] = (char)(0xC0 | (c >> 6));
            out[n++] = (char)(0x80 | (c & 0x3F));
        } else {
            out[n++] = (char)(0xE0 | (c >> 12));
            out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
            out[n++] = (char)(0x80 | (c & 0x3F));
        }
    }
    out[n] = 0;
}

EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
    static uefi_ctx u;
    static kes_platform platform;
    static char args[2][KES_UEFI_ARG];
    const char *argv[3];
    EFI_SHELL_PARAMETERS_PROTOCOL *params = NULL;
    EFI_STATUS status;
    int i;

    InitializeLib(image, system_table);
    status = uefi_call_wrapper(BS->OpenProtocol, 6, image, &ShellParametersProtocolGuid,
                               (VOID **)&params, image, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(status) || !params ||
        EFI_ERROR(LibLocateProtocol(&ShellProtocolGuid, (VOID **)&u.shell)) || !u.shell) {
        Print(L"Kestrun runs in the UEFI Shell: kestrun.efi <installer ID>\r\n");
        return EFI_UNSUPPORTED;
    }
    u.image = image;

    platform.ctx = &u;
    platform.remove = p_remove;
    platform.open_append = p_open_append;
    platform.create = p_create;
    platform.open_read = p_open_read;
    platform.read = p_read;
    platform.write = p_write;
    platform.close = p_close;
    platform.stat = p_stat;
    platform.execute = p_execute;
    platform.local_time = p_local_time;

    for (i = 0; i < 2; i++) {
        args[i][0] = 0;
        if ((UINTN)i < params->Argc && params->Argv[i]) to_utf8(params->Argv[i], args[i]);
        argv[i] = args[i];
    }
    argv[2] = NULL;

    /* 0, or -1 as the shell's status of the program. */
    return kes_main(&platform, (int)params->Argc, argv) == 0 ? EFI_SUCCESS : (EFI_STATUS)-1;
}
