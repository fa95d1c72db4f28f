#include "control/ParameterDialogue.h"

#include <fstream>
#include <iostream>
#include <limits>

namespace control {
namespace {

constexpr const char* kPeriodPrompt = "Zadejte periodu signalu (v ms): ";
constexpr const char* kSamplesPrompt = "Zadejte pocet vzorku (100-256): ";
constexpr const char* kRunsPrompt = "Zadejte pocet mereni (1-10): ";
constexpr const char* kGeneratePrompt = "Chcete vstup generovat? (A/N): ";
constexpr const char* kFilePrompt = "Zadejte cely nazev souboru (ve formatu ____.txt) s generovanym signalem: ";

constexpr std::int32_t kMinSamples = 100;
constexpr std::int32_t kMaxSamples = 256;
constexpr std::int32_t kMinRuns = 1;
constexpr std::int32_t kMaxRuns = 10;

bool canOpenForReading(const std::string& name) {
  std::ifstream file(name);
  if (!file.is_open()) return false;
  file.close();
  return true;
}

}  // namespace

template <typename T>
T validateInput(const std::string& prompt) {
  for (;;) {
    std::cout << prompt << std::flush;
    // Whitespace first: input that ends here has given no answer at all. A failure after this
    // point is a bad answer, even when the input ends inside it (a lone sign, say). Input that
    // cannot be read any more (a read error) counts as ended too: asking again cannot help.
    std::cin >> std::ws;
    if (std::cin.eof() || std::cin.bad()) throw EndOfInput();
    T value{};
    if (std::cin >> value) return value;
    if (std::cin.bad()) throw EndOfInput();
    std::cerr << "Chybny vstup. Zadejte platnou hodnotu." << std::endl;
    std::cin.clear();
    std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
}

template std::int32_t validateInput<std::int32_t>(const std::string& prompt);
template char validateInput<char>(const std::string& prompt);
template std::string validateInput<std::string>(const std::string& prompt);

void getParameters(std::int32_t& periodMs, std::int32_t& sampleCount, std::int32_t& measurementCount,
                   std::string& signalFileName, bool& generateInput) {
  periodMs = validateInput<std::int32_t>(kPeriodPrompt);

  sampleCount = validateInput<std::int32_t>(kSamplesPrompt);
  while (sampleCount < kMinSamples || sampleCount > kMaxSamples) {
    std::cerr << "Neplatny pocet vzorku. Zadejte hodnotu mezi 100 a 256." << std::endl;
    sampleCount = validateInput<std::int32_t>(kSamplesPrompt);
  }

  measurementCount = validateInput<std::int32_t>(kRunsPrompt);
  while (measurementCount < kMinRuns || measurementCount > kMaxRuns) {
    std::cerr << "Neplatny pocet mereni. Zadejte hodnotu mezi 1 a 10." << std::endl;
    measurementCount = validateInput<std::int32_t>(kRunsPrompt);
  }

  char answer = validateInput<char>(kGeneratePrompt);
  while (answer != 'A' && answer != 'a' && answer != 'N' && answer != 'n') {
    std::cerr << "Neplatny vstup. Zadejte 'A' pro Ano nebo 'N' pro Ne." << std::endl;
    answer = validateInput<char>(kGeneratePrompt);
  }
  generateInput = answer == 'A' || answer == 'a';

  if (!generateInput) {
    signalFileName.clear();
    return;
  }
  for (;;) {
    signalFileName = validateInput<std::string>(kFilePrompt);
    if (canOpenForReading(signalFileName)) return;
    std::cerr << "Soubor " << signalFileName << " nelze otevrit" << std::endl;
  }
}

}  // namespace control
