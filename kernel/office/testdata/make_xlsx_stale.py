#!/usr/bin/python3
"""Writes xlsx_stale.xlsx: a small workbook as a spreadsheet program saves it,
every formula with its result stored beside it, for the tests of the results
an edit may make stale. Its properties name the program, so LibreOffice at
its default settings shows the stored results instead of calculating.

  /usr/bin/python3 make_xlsx_stale.py xlsx_stale.xlsx

Data!A1:A4 hold 10..40; A5 =SUM(A1:A4); B1:B4 the shared formula A1*2; C1 a
text built from A5; D1 =ROMAN(A1), which our evaluator does not compute;
G1 =A1>50. A7 holds 5, with E1 =A7*3 and F1 =ROMAN(A7) reading only it.
Report!A1 =Data!A5*10, A2 =A1+1, B1 =Data!A7+1, A3 a shared string, the
formulas bold. Notes holds text only.
"""
import sys
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'


def sheet(dimension, rows):
    body = "".join('<row r="%d" spans="1:7">%s</row>' % (r, "".join(cells)) for r, cells in rows)
    return (HEAD + '<worksheet xmlns="%s" xmlns:r="%s"><dimension ref="%s"/>'
            '<sheetViews><sheetView workbookViewId="0"/></sheetViews>'
            '<sheetFormatPr defaultRowHeight="15"/><sheetData>%s</sheetData>'
            '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>'
            '</worksheet>' % (MAIN, REL, dimension, body))


def num(ref, v, s=0):
    return '<c r="%s"%s><v>%s</v></c>' % (ref, ' s="%d"' % s if s else "", v)


def sst(ref, i):
    return '<c r="%s" t="s"><v>%d</v></c>' % (ref, i)


def formula(ref, f, v, t=None, s=0, attrs=""):
    ta = ' t="%s"' % t if t else ""
    sa = ' s="%d"' % s if s else ""
    fe = "<f%s>%s</f>" % (attrs, f) if f is not None else "<f%s/>" % attrs
    return '<c r="%s"%s%s>%s<v>%s</v></c>' % (ref, sa, ta, fe, v)


data = sheet("A1:G7", [
    (1, [num("A1", 10), formula("B1", "A1*2", 20, attrs=' t="shared" ref="B1:B4" si="0"'),
         formula("C1", '&quot;total: &quot;&amp;A5', "total: 100", t="str"),
         formula("D1", "ROMAN(A1)", "X", t="str"), formula("E1", "A7*3", 15),
         formula("F1", "ROMAN(A7)", "V", t="str"), formula("G1", "A1&gt;50", 0, t="b")]),
    (2, [num("A2", 20), formula("B2", None, 40, attrs=' t="shared" si="0"')]),
    (3, [num("A3", 30), formula("B3", None, 60, attrs=' t="shared" si="0"')]),
    (4, [num("A4", 40), formula("B4", None, 80, attrs=' t="shared" si="0"')]),
    (5, [formula("A5", "SUM(A1:A4)", 100, s=1)]),
    (7, [num("A7", 5)]),
])
report = sheet("A1:B3", [
    (1, [formula("A1", "Data!A5*10", 1000, s=1), formula("B1", "Data!A7+1", 6, s=1)]),
    (2, [formula("A2", "A1+1", 1001, s=1)]),
    (3, [sst("A3", 0)]),
])
notes = sheet("A1:A2", [(1, [sst("A1", 1)]), (2, [sst("A2", 2)])])

parts = {
    "[Content_Types].xml": HEAD +
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    + "".join('<Override PartName="/xl/worksheets/sheet%d.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' % i for i in (1, 2, 3)) +
    '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
    '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
    '<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/>'
    '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'
    '<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>'
    '</Types>',
    "_rels/.rels": HEAD + '<Relationships xmlns="%s">'
    '<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>'
    '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>'
    '<Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/>'
    '</Relationships>' % (PKG, REL),
    "docProps/app.xml": HEAD +
    '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" '
    'xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">'
    '<Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>'
    '<AppVersion>16.0300</AppVersion></Properties>',
    "docProps/core.xml": HEAD +
    '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
    'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>Finance</dc:creator>'
    '<dcterms:created xsi:type="dcterms:W3CDTF">2024-01-15T09:00:00Z</dcterms:created>'
    '<dcterms:modified xsi:type="dcterms:W3CDTF">2024-01-15T09:30:00Z</dcterms:modified></cp:coreProperties>',
    "xl/workbook.xml": HEAD +
    '<workbook xmlns="%s" xmlns:r="%s"><workbookPr defaultThemeVersion="164011"/>'
    '<bookViews><workbookView xWindow="0" yWindow="0" windowWidth="28800" windowHeight="12300"/></bookViews>'
    '<sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Report" sheetId="2" r:id="rId2"/>'
    '<sheet name="Notes" sheetId="3" r:id="rId3"/></sheets><calcPr calcId="191029"/></workbook>' % (MAIN, REL),
    "xl/_rels/workbook.xml.rels": HEAD + '<Relationships xmlns="%s">' % PKG +
    "".join('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>' % (i, REL, i) for i in (1, 2, 3)) +
    '<Relationship Id="rId4" Type="%s/styles" Target="styles.xml"/>'
    '<Relationship Id="rId5" Type="%s/sharedStrings" Target="sharedStrings.xml"/>'
    '<Relationship Id="rId6" Type="%s/calcChain" Target="calcChain.xml"/></Relationships>' % (REL, REL, REL),
    "xl/styles.xml": HEAD +
    '<styleSheet xmlns="%s"><fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>'
    '<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>'
    '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
    '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
    '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>'
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>' % MAIN,
    "xl/sharedStrings.xml": HEAD +
    '<sst xmlns="%s" count="3" uniqueCount="3"><si><t>Quarterly</t></si><si><t>Checked by finance</t></si>'
    '<si><t>Totals come from Data</t></si></sst>' % MAIN,
    "xl/calcChain.xml": HEAD + '<calcChain xmlns="%s"><c r="A5" i="1"/><c r="B1" i="1"/><c r="B2"/>'
    '<c r="B3"/><c r="B4"/><c r="C1"/><c r="D1"/><c r="E1"/><c r="F1"/><c r="G1"/>'
    '<c r="A1" i="2"/><c r="A2"/><c r="B1"/></calcChain>' % MAIN,
    "xl/worksheets/sheet1.xml": data,
    "xl/worksheets/sheet2.xml": report,
    "xl/worksheets/sheet3.xml": notes,
}

with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        info = zipfile.ZipInfo(name, date_time=(2024, 1, 15, 9, 30, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, text)
