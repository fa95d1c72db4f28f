#include "TimeLine.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace boardsim {
namespace {

std::string speedText(double speed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", speed);
  return text;
}

std::string modeWords(bool noWait, double speed) {
  if (noWait) return "time=virtual";
  if (speed != 1.0) return "time=speed speed=" + speedText(speed);
  return "time=real";
}

std::map<std::string, std::string> fieldsOf(const std::string& words) {
  std::map<std::string, std::string> fields;
  std::istringstream in(words);
  std::string token;
  while (in >> token) {
    const auto equals = token.find('=');
    if (equals != std::string::npos) fields[token.substr(0, equals)] = token.substr(equals + 1);
  }
  return fields;
}

}  // namespace

std::string boardTimeWords(bool noWait, double speed, bool virtualClock) {
  return modeWords(noWait, speed) + (virtualClock ? " clock=board" : " clock=host");
}

std::string simulatorTimeLine(bool noWait, double speed) {
  return "log=boardsim " + modeWords(noWait, speed) + " time_scale=1";
}

std::string tracerTimeLine(const char* boardWords, bool boardBelow) {
  if (boardWords == nullptr) {
    return boardBelow ? "log=boardtrace time=unknown clock=host time_scale=unknown"
                      : "log=boardtrace time=real clock=host time_scale=1";
  }
  auto fields = fieldsOf(boardWords);
  const std::string& mode = fields["time"];
  const std::string& speed = fields["speed"];
  const bool boardClock = fields["clock"] == "board";
  std::string scale = "unknown";
  std::string shown = "time=unknown";
  if (mode == "real" || mode == "virtual" || (mode == "speed" && !speed.empty())) {
    shown = "time=" + mode + (mode == "speed" ? " speed=" + speed : "");
    if (boardClock || mode == "real") {
      scale = "1";
    } else {
      scale = mode == "speed" ? speed : "none";
    }
  }
  return "log=boardtrace " + shown + (boardClock ? " clock=board" : " clock=host") + " time_scale=" + scale;
}

void writeTimeLine(const std::string& path, const std::string& line) {
  // O_NONBLOCK, as the file was emptied: a FIFO that took the name meanwhile is not waited for.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  const std::string text = line + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

}  // namespace boardsim
