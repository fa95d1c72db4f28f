"""A client that nobody here wrote: Debian's python3-spidev against the simulated ADC.

Run under `boardsim --circuit open --open-volts V -- /usr/bin/python3 spidev_client.py V`.
Opens /dev/spidev0.0, sets the clock and SPI mode, converts channel 1 single-ended
with the 3-byte frame and checks the 12-bit code against V and the 3.3 V reference.
Exits 1 with a message when they disagree.
"""
import math
import sys

import spidev

REFERENCE_VOLTS = 3.3
CODES = 4096


def main():
    volts = float(sys.argv[1])
    expected = min(CODES - 1, max(0, math.floor(volts / REFERENCE_VOLTS * CODES)))
    spi = spidev.SpiDev()
    spi.open(0, 0)
    spi.max_speed_hz = 1100000
    spi.mode = 0
    if spi.max_speed_hz != 1100000 or spi.mode != 0:
        print(f"settings not taken: {spi.max_speed_hz} Hz, mode {spi.mode}", file=sys.stderr)
        return 1
    reply = spi.xfer2([0x01, 0x80, 0x00])
    spi.close()
    code = ((reply[1] & 0x0F) << 8) | reply[2]
    if len(reply) != 3 or code != expected:
        print(f"{volts} V: reply {reply}, code {code}, expected {expected}", file=sys.stderr)
        return 1
    # The null bit is 0; the converter drives nothing before it.
    if reply[1] & 0x10:
        print(f"null bit set in {reply}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
