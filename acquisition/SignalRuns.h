// What the generator's runs of one measurement read from the signal file, so that a run can
// tell that the file changed after run 1 (emptied, shortened or grown between runs).
//
// The generator is called once per run and its interface carries no run number, so the runs are
// counted here. main starts one generator per run and joins it before the next run starts: the
// calls follow one another (each thread's start comes after the join of the one before), and the
// record needs no lock. The sampler never touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace acquisition {

// Counts a generator run: 1 for the first call since the start of the process (or the last
// reset), 2 for the next, and so on; a run whose file does not open counts too.
std::int32_t beginSignalRun();

// Notes the number of values that `run` read from its file. Returns run 1's number when it
// differs from this one; nothing for run 1 itself, and nothing when run 1's file did not open.
std::optional<std::size_t> noteValuesRead(std::int32_t run, std::size_t values);

// For tests that run several measurements in one process.
void resetSignalRuns();

}  // namespace acquisition
