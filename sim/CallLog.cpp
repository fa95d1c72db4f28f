#include "CallLog_internal.h"

#include "RealCalls_internal.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace boardsim {

LogLine::LogLine(bool enabled, Nanos time, int thread, const char* node, const char* call) : enabled_(enabled) {
  if (!enabled_) return;
  char buffer[128];
  const char* sign = time < 0 ? "-" : "";
  const std::uint64_t micros = static_cast<std::uint64_t>(time < 0 ? -time : time) / kNanosPerMicro;
  std::snprintf(buffer, sizeof buffer, "t=%s%" PRIu64 ".%06" PRIu64 " thread=%d node=%s call=%s", sign,
                micros / 1000000, micros % 1000000, thread, node, call);
  text_ = buffer;
}

void LogLine::add(const char* key, const std::string& value) {
  if (!enabled_) return;
  text_ += ' ';
  text_ += key;
  text_ += '=';
  for (char c : value) text_ += (c == ' ' || c == '\t' || c == '\n') ? '_' : c;
}

void LogLine::add(const char* key, const char* value) {
  if (enabled_) add(key, std::string(value));
}

void LogLine::addDecimal(const char* key, std::uint64_t value) {
  if (!enabled_) return;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  add(key, buffer);
}

void LogLine::addSigned(const char* key, std::int64_t value) {
  if (!enabled_) return;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
  add(key, buffer);
}

void LogLine::addHex(const char* key, std::uint64_t value) {
  if (!enabled_) return;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  add(key, buffer);
}

void LogLine::addVolts(const char* key, double volts) {
  if (!enabled_) return;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", volts);
  add(key, buffer);
}

void LogLine::addBytes(const char* key, const std::uint8_t* bytes, std::size_t len) {
  if (!enabled_) return;
  std::string text;
  char hex[4];
  for (std::size_t i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i != 0) text += ':';
    text += hex;
  }
  add(key, text);
}

bool CallLog::open(const std::string& path, bool empty) {
  close();
  if (path.empty()) return true;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty ? O_TRUNC : 0);
  fd_ = realOpen(OpenEntry::Open, AT_FDCWD, path.c_str(), flags, 0644);
  return fd_ >= 0;
}

void CallLog::close() {
  if (fd_ >= 0) real().close(fd_);
  fd_ = -1;
}

void CallLog::write(const LogLine& line) {
  if (fd_ < 0 || line.text().empty()) return;
  const std::string text = line.text() + '\n';
  // One write per line; a short write on a full disk is not retried.
  const long written = real().write(fd_, text.data(), text.size());
  (void)written;
}

std::string errnoName(int error) {
  switch (error) {
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case EIO: return "EIO";
    case ENOENT: return "ENOENT";
    case EFAULT: return "EFAULT";
    case EMSGSIZE: return "EMSGSIZE";
    case EEXIST: return "EEXIST";
    case ENOTDIR: return "ENOTDIR";
    case EMFILE: return "EMFILE";
    case ENFILE: return "ENFILE";
    case EBADF: return "EBADF";
    case ENOMEM: return "ENOMEM";
    default: break;
  }
  return std::to_string(error);
}

}  // namespace boardsim
