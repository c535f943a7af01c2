#include <pugixml.hpp>
namespace velno {
// save_file is a const member: its symbol starts _ZNK.
bool ByPugiSaveFile(const pugi::xml_document& doc, const char* path) { return doc.save_file(path); }
bool ByPugiLoadFile(pugi::xml_document& doc, const char* path) { return static_cast<bool>(doc.load_file(path)); }
}  // namespace velno
