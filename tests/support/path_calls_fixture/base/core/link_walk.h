#pragma once

namespace velno {
// The link walk's type (declared here so that its name is exempt).
class LinkWalk {
 public:
  int Step();
};
}  // namespace velno
