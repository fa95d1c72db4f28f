"""The checks of each run before its conversions are trusted as readings of a
linear circuit: failed conversions, conversions at the ADC's rails where the
circuit was driven beyond them, and a residual that the linear fit does not
explain.

check_run fits the run's impulse response on its good conversions (at the
trace's instants or the nominal ones), marks each sample, and says in plain
words what it found. The sample flags are a per-run, per-sample array of bits:

  SAMPLE_CLIPPED    at a rail of the ADC where the fit puts the input beyond it,
                    or where the readings pile up (rail_pile: more there than
                    the noise about the fit puts there), or, without a trace, a
                    reading of 0 V that a failed conversion would also give
  SAMPLE_FAILED     the conversion failed (result=-1 in the trace): not a reading
  SAMPLE_OUTLIER    the fit misses it by far more than the noise: a spike, a step
                    the timeline does not hold
"""

import math
import threading

import numpy

from .board import ADC_STEP_VOLTS, ADC_STEPS, adc_codes
from .impulse import Designs, HeldIntegrals, ImpulseFit, impulse_fit, same_values
from .rails import RAIL_CODES, at_lower_rail, at_upper_rail
from .uncertainty import DITHERED_STEPS, white_sigma

SAMPLE_CLIPPED = 1
SAMPLE_FAILED = 2
SAMPLE_OUTLIER = 4

# At a rail, a conversion counts as clipped where the fits put the circuit's
# output beyond the rail by more than this many ADC steps (a circuit at rest at
# 0 V reads 0 with its noise cut off; that is no clipping of the response), and
# the fit off the rails by more than this many times its rms residual.
CLIP_STEPS = 3.0
CLIP_SPREAD = 3.0
# A run with at least this many clipped conversions (or this share of them) is clipped.
CLIPPED_LEAST = 3
CLIPPED_SHARE = 0.01
# Readings pile up at a rail where there are this many times as many there as Gaussian
# noise about the fitted signal puts there (rail_pile). A fit that the cut-off noise
# lifts off the rail expects too few there: the demo chirp at --noise 300 had 24 to 35
# at its lower rail where 16 to 23 were expected (1.26 to 1.8 times), the same at
# --noise 2, the rests at 0 V with their noise cut, 37 to 44 where 38 to 41 were (at
# most 1.08 times).
PILE_RATIO = 1.15
# The residual's structure: its variance beyond what white noise of the
# sample-to-sample differences explains, against the larger of that noise and
# the ADC's quantisation; the linear fit does not explain a run beyond this, nor
# beyond UNEXPLAINED_STEPS ADC steps rms (a noiseless record's quantisation
# error follows the signal, so its sample-to-sample differences understate it).
UNEXPLAINED_FACTOR = 3.0
UNEXPLAINED_STEPS = 1.5
# A sample the fit misses by more than this many robust standard deviations of
# the residual, and by more than DISTURBED_STEPS ADC steps, is disturbed.
DISTURBED_SIGMAS = 6.0
DISTURBED_STEPS = 4.0
# The ADC's quantisation alone, as a standard deviation (V).
QUANTISATION_SIGMA = ADC_STEP_VOLTS / numpy.sqrt(12)


class RunCheck:
    """One run's checks.

    number    the run (from 1)
    flags     the sample flags (uint8 per sample)
    fit       the impulse fit on the good conversions (impulse.ImpulseFit)
    problems  short words of what failed: 'clipped', 'not linear', 'failed'
    lines     the sentences for the console, each starting 'run N: '
    noise     a conversion's noise as the fit's residual shows it, at least
              the quantisation's (V rms)
    """

    def __init__(self, number, count):
        self.number = number
        self.flags = numpy.zeros(count, dtype=numpy.uint8)
        self.fit = None
        self.noise = QUANTISATION_SIGMA
        self.problems = []
        self.lines = []

    @property
    def use(self):
        return (self.flags & (SAMPLE_CLIPPED | SAMPLE_FAILED)) == 0

    @property
    def sound(self):
        return not self.problems

    def fail(self, problem, line):
        self.problems.append(problem)
        self.lines.append(f"run {self.number}: {line}")


def check_run(number, timeline, record, codes=None):
    """Check one run: timeline (stepped.Timeline: instants from the run's first
    conversion, the DAC's writes), record its readings (V), codes the trace's
    codes (-1 for a failed conversion) or None without a trace."""
    record = numpy.asarray(record, dtype=float)
    traced = codes is not None
    codes = adc_codes(record) if codes is None else numpy.asarray(codes)
    check = RunCheck(number, len(record))
    failed = codes < 0
    check.flags[failed] = SAMPLE_FAILED
    low, high = at_lower_rail(codes), at_upper_rail(codes)
    if len(timeline.write_times) == 0:
        return check
    drive_times, levels = timeline.drive()
    # A rail's readings are censored, whatever drove them there. A conversion at a
    # rail is clipped where both fits put the input beyond it: the fit off the
    # rails (free of the clipped readings) by more than it misses by anyway, and
    # the fit of every good conversion (which a circuit at rest at the rail
    # holds there) by more than CLIP_STEPS. The run is then fitted on all but those.
    rails = low | high
    top = (ADC_STEPS - 1) * ADC_STEP_VOLTS
    steps = CLIP_STEPS * ADC_STEP_VOLTS
    # The three fits below share the held timeline's integrals.
    held = HeldIntegrals(timeline.sample_times, drive_times, levels)
    whole = ImpulseFit(timeline.sample_times, record, drive_times, levels, use=~failed, held=held)
    clipped = (low & (whole.fitted < -steps)) | (high & (whole.fitted > top + steps))
    if numpy.count_nonzero(~failed & ~rails) > len(record) // 4:
        off = ImpulseFit(timeline.sample_times, record, drive_times, levels, use=~failed & ~rails, held=held)
        margin = max(steps, CLIP_SPREAD * off.residual_rms)
        clipped &= (low & (off.fitted < -margin)) | (high & (off.fitted > top + margin))
        # A reading that alone sets a part of the fit holds the fit of every reading at
        # the rail it reads: the one conversion at a switch-on step through a direct path
        # (a lead's ten-fold gain at high frequencies) bent the whole response 20 % off.
        # Where the fit off the rails puts it beyond by more than that fit's own
        # uncertainty there allows, it is clipped all the same.
        if rails.any():
            sure = margin + CLIP_SPREAD * off.fitted_sigma(off.noise_variance(QUANTISATION_SIGMA ** 2))
            clipped |= (low & (off.fitted < -sure)) | (high & (off.fitted > top + sure))
    count = len(record)
    # A clipped run: every reading at a rail it was driven to is censored. A few
    # such readings (the step to rest overshooting a rail) are only left out.
    clipped_run = clipped.sum() >= max(CLIPPED_LEAST, CLIPPED_SHARE * count)
    if clipped_run:
        clipped = (low & (clipped & low).any()) | (high & (clipped & high).any())
    # Readings that pile up at a rail: the noise is cut off there, whatever the fit does.
    piled, by_fit = [], clipped_run
    for rail, name in ((low, "lower"), (high, "upper")):
        found = rail_pile(rail & ~failed, whole, name == "lower")
        if found is not None:
            if not (by_fit and (clipped & rail).any()):
                piled.append((name, found))
            clipped |= rail
            clipped_run = True
    fit = impulse_fit(timeline.sample_times, record, drive_times, levels, use=~failed & ~clipped, held=held)
    if fit.dof > 0:
        # A reading at the end of the ADC's range only says the input lay beyond the
        # code's edge: a circuit at rest at 0 V reads 0 with its noise cut off. Fitted as
        # they read, such readings pull the fit off the rail; fitted at their expected
        # value given the fit and its noise, they do not.
        censored = censored_record(fit, record, codes, ~failed & ~clipped)
        if censored is not None:
            fit = impulse_fit(timeline.sample_times, censored, drive_times, levels, use=~failed & ~clipped,
                              held=held)
    check.flags[clipped] |= SAMPLE_CLIPPED
    if fit.dof <= 0:
        # Fewer good conversions than the fit has columns: nothing of the circuit
        # can be read from the run.
        check.fail("failed", f"{int(numpy.count_nonzero(failed | clipped))} of {count} conversions failed or "
                   f"clipped, {int(numpy.count_nonzero(~failed & ~clipped))} left: too few to fit")
        return check
    check.fit = fit
    if failed.any():
        good = count - int(failed.sum())
        check.lines.append(f"run {number}: {int(failed.sum())} of {count} conversions failed (result=-1 in the "
                           f"trace): fitted on the {good} good ones")
    if clipped.any() and not clipped_run:
        check.lines.append(f"run {number}: {int(clipped.sum())} of {count} conversions at a rail with the input "
                           "beyond it: left out of the fit")
    elif clipped.any():
        expected = dict(piled)
        for rail, name in ((low, "lower"), (high, "upper")):
            n = int((clipped & rail).sum())
            if n:
                pile = (f" (Gaussian noise about the fit would put {expected[name]:.0f} there: the noise is cut "
                        "off)" if name in expected else "")
                check.fail("clipped", f"{n} of {count} conversions at the ADC's {name} rail{pile}: clipped"
                           + ("" if traced or name == "upper" else
                              " (or failed: without a trace a failed conversion reads 0 V too)"))
    _check_residual(check, fit)
    return check


def _inputs(timeline, record, codes):
    return (timeline.sample_times, timeline.write_times, timeline.write_volts, timeline.initial_volts,
            timeline.history_times, timeline.history_volts, timeline.history_start_volts, record,
            () if codes is None else codes)


class EarlyChecks:
    """Runs' checks done ahead of their estimate (add: as each run ended, while the next
    ones played), each kept with what it was done on. check_run gives a kept check where
    it is asked for the same run on the same inputs, bit for bit, and checks the run
    anew otherwise: the estimate is the one check_run gives either way. A kept check is
    given once (the estimate may change it). add and check_run may come from different
    threads. designs: the impulse.Designs of later fits of the runs, worked out ahead too."""

    def __init__(self):
        self._kept = {}
        self._lock = threading.Lock()
        self.designs = Designs()

    def __contains__(self, number):
        with self._lock:
            return number in self._kept

    def add(self, number, timeline, record, codes=None):
        check = check_run(number, timeline, record, codes)
        with self._lock:
            self._kept[number] = (_inputs(timeline, record, codes), check)
        return check

    def check_run(self, number, timeline, record, codes=None):
        with self._lock:
            kept = self._kept.pop(number, None)
        if kept is not None:
            inputs, check = kept
            asked = _inputs(timeline, record, codes)
            if len(inputs) == len(asked) and all(same_values(a, b) for a, b in zip(inputs, asked)):
                return check
        return check_run(number, timeline, record, codes)


# The expectation-maximisation of the censored readings: this many rounds at most,
# until the imputed readings move less than this share of an ADC step.
CENSORED_ROUNDS = 50
CENSORED_SETTLED = 1e-4


def censored_record(fit, record, codes, use):
    """The record with its censored readings (code 0: the input lay below the code's
    upper edge, half a step above the reading; code 4095: above the lower edge) at their
    expected value under Gaussian noise about the fit, found by expectation-maximisation
    on the fit's columns (its noise re-estimated with the censored readings' expected
    spread); None where no used reading is censored."""
    below = use & (codes == 0)
    above = use & (codes == ADC_STEPS - 1)
    if not (below.any() or above.any()):
        return None
    # Without noise of at least an ADC step the readings are not dithered: their error is
    # the quantiser's, not Gaussian, and a reading of 0 is the input's own rest at 0 V.
    plain_residual = fit.residual[use & ~below & ~above]
    if len(plain_residual) < 2 or white_sigma(plain_residual) < DITHERED_STEPS * ADC_STEP_VOLTS:
        return None
    half = ADC_STEP_VOLTS / 2
    low_edge, high_edge = half, (ADC_STEPS - 1) * ADC_STEP_VOLTS - half
    solve = fit.coefficient_map()
    y = numpy.array(record, dtype=float)
    plain = use & ~below & ~above
    fitted = fit.fitted
    variance = max(float(numpy.mean((y[plain] - fitted[plain]) ** 2)) if plain.any() else 0.0,
                   QUANTISATION_SIGMA ** 2)
    for _ in range(CENSORED_ROUNDS):
        sigma = math.sqrt(variance)
        spread = numpy.zeros(len(y))
        previous = y.copy()
        for where, edge, sign in ((below, low_edge, -1.0), (above, high_edge, 1.0)):
            if not where.any():
                continue
            # Standardised distance to the edge, on the censored side positive.
            beta = sign * (fitted[where] - edge) / sigma
            beta = numpy.clip(beta, -30.0, 30.0)
            tail = numpy.array([0.5 * math.erfc(b / math.sqrt(2)) for b in -beta])  # P(beyond the edge)
            density = numpy.exp(-0.5 * beta ** 2) / math.sqrt(2 * math.pi)
            ratio = density / numpy.maximum(tail, 1e-300)
            # The truncated normal's mean and second moment about the fit, beyond the edge.
            y[where] = fitted[where] + sign * sigma * ratio
            spread[where] = variance * (1 - beta * ratio)
        fitted = fit.design @ (solve @ numpy.where(use, y, 0.0))
        residual = numpy.where(plain, (y - fitted) ** 2, 0.0) + numpy.where(below | above, spread, 0.0)
        variance = max(float(residual[use].sum() / max(numpy.count_nonzero(use), 1)), QUANTISATION_SIGMA ** 2)
        if numpy.max(numpy.abs(y - previous)) < CENSORED_SETTLED * ADC_STEP_VOLTS:
            break
    return y


def rail_pile(at_rail, fit, lower):
    """Whether the readings at a rail pile up there: more of them than Gaussian noise of the
    fit's residual about the fitted signal puts at that rail, by PILE_RATIO and by more than
    the count's own chance spread (and at least CLIPPED_LEAST more, and at least as many as
    a clipped run has). Returns the count that noise would put there, or None. A circuit at
    rest at the rail, its noise cut off, has as many there as its noise puts there: the fit
    (every good conversion's) rests on the rail with it."""
    count = int(numpy.count_nonzero(at_rail))
    if count < max(CLIPPED_LEAST, CLIPPED_SHARE * len(at_rail)):
        return None
    sigma = max(fit.residual_rms, QUANTISATION_SIGMA)
    if lower:
        distance = (RAIL_CODES + 0.5) * ADC_STEP_VOLTS - fit.fitted
    else:
        distance = fit.fitted - (ADC_STEPS - 1 - RAIL_CODES - 0.5) * ADC_STEP_VOLTS
    chance = numpy.array([0.5 * math.erfc(-d / (sigma * math.sqrt(2))) for d in distance])
    expected = float(chance.sum())
    spread = float(numpy.sqrt(numpy.sum(chance * (1 - chance))))
    if count >= PILE_RATIO * expected and count - expected >= max(CLIPPED_LEAST, spread):
        return expected
    return None


def _check_residual(check, fit):
    """A residual the linear fit does not explain: structured well beyond its
    white part and the quantisation; and the samples it misses by far."""
    residual = fit.residual[fit.use]
    if len(residual) < 3 or fit.dof <= 0:
        return
    total = numpy.sqrt(numpy.sum(residual ** 2) / fit.dof)
    white = white_sigma(residual)
    floor = max(white, QUANTISATION_SIGMA)
    check.noise = floor
    if total > max(UNEXPLAINED_FACTOR * floor, UNEXPLAINED_STEPS * ADC_STEP_VOLTS):
        check.fail("not linear", f"the fit leaves {1000 * total:.3g} mV rms, {total / floor:.0f} x what the noise "
                   f"({1000 * white:.2g} mV) and the ADC step explain: the response is not linear or the run "
                   "was disturbed")
    robust = 1.4826 * numpy.median(numpy.abs(residual - numpy.median(residual)))
    far = numpy.abs(fit.residual) > max(DISTURBED_SIGMAS * robust, DISTURBED_STEPS * ADC_STEP_VOLTS)
    check.flags[far & fit.use] |= SAMPLE_OUTLIER


def apply_checks(judgement, checks):
    """Leave out the runs that failed a check while others remain; when none
    would remain, keep them and return what failed (short words), for every
    point to carry. A run that could not be fitted is left out whatever remains:
    where that is every run, none is kept (judgement.kept is empty) and the
    problem is 'failed'. Returns (problems, the checks' sentences)."""
    lines = [line for check in checks for line in check.lines]
    kept = set(judgement.kept)
    # A run with too few good conversions to fit holds no reading of the circuit:
    # it is never kept, and with none fitted nothing is estimated (unfitted).
    unfitted = [check for check in checks if check.fit is None and "failed" in check.problems
                and check.number in kept]
    for check in unfitted:
        judgement.leave_out(check.number, "too few good conversions to fit")
    if unfitted and len(unfitted) == len(kept):
        return ["failed"], lines
    kept = set(judgement.kept)
    failing = [check for check in checks if not check.sound and check.number in kept]
    if failing and len(failing) < len(kept):
        for check in failing:
            judgement.leave_out(check.number, ", ".join(check.problems))
        return [], lines
    return sorted({problem for check in failing for problem in check.problems}), lines
