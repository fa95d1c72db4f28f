#include "acquisition/SignalGenerator.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <fstream>
#include <iostream>
#include <locale>
#include <optional>
#include <system_error>
#include <vector>

#include "acquisition/Pacing.h"
#include "acquisition/SignalFile.h"
#include "acquisition/SignalRuns.h"
#include "board/AdcDac.h"
#include "console/ConsoleLine.h"
#include "console/FailureReport.h"

namespace acquisition {
namespace {

constexpr std::int32_t kMillisecondsPerSecond = 1000;
constexpr std::uint8_t kPlayedChannel = 2;
constexpr std::uint8_t kPlayingGain = 2;

// Plays the values in order, each followed by its pause. A driver error (a value out of range, a
// failed transfer) is reported and ends the playing; false then.
bool playValues(board::AdcDac& adcDac, const std::vector<double>& values, std::uint32_t pause) {
  try {
    for (const double value : values) {
      adcDac.set_dac_voltage(value, kPlayedChannel);
      ::usleep(pause);
    }
    return true;
  } catch (const std::exception& e) {
    console::reportFailure("Chyba generatoru: ", e.what());
    return false;
  }
}

// Says so when this run read another number of values from the file than run 1 did.
void reportChangedFile(const std::string& signalFileName, std::int32_t run, std::size_t values,
                       std::optional<std::size_t> firstRunValues) {
  if (!firstRunValues) return;
  console::reportFailure("Soubor ", signalFileName, ": v mereni ", run, " prehrano ", values, " hodnot, v mereni 1 ",
                         *firstRunValues, ".");
}

}  // namespace

void generateAndWriteSignal(const std::string& signalFileName, std::int32_t periodMs) {
  const std::int32_t run = beginSignalRun();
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
  const std::optional<std::size_t> firstRunValues = noteValuesRead(run, signal.values.size());

  board::AdcDac adcDac;
  if (adcDac.open_dac() == 0) {
    const int reason = errno;  // the failed call's (open_dac returns right after it)
    console::reportFailure("Nelze otevrit DAC /dev/spidev0.1: ", std::system_category().message(reason));
  }
  adcDac.set_dac_gain(kPlayingGain);

  const double intervalMs = pacingIntervalMs(periodMs, kMillisecondsPerSecond);
  console::writeLine(std::cout, "generate interval: ", intervalMs);

  minimizeTimerSlack();
  const bool played = playValues(adcDac, signal.values, pauseMicroseconds(intervalMs));
  if (played && signal.stoppedAtInvalid) {
    console::reportFailure("Soubor ", signalFileName, ": neplatna hodnota na pozici ", signal.values.size() + 1,
                           ", prehravani ukonceno.");
  }
  reportChangedFile(signalFileName, run, signal.values.size(), firstRunValues);
  signalFile.close();
  adcDac.close_dac();
  if (played) console::writeLine(std::cout, "generate end");
}

}  // namespace acquisition
