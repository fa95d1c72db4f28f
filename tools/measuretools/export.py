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
"""

import csv
import io

from . import files

COLUMNS = ("frequency_hz", "gain", "gain_db", "phase_deg", "gain_db_u95", "phase_deg_u95", "gain_db_upper",
           "trusted", "reason")
FORMATS = {"frequency_hz": "{:.6g}", "gain": "{:.6g}", "gain_db": "{:.4f}", "phase_deg": "{:.3f}",
           "gain_db_u95": "{:.4f}", "phase_deg_u95": "{:.3f}", "gain_db_upper": "{:.4f}"}
LINE_END = "\r\n"


def rows(points):
    """The header and one list of fields (str) per point."""
    header = list(COLUMNS) + (["measurement"] if points.measurement is not None else [])
    values = {"frequency_hz": points.frequency_hz, "gain": points.gain, "gain_db": points.gain_db,
              "phase_deg": points.phase_deg, "gain_db_u95": points.gain_db_u95,
              "phase_deg_u95": points.phase_deg_u95, "gain_db_upper": points.gain_db_upper}
    table = [header]
    for i in range(len(points)):
        row = [FORMATS[name].format(float(values[name][i])) for name in COLUMNS[:7]]
        row.append("1" if points.trusted[i] else "0")
        row.append(points.reason[i] if points.reason is not None else "")
        if points.measurement is not None:
            row.append(str(int(points.measurement[i])))
        table.append(row)
    return table


def csv_text(points):
    """The whole CSV document as one string."""
    stream = io.StringIO(newline="")
    csv.writer(stream, lineterminator=LINE_END, quoting=csv.QUOTE_MINIMAL).writerows(rows(points))
    return stream.getvalue()


def csv_writer(points):
    """A writer for files.publish(): the CSV in UTF-8, its CRLF line ends as they stand."""
    text = csv_text(points)

    def write(path):
        with open(path, "w", encoding="utf-8", newline="") as stream:
            stream.write(text)
    return write


def write_csv(points, path):
    """Replace path with the CSV whole (files.publish); ToolError when it cannot be written."""
    files.publish([(path, csv_writer(points))])
