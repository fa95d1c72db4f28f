// Console lines written whole.
//
// The sampler and the generator print while both run, each on its own thread. A line built
// piece by piece straight on a shared stream can be split by the other thread's pieces; a line
// built in a std::osyncstream reaches the stream in one transfer, so the two threads' lines may
// come in either order but never mix inside a line.
#pragma once

#include <ostream>
#include <syncstream>

namespace console {

// Writes the pieces one after the other, then a line end, to `stream` as one unit, and flushes
// `stream`. Numbers are formatted as a fresh stream formats them (default notation, six
// significant digits for a double, the global locale, which the program never changes).
// Safe from any thread; `stream`'s buffer is the one it holds at the call.
template <typename... Pieces>
void writeLine(std::ostream& stream, const Pieces&... pieces) {
  std::osyncstream line(stream);
  (line << ... << pieces) << std::endl;  // the flush of the line end reaches `stream` at emit
}

}  // namespace console
