#!/usr/bin/env bash
# Rebuilds the committed reader fixtures made by other writers:
#   pptxgenjs.pptx     from make_pptx_fixtures.mjs (npm pptxgenjs 4.0.1)
#   libreoffice.pptx   from libreoffice.fodp (LibreOffice Impress; the .fodp is
#                      LibreOffice's own save of a small write_pptx deck)
#   xlsx_cases.xlsx    from make_xlsx_cases.py (python3-openpyxl)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm init -y >/dev/null && npm install --no-audit --no-fund pptxgenjs@4.0.1 >/dev/null)
cp "$here/make_pptx_fixtures.mjs" "$work/"
(cd "$work" && node make_pptx_fixtures.mjs "$here")
soffice -env:UserInstallation=file://"$work"/profile --headless --convert-to pptx \
  --outdir "$here" "$here/libreoffice.fodp"
/usr/bin/python3 "$here/make_xlsx_cases.py" "$here/xlsx_cases.xlsx"
