// A stream buffer for tests of lines that two threads print at once. It keeps everything written
// to it, and after every piece it takes (a character or a block) it waits a little outside its
// lock, so that a line written in pieces gives the other thread every chance to put its own
// pieces in between. A line written as one unit arrives as one block and stays whole.
#pragma once

#include <chrono>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

class SlowLineCapture : public std::streambuf {
 public:
  explicit SlowLineCapture(std::chrono::microseconds pause = std::chrono::microseconds(500)) : pause_(pause) {}

  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // The text split at its line ends; a last line without one is kept as it is.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    take(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    take(s, n);
    return n;
  }
  int sync() override { return 0; }

 private:
  void take(const char* s, std::streamsize n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(pause_);
  }

  std::chrono::microseconds pause_;
  mutable std::mutex mutex_;
  std::string text_;
};
