// Streams of the C library on the nodes: fopen, fopen64, freopen, freopen64.
//
// The C library opens and reads a stream's file with its own internal calls, which
// a preloaded library cannot see. A node's stream is therefore one whose reads,
// writes and close go through the layer (fopencookie), with the node's descriptor
// as its fileno() so that ioctl(fileno(f), ...) reaches the node as well; its
// buffer is the 4096 bytes that the C library gives a stream on spidev (the node's
// block size). A stream that freopen puts on a node has the node's descriptor, for
// ioctl; its reads and writes stay with the C library and do not reach the node.
#include "Dispatch.h"
#include "NodePath.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace boardsim {
namespace {

constexpr unsigned kCreatedMode = 0666;
constexpr std::size_t kStreamBuffer = 4096;

// The open() flags of an fopen mode, as the C library reads it; false for a bad one.
bool flagsOfMode(const char* mode, int& flags) {
  if (mode == nullptr) return false;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return false;
  }
  for (const char* c = mode + 1; *c != '\0' && *c != ','; ++c) {
    switch (*c) {
      case '+': flags = (flags & ~O_ACCMODE) | O_RDWR; break;
      case 'e': flags |= O_CLOEXEC; break;
      case 'x': flags |= O_EXCL; break;
      default: break;  // 'b', 'c', 'm' change nothing here
    }
  }
  return true;
}

int descriptorOf(void* cookie) { return static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)); }

ssize_t streamRead(void* cookie, char* buffer, size_t size) {
  return readCall(descriptorOf(cookie), buffer, size, 0, false);
}
ssize_t streamWrite(void* cookie, const char* buffer, size_t size) {
  return writeCall(descriptorOf(cookie), buffer, size);
}
int streamClose(void* cookie) { return closeCall(descriptorOf(cookie)); }

bool namesNode(const char* path) {
  Node node = Node::Adc;
  return nodeOfOpen(AT_FDCWD, path, node) != NodePath::None;
}

// Opens the node as the stream's open() would; the descriptor, or -1.
int openForStream(const char* path, const char* mode) {
  int flags = 0;
  if (!flagsOfMode(mode, flags)) {
    errno = EINVAL;
    return -1;
  }
  return openCall(OpenEntry::Open, AT_FDCWD, path, flags, kCreatedMode);
}

}  // namespace

void* fopenCall(StreamEntry entry, const char* path, const char* mode) {
  const RealCalls& r = real();
  if (!namesNode(path)) return entry == StreamEntry::Fopen64 && r.fopen64 != nullptr ? r.fopen64(path, mode) : r.fopen(path, mode);
  const int fd = openForStream(path, mode);
  if (fd < 0) return nullptr;
  const cookie_io_functions_t functions{streamRead, streamWrite, nullptr, streamClose};
  FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), mode, functions);
  if (stream == nullptr) {
    const int error = errno;
    closeCall(fd);
    errno = error;
    return nullptr;
  }
  stream->_fileno = fd;  // glibc's FILE: fileno() answers it
  setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
  return stream;
}

void* freopenCall(StreamEntry entry, const char* path, const char* mode, void* stream) {
  const RealCalls& r = real();
  auto reopen = [&](const char* name) {
    return entry == StreamEntry::Fopen64 && r.freopen64 != nullptr ? r.freopen64(name, mode, stream)
                                                                 : r.freopen(name, mode, stream);
  };
  if (path == nullptr || !namesNode(path)) return reopen(path);
  const int fd = openForStream(path, mode);
  if (fd < 0) {
    // As freopen: the stream is closed also when the new file does not open.
    const int error = errno;
    fclose(static_cast<FILE*>(stream));
    errno = error;
    return nullptr;
  }
  void* reopened = reopen("/dev/null");
  if (reopened == nullptr || dup2Call(fd, fileno(static_cast<FILE*>(reopened))) < 0) {
    const int error = errno;
    closeCall(fd);
    errno = error;
    return nullptr;
  }
  closeCall(fd);
  return reopened;
}

}  // namespace boardsim
