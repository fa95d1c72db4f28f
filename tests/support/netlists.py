"""Netlists for ngspice that match the simulated board's tf: circuits, and running ngspice.

Each netlist is the body between an input source on node "in" and the output node "out",
with its transfer function's coefficients (highest power first) computed from the same
component values, so that the board's `--circuit tf:B;A` and ngspice solve the same circuit.
"""

import os
import shutil
import subprocess

import numpy

R_RC, C_RC = 1e3, 5e-6                                    # tau = 5 ms
R_RLC, L_RLC, C_RLC = 25.1327412, 1.0, 63.3257e-6         # f0 = 20 Hz, Q = 5
R1_SK, R2_SK, C1_SK, C2_SK = 10e3, 10e3, 1.5e-6, 0.75e-6  # f0 = 15 Hz, Q = 0.707

NETLISTS = [
    # (name, body, numerator, denominator)
    ("rc", f"r1 in out {R_RC}\nc1 out 0 {C_RC}\n", [1.0], [R_RC * C_RC, 1.0]),
    # A series RLC, the output across the capacitor.
    ("rlc_q5", f"r1 in a {R_RLC}\nl1 a b {L_RLC}\nc1 b 0 {C_RLC}\nvsense b out 0\n",
     [1.0], [L_RLC * C_RLC, R_RLC * C_RLC, 1.0]),
    # Unity-gain Sallen-Key low-pass around an ideal amplifier (a voltage-controlled source).
    ("sallen_key", f"r1 in a {R1_SK}\nr2 a b {R2_SK}\nc1 a out {C1_SK}\nc2 b 0 {C2_SK}\ne1 out 0 b 0 1\n",
     [1.0], [R1_SK * R2_SK * C1_SK * C2_SK, C2_SK * (R1_SK + R2_SK), 1.0]),
]


def available():
    return shutil.which("ngspice") is not None


def tf_option(num, den):
    return "tf:" + ",".join(repr(c) for c in num) + ";" + ",".join(repr(c) for c in den)


def run(work, name, text):
    """Runs `ngspice -b` on the netlist text in folder work; raises with its output on failure."""
    path = os.path.join(work, f"{name}.cir")
    with open(path, "w") as f:
        f.write(text)
    done = subprocess.run(["ngspice", "-b", path], cwd=work, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"ngspice on {name}: status {done.returncode}: {done.stdout[-2000:]} {done.stderr[-2000:]}")
    return done


def ac_response(work, name, body, frequency_hz):
    """ngspice's .ac analysis of the netlist: the complex v(out) / v(in) at each frequency."""
    data = os.path.join(work, f"{name}.ac")
    lines = [f"* {name}\n", "vin in 0 dc 0 ac 1\n", body, ".control\n", "set appendwrite\n"]
    for f in frequency_hz:
        lines.append(f"ac lin 1 {f:.12g} {f:.12g}\n")
        lines.append(f"wrdata {data} v(out)\n")
    lines += ["quit\n", ".endc\n", ".end\n"]
    if os.path.exists(data):
        os.remove(data)
    run(work, name, "".join(lines))
    table = numpy.loadtxt(data, ndmin=2)
    if len(table) != len(frequency_hz):
        raise RuntimeError(f"ngspice on {name}: {len(table)} points for {len(frequency_hz)} frequencies")
    return table[:, 1] + 1j * table[:, 2]
