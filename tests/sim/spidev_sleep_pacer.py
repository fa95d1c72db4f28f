"""Debian's python3-spidev paced with time.sleep: a DAC writer thread beside a converting thread.

Usage: spidev_sleep_pacer.py VALUES VALUE_US SAMPLES SAMPLE_US

The writer thread sets DAC output B to code 100 * (k + 1) for value k = 0, 1, ... and
sleeps VALUE_US after each; the main thread converts ADC channel 1 and sleeps SAMPLE_US
after each sample, printing one ADC code a line (the same output as sleep_pacer).
"""
import sys
import threading
import time

import spidev


def main():
    values, value_us, samples, sample_us = (int(a) for a in sys.argv[1:5])

    def write():
        # Opened by the thread that writes, as measure's generator does.
        dac = spidev.SpiDev()
        dac.open(0, 1)
        dac.max_speed_hz = 20000000
        for k in range(values):
            code = 100 * (k + 1)
            # output B, gain 1, output on, 12-bit code
            dac.writebytes([0xB0 | (code >> 8), code & 0xFF])
            time.sleep(value_us / 1e6)
        dac.close()

    writer = threading.Thread(target=write)
    writer.start()
    adc = spidev.SpiDev()
    adc.open(0, 0)
    adc.max_speed_hz = 1100000
    for _ in range(samples):
        reply = adc.xfer2([0x01, 0x80, 0x00])
        print(((reply[1] & 0x0F) << 8) | reply[2])
        time.sleep(sample_us / 1e6)
    adc.close()
    writer.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
