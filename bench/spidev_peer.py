#!/usr/bin/python3
"""A stepped-sine response measured directly with Debian's python3-spidev, as a careful script
author would on the Pi: the peer that bench/peer_race.py races against measure-response.

Run on the Pi, or under the simulated board:
    boardsim --circuit rc:5 --speed 1 --noise 2 -- /usr/bin/python3 bench/spidev_peer.py

Plays each tone on DAC output B (gain 2, as measure plays) from its phase 0, lets it settle,
then samples ADC channel 1 over whole cycles, one DAC write and one conversion a step. Each
transfer's instant is the middle of the perf_counter readings around it; a conversion whose
readings lie further apart than --max-transfer-us (the process was descheduled in between) is
left out. A tone is played again (up to --attempts times) when a write among its measured
cycles took that long, or was held longer than --max-hold-us: the input was then no sine, and
the ratio of the two fits no longer the circuit's response. A sine of the tone's frequency is fitted by least squares to the conversions
at their instants and to the DAC's held output (each write from its instant on, the sine's
value taken at the middle of its hold); their ratio is the gain and phase. Prints one line a
tone: frequency_hz gain_db phase_deg, and a '#' line for a tone played again.
"""
import argparse
import math
import sys
import time

import numpy
import spidev

ADC_SPEED_HZ, DAC_SPEED_HZ = 1100000, 20000000
ADC_VOLTS_PER_CODE = 3.3 / 4096
# Gain 2: a code is 2 * 2.048 V / 4096; the output stays below 3.3 V.
DAC_VOLTS_PER_CODE, DAC_MAX_VOLTS = 2 * 2.048 / 4096, 3.3
# Start bit, single-ended channel 1, clocks for the code. spidev's xfer2 writes the reply into
# the list it sends, so each conversion sends a fresh copy.
ADC_CHANNEL_1 = (0x01, 0x80, 0x00)
DAC_B_GAIN_2_ON = 0x90  # output B, gain bit clear (gain 2), output on


def numbers(text):
    low, high = (float(v) for v in text.split(","))
    if not 0 < low <= high:
        raise argparse.ArgumentTypeError(f"not a band FROM,TO in Hz: {text}")
    return low, high


def arguments(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--band", type=numbers, default=(5.0, 40.0), help="FROM,TO in Hz (default 5,40)")
    p.add_argument("--tones", type=int, default=8, help="log-spaced tones (default 8)")
    p.add_argument("--amplitude", type=float, default=1.0, help="volts (default 1.0)")
    p.add_argument("--offset", type=float, default=1.65, help="volts (default 1.65)")
    p.add_argument("--settle", type=float, default=1, help="cycles played before measuring (default 1)")
    p.add_argument("--settle-ms", type=float, default=0, help="and at least this long (default 0)")
    p.add_argument("--cycles", type=int, default=3, help="whole cycles measured (default 3)")
    p.add_argument("--step-us", type=float, default=200, help="one write and one conversion every (default 200)")
    p.add_argument("--max-transfer-us", type=float, default=100, help="a transfer's readings at most this far apart "
                   "(default 100)")
    p.add_argument("--max-hold-us", type=float, default=500, help="a write held at most this long (default 500)")
    p.add_argument("--attempts", type=int, default=3, help="plays of a tone with a late write (default 3)")
    a = p.parse_args(argv)
    if not (0 <= a.offset - a.amplitude and a.offset + a.amplitude < DAC_MAX_VOLTS):
        p.error(f"offset +- amplitude leaves 0 .. {DAC_MAX_VOLTS} V")
    if a.tones < 1 or a.cycles < 1 or a.attempts < 1:
        p.error("--tones, --cycles and --attempts are at least 1")
    return a


def phasor(t, y, w):
    """The complex amplitude at w of a least-squares sine (with a constant) through (t, y)."""
    basis = numpy.column_stack([numpy.cos(w * t), numpy.sin(w * t), numpy.ones_like(t)])
    (c, s, _), *_ = numpy.linalg.lstsq(basis, y, rcond=None)
    return complex(c, -s)


def play_tone(adc, dac, a, f):
    """(ADC instants, volts, DAC hold middles, volts) over the measured cycles, tone start at 0,
    and what was wrong with its writes, or None."""
    w = 2 * math.pi * f
    settle = max(a.settle / f, a.settle_ms / 1000)
    end = settle + a.cycles / f
    adc_t, adc_v, dac_t, dac_v, dac_w = [], [], [], [], []
    clock, step, longest = time.perf_counter, a.step_us * 1e-6, a.max_transfer_us * 1e-6
    start = clock()
    next_step = start
    while True:
        t0 = clock() - start
        if t0 >= end:
            break
        code = int((a.offset + a.amplitude * math.sin(w * t0)) / DAC_VOLTS_PER_CODE)
        dac.xfer2([DAC_B_GAIN_2_ON | code >> 8, code & 0xFF])
        t1 = clock() - start
        reply = adc.xfer2(list(ADC_CHANNEL_1))
        t2 = clock() - start
        dac_t.append((t0 + t1) / 2)
        dac_v.append(code * DAC_VOLTS_PER_CODE)
        dac_w.append(t1 - t0)
        if t1 >= settle and t2 - t1 <= longest:
            adc_t.append((t1 + t2) / 2)
            adc_v.append(((reply[1] & 0x0F) << 8 | reply[2]) * ADC_VOLTS_PER_CODE)
        next_step += step
        pause = next_step - clock()
        if pause > 0:
            time.sleep(pause)
        else:  # behind: no burst of steps to catch up
            next_step -= pause
    held = numpy.asarray(dac_t)
    middles = (held + numpy.append(held[1:], end)) / 2
    kept = middles >= settle
    holds, transfers = numpy.diff(numpy.append(held, end))[kept], numpy.asarray(dac_w)[kept]
    late = None
    if len(holds) and holds.max() > a.max_hold_us * 1e-6:
        late = f"a write held {holds.max() * 1e6:.0f} us"
    elif len(transfers) and transfers.max() > longest:
        late = f"a DAC write took {transfers.max() * 1e6:.0f} us"
    return numpy.asarray(adc_t), numpy.asarray(adc_v), middles[kept], numpy.asarray(dac_v)[kept], late


def main(argv):
    a = arguments(argv)
    low, high = a.band
    tones = numpy.geomspace(low, high, a.tones)
    adc, dac = spidev.SpiDev(), spidev.SpiDev()
    adc.open(0, 0)
    adc.max_speed_hz, adc.mode = ADC_SPEED_HZ, 0
    dac.open(0, 1)
    dac.max_speed_hz, dac.mode = DAC_SPEED_HZ, 0
    print("# frequency_hz gain_db phase_deg")
    try:
        for f in tones:
            for attempt in range(1, a.attempts + 1):
                adc_t, adc_v, dac_t, dac_v, late = play_tone(adc, dac, a, f)
                if late is None:
                    break
                print(f"# {f:.4f} Hz, play {attempt}: {late}", flush=True)
            w = 2 * math.pi * f
            h = phasor(adc_t, adc_v, w) / phasor(dac_t, dac_v, w)
            print(f"{f:.4f} {20 * math.log10(abs(h)):.4f} {math.degrees(math.atan2(h.imag, h.real)):.3f}",
                  flush=True)
    finally:
        code = int(a.offset / DAC_VOLTS_PER_CODE)
        dac.xfer2([DAC_B_GAIN_2_ON | code >> 8, code & 0xFF])
        adc.close()
        dac.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
