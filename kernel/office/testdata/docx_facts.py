#!/usr/bin/python3
# Prints, for each Word document named on the command line, one JSON line of
# what python-docx reads from it: paragraph styles, numbering, run flags,
# page breaks, tables with their header rows and shading, the order of
# paragraphs and tables in the body, and the title.
# The Word tests use it as an independent reader of what they write.
import json
import sys

import docx
from docx.oxml.ns import qn


def numbering(p):
    pPr = p._p.pPr
    if pPr is None or pPr.numPr is None:
        return None
    n = pPr.numPr
    return [n.ilvl.val if n.ilvl is not None else None,
            n.numId.val if n.numId is not None else None]


def runs(p):
    return [{"text": r.text, "bold": r.bold, "italic": r.italic, "font": r.font.name}
            for r in p.runs]


def facts(path):
    d = docx.Document(path)
    paragraphs = []
    for p in d.paragraphs:
        paragraphs.append({
            "style": p.style.style_id,
            "text": p.text,
            "num": numbering(p),
            "runs": runs(p),
            "pageBreaks": len(p._p.xpath('.//w:br[@w:type="page"]')),
        })
    tables = []
    for t in d.tables:
        rows = []
        for r in t.rows:
            trPr = r._tr.trPr
            cells = []
            for c in r.cells:
                tcPr = c._tc.tcPr
                shd = tcPr.find(qn("w:shd")) if tcPr is not None else None
                cells.append({
                    "text": c.text,
                    "fill": shd.get(qn("w:fill")) if shd is not None else None,
                    "bold": [r.bold for cp in c.paragraphs for r in cp.runs],
                })
            rows.append({"header": trPr is not None and trPr.find(qn("w:tblHeader")) is not None,
                         "cells": cells})
        tables.append({"style": t.style.style_id if t.style is not None else None, "rows": rows})
    # The body's paragraphs ("p") and tables ("tbl") in document order.
    blocks = [c.tag.rsplit("}", 1)[-1] for c in d.element.body
              if c.tag in (qn("w:p"), qn("w:tbl"))]
    return {"path": path, "paragraphs": paragraphs, "tables": tables, "blocks": blocks,
            "title": d.core_properties.title}


for path in sys.argv[1:]:
    try:
        print(json.dumps(facts(path)))
    except Exception as e:  # one unreadable document must not hide the others
        print(json.dumps({"path": path, "error": repr(e)}))
