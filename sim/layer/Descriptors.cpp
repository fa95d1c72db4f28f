#include "Descriptors.h"

#include <atomic>

namespace boardsim {
namespace {

constexpr int kMarkedDescriptors = 65536;
std::atomic<bool> gMarked[kMarkedDescriptors];

void mark(int fd, bool node) {
  if (fd >= 0 && fd < kMarkedDescriptors) gMarked[fd].store(node, std::memory_order_release);
}

}  // namespace

bool Descriptors::mayBeNode(int fd) {
  if (fd < 0) return false;
  if (fd >= kMarkedDescriptors) return true;
  return gMarked[fd].load(std::memory_order_acquire);
}

void Descriptors::add(int fd, Node node) {
  nodes_[fd] = node;
  mark(fd, true);
}

bool Descriptors::find(int fd, Node& node) const {
  const auto it = nodes_.find(fd);
  if (it == nodes_.end()) return false;
  node = it->second;
  return true;
}

void Descriptors::remove(int fd) {
  nodes_.erase(fd);
  mark(fd, false);
}

std::vector<NodeDescriptor> Descriptors::within(int first, int last) const {
  std::vector<NodeDescriptor> out;
  for (auto it = nodes_.lower_bound(first); it != nodes_.end() && it->first <= last; ++it) {
    out.push_back(NodeDescriptor{it->first, it->second});
  }
  return out;
}

}  // namespace boardsim
