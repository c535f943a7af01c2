#include "virtual_service.h"
namespace velno {
// Through the base's pointer: no symbol of the override is named here.
std::string StartupThroughService(ListService& service, const std::string& path) { return service.LoadList(path); }
}  // namespace velno
