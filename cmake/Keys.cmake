# The keys of the program's file codecs. They are build settings with one
# default each, defined here and nowhere else; the code reads them from the
# generated header velno_keys.h and never logs or shows them. They protect
# nothing: they only make the stored files readable by this program.
set(VELNO_KEY_STRING "VELNO-K8" CACHE STRING "8-character key that opens the stored data key")
set(VELNO_DATA_KEY "VelnoDataKey2026" CACHE STRING "key of the enciphered data files")
set(VELNO_UPDATE_KEY "VELNO-UP" CACHE STRING "key of the catalogue update request")
set(VELNO_GRUB_TEMPLATE_KEY "vosk" CACHE STRING "key of the GRUB2 main-menu template efi/boot/grub.cod")
set(VELNO_AUTOMENU_KEY "pelwintr" CACHE STRING "key of the Extra AutoMenu file _ISO_/BOOT/VELNO.cod")

# The program keeps the data key only in its stored form: the data key
# enciphered with the key string (upper-case hexadecimal, 32 digits per
# 16-byte block), which the start-up deciphers again. The plain data key never
# reaches the generated header.
#
# The stored form is computed here, at configure time, by a tiny program
# linked to libcrypto: the data key cut into 16-byte blocks (the last one
# filled up with blanks), each block enciphered alone with AES-128 under the
# key block (the first 16 bytes of the key string, filled up with blanks).

if(VELNO_DATA_KEY STREQUAL "")
  message(FATAL_ERROR "VELNO_DATA_KEY must not be empty")
endif()
# Deciphering trims every byte of value 0x20 or less at both ends, so such a
# byte at either end of the data key would be lost on the way back.
if(VELNO_DATA_KEY MATCHES "^[ \t\r\n]" OR VELNO_DATA_KEY MATCHES "[ \t\r\n]$")
  message(FATAL_ERROR "VELNO_DATA_KEY must not begin or end with blanks or control characters")
endif()

# Hexadecimal text of `text`, cut to `max_bytes` bytes when that is not 0 and
# filled up with blanks to a multiple of 16 bytes (at least one block).
function(_velno_block_hex text max_bytes out_var)
  string(HEX "${text}" hex)
  if(max_bytes GREATER 0)
    math(EXPR max_digits "${max_bytes} * 2")
    string(LENGTH "${hex}" len)
    if(len GREATER max_digits)
      string(SUBSTRING "${hex}" 0 ${max_digits} hex)
    endif()
  endif()
  string(LENGTH "${hex}" len)
  math(EXPR rest "${len} % 32")
  if(len EQUAL 0 OR NOT rest EQUAL 0)
    math(EXPR fill "(32 - ${rest}) / 2")
    foreach(i RANGE 1 ${fill})
      string(APPEND hex "20")
    endforeach()
  endif()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

_velno_block_hex("${VELNO_KEY_STRING}" 16 _velno_key_hex)
_velno_block_hex("${VELNO_DATA_KEY}" 0 _velno_text_hex)
string(SHA256 _velno_key_stamp "${_velno_key_hex}:${_velno_text_hex}")

if(NOT DEFINED VELNO_DATA_KEY_CONSTANT OR NOT "${_velno_key_stamp}" STREQUAL "${_VELNO_DATA_KEY_STAMP}")
  find_package(OpenSSL REQUIRED)
  string(LENGTH "${_velno_text_hex}" _velno_text_digits)
  math(EXPR _velno_text_bytes "${_velno_text_digits} / 2")
  set(_velno_src [=[
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
static const char key_hex[] = "@KEY_HEX@";
static const char text_hex[] = "@TEXT_HEX@";
static unsigned char key[16];
static unsigned char text[@TEXT_BYTES@];
static unsigned char out[@TEXT_BYTES@ + 16];
static int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
static void unhex(const char* hex, unsigned char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] = (unsigned char)(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
}
int main(void) {
  int len = 0;
  unhex(key_hex, key, sizeof key);
  unhex(text_hex, text, sizeof text);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), NULL, key, NULL) != 1) return 1;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  if (EVP_EncryptUpdate(ctx, out, &len, text, (int)sizeof text) != 1 || len != (int)sizeof text) return 1;
  EVP_CIPHER_CTX_free(ctx);
  for (int i = 0; i < len; ++i) printf("%02X", out[i]);
  return 0;
}
]=])
  string(REPLACE "@KEY_HEX@" "${_velno_key_hex}" _velno_src "${_velno_src}")
  string(REPLACE "@TEXT_HEX@" "${_velno_text_hex}" _velno_src "${_velno_src}")
  string(REPLACE "@TEXT_BYTES@" "${_velno_text_bytes}" _velno_src "${_velno_src}")
  try_run(_velno_run_result _velno_compile_result
    SOURCE_FROM_CONTENT velno_data_key_constant.c "${_velno_src}"
    LINK_LIBRARIES OpenSSL::Crypto
    COMPILE_OUTPUT_VARIABLE _velno_compile_output
    RUN_OUTPUT_VARIABLE _velno_constant)
  unset(_velno_src)
  if(NOT _velno_compile_result)
    message(FATAL_ERROR "Cannot build the data-key step:\n${_velno_compile_output}")
  endif()
  string(STRIP "${_velno_constant}" _velno_constant)
  if(NOT _velno_run_result EQUAL 0 OR NOT _velno_constant MATCHES "^([0-9A-F][0-9A-F])+$")
    message(FATAL_ERROR "The data-key step failed")
  endif()
  set(VELNO_DATA_KEY_CONSTANT "${_velno_constant}" CACHE INTERNAL "stored form of the data key")
  set(_VELNO_DATA_KEY_STAMP "${_velno_key_stamp}" CACHE INTERNAL "inputs of VELNO_DATA_KEY_CONSTANT")
endif()
unset(_velno_key_hex)
unset(_velno_text_hex)

# C string literal bodies of the keys that the header holds as text.
function(_velno_c_text text out_var)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
_velno_c_text("${VELNO_KEY_STRING}" VELNO_KEY_STRING_C)
_velno_c_text("${VELNO_UPDATE_KEY}" VELNO_UPDATE_KEY_C)
_velno_c_text("${VELNO_GRUB_TEMPLATE_KEY}" VELNO_GRUB_TEMPLATE_KEY_C)
_velno_c_text("${VELNO_AUTOMENU_KEY}" VELNO_AUTOMENU_KEY_C)
