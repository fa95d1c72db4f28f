// The simulated SPI ADC/DAC board, seen from a test that links the library.
//
// Linking the target boardsim_preload (libboardsim.so) into a test binary puts the
// simulator's open/ioctl/close/usleep ahead of the C library's, so the test talks
// to "/dev/spidev0.0" (ADC) and "/dev/spidev0.1" (DAC) as a program under
// `boardsim` does, without LD_PRELOAD.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Resets the whole simulator (clocks and thread numbers, node settings, DAC outputs,
// circuit state, fault counters, statistics, the log file) and applies `options`,
// blank-separated words in the launcher's own syntax, e.g.
//   "--circuit wire --no-wait --log /tmp/x.log --fail adc-transfer@3"
// Emulated descriptors that are still open stay valid. Returns 0, or -1 after
// writing one "boardsim: ..." line to standard error for a bad option; the previous
// configuration then stays in force. Thread-safe. Every log line is in the file as
// soon as its call has returned.
int boardsim_configure(const char* options);

#ifdef __cplusplus
}
#endif
