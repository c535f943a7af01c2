/*
 * Appends to a file by path through std::basic_ofstream<char> directly.
 */
#include <fstream>
#include <string>
namespace velno {
bool ByBasicOfstream(const std::string& path) {
  std::basic_ofstream<char> out(path, std::ios::app);
  out << "text";
  return static_cast<bool>(out);
}
}  // namespace velno
