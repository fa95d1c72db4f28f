#include "NodeFiles.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace boardsim {
namespace {

constexpr unsigned kSpidevMajor = 153;
constexpr unsigned kNodePermissions = 0660;
constexpr long kNodeBlockSize = 4096;
constexpr std::size_t kAttributeNameMax = 255;  // XATTR_NAME_MAX
// The namespaces whose names tmpfs takes: the prefixes, and the two ACLs by full name.
constexpr std::string_view kAttributeNamespaces[] = {"user.", "trusted.", "security.", "system.posix_acl_access",
                                                     "system.posix_acl_default"};

}  // namespace

void SpidevNodeFiles::stat(Node node, bool ofDescriptor, struct stat& st) const {
  if (ofDescriptor) {
    st.st_size = 0;
    st.st_blocks = 0;
  } else {
    std::memset(&st, 0, sizeof st);
    st.st_nlink = 1;
  }
  st.st_mode = S_IFCHR | kNodePermissions;
  st.st_rdev = makedev(kSpidevMajor, static_cast<unsigned>(node));
  st.st_blksize = kNodeBlockSize;
}

void SpidevNodeFiles::statx(Node node, struct statx& st) const {
  std::memset(&st, 0, sizeof st);
  st.stx_mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_SIZE | STATX_BLOCKS;
  st.stx_mode = static_cast<std::uint16_t>(S_IFCHR | kNodePermissions);
  st.stx_nlink = 1;
  st.stx_blksize = static_cast<std::uint32_t>(kNodeBlockSize);
  st.stx_rdev_major = kSpidevMajor;
  st.stx_rdev_minor = static_cast<std::uint32_t>(node);
}

int SpidevNodeFiles::access(Node, int mode) const { return (mode & X_OK) != 0 ? EACCES : 0; }

int SpidevNodeFiles::attribute(Node, const char* name) const {
  const std::string_view text(name, strnlen(name, kAttributeNameMax + 1));
  if (text.empty() || text.size() > kAttributeNameMax) return ERANGE;
  for (std::string_view known : kAttributeNamespaces) {
    const bool prefix = known.back() == '.';
    if (prefix ? text.starts_with(known) : text == known) return ENODATA;
  }
  return EOPNOTSUPP;
}

long SpidevNodeFiles::attributeNames(Node, char*, unsigned long) const { return 0; }

}  // namespace boardsim
