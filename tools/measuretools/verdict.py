"""The one place where evidence becomes trust.

The estimators, the run checks and the time-scale rule gather evidence: per
point (its level, coherence and bounds, whether its tone was recorded, settled,
explained, free of the DAC hold's images) and for the estimate as a whole (the
runs' checks, their agreement, the timing, the trace). `judge` turns it into a
Verdict: a reason word per point ('' for none) and the estimate's own verdict
with its word and sentence. A point is trusted only when it has no reason and
its estimate as a whole is trusted; a point with no reason of its own in an
estimate that is not trusted carries the estimate's word.

REASONS is the table of every word, in order of precedence: where a point has
several, the first one stands; where the estimate's word comes before a point's
own, the estimate's stands for it too (a clipped run condemns every point that
rests on it, whatever else is wrong there).
"""

from dataclasses import dataclass, field

import numpy

from .board import ADC_STEP_VOLTS
from .uncertainty import TRUSTED_GAIN_DB, TRUSTED_PHASE_DEG


@dataclass(frozen=True)
class Reason:
    word: str
    sentence: str


# A response weaker than this many ADC steps at a point is mostly quantisation.
QUANTISATION_STEPS = 2.0
# Below this coherence the runs do not tell one response at a point.
LOW_COHERENCE = 0.9

TIME_SCALE = Reason("time scale", "the trace's times do not measure the circuit's time: the frequency axis is "
                                  "not the circuit's")
NOT_RECORDED = Reason("not recorded", "no kept run recorded the tone whole")
FAILED = Reason("failed", "a run the point rests on had too few good conversions to fit")
CLIPPED = Reason("clipped", "a run the point rests on was driven beyond the ADC's rails")
NOT_LINEAR = Reason("not linear", "a run the point rests on is not explained by a linear response")
QUANTISATION = Reason("quantisation", f"the response is below {QUANTISATION_STEPS:g} ADC steps")
BELOW_NOISE = Reason("below the noise", "the bound reaches 0: at most an upper bound")
COHERENCE = Reason("coherence", f"the runs' coherence is below {LOW_COHERENCE:g}")
UNCERTAIN = Reason("uncertain", f"the bound reaches {TRUSTED_GAIN_DB:g} dB or {TRUSTED_PHASE_DEG:g} degrees")
SETTLING = Reason("settling", "the tone had not settled")
NOT_EXPLAINED = Reason("not explained", "the tone's fit leaves more than 3 times the run's noise and 5 % of it")
HOLD_IMAGES = Reason("hold images", "the DAC hold's images fold onto the tone and could make 10 % of it")
TIMING = Reason("timing", "the nominal timing did not hold")
DISAGREE = Reason("runs disagree", "the runs kept disagree about the response")
RESIDUAL = Reason("residual", "the sine fits leave over a quarter of a tone unexplained: the tones were not "
                              "in their windows")
NO_TRACE = Reason("no trace", "the true instants are not known; give --trace")
BEYOND_BAND = Reason("beyond the band", "the chirp or noise played excites it only with its skirt, beyond the band "
                                        "asked for, where what the hold's images make of the band is not bounded")

REASONS = (TIME_SCALE, NOT_RECORDED, FAILED, CLIPPED, NOT_LINEAR, QUANTISATION, BELOW_NOISE, COHERENCE, UNCERTAIN,
           SETTLING, NOT_EXPLAINED, HOLD_IMAGES, TIMING, DISAGREE, RESIDUAL, NO_TRACE, BEYOND_BAND)
_RANK = {reason.word: rank for rank, reason in enumerate(REASONS)}
# What the run checks found, by the check's own name for it.
RUN_PROBLEMS = {"failed": FAILED, "clipped": CLIPPED, "not linear": NOT_LINEAR}


def reason_for(word):
    """The Reason of a table word, or KeyError."""
    return REASONS[_RANK[word]]


@dataclass
class PointEvidence:
    """What is known of each point (arrays of one length).

    level_volts  the response's amplitude (V); coherence of the runs (1 with one run)
    relative     the radial 95 % bound over |H| (1 or more: only an upper bound)
    tight        whether the bound, its chance part at 99.9 %, lies within the trust limits
    runs         how many runs the points rest on
    not_recorded, unsettled, not_explained, hold_images   a tone's own findings (stepped sine)
    beyond_band  a broadband bin beyond the band its measurement was asked to excite
    """
    level_volts: numpy.ndarray
    coherence: numpy.ndarray
    relative: numpy.ndarray
    tight: numpy.ndarray
    runs: int
    not_recorded: numpy.ndarray = None
    unsettled: numpy.ndarray = None
    not_explained: numpy.ndarray = None
    hold_images: numpy.ndarray = None
    beyond_band: numpy.ndarray = None

    def own_reasons(self):
        """Per point the first of its own reasons, or None."""
        count = len(self.level_volts)
        flags = [(NOT_RECORDED, self.not_recorded),
                 (QUANTISATION, numpy.asarray(self.level_volts) < QUANTISATION_STEPS * ADC_STEP_VOLTS),
                 (BELOW_NOISE, numpy.asarray(self.relative) >= 1),
                 (COHERENCE, (numpy.asarray(self.coherence) < LOW_COHERENCE) if self.runs >= 2 else None),
                 (UNCERTAIN, ~numpy.asarray(self.tight, dtype=bool)),
                 (SETTLING, self.unsettled), (NOT_EXPLAINED, self.not_explained), (HOLD_IMAGES, self.hold_images),
                 (BEYOND_BAND, self.beyond_band)]
        reasons = [None] * count
        for reason, where in flags:
            if where is None:
                continue
            for i in numpy.flatnonzero(numpy.broadcast_to(where, (count,))):
                reasons[i] = reasons[i] or reason
        return reasons


@dataclass
class EstimateEvidence:
    """What is known of the estimate as a whole.

    run_problems       what the checks found in the runs kept when none could be left out
                       (the checks' names: 'failed', 'clipped', 'not linear')
    runs_kept          how many runs the estimate keeps
    agree              whether the kept runs agree (None: one run, not known)
    traced             whether the instants are the trace's (else nominal)
    paced_off          nominal timing: the records fit another pace than nominal
    time_scale_known   the trace's times are the circuit's (False: an unknown time scale)
    misfit             stepped sine: a tone's fit leaves more than its share unexplained
    """
    run_problems: list = field(default_factory=list)
    runs_kept: int = 1
    agree: bool = None
    traced: bool = True
    paced_off: bool = False
    time_scale_known: bool = True
    misfit: bool = False

    def reasons(self):
        """Every reason the estimate as a whole has, in the table's order."""
        found = [RUN_PROBLEMS[problem] for problem in self.run_problems]
        found += [reason for reason, holds in ((TIME_SCALE, not self.time_scale_known), (TIMING, self.paced_off),
                                               (DISAGREE, self.agree is False or self.runs_kept == 0),
                                               (RESIDUAL, self.misfit), (NO_TRACE, not self.traced)) if holds]
        return sorted(set(found), key=lambda reason: _RANK[reason.word])


@dataclass(frozen=True)
class Verdict:
    """The estimate's verdict: trusted, or the first reason why not; and every
    point's word ('' where the point is trusted)."""
    trusted: bool
    reason: Reason
    points: tuple

    @property
    def word(self):
        return self.reason.word if self.reason else ""

    @property
    def trusted_points(self):
        return numpy.array([not word for word in self.points], dtype=bool)


def judge(points, whole):
    """The Verdict of PointEvidence and EstimateEvidence."""
    reasons = whole.reasons()
    first = reasons[0] if reasons else None
    words = []
    for own in points.own_reasons():
        if own is None or (first is not None and _RANK[first.word] < _RANK[own.word]):
            own = first
        words.append(own.word if own else "")
    return Verdict(first is None, first, tuple(words))
