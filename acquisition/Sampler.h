// One measurement run on the ADC.
#pragma once

#include <cstdint>
#include <vector>

namespace acquisition {

// Converts ADC channel 1 (single-ended) sampleCount times and appends each voltage (V) to
// runRecord, which keeps what it held before. The pause after every sample, the last included,
// is the interval periodMs / sampleCount in whole ms (no pause for an interval of 0 or below).
// Prints "sample interval: <ms>" on std::cout. When the ADC node cannot be opened it reports
// "Nelze otevrit ADC /dev/spidev0.0: <reason>" (the C library's text for the errno of the call
// that failed: open, clock or mode) and samples anyway, so the record gets zeros. A conversion
// whose transfer fails is recorded as 0 V; after the last sample, when any failed, it reports
// "Prevod ADC se nezdaril u N z M vzorku, zapsano jako 0 V." (N failed of M = sampleCount),
// also after a node that did not open (N = M).
// Before sampling it sets the calling thread's timer slack to 1 ns (minimizeTimerSlack).
// sampleCount must be at least 1.
void readAndSaveADCData(std::int32_t periodMs, std::int32_t sampleCount, std::vector<double>& runRecord);

}  // namespace acquisition
