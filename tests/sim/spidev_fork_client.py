"""Debian's python3-spidev in a program that forks while it holds the ADC.

Converts channel 1 three times, forks a child that converts twice on the same descriptor and
ends, waits for it, converts three times more. Exits 1 when the child failed.
"""
import os
import sys

import spidev

FRAME = [0x01, 0x80, 0x00]


def main():
    adc = spidev.SpiDev()
    adc.open(0, 0)
    adc.max_speed_hz = 1100000
    for _ in range(3):
        adc.xfer2(FRAME)
    child = os.fork()
    if child == 0:
        for _ in range(2):
            adc.xfer2(FRAME)
        sys.exit(0)  # a normal exit, as the tracer's records are written at exit
    _, status = os.waitpid(child, 0)
    for _ in range(3):
        adc.xfer2(FRAME)
    adc.close()
    return 0 if os.waitstatus_to_exitcode(status) == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
