#include "NodePath.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace boardsim {
namespace {

constexpr const char* kNodeDirectory = "/dev";
constexpr int kMaxLinks = 40;  // the kernel's limit of links in one lookup (ELOOP beyond)

// The last component of `path`, without trailing slashes.
std::string lastComponent(const char* path, bool& trailingSlash) {
  std::size_t end = std::strlen(path);
  trailingSlash = false;
  while (end > 0 && path[end - 1] == '/') {
    --end;
    trailingSlash = true;
  }
  std::size_t begin = end;
  while (begin > 0 && path[begin - 1] != '/') --begin;
  return std::string(path + begin, end - begin);
}

// The directory a relative path starts from, or empty when it cannot be told.
std::string baseOf(int dirfd) {
  char buffer[PATH_MAX];
  if (dirfd == AT_FDCWD) return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0 || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The directory part of `absolute` with ".", ".." and repeated slashes resolved by name.
std::string normalisedDirectory(const std::string& absolute) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= absolute.size()) {
    std::size_t end = absolute.find('/', begin);
    if (end == std::string::npos) end = absolute.size();
    const std::string part = absolute.substr(begin, end - begin);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    begin = end + 1;
  }
  if (!parts.empty()) parts.pop_back();  // the node's name
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out;
}

// Which node `path` names by its spelling alone.
NodePath nodeBySpelling(int dirfd, const char* path, Node& node);

// The path a symbolic link `path` (relative to `dirfd`) points to, as a path relative
// to the same directory; empty when `path` is no link.
std::string linkTarget(int dirfd, const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = readlinkat(dirfd, path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  const std::string target(buffer, static_cast<std::size_t>(n));
  if (target[0] == '/') return target;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
}

// Whether a component of `path` before its last one is a node (through links too):
// the kernel cannot look up anything inside a device file, and answers ENOTDIR
// ("/dev/spidev0.0/.", "/dev/spidev0.0/x"). Only components spelled as a node's name
// are looked at.
bool nodeInside(int dirfd, const char* path, Node& node) {
  const std::size_t length = std::strlen(path);
  std::size_t begin = 0;
  while (begin < length) {
    while (begin < length && path[begin] == '/') ++begin;
    std::size_t end = begin;
    while (end < length && path[end] != '/') ++end;
    std::size_t next = end;
    while (next < length && path[next] == '/') ++next;
    if (next >= length) return false;  // the last component (a trailing slash is the caller's)
    const std::string name(path + begin, end - begin);
    Node named = Node::Adc;
    if (nodeOfPath((std::string(kNodeDirectory) + "/" + name).c_str(), named)) {
      const std::string prefix(path, end);
      if (nodeOfOpen(dirfd, prefix.c_str(), node, true) == NodePath::Node) return true;
    }
    begin = next;
  }
  return false;
}

}  // namespace

NodePath nodeOfOpen(int dirfd, const char* path, Node& node, bool followLinks) {
  if (path == nullptr || *path == '\0') return NodePath::None;
  if (nodeInside(dirfd, path, node)) return NodePath::NotADirectory;
  const NodePath spelled = nodeBySpelling(dirfd, path, node);
  if (spelled != NodePath::None || !followLinks) return spelled;
  // A symbolic link to a node (its last component), followed as the kernel would.
  std::string current = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    current = linkTarget(dirfd, current);
    if (current.empty()) return NodePath::None;
    const NodePath linked = nodeBySpelling(dirfd, current.c_str(), node);
    if (linked != NodePath::None) return linked;
  }
  return NodePath::None;
}

namespace {

NodePath nodeBySpelling(int dirfd, const char* path, Node& node) {
  if (nodeOfPath(path, node)) return NodePath::Node;
  bool trailingSlash = false;
  const std::string name = lastComponent(path, trailingSlash);
  const std::string plain = std::string(kNodeDirectory) + "/" + name;
  if (!nodeOfPath(plain.c_str(), node)) return NodePath::None;
  std::string absolute = path;
  if (path[0] != '/') {
    const std::string base = baseOf(dirfd);
    if (base.empty()) return NodePath::None;
    absolute = base + "/" + path;
  }
  if (normalisedDirectory(absolute) != kNodeDirectory) {
    // A directory on the way may be a symbolic link to /dev (/proc/self/root/dev/...),
    // or one that ".." leaves otherwise than by name: the kernel's answer then.
    const std::string directory = absolute.substr(0, absolute.find_last_not_of('/') + 1);
    const std::string parent = directory.substr(0, directory.rfind('/') + 1);
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) == nullptr || std::strcmp(resolved, kNodeDirectory) != 0) {
      return NodePath::None;
    }
  }
  return trailingSlash ? NodePath::NotADirectory : NodePath::Node;
}

}  // namespace

}  // namespace boardsim
