// The table of formula cases shared by the Excel suites: the data sheets
// the formulas read, and each formula with the value a spreadsheet shows
// for it. The formulas stand in column A of sheet "F", one per row in table
// order; the first rows test implicit intersection, so their row matters.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "office/xlsx/xlsx_write.h"

namespace norvel::office::testing {

struct FormulaCase {
  const char* formula;  // without "="
  const char* want;     // as shown under the General format
  // Why LibreOffice shows something else, when it does; we follow the
  // common behaviour of spreadsheet programs there.
  const char* libreOffice = nullptr;
};

// Data!A1:A5 1..5, B 2..10, C texts, D 10..50, E mixed (TRUE, FALSE, "x",
// blank, 0), F1 a date serial and F2 the text "12.5", G1:I2 a lookup row;
// S1..S3!A1 hold 1, 2 and 3; Mixed!A1:H1 numbers, numbers stored as text,
// a date and a date written as text, with the powers of two below them.
inline const char* const kFormulaData =
    R"j([[1,2,"apple",10,true,45322,"k1","k2","k3"],
        [2,4,"banana",20,false,"12.5",100,200,300],
        [3,6,"cherry",30,"x"],
        [4,8,"date",40,null],
        [5,10,"  a b  ",50,0]])j";
inline const char* const kMixedData =
    R"j([["5",5,"10",10,"2024-01-20",45311,"x","<6"],[1,2,4,8,16,32,64,128]])j";
// Names!A1:A5 names with accents and capitals, B1:B5 1..5; C1:C7 a list in
// the order spreadsheets sort it.
inline const char* const kNamesData =
    R"j([["Émile",1,"#1"],["Zoë",2,"Äpfel"],["Ärger",3,"apple"],["zebra",4,"Banana"],
        ["mike",5,"cafe"],[null,null,"café"],[null,null,"Zebra"]])j";

inline const std::vector<FormulaCase>& formulaCases() {
  static const std::vector<FormulaCase> cases = {
      // Implicit intersection: a range where one value is wanted takes the
      // cell of the formula's own row (rows 1 and 2) or column (row 3).
      {"Data!A1:A5*10", "10"},
      {"Data!A1:A5+Data!B1:B5", "6"},
      {"Data!A1:E1", "1"},
      {"Data!A1:A3&\"\"", "#VALUE!"},
      // Precedence, coercion and errors.
      {"1+2*3", "7"},
      {"-2^2", "4"},
      {"2^3^2", "64"},
      {"(1+2)*3", "9"},
      {"10%*50", "5", "LibreOffice gives a percent operation's result a percent format"},
      {"\"a\"&1+2", "a3"},
      {"1+2=3", "TRUE"},
      {"2*3&4", "64"},
      {"-Data!A2^2", "4"},
      {"1/0", "#DIV/0!"},
      {"\"x\"*2", "#VALUE!"},
      {"#N/A+1", "#N/A"},
      {"Data!Z99+1", "1"},
      {"SUM(TRUE,1)", "2"},
      {"SUM(Data!E1:E2,1)", "1",
       "LibreOffice counts the booleans of a range as numbers; spreadsheets skip them"},
      {"POWER(0,0)", "#NUM!", "LibreOffice answers 1; spreadsheets treat 0^0 as undefined"},
      {"SQRT(-1)", "#NUM!", "LibreOffice shows its own Err:502 for an invalid argument"},
      {"IFERROR(1/0,\"e\")", "e"},
      {"ROUND(2.675,2)", "2.68"},
      // Numbers compare at 15 significant digits.
      {"0.1+0.2=0.3", "TRUE"},
      {"0.3=0.1*3", "TRUE"},
      {"0.1+0.2>0.3", "FALSE"},
      {"1/3*3=1", "TRUE"},
      {"(1+2E-15)=1", "TRUE"},
      {"(1+2E-13)=1", "FALSE"},
      {"COUNTIF(Data!A1:A5,0.1*3*10)", "1"},
      // Text.
      {"SUBSTITUTE(\"a-b-c\",\"-\",\"+\")", "a+b+c"},
      {"SUBSTITUTE(\"a-b-c\",\"-\",\"+\",2)", "a-b+c"},
      {"SUBSTITUTE(Data!C2,\"an\",\"AN\")", "bANANa"},
      {"FIND(\"b\",\"abcb\")", "2"},
      {"FIND(\"c\",\"abcabc\",4)", "6"},
      {"FIND(\"B\",\"abc\")", "#VALUE!"},
      {"SEARCH(\"B\",\"abc\")", "2"},
      {"SEARCH(\"e?r\",\"cherry\")", "3"},
      {"SEARCH(\"z\",\"abc\")", "#VALUE!"},
      {"VALUE(\"12.5\")", "12.5"},
      {"VALUE(Data!F2)*2", "25"},
      {"VALUE(\"abc\")", "#VALUE!", "LibreOffice shows its own Err:502 for an invalid argument"},
      {"REPT(\"ab\",3)", "ababab"},
      {"LEN(REPT(\"ab\",3))", "6"},
      {"REPT(\"x\",-1)", "#VALUE!", "LibreOffice shows its own Err:502 for an invalid argument"},
      {"CHOOSE(2,\"a\",\"b\",\"c\")", "b"},
      {"CHOOSE(4,\"a\",\"b\",\"c\")", "#VALUE!", "LibreOffice shows its own Err:502 for an invalid argument"},
      {"TEXTJOIN(\"-\",TRUE,Data!C1:C3)", "apple-banana-cherry"},
      {"TEXTJOIN(\",\",FALSE,Data!E3:E5)", "x,,0"},
      {"TEXTJOIN(\",\",TRUE,Data!E3:E5,\"end\")", "x,0,end"},
      {"CONCAT(Data!C1:C2,\"!\")", "applebanana!"},
      // Number texts.
      {"VALUE(\"$1,234\")", "1234"},
      {"VALUE(\"(123)\")", "-123"},
      {"\"$5\"+1", "6"},
      {"VALUE(\"-$1,234.50\")", "-1234.5"},
      {"\"$-5\"*2", "-10"},
      {"VALUE(\"( $5 )\")", "-5"},
      {"\"1,234,567\"+1", "1234568"},
      {"VALUE(\"5%\")", "0.05"},
      {"VALUE(\"1,23\")", "#VALUE!", "LibreOffice shows its own Err:502 for an invalid argument"},
      {"\"12,34,567\"+1", "#VALUE!"},
      {"\"(-5)\"+1", "#VALUE!"},
      {"\"$5%\"+1", "#VALUE!"},
      {"\"$$5\"+1", "#VALUE!"},
      // Lookups.
      {"HLOOKUP(\"k2\",Data!G1:I2,2,FALSE)", "200"},
      {"HLOOKUP(\"k9\",Data!G1:I2,2,FALSE)", "#N/A"},
      {"XLOOKUP(\"cherry\",Data!C1:C5,Data!D1:D5)", "30",
       "LibreOffice 7.4 has no XLOOKUP (it came in a later version) and shows #NAME?"},
      {"XLOOKUP(\"zz\",Data!C1:C5,Data!D1:D5,\"none\")", "none",
       "LibreOffice 7.4 has no XLOOKUP (it came in a later version) and shows #NAME?"},
      {"XLOOKUP(25,Data!D1:D5,Data!C1:C5,,-1)", "banana",
       "LibreOffice 7.4 has no XLOOKUP (it came in a later version) and shows #NAME?"},
      {"IFNA(MATCH(\"zz\",Data!C1:C5,0),\"missing\")", "missing"},
      {"IFNA(5,\"x\")", "5"},
      {"NA()", "#N/A"},
      // Statistics.
      {"LARGE(Data!D1:D5,2)", "40"},
      {"SMALL(Data!D1:D5,2)", "20"},
      {"LARGE(Data!D1:D5,6)", "#NUM!", "LibreOffice answers #VALUE! for a rank past the data"},
      {"MEDIAN(Data!A1:A5)", "3"},
      {"MEDIAN(Data!A1:A4)", "2.5"},
      {"AVERAGEIF(Data!A1:A5,\">2\")", "4"},
      {"AVERAGEIF(Data!C1:C5,\"*e*\",Data!D1:D5)", "26.6666666666667"},
      {"AVERAGEIFS(Data!D1:D5,Data!A1:A5,\">1\",Data!A1:A5,\"<5\")", "30"},
      {"AVERAGEIF(Data!A1:A5,\">10\")", "#DIV/0!"},
      {"MAXIFS(Data!D1:D5,Data!A1:A5,\"<4\")", "30"},
      {"MINIFS(Data!D1:D5,Data!C1:C5,\"<>apple\")", "20"},
      {"MAXIFS(Data!D1:D5,Data!A1:A5,\">9\")", "0"},
      // Criteria over numbers, numbers stored as text and dates: = and <>
      // meet a text by its text, the other operators numbers only.
      {"COUNTIF(Mixed!A1:G1,5)", "1"},
      {"COUNTIF(Mixed!A1:G1,\"5\")", "2"},
      {"COUNTIF(Mixed!A1:G1,\"<>5\")", "5"},
      {"COUNTIF(Mixed!A1:G1,\">4\")", "3"},
      {"COUNTIF(Mixed!A1:G1,\">2024-01-01\")", "1"},
      {"COUNTIF(Mixed!A1:G1,\">=\"&DATE(2024,1,1))", "1"},
      {"COUNTIF(Mixed!A1:G1,\"2024-01-20\")", "2"},
      {"COUNTIF(Mixed!A1:G1,\"<x\")", "3"},
      {"SUMIF(Mixed!A1:G1,5,Mixed!A2:G2)", "2"},
      {"SUMIF(Mixed!A1:G1,\"5\",Mixed!A2:G2)", "3"},
      {"SUMIF(Mixed!A1:G1,\"<>5\",Mixed!A2:G2)", "124"},
      {"SUMIF(Mixed!A1:G1,\">4\",Mixed!A2:G2)", "42"},
      {"SUMIF(Mixed!A1:G1,\"<=10\",Mixed!A2:G2)", "10"},
      {"SUMIF(Mixed!A1:G1,\">2024-01-01\",Mixed!A2:G2)", "32"},
      {"SUMIF(Mixed!A1:G1,\"<>2024-01-20\",Mixed!A2:G2)", "79"},
      {"SUMIF(Mixed!A1:G1,\"5.0\",Mixed!A2:G2)", "2"},
      {"SUMIF(Mixed!A1:G1,\"$5\",Mixed!A2:G2)", "2"},
      {"SUMIF(Mixed!A1:G1,Mixed!A1,Mixed!A2:G2)", "3"},
      {"SUMIF(Mixed!A1:G1,Mixed!B1,Mixed!A2:G2)", "2"},
      {"COUNTIFS(Mixed!A1:G1,\"5\")", "2"},
      {"COUNTIFS(Mixed!A1:G1,\"<>5\",Mixed!A1:G1,\"<>x\")", "4"},
      {"COUNTIFS(Mixed!A1:G1,\">=\"&DATE(2024,1,1),Mixed!A2:G2,\">8\")", "1"},
      {"AVERAGEIF(Mixed!A1:G1,\"10\",Mixed!A2:G2)", "6"},
      // A lookup key is matched as written, operators included.
      {"MATCH(\"<6\",Mixed!A1:H1,0)", "8"},
      // Dates.
      {"WEEKDAY(45292)", "2"},
      {"WEEKDAY(45292,2)", "1"},
      {"WEEKDAY(45292,3)", "0"},
      {"DAY(EOMONTH(45292,1))", "29"},
      {"TEXT(EOMONTH(Data!F1,-2),\"yyyy-mm-dd\")", "2023-11-30"},
      // Information.
      {"ISBLANK(Data!E4)", "TRUE"},
      {"ISBLANK(Data!E5)", "FALSE"},
      {"ISERROR(1/0)", "TRUE"},
      {"ISERROR(NA())", "TRUE"},
      {"ISNUMBER(Data!A1)", "TRUE"},
      {"ISNUMBER(Data!F2)", "FALSE"},
      {"ISTEXT(Data!C1)", "TRUE"},
      {"ISTEXT(Data!A1)", "FALSE"},
      // Conditions.
      {"IFS(Data!A1>1,\"a\",Data!A2>1,\"b\")", "b"},
      {"IFS(FALSE,1)", "#N/A"},
      {"SWITCH(Data!A3,1,\"one\",3,\"three\",\"other\")", "three"},
      {"SWITCH(9,1,\"one\",\"other\")", "other"},
      {"SWITCH(9,1,\"one\")", "#N/A"},
      // Arrays inside SUMPRODUCT.
      {"SUMPRODUCT((Data!A1:A5>2)*Data!D1:D5)", "120"},
      {"SUMPRODUCT(Data!A1:A5*Data!B1:B5)", "110"},
      {"SUMPRODUCT(--(Data!C1:C5=\"banana\"))", "1"},
      {"SUMPRODUCT((Data!A1:A5>1)*(Data!A1:A5<5))", "3"},
      // 3-D references and the intersection operator.
      {"SUM(S1:S3!A1)", "6"},
      {"AVERAGE('S1:S3'!A1)", "2",
       "LibreOffice 7.4 does not read a 3-D reference whose sheet names are quoted"},
      {"SUM(Data!A1:D3 Data!B2:E5)", "60"},
      {"Data!A1:A5 Data!A3:D3", "3"},
      // The general format of very small numbers.
      {"1/700000", "1.42857142857143E-06"},
      {"-1/70000", "-1.42857142857143E-05"},
      {"1/7000", "0.000142857142857143"},
      {"0.0000012", "0.0000012"},
      {"1/800000000", "0.00000000125"},
      // Texts compare as spreadsheets order them: letter case ignored,
      // accented letters beside their base letter, punctuation and symbols
      // before digits and letters.
      {"\"é\"<\"f\"", "TRUE"},
      {"\"Ä\"<\"b\"", "TRUE"},
      {"\"~\"<\"a\"", "TRUE"},
      {"\"{\"<\"a\"", "TRUE"},
      {"\"!\"<\"~\"", "TRUE"},
      {"\"@\"<\"1\"", "TRUE"},
      {"\"1\"<\"a\"", "TRUE"},
      {"\"10\"<\"9\"", "TRUE"},
      {"\"a b\"<\"ab\"", "TRUE"},
      {"\"Ab\"=\"aB\"", "TRUE"},
      {"\"Ab\"<\"aB\"", "FALSE"},
      {"\"Zoë\"=\"ZOË\"", "TRUE"},
      {"\"é\"=\"e\"", "FALSE"},
      {"\"é\"<>\"e\"", "TRUE"},
      {"\"e\"<\"é\"", "TRUE"},
      {"\"É\">\"e\"", "TRUE"},
      {"\"Z\"<\"ä\"", "FALSE"},
      {"\"ZOË\">\"zoe\"", "TRUE"},
      {"\"résumé\">\"resume\"", "TRUE"},
      {"\"Ärger\"<\"Arzt\"", "TRUE"},
      {"\"Ärger\"<\"arger\"", "FALSE"},
      {"\"Œuvre\"<\"oz\"", "TRUE"},
      {"\"ø\"<\"p\"", "TRUE"},
      {"\"Ж\"<\"я\"", "TRUE"},
      {"\"Ω\">\"z\"", "TRUE"},
      {"\"a\"<\"a \"", "TRUE"},
      // The same order in criteria and approximate lookups.
      {"COUNTIF(Names!A1:A5,\"<m\")", "2"},
      {"COUNTIF(Names!A1:A5,\">n\")", "2"},
      {"COUNTIF(Names!A1:A5,\">=z\")", "2"},
      {"COUNTIF(Names!A1:A5,\"<=ärger\")", "1"},
      {"COUNTIF(Names!A1:A5,\"zoë\")", "1"},
      {"COUNTIF(Names!A1:A5,\"ZOE\")", "0"},
      {"COUNTIF(Names!A1:A5,\"<>émile\")", "4"},
      {"COUNTIFS(Names!A1:A5,\">e\",Names!A1:A5,\"<n\")", "2"},
      {"SUMIF(Names!A1:A5,\"<m\",Names!B1:B5)", "4"},
      {"SUMIF(Names!A1:A5,\">n\",Names!B1:B5)", "6"},
      {"AVERAGEIF(Names!A1:A5,\"<z\",Names!B1:B5)", "3"},
      {"MAXIFS(Names!B1:B5,Names!A1:A5,\"<m\")", "3"},
      {"MATCH(\"b\",Names!C1:C7,1)", "3"},
      {"MATCH(\"Äpfelz\",Names!C1:C7,1)", "2"},
      {"MATCH(\"cafe\",Names!C1:C7,1)", "5"},
      {"MATCH(\"Café\",Names!C1:C7,1)", "6"},
      {"MATCH(\"cafeteria\",Names!C1:C7,1)", "6"},
      {"MATCH(\"zz\",Names!C1:C7,1)", "7"},
      {"MATCH(\"!\",Names!C1:C7,1)", "#N/A"},
      {"MATCH(\"APPLE\",Names!C1:C7,0)", "3"},
      {"VLOOKUP(\"bz\",Names!C1:C7,1,TRUE)", "Banana"},
      {"VLOOKUP(\"CAFÉ\",Names!C1:C7,1,TRUE)", "café"},
  };
  return cases;
}

// Column A of sheet "F": the formulas of a table, one per row.
inline json::Raw formulaColumn(const std::vector<FormulaCase>& cases) {
  std::string f = "[";
  for (size_t i = 0; i < cases.size(); i++) {
    if (i > 0) f += ",";
    f += "[" + json::Quote(std::string("=") + cases[i].formula) + "]";
  }
  f += "]";
  return json::Raw(f);
}

// The sheets of the table as write_xlsx takes them: Data, S1..S3, Mixed,
// Names and F.
inline std::vector<xlsxSheetSpec> formulaSheets() {
  return {{"Data", json::Raw(kFormulaData), "", ""},   {"S1", json::Raw("[[1]]"), "", ""},
          {"S2", json::Raw("[[2]]"), "", ""},          {"S3", json::Raw("[[3]]"), "", ""},
          {"Mixed", json::Raw(kMixedData), "", ""},    {"Names", json::Raw(kNamesData), "", ""},
          {"F", formulaColumn(formulaCases()), "", ""}};
}

// Dates and times written as text, the way a model writes them, and the
// date, time, rounding, finance, rank and text functions people use with
// them. Dates!A1:E2 hold texts: ISO dates, a time, ISO date-times, a date
// with slashes and one in US order; F1:F2 date serials (2024-01-15 and
// 2024-01-01); A3:E3 numbers to rank; A4:C4 texts to capitalise.
inline const char* const kDateFormulaData =
    R"j([["2024-01-15","2024-03-01","10:30","2024-01-15 10:30","2024/01/15",45306],
        ["2023-12-25","2024-02-29","10:30:15","2024-01-15T18:45:00","1/15/2024",45292],
        [10,20,30,20,5],
        ["hello WORLD-wide","mary-jane o'brien 2nd","école été"]])j";

inline constexpr const char* kNo1900LeapDay =
    "LibreOffice's 1900 calendar has no 29 February: its serials before March 1900 are one higher";

inline const std::vector<FormulaCase>& dateFormulaCases() {
  static const std::vector<FormulaCase> cases = {
      // Date and time texts in arithmetic.
      {"Dates!B1-Dates!A1", "46"},
      {"\"2024-03-01\"-\"2024-01-15\"", "46"},
      {"Dates!A1+1", "45307"},
      {"Dates!C1*24", "10.5"},
      {"Dates!C2*86400", "37815"},
      {"Dates!D1-Dates!A1", "0.4375"},
      {"(Dates!D2-Dates!D1)*24", "8.25"},
      {"\"2024-01-15 10:30\"+0", "45306.4375"},
      {"Dates!E1-Dates!A1", "0",
       "LibreOffice reads a date with slashes only in its locale's order (M/D/Y) and shows #VALUE!"},
      {"Dates!E2-Dates!A1", "0"},
      {"\"Jan 15, 2024\"-\"2024-01-01\"", "14"},
      {"\"15-Jan-2024\"-Dates!A2", "21"},
      {"\"10:30 PM\"-\"10:30\"", "0.5"},
      {"-Dates!A1", "-45306"},
      {"VALUE(Dates!A1)", "45306"},
      {"COUNT(\"2024-01-15\",\"10:30\",\"x\")", "2"},
      // Texts that are no date or time stay text.
      {"\"2024-02-30\"+0", "#VALUE!"},
      {"\"2024-13-01\"+0", "#VALUE!"},
      {"\"10:61\"+0", "#VALUE!"},
      {"\"15/01/2024\"+0", "#VALUE!"},
      {"\"2024-01-15T10:30:00Z\"+0", "#VALUE!"},
      {"\"2024-01-15x\"+0", "#VALUE!"},
      // Ranges, comparisons and type tests keep the text as text.
      {"SUM(Dates!A1:B1)", "0"},
      {"ISNUMBER(Dates!A1)", "FALSE"},
      {"Dates!A1=\"2024-01-15\"", "TRUE"},
      {"Dates!F1=Dates!A1", "FALSE"},
      // Criteria read dates.
      {"COUNTIF(Dates!F1:F2,\">=2024-01-15\")", "1"},
      {"SUMIF(Dates!F1:F2,\"<2024-01-15\")", "45292"},
      // Date functions take the texts.
      {"YEAR(Dates!A1)", "2024"},
      {"MONTH(Dates!B1)", "3"},
      {"DAY(Dates!B2)", "29"},
      {"YEAR(Dates!D2)", "2024"},
      {"WEEKDAY(Dates!A1)", "2"},
      {"DAY(EOMONTH(Dates!A1,1))", "29"},
      {"TEXT(Dates!A1,\"dddd\")", "Monday"},
      {"TEXT(Dates!D1,\"yyyy-mm-dd hh:mm\")", "2024-01-15 10:30"},
      {"EDATE(Dates!A1,1)", "45337"},
      {"EDATE(\"2024-01-31\",1)", "45351"},
      {"EDATE(Dates!A1,-1.9)", "45275"},
      {"DATEDIF(Dates!A1,Dates!B1,\"d\")", "46"},
      {"DATEDIF(Dates!A2,Dates!B1,\"m\")", "2"},
      {"DATEDIF(\"2024-01-15\",\"2025-03-01\",\"y\")", "1"},
      {"DATEDIF(Dates!A2,Dates!B1,\"ym\")", "2"},
      {"DATEDIF(Dates!A2,Dates!B1,\"md\")", "5"},
      {"DATEDIF(Dates!A2,Dates!B1,\"YD\")", "67"},
      {"DATEDIF(Dates!B1,Dates!A1,\"d\")", "#NUM!",
       "LibreOffice shows its own Err:502 for an invalid argument"},
      // Each unit, with LibreOffice's values.
      // The end's day after the start's.
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,20),\"d\")", "65"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,20),\"m\")", "2"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,20),\"y\")", "0"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,20),\"ym\")", "2"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,20),\"md\")", "5"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,20),\"yd\")", "65"},
      // The end's day before the start's.
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,10),\"d\")", "55"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,10),\"m\")", "1"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,10),\"y\")", "0"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,10),\"ym\")", "1"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,10),\"md\")", "24"},
      {"DATEDIF(DATE(2024,1,15),DATE(2024,3,10),\"yd\")", "55"},
      // To 29 February.
      {"DATEDIF(DATE(2024,1,1),DATE(2024,2,29),\"d\")", "59"},
      {"DATEDIF(DATE(2024,1,1),DATE(2024,2,29),\"m\")", "1"},
      {"DATEDIF(DATE(2024,1,1),DATE(2024,2,29),\"y\")", "0"},
      {"DATEDIF(DATE(2024,1,1),DATE(2024,2,29),\"ym\")", "1"},
      {"DATEDIF(DATE(2024,1,1),DATE(2024,2,29),\"md\")", "28"},
      {"DATEDIF(DATE(2024,1,1),DATE(2024,2,29),\"yd\")", "59"},
      // From 29 February.
      {"DATEDIF(DATE(2024,2,29),DATE(2025,2,28),\"d\")", "365"},
      {"DATEDIF(DATE(2024,2,29),DATE(2025,2,28),\"m\")", "11"},
      {"DATEDIF(DATE(2024,2,29),DATE(2025,2,28),\"y\")", "0"},
      {"DATEDIF(DATE(2024,2,29),DATE(2025,2,28),\"ym\")", "11"},
      {"DATEDIF(DATE(2024,2,29),DATE(2025,2,28),\"md\")", "30"},
      {"DATEDIF(DATE(2024,2,29),DATE(2025,2,28),\"yd\")", "365"},
      {"DATEDIF(DATE(2024,2,29),DATE(2028,2,29),\"d\")", "1461"},
      {"DATEDIF(DATE(2024,2,29),DATE(2028,2,29),\"m\")", "48"},
      {"DATEDIF(DATE(2024,2,29),DATE(2028,2,29),\"y\")", "4"},
      {"DATEDIF(DATE(2024,2,29),DATE(2028,2,29),\"ym\")", "0"},
      {"DATEDIF(DATE(2024,2,29),DATE(2028,2,29),\"md\")", "0"},
      {"DATEDIF(DATE(2024,2,29),DATE(2028,2,29),\"yd\")", "0"},
      // Month ends.
      {"DATEDIF(DATE(2024,1,31),DATE(2024,2,29),\"d\")", "29"},
      {"DATEDIF(DATE(2024,1,31),DATE(2024,2,29),\"m\")", "0"},
      {"DATEDIF(DATE(2024,1,31),DATE(2024,2,29),\"y\")", "0"},
      {"DATEDIF(DATE(2024,1,31),DATE(2024,2,29),\"ym\")", "0"},
      {"DATEDIF(DATE(2024,1,31),DATE(2024,2,29),\"md\")", "29"},
      {"DATEDIF(DATE(2024,1,31),DATE(2024,2,29),\"yd\")", "29"},
      {"DATEDIF(DATE(2023,1,31),DATE(2023,3,1),\"d\")", "29"},
      {"DATEDIF(DATE(2023,1,31),DATE(2023,3,1),\"m\")", "1"},
      {"DATEDIF(DATE(2023,1,31),DATE(2023,3,1),\"y\")", "0"},
      {"DATEDIF(DATE(2023,1,31),DATE(2023,3,1),\"ym\")", "1"},
      {"DATEDIF(DATE(2023,1,31),DATE(2023,3,1),\"md\")", "-2"},
      {"DATEDIF(DATE(2023,1,31),DATE(2023,3,1),\"yd\")", "29"},
      {"DATEDIF(DATE(2024,3,31),DATE(2024,4,30),\"d\")", "30"},
      {"DATEDIF(DATE(2024,3,31),DATE(2024,4,30),\"m\")", "0"},
      {"DATEDIF(DATE(2024,3,31),DATE(2024,4,30),\"y\")", "0"},
      {"DATEDIF(DATE(2024,3,31),DATE(2024,4,30),\"ym\")", "0"},
      {"DATEDIF(DATE(2024,3,31),DATE(2024,4,30),\"md\")", "30"},
      {"DATEDIF(DATE(2024,3,31),DATE(2024,4,30),\"yd\")", "30"},
      // Over the turn of a year.
      {"DATEDIF(DATE(2023,12,31),DATE(2024,1,30),\"d\")", "30"},
      {"DATEDIF(DATE(2023,12,31),DATE(2024,1,30),\"m\")", "0"},
      {"DATEDIF(DATE(2023,12,31),DATE(2024,1,30),\"y\")", "0"},
      {"DATEDIF(DATE(2023,12,31),DATE(2024,1,30),\"ym\")", "0"},
      {"DATEDIF(DATE(2023,12,31),DATE(2024,1,30),\"md\")", "30"},
      {"DATEDIF(DATE(2023,12,31),DATE(2024,1,30),\"yd\")", "30"},
      // Whole years.
      {"DATEDIF(DATE(2023,5,20),DATE(2024,5,20),\"d\")", "366"},
      {"DATEDIF(DATE(2023,5,20),DATE(2024,5,20),\"m\")", "12"},
      {"DATEDIF(DATE(2023,5,20),DATE(2024,5,20),\"y\")", "1"},
      {"DATEDIF(DATE(2023,5,20),DATE(2024,5,20),\"ym\")", "0"},
      {"DATEDIF(DATE(2023,5,20),DATE(2024,5,20),\"md\")", "0"},
      {"DATEDIF(DATE(2023,5,20),DATE(2024,5,20),\"yd\")", "0"},
      // The 1900 system counts a 29 February 1900, serial 60, as spreadsheets
      // have since their first versions.
      {"DATE(1900,2,29)", "60", kNo1900LeapDay},
      {"DATEVALUE(\"1900-02-29\")", "60", kNo1900LeapDay},
      {"\"1900-02-29\"+0", "60", kNo1900LeapDay},
      {"DAY(DATE(1900,2,29))", "29", kNo1900LeapDay},
      {"DATE(1900,3,1)-DATE(1900,2,28)", "2", kNo1900LeapDay},
      {"DATE(1900,3,0)", "60", kNo1900LeapDay},
      {"DATE(1900,2,30)", "61", kNo1900LeapDay},
      {"MONTH(60)", "2"},
      {"WEEKDAY(DATE(1900,3,1))", "5"},
      // Typed fractions.
      {"\"1 1/2\"+0", "1.5"},
      {"\"0 3/4\"*4", "3"},
      {"\"-2 1/4\"+0", "-2.25"},
      {"VALUE(\"10 1/8\")", "10.125"},
      {"ISNUMBER(\"1 1/2\")", "FALSE"},
      {"\"1 1/2\"&\"\"", "1 1/2"},
      {"NETWORKDAYS(Dates!A1,Dates!B1)", "35"},
      {"NETWORKDAYS(Dates!B1,Dates!A1)", "-35"},
      {"NETWORKDAYS(\"2024-01-01\",\"2024-01-31\",Dates!F1:F2)", "21"},
      {"DAYS(Dates!B1,Dates!A1)", "46"},
      {"DAYS(\"2024-01-15\",\"2024-03-01\")", "-46"},
      {"DATEVALUE(Dates!A1)", "45306"},
      {"DATEVALUE(Dates!D2)", "45306"},
      {"DATEVALUE(45306)", "#VALUE!", "LibreOffice shows its own Err:502 for an invalid argument"},
      // Times.
      {"TEXT(TIME(10,30,0),\"hh:mm\")", "10:30"},
      {"TIME(25,0,0)*24", "1"},
      {"TIME(10,-30,0)*24", "9.5"},
      {"HOUR(Dates!C1)", "10"},
      {"MINUTE(Dates!D1)", "30"},
      {"SECOND(Dates!C2)", "15"},
      {"HOUR(\"2:30 PM\")", "14"},
      {"HOUR(Dates!D2)", "18"},
      {"HOUR(Dates!A1)", "0"},
      // Rounding to a multiple.
      {"MROUND(10,3)", "9"},
      {"MROUND(1.3,0.2)", "1.4"},
      {"MROUND(-2.5,-1)", "-3"},
      {"MROUND(10,-3)", "#NUM!", "LibreOffice rounds a number and a multiple of other signs"},
      {"CEILING(2.5,1)", "3"},
      {"CEILING(-2.5,1)", "-2"},
      {"CEILING(-2.5,-1)", "-3"},
      {"CEILING(1.25,0.1)", "1.3"},
      {"FLOOR(2.5,1)", "2"},
      {"FLOOR(-2.5,1)", "-3"},
      {"FLOOR(1.25,0.1)", "1.2"},
      {"FLOOR(2.5,-1)", "#NUM!", "LibreOffice shows its own Err:502 for an invalid argument"},
      // Loans and savings (rounded: LibreOffice shows these in a currency
      // format).
      {"ROUND(PMT(0.05/12,60,10000),2)", "-188.71"},
      {"ROUND(PMT(0.05/12,60,10000,0,1),2)", "-187.93"},
      {"ROUND(PMT(0,10,1000),2)", "-100"},
      {"ROUND(FV(0.05/12,60,-200),2)", "13601.22"},
      {"ROUND(FV(0,10,-100,-1000),2)", "2000"},
      {"ROUND(PV(0.05/12,60,-200),2)", "10598.14"},
      {"ROUND(PV(0.05/12,60,-200,1000,1),2)", "9863.09"},
      {"PMT(0.05,0,100)", "#NUM!"},
      // Rank and capitals.
      {"RANK(20,Dates!A3:E3)", "2"},
      {"RANK(20,Dates!A3:E3,1)", "3"},
      {"RANK(30,Dates!A3:E3)", "1"},
      {"RANK(99,Dates!A3:E3)", "#N/A", "LibreOffice answers #VALUE! for a number not in the list"},
      {"PROPER(Dates!A4)", "Hello World-Wide"},
      {"PROPER(Dates!B4)", "Mary-Jane O'Brien 2Nd"},
      {"PROPER(Dates!C4)", "École Été"},
  };
  return cases;
}

inline std::vector<xlsxSheetSpec> dateFormulaSheets() {
  return {{"Dates", json::Raw(kDateFormulaData), "", ""},
          {"F", formulaColumn(dateFormulaCases()), "", ""}};
}

}  // namespace norvel::office::testing
