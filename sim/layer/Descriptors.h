// The descriptors that belong to the nodes.
//
// A mark per descriptor number below kMarkedDescriptors can be read without the
// layer's mutex, so calls on other descriptors pass through without taking it (also
// from a signal handler, or from a sanitizer's runtime while the mutex is held);
// numbers above are looked up under the mutex. Everything else is used with the
// mutex held.
#pragma once

#include "Nodes.h"

#include <map>
#include <vector>

namespace boardsim {

// A descriptor opened on a node.
struct NodeDescriptor {
  int fd;
  Node node;
};

class Descriptors {
public:
  // Whether `fd` may be a node's; false means it surely is not.
  [[nodiscard]] static bool mayBeNode(int fd);

  void add(int fd, Node node);
  // The node of `fd`; false when it is no node's.
  bool find(int fd, Node& node) const;
  void remove(int fd);
  // The node descriptors from `first` to `last`, ascending.
  [[nodiscard]] std::vector<NodeDescriptor> within(int first, int last) const;

private:
  std::map<int, Node> nodes_;
};

}  // namespace boardsim
