// The program's record of whether a measurement met a failure.
//
// The sampler, the generator and the processing routines write their error lines through
// reportFailure; main reads failureReported() at the end to choose its closing line and exit
// status. The dialogue's messages do not go through here: a rejected answer is not a failure of
// the measurement.
#pragma once

#include <iostream>

#include "console/ConsoleLine.h"

namespace console {

// Marks the failure; safe from any thread.
void markFailure();
// True once any failure has been reported since the start or the last reset.
bool failureReported();
// For tests that run several measurements in one process.
void resetFailureReport();

// Writes one error line to std::cerr as one unit (writeLine), then marks the failure.
template <typename... Pieces>
void reportFailure(const Pieces&... pieces) {
  writeLine(std::cerr, pieces...);
  markFailure();
}

}  // namespace console
