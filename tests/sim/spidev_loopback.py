"""Debian's python3-spidev on both nodes, through a wire from DAC output B to ADC channel 1.

Run under `boardsim --circuit wire -- /usr/bin/python3 spidev_loopback.py`. Writes DAC
frames with writebytes (a plain write() on the node) and xfer2, reads ADC channel 1
back with xfer2, and checks each code against the voltage set. Exits 1 on a mismatch.
"""
import math
import sys

import spidev

DAC_STEP = 2.048 / 4096
ADC_STEP = 3.3 / 4096


def main():
    dac = spidev.SpiDev()
    dac.open(0, 1)
    dac.max_speed_hz = 20000000
    adc = spidev.SpiDev()
    adc.open(0, 0)
    adc.max_speed_hz = 1100000
    failures = []
    for code, send in ((1000, dac.writebytes), (4000, dac.xfer2), (0, dac.writebytes), (2047, dac.xfer2)):
        # output B, gain 1, output on, 12-bit code
        send([0xB0 | (code >> 8), code & 0xFF])
        reply = adc.xfer2([0x01, 0x80, 0x00])
        got = ((reply[1] & 0x0F) << 8) | reply[2]
        expected = math.floor(code * DAC_STEP / ADC_STEP + 1e-9)
        if got != expected:
            failures.append(f"DAC code {code} by {send.__name__}: ADC code {got}, expected {expected}")
    dac.close()
    adc.close()
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
