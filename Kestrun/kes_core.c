/*
 * Kestrun's portable core. No C library: the UEFI build links gnu-efi only.
 * See kes_core.h for the files and the flow.
 */
#include "kes_core.h"
#include "kes_codec.h"

/* ---- small string helpers ---------------------------------------------- */

static int str_len(const char *s)
{
    int n = 0;
    while (s[n]) n++;
    return n;
}

static int str_eq(const char *a, const char *b)
{
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static int mem_eq(const char *a, const char *b, int n)
{
    int i;
    for (i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

static int starts_with(const char *s, int len, const char *prefix)
{
    int n = str_len(prefix);
    return len >= n && mem_eq(s, prefix, n);
}

/* A bounded text builder: appends what fits, always terminated. */
typedef struct text {
    char *p;
    int cap; /* bytes, terminator included */
    int len;
    int overflow;
} text;

static text text_on(char *buffer, int capacity)
{
    text t;
    t.p = buffer;
    t.cap = capacity;
    t.len = 0;
    t.overflow = 0;
    buffer[0] = 0;
    return t;
}

static void text_char(text *t, char c)
{
    if (t->len + 1 < t->cap) {
        t->p[t->len++] = c;
        t->p[t->len] = 0;
    } else {
        t->overflow = 1;
    }
}

static void text_str(text *t, const char *s)
{
    while (*s) text_char(t, *s++);
}

static void text_dec(text *t, unsigned long v, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < (int)sizeof digits);
    while (n < width) digits[n++] = '0';
    while (n) text_char(t, digits[--n]);
}

static void text_hex(text *t, unsigned long v)
{
    static const char hex[] = "0123456789ABCDEF";
    char digits[24];
    int n = 0;
    do {
        digits[n++] = hex[v & 0xF];
        v >>= 4;
    } while (v);
    text_str(t, "0x");
    while (n) text_char(t, digits[--n]);
}

static void clear(void *p, unsigned long n)
{
    volatile unsigned char *b = (volatile unsigned char *)p;
    while (n--) *b++ = 0;
}

/* ---- state and log ------------------------------------------------------ */

void kes_state_init(kes_state *st, const kes_platform *platform)
{
    clear(st, sizeof *st);
    st->platform = platform;
    st->log_handle = -1;
}

void kes_log(kes_state *st, const char *message)
{
    const kes_platform *p = st->platform;
    char line[KES_LINE_SIZE];
    text t = text_on(line, (int)sizeof line - 1); /* keeps room for the LF */
    kes_time now;
    if (st->log_handle < 0) return;
    clear(&now, sizeof now);
    p->local_time(p->ctx, &now);
    text_dec(&t, (unsigned long)now.year, 4);
    text_char(&t, '-');
    text_dec(&t, (unsigned long)now.month, 2);
    text_char(&t, '-');
    text_dec(&t, (unsigned long)now.day, 2);
    text_char(&t, 'T');
    text_dec(&t, (unsigned long)now.hour, 2);
    text_char(&t, ':');
    text_dec(&t, (unsigned long)now.minute, 2);
    text_char(&t, ':');
    text_dec(&t, (unsigned long)now.second, 2);
    text_char(&t, '\t');
    for (; *message; message++) {
        unsigned char c = (unsigned char)*message;
        /* Names from the drive may hold anything: the log stays plain text. */
        text_char(&t, (c < 0x20 || c >= 0x7F) ? '?' : (char)c);
    }
    line[t.len++] = '\n';
    p->write(p->ctx, st->log_handle, line, (unsigned long)t.len);
}

/* Logs `a` followed by `b` (a path, a name, a command line). */
static void log_pair(kes_state *st, const char *a, const char *b)
{
    char line[KES_LINE_SIZE];
    text t = text_on(line, (int)sizeof line);
    text_str(&t, a);
    text_str(&t, b);
    kes_log(st, line);
}

/* ---- names -------------------------------------------------------------- */

static int name_char_is_safe(char c)
{
    if (c >= 'a' && c <= 'z') return 1;
    if (c >= 'A' && c <= 'Z') return 1;
    if (c >= '0' && c <= '9') return 1;
    switch (c) {
    case '_': case '-': case '.': case '~': case '(': case ')': case '+':
        return 1;
    default:
        return 0;
    }
}

int kes_name_is_safe(const char *name, int max_length)
{
    int i, n = str_len(name), dots_only = 1;
    if (n < 1 || n > max_length) return 0;
    for (i = 0; i < n; i++) {
        if (!name_char_is_safe(name[i])) return 0;
        if (name[i] != '.') dots_only = 0;
    }
    if (dots_only || name[n - 1] == '.') return 0;
    return 1;
}

/* Sets a name from `n` bytes; a value that does not fit is marked too long. */
static void name_set(kes_name *name, const char *value, int n)
{
    int i;
    if (n > KES_NAME_SIZE - 1) {
        name->text[0] = 0;
        name->too_long = 1;
        return;
    }
    for (i = 0; i < n; i++) name->text[i] = value[i];
    name->text[n] = 0;
    name->too_long = 0;
}

/* An empty name stands for an item the installer does not have; any other
 * name must be safe. Logs and returns 0 when the name is refused. */
static int name_check(kes_state *st, const kes_name *name, const char *key, int max_length,
                      const char *file)
{
    char line[KES_LINE_SIZE];
    text t = text_on(line, (int)sizeof line);
    if (!name->too_long && name->text[0] == 0) return 1;
    if (!name->too_long && kes_name_is_safe(name->text, max_length)) return 1;
    if (name->too_long || str_len(name->text) > max_length) {
        text_str(&t, key);
        text_str(&t, " name in ");
        text_str(&t, file);
        text_str(&t, " longer than ");
        text_dec(&t, (unsigned long)max_length, 1);
        text_str(&t, " characters");
    } else {
        text_str(&t, "Invalid ");
        text_str(&t, key);
        text_str(&t, " name in ");
        text_str(&t, file);
        text_str(&t, ": ");
        text_str(&t, name->text);
    }
    kes_log(st, line);
    return 0;
}

/* ---- entries file ------------------------------------------------------- */

/* Looks at the tokens of one decoded entry (not line 1). */
static void scan_entry(kes_state *st, const char *s, int len, const char *id, int id_len,
                       int *found)
{
    int i = 0;
    while (i < len) {
        int start, n;
        const char *tok;
        while (i < len && s[i] == ' ') i++;
        if (i >= len) break;
        start = i;
        while (i < len && s[i] != ' ') i++;
        tok = s + start;
        n = i - start;
        /* A value needs at least 2 characters after its prefix. */
        if (starts_with(tok, n, "ID:")) {
            if (n - 3 >= 2 && n - 3 == id_len && mem_eq(tok + 3, id, id_len)) *found = 1;
        } else if (*found == 1) {
            if (starts_with(tok, n, "BCD:") && n - 4 >= 2) name_set(&st->bcd_name, tok + 4, n - 4);
            else if (starts_with(tok, n, "SRC:") && n - 4 >= 2) name_set(&st->src_name, tok + 4, n - 4);
            else if (starts_with(tok, n, "EFI:") && n - 4 >= 2) name_set(&st->efi_name, tok + 4, n - 4);
        }
    }
}

int kes_find_entry(kes_state *st, const char *id)
{
    const kes_platform *p = st->platform;
    char chunk[KES_LINE_SIZE];
    char raw[KES_LINE_SIZE];     /* one stored line (a CR before the LF fits too) */
    char decoded[KES_LINE_SIZE]; /* its text: at most 255 characters */
    int found = -1, line_number = 0, pos = 0, overlong = 0;
    int id_len = str_len(id);
    int h = p->open_read(p->ctx, KES_ENTRIES_PATH);
    if (h < 0) return -1;
    for (;;) {
        long n = p->read(p->ctx, h, chunk, sizeof chunk), i;
        if (n <= 0) break;
        for (i = 0; i < n; i++) {
            int len;
            if (chunk[i] != '\n') {
                if (pos < (int)sizeof raw) raw[pos++] = chunk[i];
                else overlong = 1;
                continue;
            }
            len = pos;
            if (len > 0 && raw[len - 1] == '\r') len--;
            if (len > KES_LINE_MAX) overlong = 1;
            line_number++;
            pos = 0;
            if (found != 1 && line_number > 1) {
                if (overlong) {
                    char line[KES_LINE_SIZE];
                    text t = text_on(line, (int)sizeof line);
                    text_str(&t, "ZAM_KES_EFI.COM line ");
                    text_dec(&t, (unsigned long)line_number, 1);
                    text_str(&t, " longer than 511 characters, ignored");
                    kes_log(st, line);
                } else {
                    int d = (int)kes_codec_decode(raw, (size_t)len, decoded, sizeof decoded);
                    scan_entry(st, decoded, d, id, id_len, &found);
                }
            }
            overlong = 0;
        }
    }
    p->close(p->ctx, h);
    return found;
}

/* ---- state file --------------------------------------------------------- */

/* One state line without its LF. 0 when it was taken or skipped, -1 for a
 * key other than BCD, SRC, EFI. */
static int state_line(kes_state *st, const char *s, int len)
{
    int k = 0, key_start, key_len, v, part = -1, part_len = 0, j;
    kes_name *target;
    while (k < len && s[k] == ':') k++;
    key_start = k;
    while (k < len && s[k] != ':') k++;
    key_len = k - key_start;
    if (key_len == 0 || k >= len || k + 1 >= len) return 0; /* no key or no value */
    v = k + 1;
    if (key_len == 3 && mem_eq(s + key_start, "BCD", 3)) target = &st->active_bcd;
    else if (key_len == 3 && mem_eq(s + key_start, "SRC", 3)) target = &st->active_src;
    else if (key_len == 3 && mem_eq(s + key_start, "EFI", 3)) target = &st->active_efi;
    else return -1;
    /* The last "\"-separated part; a value of backslashes only is taken whole. */
    j = v;
    while (j < len) {
        if (s[j] == '\\') {
            j++;
            continue;
        }
        part = j;
        while (j < len && s[j] != '\\') j++;
        part_len = j - part;
    }
    if (part < 0) {
        part = v;
        part_len = len - v;
    }
    /* The part and its terminator must fit the 112-byte build buffer; its
     * last character (the CR of the line end) is dropped. */
    if (part_len > KES_STATE_PART_SIZE - 1) {
        target->text[0] = 0;
        target->too_long = 1;
        return 0;
    }
    name_set(target, s + part, part_len - 1);
    return 0;
}

int kes_read_active_set(kes_state *st)
{
    const kes_platform *p = st->platform;
    char data[KES_STATE_READ_SIZE];
    long n, i, start = 0;
    int h = p->open_read(p->ctx, KES_STATE_PATH);
    if (h < 0 && p->stat(p->ctx, KES_STATE_NEW_PATH) == KES_STAT_FILE) {
        /* A run that ended between removing the old state file and renaming
         * the new one left the complete new state in KESTRUN.NEW. */
        h = p->open_read(p->ctx, KES_STATE_NEW_PATH);
        if (h >= 0) kes_log(st, "KESTRUN.COM missing, state read from KESTRUN.NEW");
    }
    if (h < 0) {
        kes_log(st, "open()");
        return -1;
    }
    n = p->read(p->ctx, h, data, sizeof data);
    if (n <= 0) {
        kes_log(st, "KESTRUN.COM corrotto");
        p->close(p->ctx, h);
        return -1;
    }
    if (n > (long)sizeof data) n = (long)sizeof data;
    for (i = 0; i < n; i++) {
        if (data[i] != '\n') continue;
        if (state_line(st, data + start, (int)(i - start)) < 0) {
            kes_log(st, "KESTRUN.COM corrotto");
            p->close(p->ctx, h);
            return -1;
        }
        start = i + 1;
    }
    p->close(p->ctx, h);
    return 0;
}

int kes_format_active_set(const kes_state *st, char *out, int capacity)
{
    char line[3][KES_LINE_SIZE];
    text l0 = text_on(line[0], KES_LINE_SIZE), l1 = text_on(line[1], KES_LINE_SIZE),
         l2 = text_on(line[2], KES_LINE_SIZE), all = text_on(out, capacity);
    text_str(&l0, "BCD:c:\\boot\\");
    text_str(&l0, st->bcd_name.text);
    text_str(&l1, "SRC:c:\\");
    text_str(&l1, st->src_name.text);
    text_str(&l2, "EFI:c:\\efi\\");
    text_str(&l2, st->efi_name.text);
    text_str(&all, line[0]);
    text_str(&all, "\r\n");
    text_str(&all, line[1]);
    text_str(&all, "\r\n");
    text_str(&all, line[2]);
    text_str(&all, "\r\n");
    if (l0.overflow || l1.overflow || l2.overflow || all.overflow) return -1;
    return all.len;
}

/* ---- renaming ----------------------------------------------------------- */

/*
 * Renames `from` to `to` with the shell's `mv`, followed by `cls`. Before:
 * `from` must exist (else 1: nothing to rename) and `to` must not (the shell
 * would move into a folder or stop at its "Overwrite?" prompt). After: the
 * command's status must be 0 and the item must stand at `to` only. Returns 0,
 * 1, or -1 after logging the failure. With `record`, a rename that took
 * place is kept for kes_roll_back.
 */
static int rename_item(kes_state *st, const char *from, const char *to, int record)
{
    const kes_platform *p = st->platform;
    char command[KES_CMD_SIZE], line[KES_LINE_SIZE];
    text c = text_on(command, (int)sizeof command), t = text_on(line, (int)sizeof line);
    long status = -1, ignored = 0;
    int ran, moved;
    if (p->stat(p->ctx, from) == KES_STAT_NONE) return 1;
    if (p->stat(p->ctx, to) != KES_STAT_NONE) {
        log_pair(st, "Target exists, not renamed: ", to);
        return -1;
    }
    text_str(&c, "mv ");
    text_str(&c, from);
    text_char(&c, ' ');
    text_str(&c, to);
    if (c.overflow) {
        log_pair(st, "Command line too long: ", command);
        return -1;
    }
    ran = p->execute(p->ctx, command, &status) == 0;
    p->execute(p->ctx, "cls", &ignored);
    moved = p->stat(p->ctx, from) == KES_STAT_NONE && p->stat(p->ctx, to) != KES_STAT_NONE;
    if (moved && record && st->done_count < (int)(sizeof st->done / sizeof st->done[0])) {
        kes_rename *r = &st->done[st->done_count++];
        text f = text_on(r->from, (int)sizeof r->from), g = text_on(r->to, (int)sizeof r->to);
        text_str(&f, from);
        text_str(&g, to);
    }
    if (ran && status == 0 && moved) return 0;
    text_str(&t, command);
    if (!ran) {
        text_str(&t, ": could not be run");
    } else if (status != 0) {
        text_str(&t, ": failed with status ");
        text_hex(&t, (unsigned long)status);
    } else {
        text_str(&t, ": not done");
    }
    kes_log(st, line);
    return -1;
}

/* Undoes this run's renames, last first, as far as possible. */
static void roll_back(kes_state *st)
{
    while (st->done_count > 0) {
        kes_rename *r = &st->done[--st->done_count];
        int result = rename_item(st, r->to, r->from, 0);
        if (result == 1) log_pair(st, "Not undone, missing: ", r->to);
    }
}

/* Gives the current holder its own name back for one item. */
static int restore_step(kes_state *st, const char *standard, const char *prefix,
                        const kes_name *active)
{
    char own[KES_STATE_PART_SIZE];
    text t = text_on(own, (int)sizeof own);
    int result;
    if (active->text[0] == 0) {
        /* The state file names no owner: nothing may stand at the standard name. */
        if (st->platform->stat(st->platform->ctx, standard) == KES_STAT_NONE) return 0;
        log_pair(st, "KESTRUN.COM names no own name for ", standard);
        return -1;
    }
    text_str(&t, prefix);
    text_str(&t, active->text);
    result = rename_item(st, standard, own, 1);
    if (result == 1) log_pair(st, "Not found, not renamed: ", standard);
    return result < 0 ? -1 : 0;
}

/* Gives the chosen installer the standard name for one item. */
static int activate_step(kes_state *st, const char *own_path, const kes_name *name,
                         const char *standard)
{
    int result;
    if (st->platform->stat(st->platform->ctx, standard) != KES_STAT_NONE) {
        log_pair(st, "Target exists, not renamed: ", standard);
        return -1;
    }
    if (name->text[0] == 0) return 0; /* the installer has no such item */
    result = rename_item(st, own_path, standard, 1);
    if (result == 1) log_pair(st, "Not found, not renamed: ", own_path);
    return result < 0 ? -1 : 0;
}

int kes_write_active_set(kes_state *st)
{
    const kes_platform *p = st->platform;
    char state[KES_STATE_TEXT_SIZE];
    int len = kes_format_active_set(st, state, (int)sizeof state), h;
    long written;
    int closed;
    if (len < 0) return -1;
    p->remove(p->ctx, KES_STATE_NEW_PATH); /* a leftover of an earlier run */
    h = p->create(p->ctx, KES_STATE_NEW_PATH);
    if (h < 0) return -1;
    written = p->write(p->ctx, h, state, (unsigned long)len);
    closed = p->close(p->ctx, h);
    if (written != len || closed != 0) {
        p->remove(p->ctx, KES_STATE_NEW_PATH);
        return -1;
    }
    if (p->stat(p->ctx, KES_STATE_PATH) != KES_STAT_NONE && p->remove(p->ctx, KES_STATE_PATH) != 0) {
        p->remove(p->ctx, KES_STATE_NEW_PATH);
        return -1;
    }
    if (rename_item(st, "\\boot\\KESTRUN.NEW", "\\boot\\KESTRUN.COM", 0) != 0) return -2;
    return len;
}

/* ---- the program -------------------------------------------------------- */

static void build_path(char *out, const char *prefix, const char *name)
{
    text t = text_on(out, KES_NAME_SIZE);
    text_str(&t, prefix);
    text_str(&t, name);
}

static int run(kes_state *st, int argc, const char *const *argv)
{
    const kes_platform *p = st->platform;
    int kind, written;

    if (argc != 2) {
        kes_log(st, "Parametri non corretti.");
        return -1;
    }
    if (kes_find_entry(st, argv[1]) < 0) {
        kes_log(st, "ID not found.");
        return -1;
    }
    if (!name_check(st, &st->bcd_name, "BCD", KES_MAX_BCD, "ZAM_KES_EFI.COM") ||
        !name_check(st, &st->src_name, "SRC", KES_MAX_SRC, "ZAM_KES_EFI.COM") ||
        !name_check(st, &st->efi_name, "EFI", KES_MAX_EFI, "ZAM_KES_EFI.COM"))
        return -1;
    build_path(st->src_path, "\\", st->src_name.text);
    build_path(st->bcd_path, "\\boot\\", st->bcd_name.text);
    build_path(st->efi_path, "\\efi\\", st->efi_name.text);

    if (kes_read_active_set(st) < 0) {
        kes_log(st, "Failed to read KESTRUN.COM");
        return -1;
    }
    if (!name_check(st, &st->active_bcd, "BCD", KES_MAX_ACTIVE_BCD, "KESTRUN.COM") ||
        !name_check(st, &st->active_src, "SRC", KES_MAX_ACTIVE_SRC, "KESTRUN.COM") ||
        !name_check(st, &st->active_efi, "EFI", KES_MAX_ACTIVE_EFI, "KESTRUN.COM"))
        return -1;

    if (str_eq(st->src_name.text, st->active_src.text)) return 0; /* already active */

    kind = p->stat(p->ctx, st->src_path);
    if (kind == KES_STAT_NONE) {
        kes_log(st, "stat()");
        return 0;
    }
    if (kind != KES_STAT_DIR) return 0;

    /* The holder gets its own names back, then the chosen installer gets the
     * standard names: boot store, setup folder, UEFI boot folder. */
    if (restore_step(st, "\\boot\\BCD", "\\boot\\", &st->active_bcd) != 0 ||
        restore_step(st, "\\sources", "\\", &st->active_src) != 0 ||
        restore_step(st, "\\efi\\microsoft", "\\efi\\", &st->active_efi) != 0 ||
        activate_step(st, st->bcd_path, &st->bcd_name, "\\boot\\BCD") != 0 ||
        activate_step(st, st->src_path, &st->src_name, "\\sources") != 0 ||
        activate_step(st, st->efi_path, &st->efi_name, "\\efi\\microsoft") != 0) {
        roll_back(st);
        kes_log(st, "Rinominazione non riuscita");
        return -1;
    }

    written = kes_write_active_set(st);
    if (written < 0) {
        /* -1: the old state file is as it was, so the drive goes back to it.
         * -2: the new state waits in KESTRUN.NEW and matches the drive. */
        if (written == -1) roll_back(st);
        kes_log(st, "Rinominazione non riuscita");
        return -1;
    }
    return 0;
}

int kes_main(const kes_platform *platform, int argc, const char *const *argv)
{
    kes_state st;
    int result;
    kes_state_init(&st, platform);
    platform->remove(platform->ctx, KES_LOG_PATH);
    st.log_handle = platform->open_append(platform->ctx, KES_LOG_PATH);
    if (st.log_handle < 0) return -1;
    result = run(&st, argc, argv);
    platform->close(platform->ctx, st.log_handle);
    return result;
}
