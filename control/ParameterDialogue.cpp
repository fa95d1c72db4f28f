#include "control/ParameterDialogue.h"

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <string>

namespace control {
namespace {

constexpr const char* kPeriodPrompt = "Zadejte periodu signalu (v ms): ";
constexpr const char* kGeneratePrompt = "Chcete vstup generovat? (A/N): ";
constexpr const char* kFilePrompt = "Zadejte cely nazev souboru (ve formatu ____.txt) s generovanym signalem: ";

constexpr const char* kBadReadMessage = "Chybny vstup. Zadejte platnou hodnotu.";
constexpr const char* kBadLetterMessage = "Neplatny vstup. Zadejte 'A' pro Ano nebo 'N' pro Ne.";

// A count asked for by its own question: "Zadejte pocet <what> (<min>-<max>): ", and when the
// number read lies outside, "Neplatny pocet <what>. Zadejte hodnotu mezi <min> a <max>.".
struct CountQuestion {
  const char* what;
  std::int32_t min;
  std::int32_t max;
};

constexpr CountQuestion kSamplesQuestion{"vzorku", 100, 256};
constexpr CountQuestion kRunsQuestion{"mereni", 1, 10};

bool canOpenForReading(const std::string& name) {
  std::ifstream file(name);
  if (!file.is_open()) return false;
  file.close();
  return true;
}

// Why `name` cannot serve as the signal file, or an empty string when it can. The generator opens
// the file again in every run, so only a regular file (or a link to one) plays the same in each:
// a FIFO or a pipe would play once, or block. Its kind is looked up before it is opened, so that
// a FIFO is never opened here (an open would wait for a writer, or use up the one it has).
std::string problemWithSignalFile(const std::string& name) {
  struct stat status {};
  if (::stat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return "Soubor " + name + " neni obycejny soubor";
  }
  if (!canOpenForReading(name)) return "Soubor " + name + " nelze otevrit";
  return std::string();
}

// Asks `prompt` until `problemWith(answer)` gives no message: each message goes to std::cerr as
// one line before the prompt comes again. A rejected answer discards no input, so answers that
// follow it on its line are taken by the repeated question.
template <typename T, typename Judge>
T askUntilValid(const std::string& prompt, Judge problemWith) {
  for (;;) {
    T answer = validateInput<T>(prompt);
    const std::string problem = problemWith(answer);
    if (problem.empty()) return answer;
    std::cerr << problem << std::endl;
  }
}

// Asks a count question until the number read lies within its bounds, both included.
std::int32_t askCount(const CountQuestion& question) {
  const std::string min = std::to_string(question.min);
  const std::string max = std::to_string(question.max);
  const std::string prompt = std::string("Zadejte pocet ") + question.what + " (" + min + "-" + max + "): ";
  const std::string outside =
      std::string("Neplatny pocet ") + question.what + ". Zadejte hodnotu mezi " + min + " a " + max + ".";
  return askUntilValid<std::int32_t>(prompt, [&](std::int32_t count) {
    return count < question.min || count > question.max ? outside : std::string();
  });
}

bool isYes(char letter) { return letter == 'A' || letter == 'a'; }
bool isNo(char letter) { return letter == 'N' || letter == 'n'; }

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
    std::cerr << kBadReadMessage << std::endl;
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
  sampleCount = askCount(kSamplesQuestion);
  measurementCount = askCount(kRunsQuestion);

  const char letter = askUntilValid<char>(kGeneratePrompt, [](char answer) {
    return isYes(answer) || isNo(answer) ? std::string() : std::string(kBadLetterMessage);
  });
  generateInput = isYes(letter);
  if (!generateInput) {
    signalFileName.clear();
    return;
  }
  signalFileName = askUntilValid<std::string>(kFilePrompt, problemWithSignalFile);
}

}  // namespace control
