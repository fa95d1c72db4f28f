#include "acquisition/FailureReport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

namespace {

TEST(FailureReport, WritesOneLineAndMarksUntilReset) {
  std::ostringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  acquisition::resetFailureReport();
  EXPECT_FALSE(acquisition::failureReported());
  acquisition::reportFailure("Soubor ", "x.txt", ": pozice ", 12, ".");
  std::cerr.rdbuf(old);
  EXPECT_EQ(err.str(), "Soubor x.txt: pozice 12.\n");
  EXPECT_TRUE(acquisition::failureReported());
  acquisition::resetFailureReport();
  EXPECT_FALSE(acquisition::failureReported());
}

TEST(FailureReport, AMarkFromAnotherThreadIsSeen) {
  acquisition::resetFailureReport();
  std::thread([] { acquisition::markFailure(); }).join();
  EXPECT_TRUE(acquisition::failureReported());
  acquisition::resetFailureReport();
}

}  // namespace
