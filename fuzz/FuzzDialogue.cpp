// The parameter dialogue fed arbitrary bytes as standard input.
//
// Whatever the bytes, getParameters either returns parameters that hold their ranges (samples
// 100..256, runs 1..10; the name of a regular file that opens for reading when a signal is
// played, an empty one otherwise) or throws control::EndOfInput, and then only because the input has ended:
// nothing but whitespace was left. Any other exception, a crash or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>

#include "control/ParameterDialogue.h"

namespace {

// Takes the prompts and messages and keeps nothing: their text is the dialogue tests' concern,
// and writing it out would slow every input down.
class DiscardBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz_dialogue: %s\n", what);
  std::abort();
}

bool onlyWhitespaceLeft(std::istream& in) {
  in.clear();
  in >> std::ws;
  return in.eof();
}

// The streams as the fuzzer found them, put back after every input.
struct SwappedStreams {
  explicit SwappedStreams(std::streambuf* input)
      : in(std::cin.rdbuf(input)), out(std::cout.rdbuf(&discard)), err(std::cerr.rdbuf(&discard)) {
    std::cin.clear();
  }
  ~SwappedStreams() {
    std::cin.rdbuf(in);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::cin.clear();
    std::cout.clear();
    std::cerr.clear();
  }
  SwappedStreams(const SwappedStreams&) = delete;
  SwappedStreams& operator=(const SwappedStreams&) = delete;

  DiscardBuffer discard;
  std::streambuf* in;
  std::streambuf* out;
  std::streambuf* err;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::stringbuf input(std::string(reinterpret_cast<const char*>(data), size), std::ios::in);
  SwappedStreams streams(&input);

  // Values the dialogue cannot give, so that an output left unset shows.
  std::int32_t periodMs = 0;
  std::int32_t sampleCount = -1;
  std::int32_t measurementCount = -1;
  std::string signalFileName = "\n(unset)";
  bool generateInput = false;
  try {
    control::getParameters(periodMs, sampleCount, measurementCount, signalFileName, generateInput);
  } catch (const control::EndOfInput&) {
    if (!onlyWhitespaceLeft(std::cin)) finding("EndOfInput before the input ended");
    return 0;
  }

  if (sampleCount < 100 || sampleCount > 256) finding("sample count out of 100..256");
  if (measurementCount < 1 || measurementCount > 10) finding("run count out of 1..10");
  if (generateInput) {
    // Its kind first: opening a FIFO here would wait for a writer.
    std::error_code error;
    if (!std::filesystem::is_regular_file(signalFileName, error)) finding("signal file is not a regular file");
    std::ifstream file(signalFileName);
    if (!file.is_open()) finding("signal file name does not open for reading");
  } else if (!signalFileName.empty()) {
    finding("file name kept without a signal to play");
  }
  return 0;
}
