"""Response points as CSV (RFC 4180): CRLF line ends, one header row, a field quoted
only where it holds a comma, a quote or a line end.

Columns, each named with its unit:

  frequency_hz   Hz                                    {:.6g}
  gain           |Y/X|, V/V                            {:.6g}
  gain_db        dB                                    {:.4f}
  phase_deg      degrees, unwrapped along the points   {:.3f}
  gain_db_u95    95 % bound of the gain, dB            {:.4f}
  phase_deg_u95  95 % bound of the phase, degrees      {:.3f}
  gain_db_upper  the most the gain can be at 95 %, dB  {:.4f}
  trusted        1 or 0
  reason         why a point is not trusted ('' where it is)
  measurement    which measurement a point comes from (only where the points say)

The numbers have the digits of the --bode-table columns of the same name. An
unbounded gain prints as "inf", which csv readers (pandas, float()) take as a float.
read_csv takes such a file back (CRLF or LF line ends), the response rebuilt from
gain and phase to their printed digits.
"""

import csv
import io
import math
import os

import numpy

from . import files
from .bodetable import COLUMNS as COLUMN_FORMATS
from .cli import ToolError
from .points import ResponsePoints

COLUMNS = ("frequency_hz", "gain", "gain_db", "phase_deg", "gain_db_u95", "phase_deg_u95", "gain_db_upper",
           "trusted", "reason")
FORMATS = {name: COLUMN_FORMATS[name] for name in COLUMNS[:7]}
LINE_END = "\r\n"
# Far more than any sweep's points (a row is under 100 bytes).
CSV_LIMIT = 16 * 1024 * 1024
# Columns that may be inf: the gain's bound, and the most the gain can be.
UNBOUNDED = ("gain_db_u95", "gain_db_upper")


def rows(points):
    """The header and one list of fields (str) per point."""
    values = {"frequency_hz": points.frequency_hz, "gain": points.gain, "gain_db": points.gain_db,
              "phase_deg": points.phase_deg, "gain_db_u95": points.gain_db_u95,
              "phase_deg_u95": points.phase_deg_u95, "gain_db_upper": points.gain_db_upper}
    return _rows(values, points.trusted, points.reason, points.measurement)


def table_rows(table):
    """The header and fields of a Bode table's points (bodetable.BodeTable), each number
    as the table prints it."""
    values = {name: table.column(name) for name in COLUMNS[:7]}
    measurement = table.columns.get("measurement")
    return _rows(values, table.trusted, table.reasons, measurement)


def _rows(values, trusted, reason, measurement):
    header = list(COLUMNS) + (["measurement"] if measurement is not None else [])
    table = [header]
    for i in range(len(trusted)):
        row = [FORMATS[name].format(float(values[name][i])) for name in COLUMNS[:7]]
        row.append("1" if trusted[i] else "0")
        row.append(reason[i] if reason is not None else "")
        if measurement is not None:
            row.append(str(int(measurement[i])))
        table.append(row)
    return table


def csv_text(points, table=None):
    """The whole CSV document as one string: of the points, or of a Bode table's rows
    (table_rows) where given."""
    stream = io.StringIO(newline="")
    csv.writer(stream, lineterminator=LINE_END, quoting=csv.QUOTE_MINIMAL).writerows(
        table_rows(table) if table is not None else rows(points))
    return stream.getvalue()


def csv_writer(points, table=None):
    """A writer for files.publish(): the CSV in UTF-8, its CRLF line ends as they stand."""
    text = csv_text(points, table)

    def write(path):
        with open(path, "w", encoding="utf-8", newline="") as stream:
            stream.write(text)
    return write


def write_csv(points, path):
    """Replace path with the CSV whole (files.publish); ToolError when it cannot be written."""
    files.publish([(path, csv_writer(points))])


def read_csv(path):
    """The points of a file that write_csv wrote; ToolError naming the file, and the
    line, where it is not one."""
    data = files.read_bounded(path, CSV_LIMIT, f"more than {CSV_LIMIT} bytes, more than any response's points")
    try:
        table = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    except (UnicodeDecodeError, csv.Error) as error:
        raise ToolError(f"{path}: not a CSV file of response points ({error})") from None
    if not table:
        raise ToolError(f"{path}:1: empty: expected the header {','.join(COLUMNS)}")
    header = table[0]
    if header not in (list(COLUMNS), list(COLUMNS) + ["measurement"]):
        raise ToolError(f"{path}:1: the header is not {','.join(COLUMNS)}[,measurement]")
    columns = {name: [] for name in header}
    for line, row in enumerate(table[1:], start=2):
        if len(row) != len(header):
            raise ToolError(f"{path}:{line}: {len(row)} fields, the header names {len(header)}")
        for name, field in zip(header, row):
            columns[name].append(_field(path, line, name, field))
    gain, phase = numpy.array(columns["gain"]), numpy.radians(columns["phase_deg"])
    try:
        return ResponsePoints.from_arrays(columns["frequency_hz"], gain * numpy.exp(1j * phase),
                                          columns["gain_db_u95"], columns["phase_deg_u95"], columns["trusted"],
                                          columns["reason"], columns.get("measurement"), columns["gain_db_upper"])
    except ValueError as error:
        raise ToolError(f"{path}: {error}") from None


def _field(path, line, name, field):
    """One field's value as its column holds it."""
    if name == "reason":
        return field
    if name in ("trusted", "measurement"):
        if name == "trusted" and field not in ("0", "1") or not field.isdigit():
            what = "0 or 1" if name == "trusted" else "a count"
            raise ToolError(f"{path}:{line}: {name} '{field}' is not {what}")
        return int(field)
    try:
        value = float(field)
    except ValueError:
        value = math.nan
    if math.isnan(value) or (math.isinf(value) and not (name in UNBOUNDED and value > 0)):
        raise ToolError(f"{path}:{line}: {name} '{field}' is not a number" +
                        (" (inf only in gain_db_u95 and gain_db_upper)" if math.isinf(value) else ""))
    if name in ("gain", "gain_db_u95", "phase_deg_u95") and value < 0:
        raise ToolError(f"{path}:{line}: {name} '{field}' is below 0")
    return value


def csv_path(table_path):
    """Where the CSV of a Bode table goes: beside it, its .txt made .csv."""
    root, extension = os.path.splitext(table_path)
    return (root if extension == ".txt" else table_path) + ".csv"
