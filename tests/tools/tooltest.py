"""Helpers shared by the tool tests: where the tools are, running them, reading PNGs."""

import math
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
TOOLS_DIR = pathlib.Path(os.environ.get("MEASURE_TOOLS_DIR", SOURCE_DIR / "tools"))
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# The tools' shared module, for the parts that the command line cannot show.
sys.path.insert(0, str(TOOLS_DIR))
# Every warning an error, but for pyparsing's: an "error" filter also switches on its
# checks of the grammars it is given (matplotlib's mathtext), which warn only then.
TOOL_WARNINGS = "error,ignore:::pyparsing"


def run_tool(name, *args, cwd=None, stdin=None):
    """Run tools/NAME as a user would (through its #! line); text output captured.
    Any Python warning (numpy's, matplotlib's) is an error: a tool that prints one
    fails its test."""
    environment = dict(os.environ, PYTHONWARNINGS=TOOL_WARNINGS)
    return subprocess.run([str(TOOLS_DIR / name), *map(str, args)], cwd=cwd, input=stdin, env=environment,
                          capture_output=True, text=True, timeout=120)


def bode_table(path):
    """A --bode-table file as its one reader reads it (bodetable.BodeTable)."""
    from measuretools import bodetable
    return bodetable.read_table(str(path))


def bode_array(path):
    """A --bode-table file's numbers, [point, column] in the header's order (the reason
    column left out)."""
    table = bode_table(path)
    return numpy.column_stack(list(table.columns.values())).reshape(len(table), len(table.columns))


def png_chunks(path):
    """(type, data) of every chunk; fails on a file that is not a whole PNG."""
    data = pathlib.Path(path).read_bytes()
    if not data.startswith(PNG_SIGNATURE):
        raise AssertionError(f"{path}: no PNG signature")
    chunks, position = [], len(PNG_SIGNATURE)
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        if zlib.crc32(kind + body) != crc or len(body) != length:
            raise AssertionError(f"{path}: damaged {kind!r} chunk")
        chunks.append((kind.decode("ascii"), body))
        position += 12 + length
    if not chunks or chunks[0][0] != "IHDR" or chunks[-1][0] != "IEND":
        raise AssertionError(f"{path}: not a complete PNG")
    return chunks


def png_size(path):
    (ihdr,) = [body for kind, body in png_chunks(path) if kind == "IHDR"]
    return struct.unpack(">II", ihdr[:8])


def png_text(path):
    """The tEXt entries as a dict."""
    entries = {}
    for kind, body in png_chunks(path):
        if kind == "tEXt":
            key, _, value = body.partition(b"\0")
            entries[key.decode("latin-1")] = value.decode("latin-1")
    return entries


def write_measurements(path, runs):
    """runs[r][i] in volts, written as measure writes measurements_2.txt."""
    count = len(runs[0])
    with open(path, "w", newline="\n") as stream:
        for i in range(count):
            stream.write("".join("%d.%d:%f " % (i + 1, r + 1, run[i]) for r, run in enumerate(runs)) + "\n")


def write_spectrum(path, spectrum):
    """Complex bins written as measure writes mer_2_dft.txt (six significant digits)."""
    with open(path, "w", newline="\n") as stream:
        for value in spectrum:
            stream.write("Re %g Im %g\n" % (value.real, value.imag))


class TempDirTest(unittest.TestCase):
    """Each test in a fresh folder, removed afterwards."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="tooltest-")
        self.dir = pathlib.Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def assertTrueInstantBounds(self, told, frequency, error_db, error_deg, fs, named):
        """The estimate at the trace's instants: within 0.3 dB and 3 deg up to fs/10 and
        1 dB up to 0.4 fs, trusted; `named` (or no run) left out, on the console and in
        the figure."""
        band = frequency <= fs / 10
        self.assertGreater(numpy.count_nonzero(band), 20)
        self.assertLess(error_db[band].max(), 0.3)
        self.assertLess(error_deg[band].max(), 3.0)
        self.assertLess(error_db[frequency <= 0.4 * fs].max(), 1.0)
        self.assertNotIn("cannot be trusted", told)
        if named:
            self.assertIn(named, told)
            self.assertIn(named, png_text(self.dir / "bode.png")["Comment"])
            self.assertEqual(told.count(" left out"), 1, told)
        else:
            self.assertNotIn("left out", told)


def adc_code(volts):
    """The converter's code for an input: k x 3.3/4096 V up to the next step, clipped."""
    return numpy.clip(numpy.floor(numpy.asarray(volts) * 4096 / 3.3), 0, 4095).astype(int)


def dac_output(values):
    """DAC output B at gain 2 for each value: the truncated code, 1 mV steps."""
    return numpy.trunc(((numpy.asarray(values, dtype=float) / 2.048) * 4096.0) / 2) * (2.048 * 2 / 4096)


def first_order_at(write_times, write_volts, sample_times, tau_s, initial=0.0, state=0.0):
    """A first-order low-pass (tau_s; 0 is a wire) driven by a held DAC output,
    solved exactly at the sample instants. A write at the very time of a sample
    counts for it. Returns (outputs at the samples, state and level at the end)."""
    events = sorted([(t, 0, v) for t, v in zip(write_times, write_volts)] +
                    [(t, 1, i) for i, t in enumerate(sample_times)])
    level, output, then = initial, state, events[0][0] if events else 0.0
    readings = numpy.zeros(len(sample_times))
    for time, kind, what in events:
        if tau_s > 0:
            output = level + (output - level) * math.exp(-(time - then) / tau_s)
        then = time
        if kind == 0:
            level = what
            if tau_s == 0:
                output = level
        else:
            readings[what] = output
    return readings, output, level


def first_order_nominal(values, period_ms, count, tau_ms):
    """first_order_at with both threads keeping their nominal pauses from time 0: the
    DAC (from 0 V, the capacitor empty) set every hold ms, read every interval ms."""
    hold, interval = period_ms // 1000, period_ms // count
    volts = dac_output(values)
    readings, _, _ = first_order_at(numpy.arange(len(volts)) * hold / 1000, volts,
                                    numpy.arange(count) * interval / 1000, tau_ms / 1000)
    return readings


class Timing:
    """Pacing of measure's two threads: each pause lasts its nominal time plus a
    fixed and an exponentially distributed lateness (s), and optionally stalls;
    generator_fixed, when given, is the generator's fixed lateness instead (one
    for every run, or a list of one per run)."""

    def __init__(self, fixed=0.0, random_mean=0.0, seed=1, stall=None, generator_fixed=None):
        self.fixed, self.random_mean = fixed, random_mean
        self.generator_fixed = fixed if generator_fixed is None else generator_fixed
        self.rng = numpy.random.default_rng(seed)
        # (run number, thread name, pause index, seconds), or a list of them
        self.stalls = [] if stall is None else [stall] if isinstance(stall[0], int) else list(stall)

    def instants(self, start, count, pause, run, thread):
        fixed = self.generator_fixed if thread == "generator" else self.fixed
        if isinstance(fixed, (list, tuple)):
            fixed = fixed[run - 1]
        late = fixed + (self.rng.exponential(self.random_mean, count) if self.random_mean else 0.0)
        spacing = pause + late * numpy.ones(count)
        for stalled_run, stalled_thread, index, seconds in self.stalls:
            if stalled_run == run and stalled_thread == thread:
                spacing[index] += seconds
        return start + numpy.concatenate([[0.0], numpy.cumsum(spacing[:-1])]), start + spacing.sum()


def simulate_measurement(values, period_ms, samples, runs, tau_ms, timing, noise_codes=0.0, seed=2, direct=0.0):
    """measure on a first-order circuit, its instants paced by timing: returns
    (table [run, sample] of volts, list of (sample times, codes, write times, write volts)).
    direct: the circuit's gain far above its corner, its gain at DC 1 (0: a low-pass; 10 with tau 5.3 ms:
    the lead (1 + 0.053 s) / (1 + 0.0053 s), whose direct path passes each step ten-fold)."""
    rng = numpy.random.default_rng(seed)
    interval, hold = (period_ms // samples) / 1000, (period_ms // 1000) / 1000
    volts = dac_output(values)
    table, runs_out = [], []
    clock, level, state = 0.0, 0.0, 0.0
    for run in range(1, runs + 1):
        sample_times, sampler_end = timing.instants(clock, samples, interval, run, "sampler")
        write_times, writer_end = timing.instants(clock, len(volts), hold, run, "generator")
        # On the simulated board's clock, whole ns: a write and a conversion at the same
        # nominal instant fall together, as the trace shows them, not one rounding apart.
        sample_times, write_times = numpy.round(sample_times, 9), numpy.round(write_times, 9)
        held, _, _ = first_order_at(write_times, volts, sample_times, 0.0, level, level)
        readings, state, level = first_order_at(write_times, volts, sample_times, tau_ms / 1000, level, state)
        readings = direct * held + (1 - direct) * readings
        codes = adc_code(readings + rng.normal(0, noise_codes, samples) * 3.3 / 4096)
        table.append(codes * 3.3 / 4096)
        runs_out.append((sample_times, codes, write_times, volts))
        # The circuit relaxes until the next run starts.
        end = max(sampler_end, writer_end)
        if tau_ms > 0:
            state = level + (state - level) * math.exp(-(end - sample_times[-1]) / (tau_ms / 1000))
        clock = end
    return numpy.array(table), runs_out


def write_trace(path, runs):
    """The runs as boardsim --log writes them (the keys the tools read)."""
    lines = []
    for number, (sample_times, codes, write_times, volts) in enumerate(runs, start=1):
        sampler, generator = 1, number + 1
        calls = [(sample_times[0], f"thread={sampler} node=spidev0.0 call=open path=/dev/spidev0.0 flags=0x2 result=4")]
        calls += [(t, f"thread={sampler} node=spidev0.0 call=ioctl fd=4 req=SPI_IOC_MESSAGE(1) channel=1 "
                      f"mode=single code={c} result=3") for t, c in zip(sample_times, codes)]
        calls.append((sample_times[-1], f"thread={sampler} node=spidev0.0 call=close fd=4 result=0"))
        if len(write_times):
            calls.append((write_times[0], f"thread={generator} node=spidev0.1 call=open path=/dev/spidev0.1 flags=0x2 result=6"))
            calls += [(t, f"thread={generator} node=spidev0.1 call=ioctl fd=6 req=SPI_IOC_MESSAGE(1) output=B "
                          f"gain=2 enable=1 volts={v:.6f} result=2") for t, v in zip(write_times, volts)]
            calls.append((write_times[-1], f"thread={generator} node=spidev0.1 call=close fd=6 result=0"))
        lines += [f"t={t:.6f} {text}\n" for t, text in calls]
    with open(path, "w") as stream:
        stream.write("".join(lines))


def noisy_points(text, frequency_hz, gain_db_u95, phase_deg_u95, seed):
    """measuretools.points.ResponsePoints of the circuit `text` at these frequencies, each
    point's gain and phase off by a normal error whose spread matches its 95 % bound
    (sigma = bound / POINT_95 in dB and degrees), every point trusted."""
    from measuretools import circuit
    from measuretools.points import ResponsePoints
    from measuretools.uncertainty import POINT_95
    rng = numpy.random.default_rng(seed)
    frequency_hz = numpy.asarray(frequency_hz, dtype=float)
    gain_u = numpy.broadcast_to(numpy.asarray(gain_db_u95, dtype=float), frequency_hz.shape)
    phase_u = numpy.broadcast_to(numpy.asarray(phase_deg_u95, dtype=float), frequency_hz.shape)
    exact = circuit.response(circuit.parse(text), frequency_hz)
    gain_error = rng.normal(0, 1, frequency_hz.shape) * gain_u / POINT_95
    phase_error = rng.normal(0, 1, frequency_hz.shape) * phase_u / POINT_95
    response = exact * 10 ** (gain_error / 20) * numpy.exp(1j * numpy.radians(phase_error))
    return ResponsePoints.from_arrays(frequency_hz, response, gain_u, phase_u, numpy.ones(frequency_hz.shape, bool))
