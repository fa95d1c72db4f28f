// The three standard descriptors, made sure of before the program opens anything.
#pragma once

namespace control {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for reading on 0, for
// writing on 1 and 2). Without this, a program started with one of them closed would get it
// back from its next open: the ADC node on descriptor 2, say, would then receive the error
// lines. A descriptor that cannot be reopened stays closed.
void openClosedStandardDescriptors();

}  // namespace control
