#include "acquisition/SignalRuns.h"

namespace acquisition {
namespace {

// Written by one generator call at a time (see the header).
std::int32_t runsBegun = 0;
std::optional<std::size_t> firstRunValues;

}  // namespace

std::int32_t beginSignalRun() { return ++runsBegun; }

std::optional<std::size_t> noteValuesRead(std::int32_t run, std::size_t values) {
  if (run == 1) {
    firstRunValues = values;
    return std::nullopt;
  }
  if (firstRunValues && *firstRunValues != values) return firstRunValues;
  return std::nullopt;
}

void resetSignalRuns() {
  runsBegun = 0;
  firstRunValues.reset();
}

}  // namespace acquisition
