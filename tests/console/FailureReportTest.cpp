#include "console/FailureReport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

namespace {

TEST(FailureReport, WritesOneLineAndMarksUntilReset) {
  std::ostringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  console::resetFailureReport();
  EXPECT_FALSE(console::failureReported());
  console::reportFailure("Soubor ", "x.txt", ": pozice ", 12, ".");
  std::cerr.rdbuf(old);
  EXPECT_EQ(err.str(), "Soubor x.txt: pozice 12.\n");
  EXPECT_TRUE(console::failureReported());
  console::resetFailureReport();
  EXPECT_FALSE(console::failureReported());
}

TEST(FailureReport, AMarkFromAnotherThreadIsSeen) {
  console::resetFailureReport();
  std::thread([] { console::markFailure(); }).join();
  EXPECT_TRUE(console::failureReported());
  console::resetFailureReport();
}

}  // namespace
