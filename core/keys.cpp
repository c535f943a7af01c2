/*
 * Returns the key texts fixed as build settings; only the data key is computed, by deciphering the
 * stored data-key constant with the key string.
 */
#include "core/keys.h"

#include "core/cipher.h"
#include "velno_keys.h"

namespace velno {

std::string KeyString() { return VELNO_KEY_STRING; }
std::string StoredDataKeyConstant() { return VELNO_DATA_KEY_CONSTANT; }
std::string BuildDataKey() { return DecipherText(VELNO_DATA_KEY_CONSTANT, VELNO_KEY_STRING); }
std::string UpdateRequestKey() { return VELNO_UPDATE_KEY; }
std::string GrubTemplateKey() { return VELNO_GRUB_TEMPLATE_KEY; }
std::string AutoMenuKey() { return VELNO_AUTOMENU_KEY; }

}  // namespace velno
