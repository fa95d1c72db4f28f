// Playing the signal file on DAC channel 2, on the generator thread.
#pragma once

#include <cstdint>
#include <string>

namespace acquisition {

// Reads the signal file's values first (readSignalFile), then plays every value (V, 0 <= value
// < 3.3) once, in order, on DAC channel 2 at gain 2, holding each for periodMs / 1000 whole ms
// (no hold for 0 or below); the paced loop does no file input and no allocation. Prints
// "generate interval: <ms>" before the first value and "generate end" after closing the file and
// the DAC node. Each call is a run of the measurement (beginSignalRun). Error lines on
// std::cerr, each marking the run as failed:
//  - the file does not open: "Nelze otevrit soubor NAME pro cteni.", nothing else happens;
//  - the DAC node does not open: "Nelze otevrit DAC /dev/spidev0.1: <reason>" (the C library's
//    text for the errno of the call that failed), playing goes on;
//  - text that is not a value: "Soubor NAME: neplatna hodnota na pozici N, prehravani ukonceno."
//    (N counted from 1), then the normal end;
//  - the driver throws (value out of range, failed transfer): "Chyba generatoru: " and its
//    message; playing stops, file and node are closed, no "generate end";
//  - after the playing, when run R read K values from the file and run 1 read M != K:
//    "Soubor NAME: v mereni R prehrano K hodnot, v mereni 1 M." (the file changed between runs).
// Before the first value it sets the calling thread's timer slack to 1 ns (minimizeTimerSlack).
// Never throws a driver exception out, so the thread always ends.
void generateAndWriteSignal(const std::string& signalFileName, std::int32_t periodMs);

}  // namespace acquisition
