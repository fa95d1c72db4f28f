"""measuretools.trace: what a log's or trace's times mean (its time line, or what an older
file without one holds), the times it takes for each event, and its readings against the
table's."""

import pathlib
import unittest
from array import array
from types import SimpleNamespace

import numpy

from tooltest import TempDirTest
from measuretools.cli import ToolError
from measuretools.trace import Run, TraceFollower, check_against, read_trace


def run_lines(times, node_lines):
    """One run: an open, one line per (time, text) of `node_lines`, a close, on each node;
    `times` formats a time (a float of seconds) as the file writes it."""
    lines = []
    for node, fd, events in node_lines:
        path = "/dev/" + node
        first, last = events[0][0], events[-1][0]
        lines.append(f"{times(first)} thread=1 node={node} call=open path={path} flags=0x2 result={fd}")
        lines += [f"{times(t)} thread=1 node={node} call=ioctl fd={fd} req=SPI_IOC_MESSAGE(1) {text}"
                  for t, text in events]
        lines.append(f"{times(last)} thread=1 node={node} call=close fd={fd} result=0")
    return lines


CONVERSIONS = [(0.001, "channel=1 mode=single code=100 result=3"), (0.002, "channel=1 mode=single code=200 result=3")]
WRITES = [(0.0005, "output=B gain=2 enable=1 volts=1.000000 result=2")]
SIM_LINES = run_lines(lambda t: f"t={t:.9f}", [("spidev0.0", 4, CONVERSIONS), ("spidev0.1", 5, WRITES)])
TRACE_LINES = run_lines(lambda t: f"t={t:.6f} before_ns={round(t * 1e9)} after_ns={round(t * 1e9) + 1000}",
                        [("spidev0.0", 4, CONVERSIONS), ("spidev0.1", 5, WRITES)])


class TimeScaleTest(TempDirTest):
    """The factor, mode and note of each time line the launchers write, and of files without one."""

    def read(self, lines):
        path = pathlib.Path(self.dir) / "trace.log"
        path.write_text("".join(line + "\n" for line in lines))
        return read_trace(path)

    def test_time_lines(self):
        cases = [
            # (first line or None, the file's lines, factor, mode, words in the note)
            ("log=boardsim time=speed speed=10 time_scale=1", SIM_LINES, 1.0, "speed", "simulated board's time"),
            ("log=boardsim time=virtual time_scale=1", SIM_LINES, 1.0, "virtual", "virtual time"),
            ("log=boardtrace time=real clock=host time_scale=1", TRACE_LINES, 1.0, "real", "real time"),
            ("log=boardtrace time=speed speed=10 clock=host time_scale=10", TRACE_LINES, 10.0, "speed",
             "10 times the trace's"),
            ("log=boardtrace time=speed speed=10 clock=board time_scale=1", TRACE_LINES, 1.0, "speed",
             "simulated board's clock"),
            ("log=boardtrace time=virtual clock=host time_scale=none", TRACE_LINES, None, "virtual",
             "do not measure"),
            ("log=boardtrace time=unknown clock=host time_scale=unknown", TRACE_LINES, None, "unknown",
             "not known"),
            (None, SIM_LINES, 1.0, "unknown", "simulated board's time"),
            (None, TRACE_LINES, None, "unknown", "older boardtrace"),
        ]
        for head, lines, factor, mode, words in cases:
            with self.subTest(head=head, traced=lines is TRACE_LINES):
                runs = self.read(([head] if head else []) + lines)
                self.assertEqual(len(runs), 1)
                scale = runs.time_scale
                self.assertIs(runs[0].time_scale, scale)
                self.assertEqual((scale.factor, scale.mode, scale.known), (factor, mode, factor is not None))
                self.assertIn(words, scale.note)

    def test_resolution(self):
        coarse = run_lines(lambda t: f"t={t:.6f}", [("spidev0.0", 4, CONVERSIONS)])
        for lines, resolution in ((SIM_LINES, 1e-9), (TRACE_LINES, 1e-9), (coarse, 1e-6)):
            with self.subTest(first=lines[0]):
                self.assertEqual(self.read(lines).time_scale.resolution, resolution)

    def test_a_time_line_out_of_range_is_refused(self):
        for head in ("log=boardtrace time=speed speed=fast clock=host time_scale=10",
                     "log=boardtrace time=speed speed=10 clock=host time_scale=-10",
                     "log=boardtrace time=speed speed=10 clock=host time_scale=nan",
                     "log=boardtrace time=speed speed=inf clock=host time_scale=1",
                     "log=boardsim time=sideways time_scale=1"):
            with self.subTest(head=head), self.assertRaisesRegex(ToolError, r"trace\.log:1: a time line"):
                self.read([head] + SIM_LINES)


class EventTimeTest(TempDirTest):
    """A conversion 400 ns before a DAC write in the same microsecond stays before it:
    from t= with nine decimals, and from a tracer's before_ns= where t= has six."""

    def test_finer_times(self):
        conversion, write = 0.0010003, 0.0010007
        for name, times in (("nine decimals", lambda t: f"t={t:.9f}"),
                            ("before_ns", lambda t: f"t={t:.6f} before_ns={round(t * 1e9)} "
                                                    f"after_ns={round(t * 1e9) + 30000}")):
            with self.subTest(name):
                lines = run_lines(times, [("spidev0.0", 4, [(conversion, "channel=1 mode=single code=7 result=3")]),
                                          ("spidev0.1", 5, [(write, "output=B gain=2 enable=1 volts=2.000000 "
                                                                    "result=2")])])
                path = pathlib.Path(self.dir) / "trace.log"
                path.write_text("".join(line + "\n" for line in lines))
                run = read_trace(path)[0]
                self.assertLess(run.sample_times[0], run.write_times[0])
                self.assertAlmostEqual(run.write_times[0] - run.sample_times[0], 4e-7, delta=1e-12)


class ProcessTest(TempDirTest):
    """Lines with the process's pid= and without it (older files): two processes on one board
    that use the same descriptor number keep their sessions apart by pid."""

    @staticmethod
    def session(pid, fd, codes, start):
        """(time, line) of one process's ADC session; `pid` None for a line without pid=."""
        who = "" if pid is None else f" pid={pid}"
        head = lambda k: f"t={start + k * 0.01:.9f}{who} thread=1 node=spidev0.0"
        lines = [(start, f"{head(0)} call=open path=/dev/spidev0.0 flags=0x2 result={fd}")]
        lines += [(start + (k + 1) * 0.01, f"{head(k + 1)} call=ioctl fd={fd} req=SPI_IOC_MESSAGE(1) channel=1 "
                                           f"mode=single code={code} result=3") for k, code in enumerate(codes)]
        end = len(codes) + 1
        lines.append((start + end * 0.01, f"{head(end)} call=close fd={fd} result=0"))
        return lines

    def read(self, sessions):
        lines = sorted(line for s in sessions for line in s)
        path = pathlib.Path(self.dir) / "trace.log"
        path.write_text("log=boardsim time=virtual time_scale=1\n" + "".join(text + "\n" for _, text in lines))
        return read_trace(path)

    def test_two_processes_with_the_same_descriptor(self):
        # Interleaved in time: the second opens its descriptor 4 while the first holds its own.
        runs = self.read([self.session(101, 4, [10, 11, 12], 0.0), self.session(202, 4, [20, 21, 22], 0.005)])
        self.assertEqual([list(r.codes) for r in runs], [[10, 11, 12], [20, 21, 22]])

    def test_lines_without_pid_as_before(self):
        for pids in ((None, None), (101, None)):
            with self.subTest(pids=pids):
                runs = self.read([self.session(pids[0], 4, [10, 11], 0.0), self.session(pids[1], 5, [20], 1.0)])
                self.assertEqual([list(r.codes) for r in runs], [[10, 11], [20]])


    def test_a_stopped_run_whose_generator_still_played(self):
        """Stopped after its run's sampler ended but before its generator did: the run is
        whole, with the writes it made; a run whose sampler had not ended is not."""
        sampler = self.session(101, 4, [10, 11, 12], 0.0)
        writes = [(0.001 + k * 0.01, f"t={0.001 + k * 0.01:.9f} pid=101 thread=2 node=spidev0.1 call=ioctl fd=5 "
                                     f"req=SPI_IOC_MESSAGE(1) output=B gain=2 enable=1 volts=1.{k:03d} result=2")
                  for k in range(6)]
        opened = [(0.0005, "t=0.000500000 pid=101 thread=2 node=spidev0.1 call=open path=/dev/spidev0.1 "
                           "flags=0x2 result=5")]
        cut = self.session(101, 6, [13], 0.1)[:-1]
        lines = sorted(sampler + opened + writes + cut)
        path = pathlib.Path(self.dir) / "trace.log"
        path.write_text("log=boardsim time=virtual time_scale=1\n" + "".join(text + "\n" for _, text in lines))
        runs = read_trace(path, stopped=True)
        self.assertEqual([list(r.codes) for r in runs], [[10, 11, 12]])
        self.assertEqual(len(runs[0].write_times), 6)


class FollowerTest(TempDirTest):
    """A trace followed as it grows: a line counts once it is whole, and the board's time is
    the first call's to the latest's, whatever the file's time line or the chunks read."""

    def test_grows_a_line_at_a_time(self):
        path = pathlib.Path(self.dir) / "trace.log"
        path.write_bytes(b"")
        follower = TraceFollower(str(path))
        self.assertEqual((follower.poll(), follower.span_s), ([], 0.0))
        lines = run_lines(lambda t: f"t={t:.9f}", [("spidev0.0", 4, CONVERSIONS)])
        text = "".join(line + "\n" for line in ["log=boardsim time=virtual time_scale=1", *lines])
        # Cut inside the first conversion, then inside the ADC's close.
        cuts = [0, text.index("code=100"), text.index("call=close"), len(text)]
        seen = []
        for start, end in zip(cuts, cuts[1:]):
            with open(path, "a") as stream:
                stream.write(text[start:end])
            seen.append((follower.poll(), follower.conversions, follower.span_s))
        self.assertEqual(seen[0], ([], 0, 0.0))  # the header and the open: one time alone
        self.assertEqual(seen[1][:2], ([], 2))
        self.assertAlmostEqual(seen[1][2], 0.001)
        self.assertEqual(seen[2][:2], ([(1, 2)], 2))
        self.assertAlmostEqual(seen[2][2], 0.002 - 0.001)


def two_runs():
    """A time line and two runs, each a sampler's and a generator's session."""
    second = [(t + 0.01, text.replace("code=", "code=1")) for t, text in CONVERSIONS]
    writes = [(t + 0.01, text.replace("volts=1.", "volts=2.")) for t, text in WRITES]
    lines = ["log=boardsim time=speed speed=1 time_scale=1"]
    lines += run_lines(lambda t: f"t={t:.9f}", [("spidev0.0", 4, CONVERSIONS), ("spidev0.1", 5, WRITES)])
    lines += run_lines(lambda t: f"t={t:.9f}", [("spidev0.0", 4, second), ("spidev0.1", 5, writes)])
    return "".join(line + "\n" for line in lines)


class FollowedTraceTest(TempDirTest):
    """A trace parsed while it grew (TraceFollower with its parse) is what read_trace reads
    of the file: the runs that ended are told as they end, and where the file is not the
    bytes parsed, or holds what read_trace refuses, it is read again for what it holds."""

    def follow(self, text, cuts):
        """The file written in pieces cut at these offsets, polled after each; the runs ended after each poll."""
        path = pathlib.Path(self.dir) / "trace.log"
        path.write_bytes(b"")
        follower = TraceFollower(str(path), parse=True)
        ended = []
        for start, end in zip([0, *cuts], [*cuts, len(text)]):
            with open(path, "a") as stream:
                stream.write(text[start:end])
            follower.poll()
            ended.append(len(follower.ended_runs()))
        return path, follower, ended

    @staticmethod
    def runs_of(trace):
        return [(list(r.sample_times), list(r.codes), list(r.write_times), list(r.write_volts), r.initial_volts)
                for r in trace]

    def test_grown_in_pieces(self):
        text = two_runs()
        first_end = text.index("call=close fd=5")
        cuts = [text.index("code=200") + 2, first_end + 5, text.index("\n", first_end) + 1, len(text) - 3]
        path, follower, ended = self.follow(text, cuts)
        # Run 1 ends with its generator's close (the third piece); run 2 with the last line.
        self.assertEqual(ended, [0, 0, 1, 1, 2])
        self.assertIsNotNone(follower.followed(str(path)))
        followed, read = read_trace(str(path), follower=follower), read_trace(str(path))
        self.assertEqual(self.runs_of(followed), self.runs_of(read))
        self.assertEqual(len(followed), 2)
        self.assertEqual(followed.time_scale.note, read.time_scale.note)
        self.assertEqual(self.runs_of(follower.ended_runs()), self.runs_of(read))

    def test_read_again_where_the_parse_cannot_stand_for_the_file(self):
        text = two_runs()
        refused = text.replace("code=200", "code=20x", 1)
        cases = [
            # (name, the text followed, what the file holds when it is read, whether the parse stands)
            ("the file as followed", text, text, True),
            ("a line added after the last poll", text[:text.index("t=0.010")], text, True),
            ("a code changed after it was read", text, text.replace("code=100", "code=101", 1), False),
            ("a line read_trace refuses", refused, refused, False),
            ("a last line without its end", text[:-1], text[:-1], False),
        ]
        for name, followed_text, final, stands in cases:
            with self.subTest(name):
                path, follower, _ = self.follow(followed_text, [len(followed_text) // 3])
                path.write_text(final)
                try:
                    expected = self.runs_of(read_trace(str(path)))
                except ToolError as error:
                    expected = str(error)
                try:
                    got = self.runs_of(read_trace(str(path), follower=follower))
                except ToolError as error:
                    got = str(error)
                self.assertEqual(got, expected)
                self.assertEqual(follower.followed(str(path)) is not None, stands)


class ReadingsTest(unittest.TestCase):
    def test_a_reading_at_half_the_sixth_decimal(self):
        """A code of 64 + 128 k reads an exact half of the sixth decimal (1728: 1.3921875 V),
        which measure's own product rounds either way: both match the trace. A reading one
        code off does not."""
        def run_of(codes):
            sampler = SimpleNamespace(times=array("d", [0.0, 0.01]), values=array("d", codes))
            return Run(1, sampler, None, 0.0)

        for table, matches in ((1.392187, True), (1.392188, True), (1.392995, False)):
            with self.subTest(table=table):
                record = numpy.array([[1.392187, table]])
                if matches:
                    check_against([run_of([1728, 1728])], record, "trace.log", "measurements_2.txt")
                else:
                    with self.assertRaises(ToolError):
                        check_against([run_of([1728, 1728])], record, "trace.log", "measurements_2.txt")

    def test_a_stopped_generator_played_the_signal_s_first_values(self):
        """The last run of a stopped measurement may have played the signal's first values
        only; a run that ended whole, or other values, do not match it."""
        def run_of(values):
            sampler = SimpleNamespace(times=array("d", [0.0, 0.01]), values=array("d", [1728, 1728]))
            generator = SimpleNamespace(times=array("d", [k * 0.001 for k in range(len(values))]),
                                        values=array("d", values))
            return Run(1, sampler, generator, 0.0)
        record = numpy.array([[1.392187, 1.392187]])
        signal = numpy.array([1.0, 1.1, 1.2, 1.3])
        cases = [([1.0, 1.1], True, True), ([1.0, 1.1], False, False), ([1.0, 1.2], True, False)]
        for values, stopped, matches in cases:
            with self.subTest(values=values, stopped=stopped):
                call = lambda: check_against([run_of(values)], record, "trace.log", "measurements_2.txt", signal,
                                             "signal.txt", stopped)
                if matches:
                    call()
                else:
                    self.assertRaises(ToolError, call)



if __name__ == "__main__":
    unittest.main()
