#include "Options.h"

#include "CircuitText.h"
#include "Numbers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {
namespace {

constexpr unsigned kMaxCode = 4095;
// A codes file holds at most this many bytes: some three million codes.
constexpr off_t kMaxCodesFileBytes = 16 << 20;
// A bad code is shown with at most this many characters.
constexpr std::size_t kShownCodeChars = 20;

// Reads the codes of a codes:FILE circuit; an error text when it cannot. Only a
// regular file is read (a FIFO or a device is refused, never waited on), and only
// up to kMaxCodesFileBytes.
std::string readCodes(const std::string& path, std::vector<std::uint16_t>& codes) {
  const std::string cannot = "cannot read codes file '" + path + "'";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return cannot + ": " + std::strerror(errno);
  struct stat st {};
  std::string text;
  std::string error;
  if (fstat(fd, &st) != 0) {
    error = cannot + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = cannot + ": it is not a regular file";
  } else if (st.st_size > kMaxCodesFileBytes) {
    error = "codes file '" + path + "' is larger than 16 MiB";
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = cannot + ": " + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!error.empty()) return error;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    std::uint64_t code = 0;
    if (!parseWhole(word, code) || code > kMaxCode) {
      const std::string shown = word.size() > kShownCodeChars ? word.substr(0, kShownCodeChars) + "..." : word;
      return "bad code '" + shown + "' in codes file '" + path + "' (whole numbers 0 to 4095)";
    }
    codes.push_back(static_cast<std::uint16_t>(code));
  }
  if (codes.empty()) return "codes file '" + path + "' holds no code";
  return {};
}

std::string parseCircuit(const std::string& value, Options& o) {
  if (value == "open") {
    o.circuit = CircuitKind::Open;
  } else if (value == "wire") {
    o.circuit = CircuitKind::Wire;
  } else if (value.rfind("codes:", 0) == 0) {
    const std::string path = value.substr(6);
    if (path.empty()) return "bad value for --circuit: '" + value + "' (codes:FILE needs a file name)";
    o.circuit = CircuitKind::Codes;
    o.codes.clear();
    return readCodes(path, o.codes);
  } else if (looksLinear(value)) {
    std::vector<CircuitSection> sections;
    const std::string error = parseLinearCircuit(value, sections);
    if (!error.empty()) return "bad value for --circuit: '" + value + "' (" + error + ")";
    if (sections.size() == 1 && value.rfind("rc:", 0) == 0) {
      // rc: alone keeps its own closed form.
      o.circuit = CircuitKind::Rc;
      parseNumber(value.substr(3), o.tauMs);
    } else {
      o.circuit = CircuitKind::Linear;
      o.sections = std::move(sections);
    }
  } else {
    return "bad value for --circuit: '" + value +
           "' (open, wire, rc:TAU_MS, lowpass2:F0_HZ,Q, highpass2:F0_HZ,Q, bandpass2:F0_HZ,Q, notch2:F0_HZ,Q, "
           "tf:B;A, a cascade of these joined by '+', or codes:FILE)";
  }
  return {};
}

}  // namespace

namespace {

using Apply = std::string (*)(const char* name, const std::string& value, ParseResult& r);

// One option: its names, whether it takes a value, and what the value does. A value
// that names a file (after `pathPrefix`) is made absolute for the processes the
// launcher starts, which may change their working directory.
struct OptionRule {
  const char* name;
  const char* alias;  // or null
  bool takesValue;
  Apply apply;
  const char* pathPrefix = nullptr;
};

// "bad value for NAME: 'VALUE' (EXPECTED)", or "" when nothing is expected.
std::string valueError(const char* name, const std::string& value, const std::string& expected) {
  if (expected.empty()) return {};
  return std::string("bad value for ") + name + ": '" + value + "' (" + expected + ")";
}

// The preset with the cost options given one by one in place of its figures.
void applyTimingOverrides(const TimingOverrides& given, CostModel& timing) {
  if (given.callCost) timing.callCost = given.values.callCost;
  if (given.wakeLatency) {
    timing.wakeFixed = given.values.wakeFixed;
    timing.wakeRandomMean = given.values.wakeRandomMean;
  }
  if (given.stall) {
    timing.stallLength = given.values.stallLength;
    timing.stallsPerSecond = given.values.stallsPerSecond;
  }
  if (given.coreClock) timing.coreClockHz = given.values.coreClockHz;
}

std::string volts(const char* name, const std::string& value, double& out) {
  if (!parseNumber(value, out)) return std::string("bad value for ") + name + ": '" + value + "' (a voltage in volts)";
  return {};
}

constexpr OptionRule kOptions[] = {
    {"--help", "-h", false, [](const char*, const std::string&, ParseResult& r) { r.help = true; return std::string(); }},
    {"--no-wait", nullptr, false,
     [](const char*, const std::string&, ParseResult& r) { r.options.noWait = true; return std::string(); }},
    {"--report", nullptr, false,
     [](const char*, const std::string&, ParseResult& r) { r.options.report = true; return std::string(); }},
    {"--circuit", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) { return parseCircuit(value, r.options); }, "codes:"},
    {"--open-volts", nullptr, true,
     [](const char* name, const std::string& value, ParseResult& r) { return volts(name, value, r.options.openVolts); }},
    {"--ch2-volts", nullptr, true,
     [](const char* name, const std::string& value, ParseResult& r) { return volts(name, value, r.options.ch2Volts); }},
    {"--bias", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       double v = 0.0;
       if (!parseNumber(value, v) || !(v >= 0.0 && v < kBiasLimitVolts)) {
         return "bad value for --bias: '" + value + "' (volts, at least 0 and below 3.3)";
       }
       r.options.biasVolts = v;
       return std::string();
     }},
    {"--speed", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       double v = 0.0;
       if (!parseNumber(value, v) || !(v >= kMinSpeed && v <= kMaxSpeed)) {
         return "bad value for --speed: '" + value + "' (a factor from 0.001 to 1000000)";
       }
       r.options.speed = v;
       return std::string();
     }},
    {"--noise", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       double v = 0.0;
       if (!parseNumber(value, v) || v < 0.0) return "bad value for --noise: '" + value + "' (LSB, 0 or more)";
       r.options.noiseLsb = v;
       return std::string();
     }},
    {"--seed", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       if (!parseWhole(value, r.options.seed)) return "bad value for --seed: '" + value + "' (a whole number)";
       return std::string();
     }},
    {"--fail", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       const auto fault = parseFault(value);
       if (!fault) {
         return "bad value for --fail: '" + value +
                "' (adc-open, adc-speed, adc-mode, adc-transfer@N, dac-open, dac-speed, dac-mode or dac-transfer@N)";
       }
       r.options.faults.push_back(*fault);
       return std::string();
     }},
    {"--timing", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       return valueError("--timing", value, parseTimingPreset(value, r.options.timing));
     }},
    {"--call-cost", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       r.timing.callCost = true;
       return valueError("--call-cost", value, parseCallCost(value, r.timing.values.callCost));
     }},
    {"--wake-latency", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       r.timing.wakeLatency = true;
       return valueError("--wake-latency", value,
                         parseWakeLatency(value, r.timing.values.wakeFixed, r.timing.values.wakeRandomMean));
     }},
    {"--stall", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       r.timing.stall = true;
       return valueError("--stall", value,
                         parseStall(value, r.timing.values.stallLength, r.timing.values.stallsPerSecond));
     }},
    {"--core-clock", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       r.timing.coreClock = true;
       return valueError("--core-clock", value, parseCoreClock(value, r.timing.values.coreClockHz));
     }},
    {"--virtual-clock", nullptr, false,
     [](const char*, const std::string&, ParseResult& r) { r.options.virtualClock = true; return std::string(); }},
    {"--log", nullptr, true,
     [](const char*, const std::string& value, ParseResult& r) {
       if (value.empty()) return std::string("bad value for --log: '' (a file name)");
       r.options.logFile = value;
       return std::string();
     },
     ""},
};

const OptionRule* findOption(const std::string& word) {
  for (const OptionRule& rule : kOptions) {
    if (word == rule.name || (rule.alias != nullptr && word == rule.alias)) return &rule;
  }
  return nullptr;
}

// A word that is an option itself is no value: "--log -- measure" lacks the log's name.
bool isOptionWord(const std::string& word) { return word.rfind("--", 0) == 0; }

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& words, bool expectProgram) {
  ParseResult r;
  r.programIndex = words.size();
  bool programFound = false;
  auto fail = [&r](std::string message) {
    r.ok = false;
    r.error = std::move(message);
    return r;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (expectProgram && (word == "--" || word.empty() || word[0] != '-')) {
      r.programIndex = word == "--" ? i + 1 : i;
      programFound = r.programIndex < words.size();
      break;
    }
    const auto eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
    const bool inlineValue = eq != std::string::npos;
    const std::string name = inlineValue ? word.substr(0, eq) : word;
    const OptionRule* rule = findOption(name);
    if (rule == nullptr) return fail("unknown option '" + word + "'");
    std::string value = inlineValue ? word.substr(eq + 1) : std::string();
    if (!rule->takesValue && inlineValue) return fail("option " + name + " takes no value");
    if (rule->takesValue && !inlineValue) {
      if (i + 1 >= words.size() || isOptionWord(words[i + 1])) {
        return fail(std::string("option ") + rule->name + " needs a value");
      }
      value = words[++i];
    }
    if (std::string error = rule->apply(rule->name, value, r); !error.empty()) return fail(std::move(error));
    r.given.push_back(GivenOption{rule->name, value, rule->takesValue});
  }
  if (r.options.noWait && r.options.speed != 1.0) return fail("options --no-wait and --speed exclude each other");
  // open and codes:FILE read nothing of output B: they have no reference to bias.
  if (r.options.biasVolts != 0.0 && (r.options.circuit == CircuitKind::Open || r.options.circuit == CircuitKind::Codes)) {
    return fail("option --bias needs a circuit driven by DAC output B (wire, rc:, the sections, tf:, a cascade), "
                "not open or codes:FILE");
  }
  applyTimingOverrides(r.timing, r.options.timing);
  if (expectProgram && !programFound && !r.help) return fail("no PROGRAM given (boardsim [OPTIONS] -- PROGRAM [ARGS...])");
  return r;
}

std::vector<std::string> environmentWords(const std::vector<GivenOption>& given, const std::string& workingDirectory) {
  std::vector<std::string> words;
  for (const GivenOption& g : given) {
    if (!g.hasValue) {
      words.push_back(g.name);
      continue;
    }
    std::string value = g.value;
    const OptionRule* rule = findOption(g.name);
    if (rule != nullptr && rule->pathPrefix != nullptr && value.rfind(rule->pathPrefix, 0) == 0) {
      const std::size_t at = std::strlen(rule->pathPrefix);
      if (at < value.size() && value[at] != '/') value.insert(at, workingDirectory + "/");
    }
    words.push_back(g.name + ("=" + value));
  }
  return words;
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

std::string joinLines(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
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
         "  --circuit lowpass2:F0_HZ,Q   second-order low-pass, w0 = 2 pi F0_HZ: w0^2 / (s^2 + s w0/Q + w0^2)\n"
         "  --circuit highpass2:F0_HZ,Q  second-order high-pass: s^2 / (...)\n"
         "  --circuit bandpass2:F0_HZ,Q  second-order band-pass, gain 1 at F0_HZ: s w0/Q / (...)\n"
         "  --circuit notch2:F0_HZ,Q     second-order notch: (s^2 + w0^2) / (...)\n"
         "  --circuit tf:B;A      transfer function B(s)/A(s), s in 1/s, coefficients highest power\n"
         "                        first, separated by ',' (tf:1;0.005,1 is rc:5); proper and stable\n"
         "  --circuit X+Y         a cascade of the circuits above (up to order 16): X drives Y\n"
         "  --circuit codes:FILE  the ADC answers with the codes (0..4095) of FILE in turn, cycling\n"
         "  --open-volts V        voltage of channel 1 with --circuit open (default 0)\n"
         "  --bias V              the circuit's reference node at V volts (0 <= V < 3.3, default 0):\n"
         "                        it sees output B - V, channel 1 reads V + its output; 1.65 lets a\n"
         "                        circuit that blocks DC swing around the middle of the ADC's range\n"
         "  --ch2-volts V         voltage of channel 2 (default 0)\n"
         "  --noise LSB           add Gaussian noise of LSB codes standard deviation to conversions\n"
         "  --seed N              seed of the noise and of the wake-up latencies (default 1)\n"
         "\n"
         "Time:\n"
         "  (default)             pauses (usleep, nanosleep, clock_nanosleep, sleep) are real\n"
         "  --speed N             divide every pause by N (0.001 to 1000000) and run the circuit N times\n"
         "                        faster\n"
         "  --no-wait             no real pause: each thread keeps a virtual clock that its pauses\n"
         "                        advance; a conversion sees the DAC output set at the same virtual time\n"
         "  --virtual-clock       clock_gettime (CLOCK_MONOTONIC, CLOCK_REALTIME) shows the calling\n"
         "                        thread's time of the mode (default: the host's clocks)\n"
         "\n"
         "Cost model (time a Pi's calls and wake-ups take, in --no-wait and --speed):\n"
         "  --timing pi|none      preset: pi is a Raspberry Pi 3/4 under Raspberry Pi OS (an\n"
         "                        approximation); none (default) takes no time\n"
         "  --call-cost US        fixed time of every call on a node, us; a transfer adds its bits\n"
         "                        at the node's clock\n"
         "  --wake-latency F[+R]  every pause ends F us late, plus a random part of mean R us\n"
         "  --stall MS@PER_S      and, PER_S times a second on average, MS ms later still (0: none)\n"
         "  --core-clock HZ       the Pi's core clock (pi: 250000000): a transfer runs at it divided\n"
         "                        by the smallest even divisor that gives at most the asked clock\n"
         "                        (0: at the asked clock)\n"
         "                        these override the preset's figures, in any order\n"
         "\n"
         "Faults (repeatable):\n"
         "  --fail adc-open|dac-open          open fails with ENOENT\n"
         "  --fail adc-speed|dac-speed        SPI_IOC_WR_MAX_SPEED_HZ fails with EINVAL\n"
         "  --fail adc-mode|dac-mode          SPI_IOC_WR_MODE fails with EINVAL\n"
         "  --fail adc-transfer@N|dac-transfer@N\n"
         "                                    the N-th and every later transfer fails with EIO\n"
         "\n"
         "Evidence:\n"
         "  --log FILE            one line per call on an emulated node (key=value tokens); with a\n"
         "                        cost model also one per pause of a thread that holds a node; a\n"
         "                        relative FILE, like a relative codes:FILE, is taken from this directory\n"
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
