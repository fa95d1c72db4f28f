// The parameter dialogue on the console.
//
// Reads std::cin and writes prompts to std::cout and messages to std::cerr, only through the
// standard stream objects (their buffers may be swapped), and keeps no state between calls.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace control {

// Standard input ended before a question got its answer. The dialogue cannot go on; main
// reports it and ends with status 1.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("end of standard input") {}
};

// Writes the prompt (no line end, flushed) and reads one value by formatted extraction: an
// integer (optional sign and digits, within 32 bits), one non-blank character, or one
// whitespace-free word. Whatever follows the value stays in the input. A read that fails is
// answered by "Chybny vstup. Zadejte platnou hodnotu." on std::cerr, the rest of the line is
// discarded and the prompt comes again. Throws EndOfInput when the input ends before the value
// starts, and when standard input can no longer be read (its badbit is set).
template <typename T>
T validateInput(const std::string& prompt);

extern template std::int32_t validateInput<std::int32_t>(const std::string& prompt);
extern template char validateInput<char>(const std::string& prompt);
extern template std::string validateInput<std::string>(const std::string& prompt);

// Asks for the period (ms, any integer), the samples per run (100..256), the runs (1..10),
// whether to play a signal (A/N) and, if so, the name of a signal file that opens for reading
// and is a regular file (or a link to one; any other kind gets "Soubor NAME neni obycejny
// soubor" and is never opened); repeats each question until its answer is valid.
// signalFileName is emptied when no signal is played. Throws EndOfInput (parameters then partly set) when the input ends.
void getParameters(std::int32_t& periodMs, std::int32_t& sampleCount, std::int32_t& measurementCount,
                   std::string& signalFileName, bool& generateInput);

}  // namespace control
