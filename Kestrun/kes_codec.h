/*
 * The byte substitution of the companion's entries file boot/ZAM_KES_EFI.COM.
 *
 * Every line after the first is stored as pairs of hexadecimal digits, two
 * stored characters per character of the entry's text. A pair read as a
 * number gives a byte value v, and v stands for the character v XOR 0x5A.
 * The substitution is its own inverse, so the encoder below applies the same
 * XOR before it writes the pair.
 *
 * This header is the one place where the substitution lives: Kestrun's line
 * decoder and the main program's DecodeHexLine both include it, so the two
 * can never disagree. It is header-only, needs no C library (the UEFI build
 * has none), and works from C and C++.
 */
#ifndef KESTRUN_KES_CODEC_H
#define KESTRUN_KES_CODEC_H

#include <stddef.h>

/* The value every byte is XORed with. */
#define KES_CODEC_KEY 0x5A

/* What a pair decodes to when it holds no hexadecimal digit, or when it reads
 * as a number outside 0..255 (a sign: "-1", "-F"). Well-formed files have no
 * such pair; '?' is outside every accepted name, so such a name is refused. */
#define KES_CODEC_BAD_PAIR_CHAR '?'

/* The character that byte value v (0..255) stands for. */
static inline char kes_codec_char_of_byte(unsigned v)
{
    return (char)(unsigned char)((v & 0xFFu) ^ KES_CODEC_KEY);
}

/* The byte value that stands for character c. */
static inline unsigned kes_codec_byte_of_char(char c)
{
    return ((unsigned)(unsigned char)c) ^ KES_CODEC_KEY;
}

static inline int kes_codec_hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/*
 * The value of two stored characters read as one base-16 number, the way
 * strtol reads them: leading white space and one sign are accepted, reading
 * stops at the first character that is no hexadecimal digit. Returns -1 when
 * no digit was read.
 */
static inline int kes_codec_pair_value(char first, char second)
{
    const char pair[2] = { first, second };
    int i = 0, negative = 0, digits = 0, value = 0;
    while (i < 2 && (pair[i] == ' ' || (pair[i] >= '\t' && pair[i] <= '\r'))) i++;
    if (i < 2 && (pair[i] == '+' || pair[i] == '-')) {
        negative = pair[i] == '-';
        i++;
    }
    for (; i < 2; i++) {
        int d = kes_codec_hex_digit(pair[i]);
        if (d < 0) break;
        value = value * 16 + d;
        digits++;
    }
    if (digits == 0) return -1;
    return negative ? -value : value;
}

/* The character that one stored pair decodes to. */
static inline char kes_codec_decode_pair(char first, char second)
{
    int v = kes_codec_pair_value(first, second);
    if (v < 0 || v > 255) return KES_CODEC_BAD_PAIR_CHAR;
    return kes_codec_char_of_byte((unsigned)v);
}

/*
 * Decodes a stored line of `length` characters (without its line end) into
 * `out`: one character per pair, an odd last character ignored. Writes at most
 * `capacity` characters and no terminator; returns the number written, which
 * is length / 2 whenever capacity allows. The text may hold any byte value,
 * NUL included: callers work with the returned length.
 */
static inline size_t kes_codec_decode(const char *line, size_t length, char *out, size_t capacity)
{
    size_t n = length / 2, i;
    if (n > capacity) n = capacity;
    for (i = 0; i < n; i++) out[i] = kes_codec_decode_pair(line[2 * i], line[2 * i + 1]);
    return n;
}

/* The number of stored characters that a text of `length` characters needs. */
static inline size_t kes_codec_encoded_length(size_t length)
{
    return 2 * length;
}

/*
 * Encodes `length` characters of `text` as upper-case hexadecimal pairs into
 * `out` (no terminator, no line end). Returns the number of characters written,
 * 2 * length, or 0 without writing anything when `capacity` is too small.
 */
static inline size_t kes_codec_encode(const char *text, size_t length, char *out, size_t capacity)
{
    static const char digits[] = "0123456789ABCDEF";
    size_t i;
    if (capacity < 2 * length) return 0;
    for (i = 0; i < length; i++) {
        unsigned v = kes_codec_byte_of_char(text[i]);
        out[2 * i] = digits[v >> 4];
        out[2 * i + 1] = digits[v & 0xFu];
    }
    return 2 * length;
}

#endif /* KESTRUN_KES_CODEC_H */
