// Which node a path names, as the kernel would resolve it (private to sim/).
//
// "/dev/spidev0.0" and "/dev/spidev0.1" in any spelling the kernel takes for them:
// repeated slashes, "." and ".." components, a name relative to the working
// directory or to a directory descriptor (openat). ".." is taken by name, as if no
// component were a symbolic link; a link to a node is not followed. Only a path
// whose last component is a node's name is looked at further, so other opens cost
// one comparison.
#pragma once

#include "Nodes_internal.h"

namespace boardsim {

enum class NodePath {
  None,       // no node
  Node,       // the node in `node`
  NotADirectory,  // the node followed by a slash: the kernel answers ENOTDIR
};

// `dirfd` as openat takes it (AT_FDCWD for the working directory).
NodePath nodeOfOpen(int dirfd, const char* path, Node& node);

}  // namespace boardsim
