#!/usr/bin/python3
"""Writes xlsx_libreoffice.xlsx: a workbook as LibreOffice saves it, with the
results it computed stored beside its formulas, for the tests of what an
update stores. openpyxl writes the formulas without results; LibreOffice
computes them on loading and saves the workbook with them.

  /usr/bin/python3 make_xlsx_libreoffice.py xlsx_libreoffice.xlsx

Data!B1 is a weight that the formulas of G3:G20 read; A3:A7 hold names with
accents and capitals, B3:B7 1..5, C3:C9 a list in the order spreadsheets sort
it, D3:E5 pairs of date serials. H3:H4 read no weight.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import openpyxl

out = os.path.abspath(sys.argv[1])
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws["A1"] = "Weight"
ws["B1"] = 1
for i, (name, n) in enumerate([("Émile", 1), ("Zoë", 2), ("Ärger", 3), ("zebra", 4), ("mike", 5)]):
    ws.cell(row=3 + i, column=1, value=name)
    ws.cell(row=3 + i, column=2, value=n)
for i, t in enumerate(["#1", "Äpfel", "apple", "Banana", "cafe", "café", "Zebra"]):
    ws.cell(row=3 + i, column=3, value=t)
# 2024-01-01 to 2024-02-29, 2024-01-15 to 2024-01-22, 2024-01-31 to 2024-03-01.
for i, (a, b) in enumerate([(45292, 45351), (45306, 45313), (45322, 45352)]):
    ws.cell(row=3 + i, column=4, value=a)
    ws.cell(row=3 + i, column=5, value=b)
formulas = [
    '=DATEDIF(D3,E3,"md")*$B$1',
    '=DATEDIF(D4,E4,"md")*$B$1',
    '=DATEDIF(D5,E5,"md")*$B$1',
    '=DATEDIF(D3,E3,"yd")*$B$1',
    '=DATEDIF(D4,E5,"m")*$B$1',
    '=COUNTIF(A3:A7,"<m")*$B$1',
    '=SUMIF(A3:A7,">n",B3:B7)*$B$1',
    '=MATCH("b",C3:C9,1)*$B$1',
    '=IF($B$1>0,VLOOKUP("bz",C3:C9,1,TRUE))',
    '=AND($B$1>0,"é"<"f")',
    '=AND($B$1>0,A5<"b")',
    '=IF($B$1>0,A3<A4)',
    '=("1 1/2"+0)*$B$1',
    '=AND($B$1>0,"ß"="ss")',
    '=SUM(B3:B7)*$B$1',
    '=COUNTIF(A3:A7,"zoë")*$B$1',
    '=IF($B$1>0,MAX(B3:B7)&" "&A4)',
    '=DATEDIF(D3,E5,"md")*$B$1',
]
for i, f in enumerate(formulas):
    ws.cell(row=3 + i, column=7, value=f)
ws["H3"] = '=COUNTIF(A3:A7,">=z")'
ws["H4"] = '=DATEDIF(D4,E4,"md")'
tmp = tempfile.mkdtemp()
try:
    src = os.path.join(tmp, "source.xlsx")
    wb.save(src)
    subprocess.run(["soffice", "-env:UserInstallation=file://" + tmp + "/profile", "--headless",
                    "--norestore", "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir",
                    os.path.join(tmp, "out"), src], check=True, capture_output=True)
    shutil.copyfile(os.path.join(tmp, "out", "source.xlsx"), out)
finally:
    shutil.rmtree(tmp)
