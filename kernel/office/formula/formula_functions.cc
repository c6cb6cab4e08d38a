/*
 * Ties the name of each worksheet function to its argument limits, its handler or branch kind and
 * its flags in one constant table, and finds an entry by name. Handlers are plain pointers to
 * functions that take a Call, so a new function needs a row here, a declaration in the header and
 * a body. IF, IFERROR and IFNA have a null handler and a Branch value instead, so whoever holds an
 * entry must look at branch before calling run. The limits are only stored here, while handlers
 * such as pmt index their required arguments unchecked, so the count must be tested before the
 * call.
 */
#include "office/formula/formula_functions.h"

#include <iterator>

namespace norvel::office::calc {

namespace {

// Every function a formula may call: its name, how many arguments it takes
// (-1: any number), its handler, and what it allows.
const Function kFunctions[] = {
    // Math.
    {"SUM", 1, -1, fn::sum, kThreeD},
    {"PRODUCT", 1, -1, fn::product, kThreeD},
    {"SUMPRODUCT", 1, -1, fn::sumProduct, kArrays},
    {"ROUND", 2, 2, fn::round},
    {"ROUNDUP", 2, 2, fn::roundUp},
    {"ROUNDDOWN", 2, 2, fn::roundDown},
    {"INT", 1, 1, fn::int_},
    {"ABS", 1, 1, fn::abs},
    {"SQRT", 1, 1, fn::sqrt},
    {"MOD", 2, 2, fn::mod},
    {"POWER", 2, 2, fn::power},
    {"MROUND", 2, 2, fn::mround},
    {"CEILING", 2, 2, fn::ceiling},
    {"FLOOR", 2, 2, fn::floor},
    // Statistics, and the sums and counts under conditions.
    {"AVERAGE", 1, -1, fn::average, kThreeD},
    {"MIN", 1, -1, fn::min, kThreeD},
    {"MAX", 1, -1, fn::max, kThreeD},
    {"COUNT", 1, -1, fn::count, kThreeD},
    {"COUNTA", 1, -1, fn::countA, kThreeD},
    {"COUNTBLANK", 1, 1, fn::countBlank},
    {"COUNTIF", 2, 2, fn::countIf},
    {"COUNTIFS", 2, -1, fn::countIfs},
    {"SUMIF", 2, 3, fn::sumIf},
    {"SUMIFS", 3, -1, fn::sumIfs},
    {"AVERAGEIF", 2, 3, fn::averageIf},
    {"AVERAGEIFS", 3, -1, fn::averageIfs},
    {"MAXIFS", 3, -1, fn::maxIfs},
    {"MINIFS", 3, -1, fn::minIfs},
    {"LARGE", 2, 2, fn::large},
    {"SMALL", 2, 2, fn::small},
    {"MEDIAN", 1, -1, fn::median, kThreeD},
    {"RANK", 2, 3, fn::rank},
    // Text.
    {"LEN", 1, 1, fn::len},
    {"UPPER", 1, 1, fn::upper},
    {"LOWER", 1, 1, fn::lower},
    {"TRIM", 1, 1, fn::trim},
    {"PROPER", 1, 1, fn::proper},
    {"LEFT", 1, 2, fn::left},
    {"RIGHT", 1, 2, fn::right},
    {"MID", 3, 3, fn::mid},
    {"CONCAT", 1, -1, fn::concat},
    {"CONCATENATE", 1, -1, fn::concatenate},
    {"TEXT", 2, 2, fn::text},
    {"SUBSTITUTE", 3, 4, fn::substitute},
    {"FIND", 2, 3, fn::find},
    {"SEARCH", 2, 3, fn::search},
    {"VALUE", 1, 1, fn::value},
    {"REPT", 2, 2, fn::rept},
    {"TEXTJOIN", 3, -1, fn::textJoin},
    // Lookup.
    {"VLOOKUP", 3, 4, fn::vlookup},
    {"HLOOKUP", 3, 4, fn::hlookup},
    {"INDEX", 2, 3, fn::index},
    {"MATCH", 2, 3, fn::match},
    {"XLOOKUP", 3, 6, fn::xlookup},
    {"CHOOSE", 2, -1, fn::choose},
    // Date and time.
    {"DATE", 3, 3, fn::date},
    {"YEAR", 1, 1, fn::year},
    {"MONTH", 1, 1, fn::month},
    {"DAY", 1, 1, fn::day},
    {"TODAY", 0, 0, fn::today},
    {"NOW", 0, 0, fn::now},
    {"WEEKDAY", 1, 2, fn::weekday},
    {"EOMONTH", 2, 2, fn::eomonth},
    {"EDATE", 2, 2, fn::edate},
    {"DATEDIF", 3, 3, fn::datedif},
    {"DAYS", 2, 2, fn::days},
    {"NETWORKDAYS", 2, 3, fn::networkdays},
    {"DATEVALUE", 1, 1, fn::datevalue},
    {"TIME", 3, 3, fn::time},
    {"HOUR", 1, 1, fn::hour},
    {"MINUTE", 1, 1, fn::minute},
    {"SECOND", 1, 1, fn::second},
    // Finance.
    {"PMT", 3, 5, fn::pmt},
    {"FV", 3, 5, fn::fv},
    {"PV", 3, 5, fn::pv},
    // Logic and information.
    {"IF", 1, 3, nullptr, 0, Branch::If},
    {"IFERROR", 2, 2, nullptr, 0, Branch::IfError},
    {"IFNA", 2, 2, nullptr, 0, Branch::IfNa},
    {"AND", 1, -1, fn::and_},
    {"OR", 1, -1, fn::or_},
    {"NOT", 1, 1, fn::not_},
    {"IFS", 2, -1, fn::ifs},
    {"SWITCH", 3, -1, fn::switch_},
    {"NA", 0, 0, fn::na},
    {"TRUE", 0, 0, fn::true_},
    {"FALSE", 0, 0, fn::false_},
    {"ISBLANK", 1, 1, fn::isBlank},
    {"ISERROR", 1, 1, fn::isError},
    {"ISNUMBER", 1, 1, fn::isNumber},
    {"ISTEXT", 1, 1, fn::isText},
};

}  // namespace

// Walks the table from the top and returns the first row whose name is equal. The pointer leads
// into the constant table, so it stays valid for the whole run and the caller must not free it.
const Function* findFunction(std::string_view name) {
  for (const auto& f : kFunctions) {
    // The comparison is exact, case included: "SUM" is found and "sum" is not. The lexer's Func
    // tokens fit, since it turns them to upper case and cuts prefixes such as "_XLFN." first.
    if (name == f.name) return &f;
  }
  // An unknown name is an ordinary outcome, so the caller has to test for null before it reads the
  // limits or the handler.
  return nullptr;
}

}  // namespace norvel::office::calc
