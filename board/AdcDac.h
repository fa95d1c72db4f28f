// Driver for the expansion board's SPI converters: the 12-bit ADC on /dev/spidev0.0 (chip
// select 0) and the 12-bit DAC on /dev/spidev0.1 (chip select 1).
//
// One object serves one thread; it takes no lock and has no static state. It reaches the
// hardware only through open, ioctl and close, and never prints. An object that goes away closes
// nothing: call close_adc / close_dac after the matching open, whatever the open returned.
#pragma once

#include <cstdint>

namespace board {

class AdcDac {
 public:
  // Only defaults: no device is opened; adc_failed_transfers is 0. adc_rx, adc_fd and dac_fd are
  // left unset until the first open / transfer writes them.
  AdcDac();

  // Opens /dev/spidev0.0 and writes its clock (adc_speed_hz) and then its mode (spi_mode).
  // 1 when all three succeeded, 0 otherwise. adc_fd holds the descriptor, or -1 when the open
  // itself failed; after a failed clock or mode request the node stays open until close_adc.
  // After a 0, errno is the one the failed call (open, clock or mode) left: nothing runs after it.
  int open_adc();
  // Closes adc_fd; reports nothing, adc_fd keeps the old number.
  void close_adc();
  // One conversion, one system call. channel 1 or 2; mode 0 single-ended, 1 differential.
  // The 12-bit code 0..4095; 0 for any other channel/mode (nothing sent, adc_tx unchanged) and
  // for a failed transfer, which also adds 1 to adc_failed_transfers (a rejected pair does not).
  std::uint16_t read_adc_raw(std::uint8_t channel, std::uint8_t mode);
  // read_adc_raw scaled to volts: adc_refvoltage / 4096 per code step. 0.0 after a failure.
  double read_adc_voltage(std::uint8_t channel, std::uint8_t mode);
  // Volts that a code of 4096 would stand for; stored unchecked, used from the next conversion.
  void set_adc_refvoltage(double refvoltage);

  // Opens /dev/spidev0.1 exactly as open_adc opens the ADC node (clock dac_speed_hz), errno
  // after a 0 included.
  int open_dac();
  void close_dac();
  // 1: bound 2.048 V; 2: bound 3.3 V. Any other value changes nothing. Sends nothing.
  void set_dac_gain(std::uint8_t gain);
  // Sets output A (channel 1) or B (channel 2) to a voltage in [0, dac_max_voltage).
  // Throws std::out_of_range for another channel (checked first) or a voltage outside the range
  // (NaN included); nothing is sent then. Passes on set_dac_raw's std::runtime_error.
  void set_dac_voltage(double voltage, std::uint8_t channel);
  // Sends a 12-bit code (the caller keeps raw below 4096). The channel is not checked: an odd
  // number selects output A, an even one (0 included) output B. Throws std::runtime_error when
  // the transfer fails, as every transfer does after a failed open_dac.
  void set_dac_raw(std::uint16_t raw, std::uint8_t channel);

  std::uint8_t spi_mode;           // SPI mode 0 for both nodes (MSB first, active-low select)
  std::uint32_t adc_speed_hz;      // Hz
  std::uint32_t dac_speed_hz;      // Hz
  std::uint8_t adc_tx[3];          // command frame; byte 1 holds the last accepted command
  std::uint8_t adc_rx[3];          // last reply frame
  int adc_fd;                      // descriptor of /dev/spidev0.0, or -1 after a failed open
  int dac_fd;                      // descriptor of /dev/spidev0.1, or -1 after a failed open
  double adc_refvoltage;           // V
  std::uint8_t dac_gain;           // 1 or 2
  double dac_max_voltage;          // V, exclusive upper bound: 2.048 at gain 1, 3.3 at gain 2
  std::uint32_t adc_failed_transfers;  // ADC transfer requests that returned -1 since construction;
                                       // the caller reads it to tell a failed 0 V from a true one
};

}  // namespace board
