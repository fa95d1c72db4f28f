#include "StatStructs.h"

#include <cstring>

namespace boardsim {
namespace {

#if defined(__arm__)
static_assert(sizeof(Stat32) == 88 && sizeof(Stat64Time32) == 104, "the layouts of 32-bit ARM's C library");
#endif

Time32 time32(const struct timespec& t) {
  return Time32{static_cast<std::int32_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec)};
}
struct timespec timeOf(const Time32& t) {
  struct timespec out {};
  out.tv_sec = t.sec;
  out.tv_nsec = t.nsec;
  return out;
}

template <typename Legacy>
Legacy legacyOf(const struct stat& s) {
  Legacy l{};
  l.dev = s.st_dev;
  l.mode = s.st_mode;
  l.nlink = static_cast<std::uint32_t>(s.st_nlink);
  l.uid = s.st_uid;
  l.gid = s.st_gid;
  l.rdev = s.st_rdev;
  l.size = static_cast<decltype(l.size)>(s.st_size);
  l.blksize = static_cast<std::int32_t>(s.st_blksize);
  l.blocks = static_cast<decltype(l.blocks)>(s.st_blocks);
  l.atim = time32(s.st_atim);
  l.mtim = time32(s.st_mtim);
  l.ctim = time32(s.st_ctim);
  return l;
}

template <typename Legacy>
void fillFrom(const Legacy& l, struct stat& s) {
  s.st_dev = l.dev;
  s.st_mode = l.mode;
  s.st_nlink = l.nlink;
  s.st_uid = l.uid;
  s.st_gid = l.gid;
  s.st_rdev = l.rdev;
  s.st_size = l.size;
  s.st_blksize = l.blksize;
  s.st_blocks = l.blocks;
  s.st_atim = timeOf(l.atim);
  s.st_mtim = timeOf(l.mtim);
  s.st_ctim = timeOf(l.ctim);
}

}  // namespace

void toLayout(const struct stat& from, StatLayout layout, void* to) {
  switch (layout) {
    case StatLayout::Native:
      std::memcpy(to, &from, sizeof from);
      return;
    case StatLayout::Stat32: {
      Stat32 l = legacyOf<Stat32>(from);
      l.ino = static_cast<std::uint32_t>(from.st_ino);
      std::memcpy(to, &l, sizeof l);
      return;
    }
    case StatLayout::Stat64Time32: {
      Stat64Time32 l = legacyOf<Stat64Time32>(from);
      l.ino32 = static_cast<std::uint32_t>(from.st_ino);
      l.ino = from.st_ino;
      std::memcpy(to, &l, sizeof l);
      return;
    }
  }
}

void fromLayout(const void* from, StatLayout layout, struct stat& to) {
  to = {};
  switch (layout) {
    case StatLayout::Native:
      std::memcpy(&to, from, sizeof to);
      return;
    case StatLayout::Stat32: {
      Stat32 l;
      std::memcpy(&l, from, sizeof l);
      fillFrom(l, to);
      to.st_ino = l.ino;
      return;
    }
    case StatLayout::Stat64Time32: {
      Stat64Time32 l;
      std::memcpy(&l, from, sizeof l);
      fillFrom(l, to);
      to.st_ino = l.ino;
      return;
    }
  }
}

}  // namespace boardsim
