"""plan.txt: what a sweep chose, written in its output folder. One header line (the
command), one line of the sweep, one line of what the sweep writes there (files=,
folders=: what --force may replace), and per measurement its timing and levels,
the tones (or the band) with their amplitudes, and the command that replots it."""

from .session import SIGNAL_NAME, TRACE_NAME

PLAN_RECORD_NAME = "plan.txt"
# What a sweep writes at the top of its folder.
OWN_FILES = (PLAN_RECORD_NAME, "bode.txt", "bode.csv", "bode.png", "runs.png")


def plan_record(prog, request, measurements, settling_ms, probed):
    """plan.txt's text for the request's measurements, settling_ms the probe's settling (or
    None), probed the measurements whose probe runs were made (their folders are listed)."""
    board = request.board
    lines = [f"# {prog} {' '.join(request.command_line)}\n",
             f"band_hz={request.band[0]!r},{request.band[1]!r} kind={request.kind} runs={request.runs}"
             f" board={'simulated:' + board.circuit if board else 'real'}"
             + ("" if board is None or board.bias is None else f" bias_volts={board.bias!r}")
             + ("" if settling_ms is None else f" settle_ms={settling_ms:.0f} (from the probe runs)") + "\n",
             f"files={','.join(OWN_FILES)} folders="
             + ",".join([f"probe/m{m.number}" for m in probed] + [f"m{m.number}" for m in measurements]) + "\n"]
    for m in measurements:
        lines.append(f"measurement={m.number} folder=m{m.number} period_ms={m.period_ms} samples={m.samples} "
                     f"interval_ms={m.interval_ms} hold_ms={m.hold_ms} offset={m.offset!r} "
                     f"run_ms={m.run_ms()}\n")
        if m.kind in ("tones", "multisine"):
            for t, a in zip(m.tones, m.amplitudes):
                lines.append(f"  tone={t.number} frequency_hz={t.frequency_hz:.6g} amplitude={a!r}\n")
        else:
            lines.append(f"  {m.kind}={m.band[0]!r},{m.band[1]!r} amplitude={m.amplitudes[0]!r}\n")
        lines.append(f"  replot: cd m{m.number} && plot-results --period {m.period_ms} --samples {m.samples} "
                     f"--signal {SIGNAL_NAME} --trace {TRACE_NAME}\n")
    return "".join(lines)
