#include "acquisition/SignalGenerator.h"

#include <unistd.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <locale>

#include "console/ConsoleLine.h"
#include "console/FailureReport.h"
#include "acquisition/Pacing.h"
#include "acquisition/SignalFile.h"
#include "board/AdcDac.h"

namespace acquisition {
namespace {

constexpr std::int32_t kMillisecondsPerSecond = 1000;
constexpr std::uint8_t kPlayedChannel = 2;
constexpr std::uint8_t kPlayingGain = 2;

}  // namespace

void generateAndWriteSignal(const std::string& signalFileName, std::int32_t periodMs) {
  std::ifstream signalFile(signalFileName);
  if (!signalFile.is_open()) {
    console::reportFailure("Nelze otevrit soubor ", signalFileName, " pro cteni.");
    return;
  }

  // Numbers are read with "." as the decimal point whatever the global locale. The values are
  // read before playing starts, so that the paced loop does no file input and no allocation.
  signalFile.imbue(std::locale::classic());
  SignalValues signal;
  try {
    signal = readSignalFile(signalFile);
  } catch (const std::exception& e) {  // no memory for the values: the thread must still end
    console::reportFailure("Chyba generatoru: ", e.what());
    return;
  }

  board::AdcDac adcDac;
  if (adcDac.open_dac() == 0) console::reportFailure("Nelze otevrit DAC /dev/spidev0.1");
  adcDac.set_dac_gain(kPlayingGain);

  const double intervalMs = pacingIntervalMs(periodMs, kMillisecondsPerSecond);
  console::writeLine(std::cout, "generate interval: ", intervalMs);

  const std::uint32_t pause = pauseMicroseconds(intervalMs);
  minimizeTimerSlack();
  try {
    for (const double value : signal.values) {
      adcDac.set_dac_voltage(value, kPlayedChannel);
      ::usleep(pause);
    }
  } catch (const std::exception& e) {
    console::reportFailure("Chyba generatoru: ", e.what());
    signalFile.close();
    adcDac.close_dac();
    return;
  }

  if (signal.stoppedAtInvalid) {
    console::reportFailure("Soubor ", signalFileName, ": neplatna hodnota na pozici ", signal.values.size() + 1,
                  ", prehravani ukonceno.");
  }
  signalFile.close();
  adcDac.close_dac();
  console::writeLine(std::cout, "generate end");
}

}  // namespace acquisition
