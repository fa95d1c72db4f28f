// The test fixture of every suite: a fresh scratch directory for each test, removed
// afterwards; on request the working directory moved into it (for code that writes
// by relative name) and the standard streams swapped for strings (input from in_,
// output and errors to out_ and err_); and, in a test binary linked with
// boardsim_preload, the simulated board configured with a call log in the directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "SimLog.h"
#include "sim/BoardSim.h"

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/measure-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = (dir_ / "calls.log").string();
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    open_.clear();
    if (oldIn_ != nullptr) std::cin.rdbuf(oldIn_);
    std::cin.clear();
    if (oldOut_ != nullptr) std::cout.rdbuf(oldOut_);
    if (oldErr_ != nullptr) std::cerr.rdbuf(oldErr_);
    oldIn_ = nullptr;
    oldOut_ = oldErr_ = nullptr;
    if (!oldDir_.empty()) std::filesystem::current_path(oldDir_);
    oldDir_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The scratch directory becomes the working directory until the test ends.
  void enterDirectory() {
    oldDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  // std::cin reads from in_, std::cout and std::cerr write to out_ and err_ until
  // the test ends.
  void captureStreams() {
    oldIn_ = std::cin.rdbuf(in_.rdbuf());
    std::cin.clear();
    oldOut_ = std::cout.rdbuf(out_.rdbuf());
    oldErr_ = std::cerr.rdbuf(err_.rdbuf());
  }
  // What std::cin reads from now on (after captureStreams()).
  void feed(const std::string& text) {
    in_.str(text);
    in_.clear();
    std::cin.clear();
  }
  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The simulated board, reset to `options` (the launcher's words, blank-separated)
  // with a fresh call log.
  void configure(const std::string& options) {
    const std::string all = "--log " + log_ + " " + options;
    ASSERT_EQ(boardsim_configure(all.c_str()), 0) << all;
  }
  // A codes file that the ADC answers from in turn; its --circuit option.
  std::string codes(const std::vector<int>& values) {
    const auto path = dir_ / "codes.txt";
    std::ofstream out(path);
    for (int v : values) out << v << "\n";
    return "--circuit codes:" + path.string();
  }
  // Opens a node read-write; the descriptor is closed when the test ends.
  int openNode(const char* path) { return closeAtEnd(::open(path, O_RDWR)); }
  // `fd` (unless negative) is closed when the test ends; returns it.
  int closeAtEnd(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  void closeNode(int fd) {
    ::close(fd);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
  // Every call logged since the last configure(), parsed, and as text.
  std::vector<simlog::Entry> calls() const { return simlog::readLog(log_); }
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The logged transfers (SPI_IOC_MESSAGE requests), in order.
  std::vector<simlog::Entry> transfers() const {
    std::vector<simlog::Entry> out;
    for (const auto& e : calls()) {
      if (e.get("req").rfind("SPI_IOC_MESSAGE", 0) == 0) out.push_back(e);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string log_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;

 private:
  std::vector<int> open_;
  std::filesystem::path oldDir_;
  std::streambuf* oldIn_ = nullptr;
  std::streambuf* oldOut_ = nullptr;
  std::streambuf* oldErr_ = nullptr;
};
