// The program as a whole process, where only the exit status shows the behaviour: the end of
// standard input during the dialogue. Runs without a board: nothing here reaches a device.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> files;  // what the working directory holds afterwards
};

// Runs `measure` in a fresh directory with `input` on standard input.
Outcome runMeasure(const std::string& input, const std::string& arguments = "") {
  char pattern[] = "/tmp/measure-run-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::filesystem::path io = dir.string() + ".io";
  std::filesystem::create_directory(io);
  std::ofstream(io / "in", std::ios::binary) << input;
  const std::string command = "cd '" + dir.string() + "' && " MEASURE_TEST_EMULATOR "'" MEASURE_PROGRAM "' " + arguments + " <'" +
                              (io / "in").string() + "' >'" + (io / "out").string() + "' 2>'" +
                              (io / "err").string() + "'";
  const int raw = std::system(command.c_str());
  Outcome outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(io / "out"), readFile(io / "err"), {}};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    outcome.files.push_back(entry.path().filename().string());
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(io);
  return outcome;
}

const std::string kStart = "start programu:\n";
const std::string P = "Zadejte periodu signalu (v ms): ";
const std::string S = "Zadejte pocet vzorku (100-256): ";
const std::string R = "Zadejte pocet mereni (1-10): ";
const std::string G = "Chcete vstup generovat? (A/N): ";
const std::string F = "Zadejte cely nazev souboru (ve formatu ____.txt) s generovanym signalem: ";

struct EndCase {
  const char* what;
  std::string input;
  std::string out;
  std::string err;
};

TEST(Program, EndOfInputInTheDialogueEndsWithStatusOneAndWritesNoFile) {
  const std::vector<EndCase> cases = {
      {"empty input", "", kStart + P, ""},
      {"at the runs", "10 100\n", kStart + P + S + R, ""},
      {"at the letter", "10 100 1\n", kStart + P + S + R + G, ""},
      {"at the file name after a file that does not open", "10 100 1 A nothing.txt\n",
       kStart + P + S + R + G + F + F, "Soubor nothing.txt nelze otevrit\n"},
      {"after a failed read", "x", kStart + P + P, "Chybny vstup. Zadejte platnou hodnotu.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = runMeasure(c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err + "Neocekavany konec vstupu.\n");
    EXPECT_TRUE(o.files.empty()) << o.files.front();
  }
}

TEST(Program, ArgumentsChangeNothing) {
  const Outcome plain = runMeasure("1 100 1 x");
  const Outcome withArguments = runMeasure("1 100 1 x", "--help 5 measurements_2.txt");
  EXPECT_EQ(withArguments.status, plain.status);
  EXPECT_EQ(withArguments.out, plain.out);
  EXPECT_EQ(withArguments.err, plain.err);
}

}  // namespace
