// The stat structures of 32-bit programs built without 64-bit time, declared here as
// TimeStructs.h declares the time structures: this library is built with 64-bit time
// and file offsets, so its <sys/stat.h> has only the layout of __stat64_time64 and
// its relatives, while such programs call
// - stat, lstat, fstatat, fstat and the __xstat forms (no -D_FILE_OFFSET_BITS=64):
//   Stat32, 88 bytes on 32-bit ARM;
// - stat64, lstat64, fstatat64, fstat64 and the __xstat64 forms (large files, 32-bit
//   time, as Debian 12's armhf bash and python3 are built): Stat64Time32, 104 bytes.
// On 64-bit targets every entry point takes the one struct stat, and these are unused.
#pragma once

#include <cstdint>
#include <sys/stat.h>

namespace boardsim {

struct Time32 {
  std::int32_t sec;
  std::int32_t nsec;
};

struct Stat32 {
  std::uint64_t dev;
  std::uint16_t pad1;
  std::uint32_t ino;
  std::uint32_t mode;
  std::uint32_t nlink;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint64_t rdev;
  std::uint16_t pad2;
  std::int32_t size;
  std::int32_t blksize;
  std::int32_t blocks;
  Time32 atim, mtim, ctim;
  std::uint32_t reserved4, reserved5;
};

struct Stat64Time32 {
  std::uint64_t dev;
  std::uint32_t pad1;
  std::uint32_t ino32;
  std::uint32_t mode;
  std::uint32_t nlink;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint64_t rdev;
  std::uint32_t pad2;
  std::int64_t size;
  std::int32_t blksize;
  std::int64_t blocks;
  Time32 atim, mtim, ctim;
  std::uint64_t ino;
};

// Which layout an entry point fills.
enum class StatLayout { Native, Stat32, Stat64Time32 };

// The fields of `from` in `layout` at `to`, and back; times and sizes beyond the
// 32-bit fields are cut, as the C library's own conversion would refuse them (a node
// has neither).
void toLayout(const struct stat& from, StatLayout layout, void* to);
void fromLayout(const void* from, StatLayout layout, struct stat& to);

}  // namespace boardsim
