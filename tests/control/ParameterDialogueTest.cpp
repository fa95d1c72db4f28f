// The dialogue in-process: std::cin fed from a string, std::cout and std::cerr captured.
#include "control/ParameterDialogue.h"
#include "Fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

const std::string P = "Zadejte periodu signalu (v ms): ";
const std::string S = "Zadejte pocet vzorku (100-256): ";
const std::string R = "Zadejte pocet mereni (1-10): ";
const std::string G = "Chcete vstup generovat? (A/N): ";
const std::string F = "Zadejte cely nazev souboru (ve formatu ____.txt) s generovanym signalem: ";

const std::string kBadRead = "Chybny vstup. Zadejte platnou hodnotu.\n";
const std::string kBadSamples = "Neplatny pocet vzorku. Zadejte hodnotu mezi 100 a 256.\n";
const std::string kBadRuns = "Neplatny pocet mereni. Zadejte hodnotu mezi 1 a 10.\n";
const std::string kBadLetter = "Neplatny vstup. Zadejte 'A' pro Ano nebo 'N' pro Ne.\n";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs the dialogue in a fresh directory that holds a readable "sig.txt", with the standard
// streams swapped for strings.
class Dialogue : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    enterDirectory();
    std::ofstream("sig.txt") << "1.0\n";
    captureStreams();
  }
  // Runs getParameters; true when it returned, false when it threw EndOfInput.
  bool run() {
    try {
      control::getParameters(periodMs, sampleCount, runs, fileName, generate);
      return true;
    } catch (const control::EndOfInput&) {
      return false;
    }
  }

  std::int32_t periodMs = -7;
  std::int32_t sampleCount = -7;
  std::int32_t runs = -7;
  std::string fileName = "left over";
  bool generate = true;
};

struct CompletedCase {
  const char* what;
  std::string input;
  std::string out;
  std::string err;
  std::int32_t periodMs;
  std::int32_t sampleCount;
  std::int32_t runs;
  bool generate;
  std::string fileName;
};

TEST_F(Dialogue, CompletedDialoguesGiveTheirTextAndParameters) {
  const std::vector<CompletedCase> cases = {
      {"one answer per line", "1000\n100\n1\nN\n", P + S + R + G, "", 1000, 100, 1, false, ""},
      {"all answers on one line, no line end", "0 256 10 n", P + S + R + G, "", 0, 256, 10, false, ""},
      {"signs at every integer question and a signal file", "-5 +100 +1 a sig.txt\n", P + S + R + G + F, "", -5,
       100, 1, true, "sig.txt"},
      {"word at the period, range errors, wrong letter", "abc\n7 99 257 100 0 -1 11 10 x N\n",
       P + P + repeat(S, 3) + repeat(R, 4) + G + G, kBadRead + kBadSamples + kBadSamples + repeat(kBadRuns, 3) + kBadLetter,
       7, 100, 10, false, ""},
      {"a word is a failed read, not a range error", "1\nabc\n100\nx 5\n2\nn\n", P + S + S + R + R + G,
       kBadRead + kBadRead, 1, 100, 2, false, ""},
      {"12.5 stores 12, then .5 fails and its line is discarded", "12.5 200 3\n150x 3\n7\nn\n",
       P + S + S + R + R + G, kBadRead + kBadRead, 12, 150, 7, false, ""},
      {"numbers beyond 32 bits are failed reads", "2147483648\n-2147483649\n-2147483648 2147483647\n100 1 n\n",
       P + P + P + S + S + R + G, kBadRead + kBadRead + kBadSamples, std::numeric_limits<std::int32_t>::min(), 100, 1, false, ""},
      {"a sign without digits is a failed read", "- 5\n+7 100 1 n\n", P + P + S + R + G, kBadRead, 7, 100, 1, false,
       ""},
      {"whitespace-only lines are skipped without a new prompt", "\n   \n\t\n5\n\n100\n 1\n\nn\n", P + S + R + G, "", 5,
       100, 1, false, ""},
      {"Ano: A, then no is the file name", "1 100 1 Ano sig.txt\n", P + S + R + G + F + F,
       "Soubor no nelze otevrit\n", 1, 100, 1, true, "sig.txt"},
      {"xy gives the letter message twice", "1 100 1 xy\nN\n", P + S + R + G + G + G, kBadLetter + kBadLetter, 1, 100,
       1, false, ""},
      {"a name with a blank is taken up to the blank", "1 100 1 A my sig.txt\n", P + S + R + G + F + F,
       "Soubor my nelze otevrit\n", 1, 100, 1, true, "sig.txt"},
      {"windows line ends: the carriage return is whitespace", "1\r\n100\r\n1\r\nA\r\nsig.txt\r\n", P + S + R + G + F,
       "", 1, 100, 1, true, "sig.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed(c.input);
    out_.str("");
    err_.str("");
    std::cin.clear();
    generate = !c.generate;
    fileName = "left over";
    ASSERT_TRUE(run());
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(periodMs, c.periodMs);
    EXPECT_EQ(sampleCount, c.sampleCount);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(generate, c.generate);
    EXPECT_EQ(fileName, c.fileName);
  }
}

struct EndCase {
  const char* what;
  std::string input;
  std::string out;
  std::string err;
};

TEST_F(Dialogue, EndOfInputAtEveryQuestionThrowsAfterItsPrompt) {
  const std::vector<EndCase> cases = {
      {"at the period", "", P, ""},
      {"at the period after blank lines", "\n \n", P, ""},
      {"at the samples", "1", P + S, ""},
      {"at the runs", "1 100\n", P + S + R, ""},
      {"at the letter", "1 100 1\n", P + S + R + G, ""},
      {"at the file name", "1 100 1 A\n", P + S + R + G + F, ""},
      {"after a failed read", "abc", P + P, kBadRead},
      {"after a number beyond 32 bits at the end", "99999999999", P + P, kBadRead},
      {"after a lone sign at the end", "1 -", P + S + S, kBadRead},
      {"after a range error", "1 99", P + S + S, kBadSamples},
      {"after a wrong letter", "1 100 1 x", P + S + R + G + G, kBadLetter},
      {"after a file that does not open", "1 100 1 A missing.txt", P + S + R + G + F + F,
       "Soubor missing.txt nelze otevrit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed(c.input);
    out_.str("");
    err_.str("");
    std::cin.clear();
    EXPECT_FALSE(run());
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
}

TEST_F(Dialogue, ValidateInputLeavesWhatFollowsTheValue) {
  feed("  42abc rest");
  EXPECT_EQ(control::validateInput<std::int32_t>("n? "), 42);
  EXPECT_EQ(control::validateInput<char>("c? "), 'a');
  EXPECT_EQ(control::validateInput<std::string>("s? "), "bc");
  EXPECT_EQ(control::validateInput<std::string>("s? "), "rest");
  EXPECT_THROW(control::validateInput<char>("c? "), control::EndOfInput);
  EXPECT_EQ(out_.str(), "n? c? s? s? c? ");
  EXPECT_EQ(err_.str(), "");
}

// A buffer that gives `text` and then fails every read, as a device with a read error does.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::string text) : text_(std::move(text)) { setg(text_.data(), text_.data(), text_.data() + text_.size()); }

 protected:
  int_type underflow() override { throw std::runtime_error("read error"); }

 private:
  std::string text_;
};

TEST_F(Dialogue, ReadErrorIsTheEndOfInput) {
  for (const std::string text : {"", "1 10", "1 100 1 x"}) {
    SCOPED_TRACE(text);
    FailingBuffer failing(text);
    std::cin.rdbuf(&failing);
    std::cin.clear();
    EXPECT_FALSE(run());
    std::cin.rdbuf(in_.rdbuf());
  }
}

TEST_F(Dialogue, FileThatExistsButCannotBeReadIsRejected) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::ofstream("locked.txt") << "1\n";
  std::filesystem::permissions("locked.txt", std::filesystem::perms::none);
  feed("1 100 1 A locked.txt sig.txt");
  ASSERT_TRUE(run());
  EXPECT_EQ(err_.str(), "Soubor locked.txt nelze otevrit\n");
  EXPECT_EQ(fileName, "sig.txt");
}

// The generator opens the signal file again in every run, so only a regular file (or a link to
// one) will do; any other kind is named and the question comes again. A pipe's reading end,
// named through /dev/fd, would otherwise be accepted and then play in the first run only.
TEST_F(Dialogue, SignalFileMustBeARegularFile) {
  std::filesystem::create_directory("folder");
  std::filesystem::create_symlink("sig.txt", "link.txt");
  std::filesystem::create_symlink("folder", "folder-link");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string pipeName = "/dev/fd/" + std::to_string(ends[0]);
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"folder", "Soubor folder neni obycejny soubor\n"},
      {"folder-link", "Soubor folder-link neni obycejny soubor\n"},
      {"/dev/null", "Soubor /dev/null neni obycejny soubor\n"},
      {pipeName, "Soubor " + pipeName + " neni obycejny soubor\n"},
      {"missing.txt", "Soubor missing.txt nelze otevrit\n"},
      {"link.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed("1 100 1 A " + c.name + " sig.txt\n");
    out_.str("");
    err_.str("");
    std::cin.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(out_.str(), P + S + R + G + F + (c.err.empty() ? "" : F));
    EXPECT_EQ(fileName, c.err.empty() ? c.name : "sig.txt");
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
