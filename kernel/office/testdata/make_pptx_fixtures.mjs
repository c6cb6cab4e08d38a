// Writes pptxgenjs.pptx, a deck from another writer for the PowerPoint
// reader tests. Run from a folder where pptxgenjs 4.0.1 is installed:
//   npm install pptxgenjs@4.0.1 && node make_pptx_fixtures.mjs OUT_DIR
import pptxgen from "pptxgenjs";

const out = process.argv[2] || ".";
const pres = new pptxgen();
pres.layout = "LAYOUT_16x9";
pres.title = "Fixture";

const s1 = pres.addSlide();
s1.addText("Quarterly review", { placeholder: "title", x: 0.5, y: 0.3, w: 9, h: 1, fontSize: 32 });
s1.addText(
  [
    { text: "Revenue up", options: { bullet: true } },
    { text: "Costs flat", options: { bullet: true, indentLevel: 1 } },
  ],
  { x: 0.5, y: 1.5, w: 9, h: 2 },
);
s1.addNotes("Speak slowly");

const s2 = pres.addSlide();
s2.addText("Numbers", { x: 0.5, y: 0.3, w: 9, h: 1, fontSize: 28 });
s2.addTable(
  [
    [{ text: "Region" }, { text: "Sales" }],
    [{ text: "North" }, { text: "12" }],
  ],
  { x: 0.5, y: 1.5, w: 6 },
);

await pres.writeFile({ fileName: `${out}/pptxgenjs.pptx` });
