// What the simulated board's nodes show of themselves as files: the answers to the
// stat family and access on their paths and descriptors, as the kernel gives them for
// the device nodes of spidev's on a Raspberry Pi.
//
// A node is a character device of spidev's major number, minor 0 for spidev0.0 and 1
// for spidev0.1 (the order in which spidev binds them), with the permissions of
// Raspberry Pi OS's nodes (group spi) and a block size of 4096 bytes. fstat of a
// node's descriptor keeps the identity of the descriptor that stands in for it. A
// node has no extended attributes, as on the Pi's devtmpfs (tmpfs with extended
// attributes): none to list, ENODATA for a name of a namespace the kernel knows.
#pragma once

#include "Backend.h"

namespace boardsim {

class SpidevNodeFiles final : public NodeFiles {
public:
  void stat(Node node, bool ofDescriptor, struct stat& st) const override;
  void statx(Node node, struct statx& st) const override;
  // Read and write, as open() grants them (0); a node is nothing to execute (EACCES).
  int access(Node node, int mode) const override;
  // ENODATA; EOPNOTSUPP for a name of no known namespace, ERANGE for an empty or too
  // long one.
  int attribute(Node node, const char* name) const override;
  // An empty list: 0.
  long attributeNames(Node node, char* list, unsigned long size) const override;
};

}  // namespace boardsim
