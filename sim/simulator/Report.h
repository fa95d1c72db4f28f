// Figures for --report, printed on standard error at exit.
//
// Every line begins with "boardsim: ". Spacings are the differences, in
// microseconds of the time mode's clock, between consecutive ADC conversions and
// between consecutive DAC writes (in the order they happened), within one opening
// of the node: the pause between a close and the next open (between two runs of
// the program's measurement) is no spacing. With a cost model the spacings are the
// modelled ones, and a line tells how many sleeps it lengthened, by how much on
// average and at most, and how many of them stalled.
#pragma once

#include "Nanos.h"
#include "Nodes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

class Spacing {
public:
  void add(Nanos time);
  // The next event starts a new series: no spacing to the one before it.
  void restart() { fresh_ = true; }
  [[nodiscard]] std::uint64_t count() const { return count_; }
  // "N, spacing us mean M min A max B" (no spacing part without a spacing).
  [[nodiscard]] std::string describe() const;

private:
  std::uint64_t count_ = 0;
  std::uint64_t gaps_ = 0;
  bool fresh_ = true;
  Nanos last_ = 0;
  double sum_ = 0.0;
  Nanos min_ = 0;
  Nanos max_ = 0;
};

struct OpenDescriptor {
  int fd;
  const char* node;
};

class Report {
public:
  void reset() { *this = Report{}; }
  void transfer(Node node, bool failed);
  void conversion(Nanos time) { conversions_.add(time); }
  void dacWrite(Nanos time) { dacWrites_.add(time); }
  void opened(Node node) { (node == Node::Adc ? conversions_ : dacWrites_).restart(); }
  // A sleep that the cost model made `lateNs` late (a stall included, if `stalled`).
  void pause(Nanos lateNs, bool stalled);
  // Whether the process made a call on a node that the report counts.
  [[nodiscard]] bool used() const {
    return transfers_[0] + transfers_[1] + pauses_ > 0 || conversions_.count() + dacWrites_.count() > 0;
  }
  // The report; with `logging`, also how many log lines were lost (`lostLines`).
  [[nodiscard]] std::string text(const std::vector<OpenDescriptor>& open, bool logging,
                                 std::uint64_t lostLines) const;

private:
  std::uint64_t transfers_[kNodeCount] = {0, 0};
  std::uint64_t failed_[kNodeCount] = {0, 0};
  Spacing conversions_;
  Spacing dacWrites_;
  std::uint64_t pauses_ = 0;
  std::uint64_t stalls_ = 0;
  Nanos lateSum_ = 0;
  Nanos lateMax_ = 0;
};

// `text` with each line's "boardsim: " followed by `label` and ": ", for the report
// of a process other than the program the launcher started.
std::string labelled(const std::string& text, const std::string& label);

}  // namespace boardsim
