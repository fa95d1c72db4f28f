#include "Options_internal.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace boardsim {
namespace {

constexpr unsigned kMaxCode = 4095;

bool parseDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool parseUnsigned(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = value;
  return true;
}

// Reads the codes of a codes:FILE circuit; an error text when it cannot.
std::string readCodes(const std::string& path, std::vector<std::uint16_t>& codes) {
  std::ifstream in(path);
  if (!in) return "cannot read codes file '" + path + "'";
  std::string word;
  while (in >> word) {
    std::uint64_t code = 0;
    if (!parseUnsigned(word, code) || code > kMaxCode) {
      return "bad code '" + word + "' in codes file '" + path + "' (whole numbers 0 to 4095)";
    }
    codes.push_back(static_cast<std::uint16_t>(code));
  }
  if (!in.eof()) return "cannot read codes file '" + path + "'";
  if (codes.empty()) return "codes file '" + path + "' holds no code";
  return {};
}

std::string parseCircuit(const std::string& value, Options& o) {
  if (value == "open") {
    o.circuit = CircuitKind::Open;
  } else if (value == "wire") {
    o.circuit = CircuitKind::Wire;
  } else if (value.rfind("rc:", 0) == 0) {
    double tau = 0.0;
    if (!parseDouble(value.substr(3), tau) || !(tau > 0.0)) {
      return "bad value for --circuit: '" + value + "' (rc:TAU_MS needs a time constant above 0 ms)";
    }
    o.circuit = CircuitKind::Rc;
    o.tauMs = tau;
  } else if (value.rfind("codes:", 0) == 0) {
    const std::string path = value.substr(6);
    if (path.empty()) return "bad value for --circuit: '" + value + "' (codes:FILE needs a file name)";
    o.circuit = CircuitKind::Codes;
    o.codesFile = path;
    o.codes.clear();
    return readCodes(path, o.codes);
  } else {
    return "bad value for --circuit: '" + value + "' (open, wire, rc:TAU_MS or codes:FILE)";
  }
  return {};
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& words, bool expectProgram) {
  ParseResult r;
  Options& o = r.options;
  r.programIndex = words.size();
  bool programFound = false;
  auto fail = [&r](std::string message) {
    r.ok = false;
    r.error = std::move(message);
    return r;
  };

  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (expectProgram && word == "--") {
      r.programIndex = i + 1;
      programFound = r.programIndex < words.size();
      break;
    }
    if (expectProgram && (word.empty() || word[0] != '-')) {
      r.programIndex = i;
      programFound = true;
      break;
    }
    std::string value;
    bool inlineValue = false;
    const auto eq = word.find('=');
    if (word.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
      inlineValue = true;
    }
    auto takesValue = [&](const char* name) -> bool {
      if (inlineValue) return true;
      if (i + 1 >= words.size()) {
        r.ok = false;
        r.error = std::string("option ") + name + " needs a value";
        return false;
      }
      value = words[++i];
      return true;
    };
    auto flag = [&](bool& target) -> bool {
      if (inlineValue) {
        r.ok = false;
        r.error = "option " + word + " takes no value";
        return false;
      }
      target = true;
      return true;
    };

    if (word == "--help" || word == "-h") {
      if (!flag(r.help)) return r;
    } else if (word == "--no-wait") {
      if (!flag(o.noWait)) return r;
    } else if (word == "--report") {
      if (!flag(o.report)) return r;
    } else if (word == "--circuit") {
      if (!takesValue("--circuit")) return r;
      std::string error = parseCircuit(value, o);
      if (!error.empty()) return fail(std::move(error));
    } else if (word == "--open-volts" || word == "--ch2-volts") {
      if (!takesValue(word.c_str())) return r;
      double v = 0.0;
      if (!parseDouble(value, v)) return fail("bad value for " + word + ": '" + value + "' (a voltage in volts)");
      (word == "--open-volts" ? o.openVolts : o.ch2Volts) = v;
    } else if (word == "--speed") {
      if (!takesValue("--speed")) return r;
      double v = 0.0;
      if (!parseDouble(value, v) || !(v > 0.0)) {
        return fail("bad value for --speed: '" + value + "' (a number above 0)");
      }
      o.speed = v;
    } else if (word == "--noise") {
      if (!takesValue("--noise")) return r;
      double v = 0.0;
      if (!parseDouble(value, v) || v < 0.0) {
        return fail("bad value for --noise: '" + value + "' (LSB, 0 or more)");
      }
      o.noiseLsb = v;
    } else if (word == "--seed") {
      if (!takesValue("--seed")) return r;
      std::uint64_t v = 0;
      if (!parseUnsigned(value, v)) return fail("bad value for --seed: '" + value + "' (a whole number)");
      o.seed = v;
    } else if (word == "--fail") {
      if (!takesValue("--fail")) return r;
      const auto fault = parseFault(value);
      if (!fault) {
        return fail("bad value for --fail: '" + value +
                    "' (adc-open, adc-speed, adc-mode, adc-transfer@N, dac-open, dac-speed, dac-mode or dac-transfer@N)");
      }
      o.faults.push_back(*fault);
    } else if (word == "--log") {
      if (!takesValue("--log")) return r;
      if (value.empty()) return fail("bad value for --log: '' (a file name)");
      o.logFile = value;
    } else {
      return fail("unknown option '" + words[i] + "'");
    }
  }
  if (o.noWait && o.speed != 1.0) return fail("options --no-wait and --speed exclude each other");
  if (expectProgram && !programFound && !r.help) return fail("no PROGRAM given (boardsim [OPTIONS] -- PROGRAM [ARGS...])");
  return r;
}

std::vector<std::string> splitWords(const std::string& text, bool linesOnly) {
  std::vector<std::string> words;
  if (linesOnly) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) words.push_back(line);
    return words;
  }
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::string joinLines(const std::vector<std::string>& words, std::size_t end) {
  std::string text;
  for (std::size_t i = 0; i < end && i < words.size(); ++i) {
    if (i != 0) text += '\n';
    text += words[i];
  }
  return text;
}

const char* helpText() {
  return "Usage: boardsim [OPTIONS] -- PROGRAM [ARGS...]\n"
         "Runs PROGRAM with a simulated SPI ADC/DAC board in place of /dev/spidev0.0 (ADC)\n"
         "and /dev/spidev0.1 (DAC). PROGRAM's exit status is passed through.\n"
         "\n"
         "Circuit from DAC output B to ADC channel 1:\n"
         "  --circuit open        channel 1 reads a fixed voltage (default)\n"
         "  --circuit wire        channel 1 reads DAC output B directly\n"
         "  --circuit rc:TAU_MS   first-order low-pass from output B, time constant TAU_MS ms\n"
         "  --circuit codes:FILE  the ADC answers with the codes (0..4095) of FILE in turn, cycling\n"
         "  --open-volts V        voltage of channel 1 with --circuit open (default 0)\n"
         "  --ch2-volts V         voltage of channel 2 (default 0)\n"
         "  --noise LSB           add Gaussian noise of LSB codes standard deviation to conversions\n"
         "  --seed N              seed of the noise (default 1)\n"
         "\n"
         "Time:\n"
         "  (default)             pauses (usleep) are real\n"
         "  --speed N             divide every pause by N (N > 0) and run the circuit N times faster\n"
         "  --no-wait             no real pause: each thread keeps a virtual clock that its pauses\n"
         "                        advance; a conversion sees the DAC output set at the same virtual time\n"
         "\n"
         "Faults (repeatable):\n"
         "  --fail adc-open|dac-open          open fails with ENOENT\n"
         "  --fail adc-speed|dac-speed        SPI_IOC_WR_MAX_SPEED_HZ fails with EINVAL\n"
         "  --fail adc-mode|dac-mode          SPI_IOC_WR_MODE fails with EINVAL\n"
         "  --fail adc-transfer@N|dac-transfer@N\n"
         "                                    the N-th and every later transfer fails with EIO\n"
         "\n"
         "Evidence:\n"
         "  --log FILE            one line per call on an emulated node (key=value tokens)\n"
         "  --report              at exit, a summary on standard error (transfers, spacing,\n"
         "                        descriptors left open)\n"
         "  --help                show this text\n"
         "\n"
         "Environment: BOARDSIM_LIBRARY names the library to preload (default: libboardsim.so next\n"
         "to boardsim, else ../lib/measure/); BOARDSIM_EMULATOR names a user-mode emulator command\n"
         "(such as 'qemu-arm -L /usr/arm-linux-gnueabihf') to run a PROGRAM of another architecture.\n"
         "Bad usage: a message on standard error and exit status 2; PROGRAM is not started.\n";
}

}  // namespace boardsim
