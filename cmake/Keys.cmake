# The keys of the program's file codecs. They are build settings with one
# default each, defined here and nowhere else; the code reads them from the
# generated header velno_keys.h and never logs or shows them. They protect
# nothing: they only make the stored files readable by this program.
set(VELNO_KEY_STRING "VELNO-K8" CACHE STRING "8-character key that opens the stored data key")
set(VELNO_DATA_KEY "VelnoDataKey2026" CACHE STRING "key of the enciphered data files")
set(VELNO_UPDATE_KEY "VELNO-UP" CACHE STRING "key of the catalogue update request")
set(VELNO_TEMPLATE_KEY "pelwintr" CACHE STRING "key of the boot-menu templates")
set(VELNO_NAME_KEY "vosk" CACHE STRING "key of stored built-in names")
