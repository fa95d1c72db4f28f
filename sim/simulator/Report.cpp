#include "Report.h"

#include <algorithm>
#include <cstdio>

namespace boardsim {

void Spacing::add(Nanos time) {
  if (!fresh_) {
    const Nanos gap = time - last_;
    sum_ += static_cast<double>(gap);
    min_ = gaps_ == 0 ? gap : std::min(min_, gap);
    max_ = gaps_ == 0 ? gap : std::max(max_, gap);
    ++gaps_;
  }
  fresh_ = false;
  last_ = time;
  ++count_;
}

std::string Spacing::describe() const {
  char buffer[160];
  if (gaps_ == 0) {
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(count_));
    return buffer;
  }
  const double mean = sum_ / static_cast<double>(gaps_) / kNanosPerMicro;
  std::snprintf(buffer, sizeof buffer, "%llu, spacing us mean %.3f min %.3f max %.3f",
                static_cast<unsigned long long>(count_), mean, static_cast<double>(min_) / kNanosPerMicro,
                static_cast<double>(max_) / kNanosPerMicro);
  return buffer;
}

void Report::pause(Nanos lateNs, bool stalled) {
  ++pauses_;
  if (stalled) ++stalls_;
  lateSum_ += lateNs;
  lateMax_ = std::max(lateMax_, lateNs);
}

void Report::transfer(Node node, bool failed) {
  ++transfers_[static_cast<int>(node)];
  if (failed) ++failed_[static_cast<int>(node)];
}

std::string Report::text(const std::vector<OpenDescriptor>& open, bool logging, std::uint64_t lostLines) const {
  std::string out;
  char buffer[200];
  const char* names[kNodeCount] = {"spidev0.0", "spidev0.1"};
  for (int n = 0; n < kNodeCount; ++n) {
    std::snprintf(buffer, sizeof buffer, "boardsim: transfers %s: %llu (failed %llu)\n", names[n],
                  static_cast<unsigned long long>(transfers_[n]), static_cast<unsigned long long>(failed_[n]));
    out += buffer;
  }
  out += "boardsim: ADC conversions: " + conversions_.describe() + "\n";
  out += "boardsim: DAC writes: " + dacWrites_.describe() + "\n";
  if (pauses_ > 0) {
    std::snprintf(buffer, sizeof buffer, "boardsim: modelled pauses: %llu, late us mean %.3f max %.3f, stalls %llu\n",
                  static_cast<unsigned long long>(pauses_),
                  static_cast<double>(lateSum_) / static_cast<double>(pauses_) / kNanosPerMicro,
                  static_cast<double>(lateMax_) / kNanosPerMicro, static_cast<unsigned long long>(stalls_));
    out += buffer;
  }
  std::snprintf(buffer, sizeof buffer, "boardsim: open descriptors: %zu", open.size());
  out += buffer;
  for (const auto& d : open) {
    std::snprintf(buffer, sizeof buffer, " %s(fd %d)", d.node, d.fd);
    out += buffer;
  }
  out += "\n";
  if (logging) {
    std::snprintf(buffer, sizeof buffer, "boardsim: log lines lost: %llu\n", static_cast<unsigned long long>(lostLines));
    out += buffer;
  }
  return out;
}

std::string labelled(const std::string& text, const std::string& label) {
  static const std::string kPrefix = "boardsim: ";
  std::string out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    if (line.rfind(kPrefix, 0) == 0) line.insert(kPrefix.size(), label + ": ");
    out += line;
    begin = end;
  }
  return out;
}

}  // namespace boardsim
