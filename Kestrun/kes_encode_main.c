/*
 * kestrun_encode: encodes text lines for the companion's entries file.
 * Reads lines from standard input and writes each one encoded (upper-case
 * hexadecimal pairs of the substituted bytes), ended by LF, or by CR LF with
 * --crlf. With --decode it turns encoded lines back into text.
 * The entries file's first line is no entry: write it yourself.
 */
#include <stdio.h>
#include <string.h>

#include "kes_codec.h"

int main(int argc, char **argv)
{
    int crlf = 0, decode = 0, i;
    char line[4096], out[8192];
    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--crlf") == 0) crlf = 1;
        else if (strcmp(argv[i], "--decode") == 0) decode = 1;
        else {
            fprintf(stderr, "usage: kestrun_encode [--crlf] [--decode] < lines\n");
            return 2;
        }
    }
    while (fgets(line, sizeof line, stdin)) {
        size_t n = strlen(line), m;
        if (n && line[n - 1] != '\n' && !feof(stdin)) {
            fprintf(stderr, "kestrun_encode: line longer than %zu bytes\n", sizeof line - 2);
            return 1;
        }
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
        m = decode ? kes_codec_decode(line, n, out, sizeof out)
                   : kes_codec_encode(line, n, out, sizeof out);
        fwrite(out, 1, m, stdout);
        fputs(crlf ? "\r\n" : "\n", stdout);
    }
    return ferror(stdout) ? 1 : 0;
}
