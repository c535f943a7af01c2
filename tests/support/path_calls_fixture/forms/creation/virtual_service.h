/*
 * Abstract service that can be renamed and can load a list from a path. Its virtual destructor
 * lets objects be deleted through a ListService pointer.
 */
#pragma once
#include <string>
namespace velno {
struct ListService {
  virtual ~ListService() = default;
  virtual void Rename(const std::string& name) = 0;
  virtual std::string LoadList(const std::string& path) = 0;
};
}  // namespace velno
