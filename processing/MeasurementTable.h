// The measurement table file and the per-sample average over the runs.
#pragma once

#include <cstdint>
#include <vector>

namespace processing {

// Writes "measurements_2.txt" in the working directory (replaced, never appended to): line k
// holds "k.r:<volts %f> " for runs r = 1 .. measurementCount. Then adds run after run into
// averaged[j] and divides by measurementCount, for j < sampleCount.
// Expects measurementCount records of at least sampleCount values and averaged holding
// sampleCount zeros. When the file cannot be opened it reports
// "Nelze otevrit soubor measurements_2.txt pro zapis.", when a line cannot be written or the
// file cannot be closed (a full disk) "Zapis do souboru measurements_2.txt se nezdaril." after
// the close; it averages in every case.
void ProcessMeasuredData(std::int32_t sampleCount, std::int32_t measurementCount,
                         const std::vector<std::vector<double>>& measurements, std::vector<double>& averaged);

}  // namespace processing
