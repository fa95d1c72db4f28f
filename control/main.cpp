// measure: asks for the measurement parameters, runs the measurement on the expansion board
// (sampling ADC channel 1, optionally playing a signal file on DAC channel 2 from a second
// thread), then writes the measurement table and the spectrum of the averaged runs.
#include <complex>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "console/FailureReport.h"
#include "acquisition/Sampler.h"
#include "acquisition/SignalGenerator.h"
#include "control/ParameterDialogue.h"
#include "control/StandardDescriptors.h"
#include "processing/Dft.h"
#include "processing/MeasurementTable.h"

namespace {

int runMeasurement() {
  std::cout << "start programu:" << std::endl;

  std::int32_t periodMs = 0;
  std::int32_t sampleCount = 0;
  std::int32_t measurementCount = 0;
  std::string signalFileName;
  bool generateInput = false;
  control::getParameters(periodMs, sampleCount, measurementCount, signalFileName, generateInput);

  std::vector<std::vector<double>> measurements(static_cast<std::size_t>(measurementCount));
  for (std::int32_t run = 0; run < measurementCount; ++run) {
    std::cout << "Mereni " << run + 1 << std::endl;
    // The generator gets its own copies of the name and the period. A jthread is joined when it
    // goes out of scope, also when the sampler throws, before main reports the exception.
    std::jthread generator;
    if (generateInput) {
      generator = std::jthread(
          [](std::string name, std::int32_t period) { acquisition::generateAndWriteSignal(name, period); },
          signalFileName, periodMs);
    }
    acquisition::readAndSaveADCData(periodMs, sampleCount, measurements[static_cast<std::size_t>(run)]);
    if (generator.joinable()) generator.join();
  }

  std::vector<double> averaged(static_cast<std::size_t>(sampleCount), 0.0);
  processing::ProcessMeasuredData(sampleCount, measurementCount, measurements, averaged);

  std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(sampleCount));
  processing::computeDFT(averaged, spectrum);

  if (console::failureReported()) {
    std::cerr << "Mereni skoncilo s chybami." << std::endl;
    return 1;
  }
  std::cout << "Vsechno probehlo v poradku :) " << std::endl;
  return 0;
}

}  // namespace

int main() {
  control::openClosedStandardDescriptors();
  try {
    return runMeasurement();
  } catch (const control::EndOfInput&) {
    std::cerr << "Neocekavany konec vstupu." << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Chyba: " << e.what() << std::endl;
    return 1;
  }
}
