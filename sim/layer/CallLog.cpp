#include "CallLog.h"

#include "RealCalls.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {
void Fields::add(const char* key, const std::string& value) {
  if (!enabled_) return;
  text_ += ' ';
  text_ += key;
  text_ += '=';
  for (char c : value) text_ += (c == ' ' || c == '\t' || c == '\n') ? '_' : c;
}

void Fields::add(const char* key, const char* value) {
  if (enabled_) add(key, std::string(value));
}

void Fields::addDecimal(const char* key, std::uint64_t value) {
  if (!enabled_) return;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  add(key, buffer);
}

void Fields::addSigned(const char* key, std::int64_t value) {
  if (!enabled_) return;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
  add(key, buffer);
}

void Fields::addHex(const char* key, std::uint64_t value) {
  if (!enabled_) return;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  add(key, buffer);
}

void Fields::addVolts(const char* key, double volts) {
  if (!enabled_) return;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", volts);
  add(key, buffer);
}

void Fields::addBytes(const char* key, const std::uint8_t* bytes, std::size_t len) {
  if (!enabled_) return;
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(len * 3);
  for (std::size_t i = 0; i < len; ++i) {
    if (i != 0) text += ':';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  add(key, text);
}

std::string formatLine(const Outcome& o) {
  char head[160];
  const char* sign = o.time < 0 ? "-" : "";
  // Whole nanoseconds, as the board's clock keeps them: two calls are never put in
  // the same instant by rounding.
  const std::uint64_t nanos = static_cast<std::uint64_t>(o.time < 0 ? -o.time : o.time);
  const auto perSecond = static_cast<std::uint64_t>(kNanosPerSecond);
  // The process as well as the thread: processes that share the board write one file.
  std::snprintf(head, sizeof head, "t=%s%" PRIu64 ".%09" PRIu64 " pid=%d thread=%d node=%s call=%s", sign,
                nanos / perSecond, nanos % perSecond, processId(), o.thread, nodeName(o.node), o.call);
  Fields tail(true);
  if (o.fd >= 0) tail.addSigned("fd", o.fd);
  std::string line = head + tail.text() + o.request.text() + o.meaning.text();
  Fields end(true);
  end.addSigned("result", o.result);
  if (o.result < 0) end.add("errno", errnoName(o.error));
  return line + end.text();
}

bool CallLog::open(const std::string& path, bool empty) {
  close();
  lost_ = 0;
  reported_ = false;
  path_ = path;
  if (path_.empty()) return true;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | (empty ? O_TRUNC : 0);
  fd_ = realOpen(OpenEntry::Open, AT_FDCWD, path_.c_str(), flags, 0644);
  if (fd_ < 0) {
    path_.clear();
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  return true;
}

void CallLog::close() {
  if (fd_ >= 0 && stillOurs()) real().close(fd_);
  fd_ = -1;
  path_.clear();
}

bool CallLog::stillOurs() const {
  struct stat st {};
  return fstat(fd_, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

// The program has taken the log's descriptor number (or closed it): the number is
// the program's now, left as it is; the log gets a descriptor of its own again.
bool CallLog::reopen() {
  const int fd = realOpen(OpenEntry::Open, AT_FDCWD, path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    real().close(fd);
    return false;
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

void CallLog::write(const Outcome& outcome) {
  if (!enabled()) return;
  const std::string text = formatLine(outcome) + '\n';
  if (!stillOurs() && !reopen()) return lose(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const long n = real().write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lose(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

void CallLog::lose(int error) {
  ++lost_;
  if (reported_) return;
  reported_ = true;
  writeError(kSimulatorTool, "cannot write log file '" + path_ + "': " + std::strerror(error));
}

void writeError(const char* tool, const std::string& text) {
  const std::string line = std::string(tool) + ": " + text + "\n";
  const long n = real().write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

std::string errnoName(int error) {
  // The C library's own table of names (glibc 2.32 and later): every errno it knows.
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 32)
  if (const char* name = strerrorname_np(error); name != nullptr) return name;
#endif
  return std::to_string(error);
}

}  // namespace boardsim
