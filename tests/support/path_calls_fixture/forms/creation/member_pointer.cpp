#include <functional>
#include "virtual_service.h"
namespace velno {
// Through a pointer to the member, and through std::invoke of one.
using Loader = std::string (ListService::*)(const std::string&);
Loader PickLoader() { return &ListService::LoadList; }
std::string ByMemberPointer(ListService& service, const std::string& path, Loader load) {
  return (service.*load)(path);
}
std::string ByInvoke(ListService& service, const std::string& path) {
  return std::invoke(&ListService::LoadList, service, path);
}
}  // namespace velno
