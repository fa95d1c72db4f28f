"""Code shared by measure's tools (make-signal, plot-results).

cli       bad usage answered in one line, numeric options checked by range
files     inputs read within a bound, outputs written whole beside their target
board     what measure and the board do with numbers: intervals, DAC codes, ADC steps
results   measure's result files and the signal file, read as measure writes and reads them
trace     the per-call log of boardsim --log or boardtrace, split into runs
response  frequency response estimates: nominal, at true instants, per tone; run judging
circuit   the linear circuits of boardsim --circuit and their exact frequency response
plan      the stepped-sine plan that make-signal writes beside its signal file
"""
