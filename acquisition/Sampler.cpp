#include "acquisition/Sampler.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "acquisition/Pacing.h"
#include "board/AdcDac.h"
#include "console/ConsoleLine.h"
#include "console/FailureReport.h"

namespace acquisition {
namespace {

constexpr std::uint8_t kSampledChannel = 1;
constexpr std::uint8_t kSingleEnded = 0;

}  // namespace

void readAndSaveADCData(std::int32_t periodMs, std::int32_t sampleCount, std::vector<double>& runRecord) {
  board::AdcDac adcDac;
  if (adcDac.open_adc() == 0) {
    const int reason = errno;  // the failed call's (open_adc returns right after it)
    console::reportFailure("Nelze otevrit ADC /dev/spidev0.0: ", std::system_category().message(reason));
  }

  const double intervalMs = pacingIntervalMs(periodMs, sampleCount);
  console::writeLine(std::cout, "sample interval: ", intervalMs);

  // Room for the whole run first, so that the loop allocates nothing.
  if (sampleCount > 0) runRecord.reserve(runRecord.size() + static_cast<std::size_t>(sampleCount));
  const std::uint32_t pause = pauseMicroseconds(intervalMs);
  minimizeTimerSlack();
  for (std::int32_t i = 0; i < sampleCount; ++i) {
    runRecord.push_back(adcDac.read_adc_voltage(kSampledChannel, kSingleEnded));
    ::usleep(pause);
  }

  // A failed conversion is stored as 0 V like a true reading, so say how many there were.
  if (adcDac.adc_failed_transfers != 0) {
    console::reportFailure("Prevod ADC se nezdaril u ", adcDac.adc_failed_transfers, " z ", sampleCount,
                  " vzorku, zapsano jako 0 V.");
  }
  adcDac.close_adc();
}

}  // namespace acquisition
