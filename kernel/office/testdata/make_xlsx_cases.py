#!/usr/bin/python3
"""Writes xlsx_cases.xlsx: formulas without stored results and numbers under
number formats, for the reader test that compares read_office with what
LibreOffice computes and shows. Run with Debian's python3-openpyxl:

  /usr/bin/python3 make_xlsx_cases.py xlsx_cases.xlsx
"""
import datetime
import sys

import openpyxl

FORMULAS = [
    "=1+2*3", "=-2^2", "=2^3^2", "=(1+2)*3", "=10%", '="a"&1/4&TRUE', "=1/0",
    '="3"+4', '="x"+1', "=Data!A1+Data!A2", "=SUM(Data!A1:A3)", "=SUM(Data!D:D)",
    "=AVERAGE(Data!D1:D3)", "=MIN(Data!D1:D3)", "=MAX(Data!D1:D3,5)", "=COUNT(Data!A1:A5)",
    "=COUNTA(Data!A1:A5)", "=COUNTBLANK(Data!A1:A10)", '=COUNTIF(Data!D1:D3,">15")',
    '=COUNTIF(Data!C1:C3,"b*")', '=COUNTIFS(Data!D1:D3,">15",Data!C1:C3,"c*")',
    '=SUMIF(Data!C1:C3,"<>banana",Data!D1:D3)', '=SUMIF(Data!D1:D3,">=20")',
    '=SUMIFS(Data!D1:D3,Data!A1:A3,">1",Data!C1:C3,"*e*")', '=IF(Data!A1>0,"pos","neg")',
    "=IF(Data!A1<0,1)", '=IFERROR(1/0,"none")', "=AND(Data!A1:A3)", "=OR(FALSE,0)",
    "=NOT(Data!E4)", "=ROUND(2.675,2)", "=ROUND(-2.5,0)", "=ROUNDUP(1.21,1)",
    "=ROUNDDOWN(-1.29,1)", "=ROUND(1234,-2)", "=INT(-1.5)", "=ABS(-3)", "=MOD(-3,2)",
    "=POWER(2,10)", "=SQRT(2)", "=PRODUCT(Data!D1:D2,2)", "=SUMPRODUCT(Data!A1:A3,Data!D1:D3)",
    '=LEN("hello")', '=LEFT("abc")', '=RIGHT("abc",2)', '=MID("abcdef",2,3)', '=UPPER("abc")',
    '=LOWER("ABC")', '=TRIM("  a   b  ")', '=CONCATENATE("a",1,TRUE)', '=TEXT(0.256,"0.0%")',
    '=TEXT(45292,"yyyy-mm-dd")', '=VLOOKUP("banana",Data!C1:D3,2,FALSE)',
    "=VLOOKUP(2.5,Data!A1:D3,4)", '=VLOOKUP("zzz",Data!C1:D3,2,FALSE)', "=INDEX(Data!D1:D3,2)",
    "=INDEX(Data!A1:D3,3,4)", '=MATCH("cherry",Data!C1:C3,0)', "=MATCH(25,Data!D1:D3)",
    "=DATE(2024,1,1)", "=DATE(2024,14,1)", "=YEAR(45292)", "=MONTH(45292)", "=DAY(45292)",
    "=B2*2", "=B3+B4", '="x"="X"', "=1/3", "=2/3*3", "=0.1+0.2", "=1E+20", "=123456789*1000",
]

FORMATS = [
    (1234.5678, "0.00"), (2.675, "0.00"), (-1234.5678, "#,##0"), (1234567.891, "#,##0.00"),
    (0.5, "0%"), (0.12345, "0.00%"), (-1234.5678, "0.00E+00"), (0.00012, "0.00E+00"),
    (1234567.891, "0.0,,"), (1234.5, '"x"0.0'), (-1234.5, '"x"0.0'), (5, "000-00"),
    (-1234.5678, "#,##0.00;[Red](#,##0.00)"), (0, '0.0;-0.0;"zero"'), (1.5, "0.00_);(0.00)"),
    (0.5, "# ?/?"), (1234567.891, "# ?/?"), (0.75, "?/4"), (45292.6543, "yyyy-mm-dd"),
    (45292.6543, "h:mm:ss"), (45292.6543, "h:mm AM/PM"), (45292.6543, "dddd mmmm d"),
    (45292.6543, "d-mmm-yy"), (45292.6543, 'yyyy"年"m"月"d"日"'), (45292.6543, "[$-409]mmm d, yyyy"),
    (1.5, "[h]:mm"), (0.000925925925925926, "mm:ss.0"), (123, '[<100]"low";[>=100]"high"'),
    (5, '[<100]"low";[>=100]"high"'), (42, "General"), (0.5, '0.0 "h"'), (45292.5, "m/d/yy h:mm"),
    (1 / 3, "General"), (123456789012, "General"), (1e20, "General"), (1e-10, "General"),
    (0.000123456, "General"), (-2.5, "General"), (12345.6789012345678, "General"),
    (45292, "mm-dd-yy"), (3, "# ?/?"),
]


def main(path):
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    rows = [[1, None, "apple", 10], [2, None, "banana", 20], [3, None, "cherry", 30],
            ["x", None, None, None, True]]
    for r in rows:
        data.append(r)
    f = wb.create_sheet("Formulas")
    for i, formula in enumerate(FORMULAS, 1):
        f.cell(i, 1, formula)
    n = wb.create_sheet("Formats")
    for i, (value, code) in enumerate(FORMATS, 1):
        c = n.cell(i, 1, value)
        c.number_format = code
        n.cell(i, 2, code)
    wb.save(path)


if __name__ == "__main__":
    main(sys.argv[1])
