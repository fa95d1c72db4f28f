#include "processing/MeasurementTable.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "console/FailureReport.h"

namespace processing {
namespace {

constexpr const char* kTableFileName = "measurements_2.txt";

void writeTable(std::ofstream& file, std::int32_t sampleCount, std::int32_t measurementCount,
                const std::vector<std::vector<double>>& measurements) {
  std::string line;
  char volts[64];
  for (std::int32_t sample = 0; sample < sampleCount; ++sample) {
    line.clear();
    for (std::int32_t run = 0; run < measurementCount; ++run) {
      std::snprintf(volts, sizeof volts, "%f", measurements[run][sample]);
      line += std::to_string(sample + 1);
      line += '.';
      line += std::to_string(run + 1);
      line += ':';
      line += volts;
      line += ' ';
    }
    file << line << '\n' << std::flush;
  }
}

}  // namespace

void ProcessMeasuredData(std::int32_t sampleCount, std::int32_t measurementCount,
                         const std::vector<std::vector<double>>& measurements, std::vector<double>& averaged) {
  std::ofstream file(kTableFileName);
  if (file.is_open()) {
    writeTable(file, sampleCount, measurementCount, measurements);
    // A line that did not reach the file (a full disk, say) leaves the stream failed, and so
    // does a close that fails; the average is still taken.
    file.close();
    if (file.fail()) console::reportFailure("Zapis do souboru ", kTableFileName, " se nezdaril.");
  } else {
    // The average is still taken, so that the spectrum is that of the measurement.
    console::reportFailure("Nelze otevrit soubor ", kTableFileName, " pro zapis.");
  }

  for (std::int32_t sample = 0; sample < sampleCount; ++sample) {
    for (std::int32_t run = 0; run < measurementCount; ++run) averaged[sample] += measurements[run][sample];
    averaged[sample] /= static_cast<double>(measurementCount);
  }
}

}  // namespace processing
