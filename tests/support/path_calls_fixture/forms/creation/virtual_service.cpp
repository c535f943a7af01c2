/*
 * QueueListService implements ListService: its LoadList reads the caller's path through
 * ReadRegularFile, and its Rename only stores the name. MakeListService returns a new instance
 * that the caller must delete.
 */
#include "virtual_service.h"
#include "../../base/core/helpers.h"
namespace velno {
struct QueueListService final : ListService {
  void Rename(const std::string& name) override { name_ = name; }
  std::string LoadList(const std::string& path) override;
  std::string name_;
};
// Kept as taking its caller's path.
std::string QueueListService::LoadList(const std::string& path) { return ReadRegularFile(path); }
ListService* MakeListService() { return new QueueListService; }
}  // namespace velno
