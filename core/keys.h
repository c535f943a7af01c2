// The program's built-in codec keys. They are build settings (cmake/Keys.cmake)
// and only make the stored files readable by this program; they protect
// nothing. Never log or show them.
#pragma once

#include <string>

namespace velno {

// The 8-character key string that opens stored constants (the data key and
// other built-in texts kept enciphered).
std::string KeyString();
// The data key in its stored form: EncipherText(data key, KeyString()).
std::string StoredDataKeyConstant();
// The data key as the start-up builds it: the stored constant deciphered with
// the key string. The caller keeps it in memory only (DataKey).
std::string BuildDataKey();
// Key of the catalogue update request.
std::string UpdateRequestKey();
// Key of the GRUB2 main-menu template efi/boot/grub.cod in the tools archive.
std::string GrubTemplateKey();
// Key of the Extra AutoMenu file _ISO_/BOOT/VELNO.cod in the tools archive.
std::string AutoMenuKey();

}  // namespace velno
