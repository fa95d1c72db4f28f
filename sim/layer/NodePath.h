// Which node a path names, as the kernel would resolve it.
//
// "/dev/spidev0.0" and "/dev/spidev0.1" in any spelling the kernel takes for them:
// repeated slashes, "." and ".." components, a name relative to the working
// directory or to a directory descriptor (openat), and a symbolic link to one of
// those (up to 40 links), or through a directory that is a link to /dev; a node
// followed by more components is not a directory. A path whose last component is
// not a node's name costs a comparison a component and one readlink (which fails at
// once for anything but a link).
#pragma once

#include "Nodes.h"

namespace boardsim {

enum class NodePath {
  None,       // no node
  Node,       // the node in `node`
  NotADirectory,  // the node followed by a slash: the kernel answers ENOTDIR
};

// `dirfd` as openat takes it (AT_FDCWD for the working directory); `followLinks`
// false for lstat and the like, which look at a link itself.
NodePath nodeOfOpen(int dirfd, const char* path, Node& node, bool followLinks = true);

}  // namespace boardsim
