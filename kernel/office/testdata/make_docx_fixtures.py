#!/usr/bin/python3
# Makes the Word reader fixtures from other writers. Run with Debian's own
# python3 (python3-docx) and LibreOffice (libreoffice-writer-nogui):
#   /usr/bin/python3 make_docx_fixtures.py
# It writes python_docx.docx, and converts office_text.fodt and
# text_box.fodt to office_text.docx and text_box.docx.
import os
import shutil
import subprocess
import sys
import tempfile

import docx
from docx.enum.text import WD_BREAK

HERE = os.path.dirname(os.path.abspath(__file__))


def python_docx_fixture(path):
    d = docx.Document()
    d.core_properties.title = "Fixture"
    d.add_heading("Quarterly report", level=1)
    d.add_paragraph("Plain text with ").add_run("bold words").bold = True
    d.add_heading("Details", level=2)
    d.add_paragraph("First point", style="List Bullet")
    d.add_paragraph("Nested point", style="List Bullet 2")
    d.add_paragraph("Step one", style="List Number")
    d.add_paragraph("Step two", style="List Number")
    t = d.add_table(rows=2, cols=3)
    t.style = "Table Grid"
    for i, text in enumerate(["Name", "Qty", "Note"]):
        t.rows[0].cells[i].text = text
    t.rows[1].cells[0].text = "Apples"
    t.rows[1].cells[1].text = "3"
    t.rows[1].cells[2].text = "a | b"
    merged = t.rows[1].cells[1].merge(t.rows[1].cells[2])
    merged.text = "3 (merged)"
    p = d.add_paragraph("Before the break")
    p.add_run().add_break(WD_BREAK.PAGE)
    p.add_run("after the break")
    d.add_paragraph("中文段落：甲乙丙")
    d.add_paragraph("Title style text", style="Title")
    d.save(path)


def convert(fodts, outdir):
    profile = tempfile.mkdtemp(prefix="norvel-lo-")
    try:
        subprocess.run(
            ["soffice", "-env:UserInstallation=file://" + profile, "--headless",
             "--convert-to", "docx:MS Word 2007 XML", "--outdir", outdir] + fodts,
            check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def main():
    python_docx_fixture(os.path.join(HERE, "python_docx.docx"))
    convert([os.path.join(HERE, n) for n in ("office_text.fodt", "text_box.fodt")], HERE)
    for n in ("python_docx.docx", "office_text.docx", "text_box.docx"):
        if not os.path.exists(os.path.join(HERE, n)):
            sys.exit("missing " + n)


if __name__ == "__main__":
    main()
