#!/usr/bin/python3
"""Workbook oracle for the Excel tests, on Debian's python3-openpyxl.

  xlsx_oracle.py make PATH   writes the input workbook of the writer tests
  xlsx_oracle.py dump PATH   prints what openpyxl reads from a workbook, as JSON
  xlsx_oracle.py tables PATH  writes a workbook with a wide column and tables
  xlsx_oracle.py values PATH SHEET
                             prints the stored values of a sheet's cells as a
                             JSON object by cell name, as a reader that does
                             not calculate sees them
"""
import datetime
import json
import sys

import openpyxl
from openpyxl.styles import Font
from openpyxl.worksheet.table import Table


def make(path):
    wb = openpyxl.Workbook()
    a = wb.active
    a.title = "A"
    a.append(["id", "name", "when"])
    a.append([1, "alpha", datetime.date(2024, 1, 2)])
    a.append([2, "beta", datetime.date(2024, 3, 4)])
    a.column_dimensions["B"].width = 30
    b = wb.create_sheet("B")
    b["A1"] = "merged title"
    b.merge_cells("A1:C1")
    b["A2"] = 10
    b["B2"] = 20
    b["C2"] = "=A2+B2"
    b["A3"] = "keep?"
    b["A3"].font = Font(italic=True)
    b.merge_cells("A5:B6")
    b["E9"] = "far"
    c = wb.create_sheet("C")
    for i in range(1, 6):
        c.append([i, i * i, "row %d" % i])
    wb.save(path)


def tables(path):
    wb = openpyxl.Workbook()
    t = wb.active
    t.title = "T"
    for row in [["item", "qty"], ["pen", 3], ["ink", 5]]:
        t.append(row)
    t.column_dimensions["A"].width = 40
    t.add_table(Table(displayName="Sales", ref="A1:B3"))
    u = wb.create_sheet("U")
    u["C5"] = "name"
    u["D5"] = "n"
    u["C6"] = "x"
    u["D6"] = 1
    u.add_table(Table(displayName="Kept", ref="C5:D6"))
    wb.save(path)


def cell_info(cell):
    v = cell.value
    if isinstance(v, (datetime.datetime, datetime.date)):
        v = v.isoformat()
    return {
        "v": v,
        "t": cell.data_type,
        "bold": bool(cell.font and cell.font.b),
        "italic": bool(cell.font and cell.font.i),
    }


def dump(path):
    wb = openpyxl.load_workbook(path)
    out = {"sheets": wb.sheetnames, "fullCalcOnLoad": bool(wb.calculation.fullCalcOnLoad)}
    for ws in wb.worksheets:
        cells = {}
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is not None:
                    cells[cell.coordinate] = cell_info(cell)
        widths = {k: v.width for k, v in ws.column_dimensions.items() if v.customWidth}
        out[ws.title] = {
            "cells": cells,
            "merges": sorted(str(r) for r in ws.merged_cells.ranges),
            "widths": widths,
            "dimension": ws.dimensions,
            "tables": {name: ws.tables[name].ref for name in sorted(ws.tables.keys())},
        }
    print(json.dumps(out, sort_keys=True, ensure_ascii=False, separators=(",", ":")))


def values(path, sheet):
    ws = openpyxl.load_workbook(path, data_only=True)[sheet]
    out = {}
    for row in ws.iter_rows():
        for cell in row:
            out[cell.coordinate] = cell.value
    print(json.dumps(out, sort_keys=True, ensure_ascii=False, separators=(",", ":")))


if __name__ == "__main__":
    {"make": make, "dump": dump, "values": values, "tables": tables}[sys.argv[1]](*sys.argv[2:])
