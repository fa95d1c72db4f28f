"""The judging of runs: which runs of a measurement an estimate keeps, and how far
they agree.

judge_agreement leaves out a run whose response differs from the others' (with
three runs or more) and records how far the rest spread; judge_timing reads each
run's instants from a trace and leaves out a run whose sampler or generator
paused; keep_disturbed keeps every run when the timing left them all out;
describe_runs says which runs were left out and how the rest agree.
"""

import numpy

from .pauses import pauses
from .scales import to_db
from .timeline import spacing_summary


# Runs agree when each lies within this of their median response, as a relative
# complex difference |H_r / H - 1| (0.1 is about 0.8 dB or 6 degrees).
AGREEMENT = 0.1
# A run is left out when it lies this many times further from the median than
# the runs typically do, and beyond AGREEMENT.
OUTLIER_FACTOR = 4.0


class RunJudgement:
    """The runs kept and those left out, with the reason for each."""

    def __init__(self, count):
        self.count = count
        self.left_out = {}      # run number (from 1) -> reason
        self.deviation = {}     # run number -> median |H_r / H - 1|
        self.spread_db = 0.0    # worst gain deviation of a kept run from the rest
        self.spread_deg = 0.0   # worst phase deviation of a kept run from the rest
        self.agree = None       # None: a single run, nothing to compare

    @property
    def kept(self):
        return [run for run in range(1, self.count + 1) if run not in self.left_out]

    def leave_out(self, run, reason):
        self.left_out.setdefault(run, reason)


def judge_agreement(judgement, per_run, usable):
    """Compare the runs' responses (per_run: [run, point]) at the usable points.

    Leaves out a run that disagrees with the others when at least three are
    kept (with two, neither can be named), and records how far the kept runs
    spread.
    """
    kept = judgement.kept
    if len(kept) < 2 or not numpy.any(usable):
        return
    responses = per_run[[run - 1 for run in kept]][:, usable]

    def deviations(rows):
        middle = numpy.median(rows.real, axis=0) + 1j * numpy.median(rows.imag, axis=0)
        safe = numpy.where(numpy.abs(middle) > 0, middle, 1)
        return rows / safe

    relative = deviations(responses)
    typical = numpy.median(numpy.abs(relative - 1), axis=1)
    for run, value in zip(kept, typical):
        judgement.deviation[run] = float(value)
    if len(kept) >= 3:
        bar = max(AGREEMENT, OUTLIER_FACTOR * float(numpy.median(typical)))
        for run, value in zip(kept, typical):
            if value > bar:
                judgement.leave_out(run, f"its response differs from the other runs' by {100 * value:.0f} % "
                                         "(median over the band)")
        kept = judgement.kept
        relative = deviations(per_run[[run - 1 for run in kept]][:, usable])
        typical = numpy.median(numpy.abs(relative - 1), axis=1)
    judgement.spread_db = float(numpy.abs(to_db(numpy.abs(relative))).max())
    judgement.spread_deg = float(numpy.abs(numpy.degrees(numpy.angle(relative))).max())
    judgement.agree = bool(typical.max() <= AGREEMENT)


def describe_runs(judgement):
    """The sentences that say which runs were left out and how the rest agree."""
    notes = []
    for run, reason in sorted(judgement.left_out.items()):
        notes.append(f"run {run} left out: {reason}")
    kept = judgement.kept
    if not kept:
        notes.append("no run kept")
    elif judgement.agree is None and len(kept) == 1:
        notes.append(f"one run kept (run {kept[0]}): the agreement between runs cannot be judged")
    elif judgement.agree is None:
        notes.append(f"runs {', '.join(map(str, kept))} kept: no point lies above the quantisation to judge "
                     "their agreement by")
    elif judgement.agree:
        notes.append(f"runs {', '.join(map(str, kept))} agree within {judgement.spread_db:.2g} dB "
                     f"and {judgement.spread_deg:.2g} deg")
    else:
        notes.append(f"runs {', '.join(map(str, kept))} disagree by up to {judgement.spread_db:.2g} dB "
                     f"and {judgement.spread_deg:.2g} deg")
    return notes


# A drift between the threads' paces below this (relative) is told as none: the
# trace's microseconds over a run's spacings resolve it far finer, and what is
# left there is rounding.
PACE_RESOLUTION = 1e-4


def judge_timing(trace_runs, judgement, sample_ms, hold_ms):
    """Per run, a line on the timing; a run whose sampler or generator paused
    beyond GAP_FACTOR times its median spacing is left out."""
    lines = []
    for run in trace_runs:
        parts = []
        for name, times, nominal_ms in (("sampler", run.sample_times, sample_ms),
                                        ("generator", run.write_times, hold_ms)):
            summary = spacing_summary(times)
            if summary is None:
                continue
            median, mean, longest = summary
            parts.append(f"{name} spacing {1000 * mean:.4g} ms mean (nominal {nominal_ms}), "
                         f"longest {1000 * longest:.4g} ms")
            if pauses(times).any():
                judgement.leave_out(run.number, f"the {name} paused {1000 * longest:.4g} ms, "
                                                f"{longest / median:.1f} x its median spacing "
                                                f"{1000 * median:.4g} ms")
        sampler, generator = spacing_summary(run.sample_times), spacing_summary(run.write_times)
        if sampler and generator and sample_ms > 0 and hold_ms > 0:
            drift = (generator[1] / hold_ms) / (sampler[1] / sample_ms) - 1
            if abs(drift) < PACE_RESOLUTION:
                parts.append(f"the generator keeps the sampler's pace (within {100 * PACE_RESOLUTION:g} %)")
            else:
                parts.append(f"the generator runs {100 * abs(drift):.2g} % "
                             f"{'slower' if drift > 0 else 'faster'} than the sampler against nominal")
        lines.append(f"run {run.number}: " + "; ".join(parts))
    return lines


def keep_disturbed(judgement):
    """When the timing left every run out: keep them all, and say so. At the true
    instants a gap costs only the samples it lacks (a generator's gap is in its DAC
    timeline), so the runs are judged by their agreement instead."""
    if judgement.kept or not judgement.left_out:
        return []
    notes = [f"run {run} disturbed: {reason}" for run, reason in sorted(judgement.left_out.items())]
    judgement.left_out.clear()
    return notes + ["every run was disturbed, so all are kept: at the true instants a pause only leaves "
                    "fewer samples to fit; the runs are judged by their agreement"]
