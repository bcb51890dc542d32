/*
 * Generates deterministic sample rows for a set of tables and a member directory: every row draws
 * its values from a Dice seeded by a per-table salt and the row's own index, so the same size
 * always yields the same output and any row can be rebuilt alone. Helpers such as Partner, Office,
 * RequisitionAt and the budget lambdas are pure functions of an index and are called again
 * wherever another table needs that row's id or currency, which keeps the tables consistent.
 * WriteSampleRows picks one group of tables by data source name and streams each through a Table,
 * which calls the sink's Begin, then Row once per Send, then End. Amounts are kept as integer
 * minor units and turned into text by Minor only when written. SampleSize::Small and Scaled fix
 * the row counts, and SampleMembers and SampleMembersLdif build people from the same office and
 * partner generators.
 */
#include "SampleCompany.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <set>
#include <stdexcept>
#include <tuple>

#include "qv/text.h"

namespace qvsite {

namespace {

// ------------------------------------------------------------------ dice

uint64_t Mix(uint64_t x) {
  // Scrambles a 64-bit value with add, xor-shift and multiply steps so that neighbouring inputs
  // such as n and n + 1 give unrelated outputs; unsigned arithmetic wraps, so overflow is part of
  // the mixing.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The throws of one row: a sequence that depends only on the table and the row.
class Dice {
 public:
  // The salt is multiplied and xor-ed with the mixed row before a second Mix, so the same row
  // index in two tables starts from unrelated states; a negative row casts to a value no
  // non-negative row can have, which lets callers seed a second sequence per index.
  Dice(uint64_t table, int64_t row) : state_(Mix(table * 0x100000001b3ULL ^ Mix(static_cast<uint64_t>(row)))) {}
  // Each throw mixes the counter and then advances it, so the n-th throw of a row depends only on
  // the seed and n; drawing one more value shifts every later throw of that row.
  uint64_t Next() { return Mix(state_++); }
  // Returns 0 to n - 1 by remainder; an n of 1 or less gives 0 without taking a throw, so the
  // later throws of the row are not shifted.
  int64_t Below(int64_t n) { return n <= 1 ? 0 : static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }
  // True for p percent of throws: Percent(70) holds when Below(100) gives 0 to 69.
  bool Percent(int p) { return Below(100) < p; }
  // Keeps the top 53 bits of a throw and scales them into [0, 1), so 1 itself is never returned.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  // Log-uniform between lo and hi.
  double Between(double lo, double hi) { return lo * std::pow(hi / lo, Unit()); }
  // Uniform pick from a fixed array whose size comes from its type; repeating an entry, as the
  // weighted tables do, raises its chance.
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) { return items[Below(N)]; }

 private:
  // Counter fed to Mix; it starts at the mixed seed and grows by one per throw, wrapping.
  uint64_t state_;
};

// One salt per kind of row.
enum Salt : uint64_t {
  // Values count up from 1, so each table's Dice gets its own salt; adding a salt at the end
  // leaves all existing rows unchanged, while inserting one in the middle renumbers the later
  // salts and changes their rows.
  kPartnerSalt = 1, kOfficeSalt, kMemberSalt, kCatalogSalt, kContractSalt, kProductPriceSalt, kFreightSalt,
  kFreightProductSalt, kCustomerSalt, kBudgetSalt, kBudgetLineSalt, kRuleSalt, kRequisitionSalt,
  kRequisitionLineSalt, kInvoiceSalt, kModifiedSalt
};

// ------------------------------------------------------------- currencies

struct Currency {
  const char* code;
  const char* description;
  const char* symbol;
  const char* euroRate;    // EUROSALESRATE as stored; nullptr when not an EMU currency
  const char* rateFactor;  // RATEFACTOR
  double perMark;          // units of this currency for one mark
  int decimals;            // decimals its amounts are quoted with
  // Written to the EPC column as 1 or 0; it is set exactly for the currencies that have a
  // euroRate.
  bool epc;
};

// Marks per euro; each fixed-rate currency's perMark divides its euro rate by this, e.g. FRF
// 6.55957 / 1.95583 is about 3.3539 francs per mark.
constexpr double kMarkRate = 1.95583;

// CURRENCY and CURRENCYRATE rows follow this order, so the rate ids depend on it.
const Currency kCurrencies[] = {
    {"EUR", "Euro", "EUR", nullptr, "1", 1 / kMarkRate, 2, false},
    {"ATS", "Austrian schilling", "S", "13.7603", "1", 13.7603 / kMarkRate, 2, true},
    {"BEF", "Belgian franc", "BF", "40.3399", "1", 40.3399 / kMarkRate, 0, true},
    {"DEM", "German mark", "DM", "1.95583", "1", 1, 2, true},
    {"ESP", "Spanish peseta", "Pta", "166.386", "1", 166.386 / kMarkRate, 0, true},
    {"FIM", "Finnish markka", "mk", "5.94573", "1", 5.94573 / kMarkRate, 2, true},
    {"FRF", "French franc", "FF", "6.55957", "1", 6.55957 / kMarkRate, 2, true},
    {"GRD", "Greek drachma", "Dr", "340.750", "1", 340.750 / kMarkRate, 0, true},
    {"IEP", "Irish pound", "IR", "0.787564", "1", 0.787564 / kMarkRate, 2, true},
    // The lira's rate is kept per 100 lire, as the suite's rate screen shows it.
    {"ITL", "Italian lira", "L", "19.3627", "100", 1936.27 / kMarkRate, 0, true},
    {"LUF", "Luxembourg franc", "LF", "40.3399", "1", 40.3399 / kMarkRate, 0, true},
    {"NLG", "Dutch guilder", "fl", "2.20371", "1", 2.20371 / kMarkRate, 2, true},
    {"PTE", "Portuguese escudo", "Esc", "200.482", "1", 200.482 / kMarkRate, 0, true},
    {"USD", "US dollar", "$", nullptr, "1", 0.4500, 2, false},
    {"GBP", "Pound sterling", "GBP", nullptr, "1", 0.3127, 2, false},
    {"CHF", "Swiss franc", "SFr", nullptr, "1", 0.7712, 2, false},
};

// Linear lookup by code; an unknown code throws logic_error instead of falling back to a default
// currency.
const Currency& Find(const std::string& code) {
  for (const Currency& c : kCurrencies)
    if (code == c.code) return c;
  throw std::logic_error("no sample currency " + code);
}

// The currency of an amount picked at random: mostly marks, the neighbours' money
// next, a little overseas.
const Currency& AnyCurrency(Dice& d) {
  // 18 of the 46 entries are DEM, so about 39% of picks are marks, while each currency listed
  // once, such as LUF or ESP, comes up about 2% of the time.
  static const char* const kWeighted[] = {
      "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM", "DEM",
      "DEM", "DEM", "DEM", "DEM", "FRF", "FRF", "FRF", "FRF", "NLG", "NLG", "NLG", "ITL", "ITL", "ITL",
      "ATS", "ATS", "BEF", "BEF", "ESP", "FIM", "GRD", "IEP", "LUF", "PTE", "USD", "USD", "USD", "GBP",
      "GBP", "CHF", "CHF", "EUR"};
  return Find(d.Pick(kWeighted));
}

// ---------------------------------------------------------------- amounts

std::string Minor(int64_t minor, int decimals) {
  // Works on the magnitude and puts the sign back at the end, so -5 with two decimals becomes
  // -0.05.
  std::string text = std::to_string(minor < 0 ? -minor : minor);
  if (decimals > 0) {
    while (static_cast<int>(text.size()) <= decimals) text.insert(0, "0");
    text.insert(text.size() - decimals, ".");
  }
  return minor < 0 ? "-" + text : text;
}

// Minor units per whole unit; any decimal count other than 0 or 2 is treated as 4, the precision
// the home rates use.
int64_t Scale(int decimals) { return decimals == 0 ? 1 : decimals == 2 ? 100 : 10000; }

// `marks` restated in the currency and quoted the way that money was: prices end in
// .00, .50, .90 or .95 once they are above ten units; whole-unit currencies round to
// three significant digits.
int64_t Quote(double marks, const Currency& c, Dice& d, bool price = true) {
  // The result is in minor units (whole units for currencies without decimals). Without decimals
  // it rounds to three significant digits: 123456 lire moves step through 1, 10, 100 to 1000, then
  // (123456 + 500) / 1000 * 1000 = 123000; the max with step keeps the result from reaching 0.
  const double units = marks * c.perMark;
  if (c.decimals == 0) {
    int64_t whole = std::llround(units);
    int64_t step = 1;
    while (whole / step >= 1000) step *= 10;
    return std::max<int64_t>(step, (whole + step / 2) / step * step);
  }
  // In cents: 12.37 units is 1237, at least 1000, so it becomes 1200 plus a drawn ending such as
  // 90, giving 12.90; kEnds holds 0 and 95 twice, making them twice as likely as 50 or 90. Below
  // ten units or when price is false the exact cents stay, and the floor of 1 cent avoids zero
  // amounts.
  int64_t minor = std::llround(units * 100);
  if (price && minor >= 1000) {
    static const int kEnds[] = {0, 50, 90, 95, 95, 0};
    minor = minor / 100 * 100 + d.Pick(kEnds);
  }
  return std::max<int64_t>(1, minor);
}

// Uses the caller's Dice, so a price ending drawn inside Quote takes a throw from that row's
// sequence.
std::string Amount(double marks, const Currency& c, Dice& d, bool price = true) {
  return Minor(Quote(marks, c, d, price), c.decimals);
}

// A part of an amount (a discount, a used budget), cut to the currency's unit.
std::string Part(int64_t minor, double share, int decimals) {
  // Rounds down so a part never exceeds its share: 1999 cents at 0.05 gives floor(99.95) = 99,
  // written 0.99.
  return Minor(static_cast<int64_t>(std::floor(static_cast<double>(minor) * share)), decimals);
}

// ------------------------------------------------------------------ dates

std::string Date(int year, int month, int day) {
  // Every date is midnight with milliseconds, zero-padded year-month-day.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d 00:00:00.000", year, month, day);
  return text;
}

// Validity of a price: valid today (from a day in 1998-2001, open or ending in
// 2049), expired (ended at the changeover's eve or earlier) or future.
struct Validity {
  std::string from;
  // Absent for an open-ended price.
  std::optional<std::string> to;
};

Validity AnyValidity(Dice& d) {
  // Rolls 0-11 (12%) give an expired range from the first of a month in 1996-1998 to 1 January one
  // or two years later; 12-19 (8%) give an open price starting in 2049; the other 80% start on day
  // 1-28 of a month in 1998-2001, and a quarter of them end on 2049-12-31. Days stop at 28 so
  // every month has them.
  const int roll = static_cast<int>(d.Below(100));
  if (roll < 12) {
    const int year = 1996 + static_cast<int>(d.Below(3));
    return {Date(year, 1 + static_cast<int>(d.Below(12)), 1), Date(year + 1 + static_cast<int>(d.Below(2)), 1, 1)};
  }
  if (roll < 20) return {Date(2049, 1 + static_cast<int>(d.Below(12)), 1), std::nullopt};
  Validity v{Date(1998 + static_cast<int>(d.Below(4)), 1 + static_cast<int>(d.Below(12)),
                  1 + static_cast<int>(d.Below(28))),
             std::nullopt};
  if (d.Percent(25)) v.to = Date(2049, 12, 31);
  return v;
}

// ------------------------------------------------------------------ names

struct Place {
  const char* city;
  // Looked up with Find; offices and their members take this as their money.
  const char* currency;
  const char* country;  // the language of its people's names
};

const Place kPlaces[] = {
    {"Berlin", "DEM", "de"},     {"Hamburg", "DEM", "de"},   {"Frankfurt", "DEM", "de"},
    {"Stuttgart", "DEM", "de"},  {"Dresden", "DEM", "de"},   {"Hannover", "DEM", "de"},
    {"Bremen", "DEM", "de"},     {"Leipzig", "DEM", "de"},   {"Essen", "DEM", "de"},
    {"Paris", "FRF", "fr"},      {"Lyon", "FRF", "fr"},      {"Wien", "ATS", "de"},
    {"Amsterdam", "NLG", "nl"},  {"Rotterdam", "NLG", "nl"}, {"Milano", "ITL", "it"},
    {"Bruxelles", "BEF", "fr"},  {"Madrid", "ESP", "es"},    {"London", "GBP", "en"},
    {"Zurich", "CHF", "de"},     {"New York", "USD", "en"},
};

// Name lists per language; Person takes one given and one family name from the pair matching a
// place's country.
const char* const kGivenDe[] = {"Anna", "Bernd", "Claudia", "Dieter", "Eva", "Frank", "Gabriele", "Heike",
                                "Jens", "Karin", "Lars", "Monika", "Nina", "Oliver", "Petra", "Ralf",
                                "Sabine", "Thomas", "Ute", "Wolfgang"};
const char* const kFamilyDe[] = {"Becker", "Braun", "Fischer", "Fuchs", "Hartmann", "Hoffmann", "Kaiser",
                                 "Klein", "Koch", "Krause", "Lange", "Lehmann", "Meyer", "Neumann", "Richter",
                                 "Schneider", "Scholz", "Schulz", "Schwarz", "Weber", "Werner", "Wolf",
                                 "Zimmermann", "Keller"};
const char* const kGivenFr[] = {"Alain", "Brigitte", "Claire", "Didier", "Elise", "Francois", "Isabelle",
                                "Julien", "Luc", "Martine", "Nicolas", "Sophie"};
const char* const kFamilyFr[] = {"Bernard", "Dubois", "Durand", "Fontaine", "Girard", "Lambert", "Leroy",
                                 "Lefebvre", "Moreau", "Petit", "Roux", "Simon"};
const char* const kGivenNl[] = {"Anke", "Bram", "Daan", "Femke", "Joost", "Lotte", "Maarten", "Sanne"};
const char* const kFamilyNl[] = {"Bakker", "de Jong", "de Vries", "Jansen", "Mulder", "Smit", "van Dijk",
                                 "Visser"};
const char* const kGivenIt[] = {"Alessandro", "Chiara", "Francesca", "Giorgio", "Luca", "Paola", "Roberto",
                                "Silvia"};
const char* const kFamilyIt[] = {"Bianchi", "Colombo", "Ferrari", "Ricci", "Romano", "Rossi", "Russo",
                                 "Esposito"};
const char* const kGivenEs[] = {"Carmen", "Javier", "Lucia", "Miguel", "Pilar", "Sergio"};
const char* const kFamilyEs[] = {"Fernandez", "Garcia", "Lopez", "Martinez", "Rodriguez", "Sanchez"};
const char* const kGivenEn[] = {"Emily", "George", "Helen", "James", "Laura", "Michael", "Rachel", "Steven"};
const char* const kFamilyEn[] = {"Clarke", "Evans", "Hughes", "Miller", "Parker", "Taylor", "Turner", "Walker"};

// Braced initialisation is evaluated left to right, so the given name always takes the first throw
// and the family name the second.
template <size_t A, size_t B>
std::pair<std::string, std::string> PersonFrom(Dice& d, const char* const (&given)[A],
                                               const char* const (&family)[B]) {
  return {given[d.Below(A)], family[d.Below(B)]};
}

// Any code not listed, including de, falls back to the German lists.
std::pair<std::string, std::string> Person(const std::string& country, Dice& d) {
  if (country == "fr") return PersonFrom(d, kGivenFr, kFamilyFr);
  if (country == "nl") return PersonFrom(d, kGivenNl, kFamilyNl);
  if (country == "it") return PersonFrom(d, kGivenIt, kFamilyIt);
  if (country == "es") return PersonFrom(d, kGivenEs, kFamilyEs);
  if (country == "en") return PersonFrom(d, kGivenEn, kFamilyEn);
  return PersonFrom(d, kGivenDe, kFamilyDe);
}

// ----------------------------------------------------------------- partners

constexpr int64_t kFirstPartner = 7;
// Products are numbered from here up to kFirstProduct + Products(s) - 1.
constexpr int64_t kFirstProduct = 100;
// Requisition j gets this id plus j.
constexpr int64_t kFirstRequisition = 4711;

struct NamedPartner {
  const char* name;
  const char* currency;
};

// The partners every sample has (ids 7 to 19).
const NamedPartner kNamedPartners[] = {
    {"Brauerei Hofmann GmbH", "DEM"},
    {"Gateway Office Supply Inc.", "USD"},
    {"Papeterie Lefebvre SARL", "FRF"},
    {"Van Dijk Kantoorartikelen BV", "NLG"},
    {"Forniture Ufficio Rossi SpA", "ITL"},
    {"Werkzeugbau Keller KG", "DEM"},
    {"B\xc3\xbcroring Salzburg GmbH", "ATS"},
    {"Imprimerie Dubois SA", "BEF"},
    {"Suministros Ib\xc3\xa9ricos SA", "ESP"},
    {"Thames Stationery Ltd", "GBP"},
    {"Helvetia Papier AG", "CHF"},
    {"Schreibwaren Vogt GmbH", "DEM"},
    {"Papelaria Lusitana Lda", "PTE"},
};
constexpr int64_t kNamedPartnerCount = sizeof kNamedPartners / sizeof kNamedPartners[0];

struct PartnerRow {
  std::string name;
  const Currency* currency;
};

// Returns partner number index, whose id is kFirstPartner + index: the named list for the first
// 13, otherwise a name built from a Dice seeded with the index and a currency from AnyCurrency.
// Being a pure function of index, it is called again wherever another table needs a partner's
// currency and always gives the same row; names are not kept unique.
PartnerRow Partner(int64_t index) {
  if (index < kNamedPartnerCount) return {kNamedPartners[index].name, &Find(kNamedPartners[index].currency)};
  Dice d(kPartnerSalt, index);
  const Currency& c = AnyCurrency(d);
  static const char* const kTrades[] = {"B\xc3\xbc" "robedarf", "Papier", "Druck", "Logistik", "M\xc3\xb6" "bel",
                                        "Elektro", "Werkzeug", "Handel", "Verpackung", "Technik"};
  const std::string code = c.code;
  std::string family;
  std::string form;
  // The name's language follows the drawn currency; throws are taken in the order written, so the
  // family name comes before the legal form and the prefix.
  if (code == "FRF" || code == "BEF" || code == "LUF") {
    family = d.Pick(kFamilyFr), form = d.Percent(50) ? " SARL" : " SA";
    return {(d.Percent(50) ? "Fournitures " : "Etablissements ") + family + form, &c};
  }
  if (code == "NLG") return {std::string(d.Pick(kFamilyNl)) + " Handel BV", &c};
  if (code == "ITL") return {std::string("Forniture ") + d.Pick(kFamilyIt) + " SpA", &c};
  if (code == "ESP" || code == "PTE") return {std::string("Suministros ") + d.Pick(kFamilyEs) + " SA", &c};
  if (code == "USD" || code == "GBP" || code == "IEP")
    return {std::string(d.Pick(kFamilyEn)) + (code == "USD" ? " Supply Inc." : " Trading Ltd"), &c};
  if (code == "FIM") return {std::string("Toimisto ") + d.Pick(kFamilyDe) + " Oy", &c};
  if (code == "GRD") return {std::string("Hellas ") + d.Pick(kTrades) + " AE", &c};
  // ATS, CHF, DEM and EUR, matched by none of the tests above, get a German family name, trade and
  // legal form.
  static const char* const kForms[] = {" GmbH", " KG", " AG", " GmbH & Co. KG", " OHG"};
  return {std::string(d.Pick(kFamilyDe)) + " " + d.Pick(kTrades) + d.Pick(kForms), &c};
}

// ------------------------------------------------------------------ offices

struct OfficeRow {
  std::string description;
  // 1 office, 2 warehouse, 3 service centre, as in the named offices.
  int type;
  // Points into the static kPlaces table, so it never dangles.
  const Place* place;
};

struct NamedOffice {
  const char* description;
  int type;
  const char* city;
};

// The offices every sample has (ids 1 to 10); type 1 is an office whose members
// buy in its currency, 2 a warehouse, 3 a service centre.
const NamedOffice kNamedOffices[] = {
    {"Berlin", 1, "Berlin"},       {"Paris", 1, "Paris"},         {"Warehouse Bonn", 2, "Berlin"},
    {"Hamburg", 1, "Hamburg"},     {"Wien", 1, "Wien"},           {"Amsterdam", 1, "Amsterdam"},
    {"London", 1, "London"},       {"Milano", 1, "Milano"},       {"Frankfurt Service", 3, "Frankfurt"},
    {"Warehouse Leipzig", 2, "Leipzig"},
};
constexpr int64_t kNamedOfficeCount = sizeof kNamedOffices / sizeof kNamedOffices[0];

// An unknown city throws logic_error.
const Place& PlaceOf(const std::string& city) {
  for (const Place& p : kPlaces)
    if (city == p.city) return p;
  throw std::logic_error("no sample place " + city);
}

// Returns office number index, written with OFFICEID index + 1. Generated offices are 80% type 1
// (rolls 0-7) and 10% each of types 2 and 3.
OfficeRow Office(int64_t index) {
  if (index < kNamedOfficeCount) {
    const NamedOffice& o = kNamedOffices[index];
    return {o.description, o.type, &PlaceOf(o.city)};
  }
  Dice d(kOfficeSalt, index);
  const Place& p = d.Pick(kPlaces);
  const int roll = static_cast<int>(d.Below(10));
  const int type = roll < 8 ? 1 : roll < 9 ? 2 : 3;
  // The office's number keeps every description apart.
  const std::string kind = type == 1 ? " Branch " : type == 2 ? " Warehouse " : " Service ";
  return {p.city + kind + std::to_string(index + 1), type, &p};
}

// ------------------------------------------------------------------- tables

class Table {
 public:
  // Opens the table on the sink at once with one value slot per column; rows are filled with <<
  // and sent with Send, and End closes the table. Copying is removed so two objects never drive
  // the same table.
  Table(SampleRowSink& sink, const std::string& name, std::vector<std::string> columns)
      : sink_(sink), values_(columns.size()) {
    sink_.Begin(name, columns);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Sets the next value of the row being built; the row goes out with Send.
  Table& operator<<(std::optional<std::string> value) {
    // Slots fill in column order; next_ is the column the next value goes to.
    values_[next_++] = std::move(value);
    return *this;
  }
  // A const char* becomes a present string; pass kNull for an absent value.
  Table& operator<<(const char* value) { return *this << std::optional<std::string>(value); }
  // Integers are written as decimal text.
  Table& operator<<(int64_t value) { return *this << std::optional<std::string>(std::to_string(value)); }
  // Ends the table after its last row; a table left without End (a failure on
  // its way out) stays unended.
  void End() { sink_.End(); }
  void Send() {
    // A row with too few or too many values throws before anything reaches the sink; after a good
    // Send the slots are reused for the next row.
    if (next_ != values_.size()) throw std::logic_error("a sample row with a wrong number of values");
    sink_.Row(values_);
    next_ = 0;
  }

 private:
  SampleRowSink& sink_;
  // Values stay from the previous row until overwritten; Send's count check forces every column to
  // be set again.
  std::vector<std::optional<std::string>> values_;
  size_t next_ = 0;
};

// The absent value, used for columns left without a value in a row.
const std::optional<std::string> kNull;

// Present or absent; the caller builds value even when present is false.
std::optional<std::string> Maybe(bool present, std::string value) {
  return present ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

// Number of distinct products, at least 12: a quarter of the larger price table, so Small's 60
// catalog and 40 product prices give 15 products, ids 100 to 114.
int64_t Products(const SampleSize& s) { return std::max<int64_t>(12, std::max(s.catalogPrices, s.productPrices) / 4); }

// Writes currencies, rates, partners and offices in that order; each Table sits in its own block
// so one table ends before the next begins.
void WriteCommon(const SampleSize& s, SampleRowSink& sink) {
  {
    Table t(sink, "CURRENCY", {"CURRENCYCODE", "DESCRIPTION", "SYMBOL", "EURO", "EPC", "HOMECURRENCY"});
    for (const Currency& c : kCurrencies) {
      const std::string code = c.code;
      // Only EUR is flagged as the euro and only DEM as the home currency.
      t << c.code << c.description << c.symbol << (code == "EUR" ? "1" : "0") << (c.epc ? "1" : "0")
        << (code == "DEM" ? "1" : "0");
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "CURRENCYRATE", {"CURRENCYRATEID", "CURRENCYCODE", "EUROSALESRATE", "RATEFACTOR",
                                   "HOMESALESRATE", "EFFECTIVEDATE", "EXPIRYDATE"});
    int64_t id = 1;
    // Home rate with four decimals: FRF's 3.353855 per mark becomes llround(33538.55) = 33539,
    // written 3.3539.
    auto homeRate = [](double perMark) { return Minor(std::llround(perMark * 10000), 4); };
    for (const Currency& c : kCurrencies) {
      const std::string code = c.code;
      // The euro gets no rate row, so the current rows take ids 1 to 15 in kCurrencies order and
      // the history continues from 16.
      if (code == "EUR") continue;
      // Greece joined two years after the others.
      const std::string from = code == "GRD" ? Date(2001, 1, 1) : Date(1999, 1, 1);
      // The euro rate column is absent for currencies without a fixed rate.
      t << id++ << c.code << Maybe(c.euroRate != nullptr, c.euroRate ? c.euroRate : "") << c.rateFactor
        << homeRate(c.perMark) << from << kNull;
      t.Send();
    }
    // History: the rates before the changeover, and a dollar rate already announced.
    struct Old {
      const char* code;
      const char* euroRate;
      double perMark;
      std::string from, to;
    };
    // Each of these rows has an expiry date; only the DEM row has a euro rate.
    const Old history[] = {{"DEM", "2.0", 1, Date(1998, 1, 1), Date(1999, 1, 1)},
                           {"USD", nullptr, 0.5580, Date(1998, 1, 1), Date(1999, 1, 1)},
                           {"GBP", nullptr, 0.3390, Date(1998, 1, 1), Date(1999, 1, 1)},
                           {"CHF", nullptr, 0.8210, Date(1998, 1, 1), Date(1999, 1, 1)},
                           {"FRF", nullptr, 3.3540, Date(1997, 1, 1), Date(1999, 1, 1)}};
    for (const Old& o : history) {
      t << id++ << o.code << Maybe(o.euroRate != nullptr, o.euroRate ? o.euroRate : "") << "1"
        << homeRate(o.perMark) << o.from << o.to;
      t.Send();
    }
    // A dollar rate taking effect in 2049 with no end, alongside the current and historic dollar
    // rows.
    t << id++ << "USD" << kNull << "1" << homeRate(0.4350) << Date(2049, 1, 1) << kNull;
    t.Send();
    t.End();
  }
  {
    Table t(sink, "BUSINESSPARTNER", {"BUSINESSPARTNERID", "NAME", "CURRENCYCODE", "EXTERNALID"});
    for (int64_t i = 0; i < s.partners; ++i) {
      const PartnerRow p = Partner(i);
      char external[32];
      // External ids step by seven from 10000: partner index 2 gives 10014, written K010014.
      std::snprintf(external, sizeof external, "K%06lld", static_cast<long long>(10000 + i * 7));
      t << kFirstPartner + i << p.name << p.currency->code << external;
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "OFFICE", {"OFFICEID", "OFFICEDESCRIPTION", "OFFICETYPE", "CURRENCYCODE", "BUSINESSPARTNERID"});
    for (int64_t i = 0; i < s.offices; ++i) {
      const OfficeRow o = Office(i);
      // Offices take their place's currency; the partner column is always absent.
      t << i + 1 << o.description << static_cast<int64_t>(o.type) << o.place->currency << kNull;
      t.Send();
    }
    t.End();
  }
}

void WriteListing(const SampleSize& s, SampleRowSink& sink) {
  const int64_t products = Products(s);
  {
    Table t(sink, "CATALOGPRODUCTPRICE", {"CATALOGPRODUCTPRICEID", "CATALOGID", "PRODUCTID", "CURRENCYCODE", "PRICE",
                                          "DISCOUNTAMOUNT", "FREIGHTCOST", "PRICEEFFECTIVEDATE", "PRICEEXPIRYDATE"});
    // One catalog per 2000 prices, at least one; rows go round the catalogs and the products by
    // index, so with 15 products row 15 is product 100 again.
    const int64_t catalogs = std::max<int64_t>(1, s.catalogPrices / 2000);
    for (int64_t i = 0; i < s.catalogPrices; ++i) {
      Dice d(kCatalogSalt, i);
      const Currency& c = AnyCurrency(d);
      // Base price is log-uniform between 2 and 4000 marks, restated in the drawn currency.
      const int64_t price = Quote(d.Between(2, 4000), c, d);
      const Validity v = AnyValidity(d);
      // Operands of a chained << are evaluated left to right, so throws are taken in column order;
      // adding or moving a drawn column changes the later values of that row only. Discounts are
      // zero for 60%, else 2% to 15% of the price; freight is zero for half, else 2.5 to 40 marks
      // without price endings.
      t << i + 1 << 1 + i % catalogs << kFirstProduct + i % products << c.code << Minor(price, c.decimals)
        << (d.Percent(60) ? Minor(0, c.decimals) : Part(price, 0.02 + 0.01 * d.Below(14), c.decimals))
        << (d.Percent(50) ? Minor(0, c.decimals) : Amount(d.Between(2.5, 40), c, d, false)) << v.from << v.to;
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "CONTRACTLINES", {"CONTRACTLINEID", "CONTRACTID", "PRODUCTID", "CURRENCYCODE", "MAXIMUMVALUE",
                                    "CURRENTVALUE", "CLOSEDVALUE"});
    for (int64_t i = 0; i < s.contractLines; ++i) {
      const int64_t contract = 1 + i / 4;
      Dice head(kContractSalt, -contract);  // the contract's currency, the same on all its lines
      const Currency& c = AnyCurrency(head);
      Dice d(kContractSalt, i);
      // Dividing and multiplying by Scale drops the minor part: 1234567 cents becomes 1234500,
      // i.e. 12345.00.
      const int64_t maximum = Quote(d.Between(5000, 500000), c, d, false) / Scale(c.decimals) * Scale(c.decimals);
      // Below the maximum, even on the 15% of lines whose MAXIMUMVALUE is left absent.
      const int64_t current = static_cast<int64_t>(std::floor(static_cast<double>(maximum) * d.Unit()));
      // The closed value is absent for 20%; of the rest, 40% are a quarter of the current value
      // and the others zero. The second Percent is only thrown when the first fails.
      t << i + 1 << contract << kFirstProduct + d.Below(products) << c.code
        << Maybe(!d.Percent(15), Minor(maximum, c.decimals)) << Minor(current, c.decimals)
        << (d.Percent(20) ? kNull : d.Percent(40) ? Part(current, 0.25, c.decimals) : Minor(0, c.decimals));
      t.Send();
    }
    t.End();
  }
}

void WriteSales(const SampleSize& s, SampleRowSink& sink) {
  const int64_t products = Products(s);
  const Currency& mark = Find("DEM");
  {
    Table t(sink, "PRODUCTPRICE", {"PRODUCTPRICEID", "PRODUCTID", "CURRENCYCODE", "PRICE", "DISCOUNTAMOUNT",
                                   "EFFECTIVEDATE", "EXPIRYDATE"});
    for (int64_t i = 0; i < s.productPrices; ++i) {
      Dice d(kProductPriceSalt, i);
      // 70% of prices are in marks; AnyCurrency draws only when that roll fails, so the two kinds
      // of row use different numbers of throws.
      const Currency& c = d.Percent(70) ? mark : AnyCurrency(d);
      const int64_t price = Quote(d.Between(2, 4000), c, d);
      const Validity v = AnyValidity(d);
      t << i + 1 << kFirstProduct + i % products << c.code << Minor(price, c.decimals)
        << (d.Percent(70) ? Minor(0, c.decimals) : Part(price, 0.03 + 0.01 * d.Below(10), c.decimals)) << v.from
        << v.to;
      t.Send();
    }
    t.End();
  }
  {
    static const char* const kNamed[] = {"Standard delivery", "Express delivery", "Pallet freight"};
    Table t(sink, "FREIGHTPRICE", {"FREIGHTPRICEID", "DESCRIPTION", "DELIVERYFREIGHTCOST", "ITEMFREIGHTCOST"});
    for (int64_t i = 0; i < s.freightPrices; ++i) {
      Dice d(kFreightSalt, i);
      // The first three rows keep fixed names; from row 3 on they become Zone 1, Zone 2 and so on.
      // Both costs are in marks without price endings.
      t << i + 1 << (i < 3 ? std::string(kNamed[i]) : "Zone " + std::to_string(i - 2) + " delivery")
        << Amount(d.Between(9.5, 180), mark, d, false) << Amount(d.Between(0.5, 12), mark, d, false);
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "FREIGHTPRODUCT", {"FREIGHTPRODUCTID", "PRODUCTID", "ADDITIONALCOST"});
    for (int64_t i = 0; i < s.freightProducts; ++i) {
      Dice d(kFreightProductSalt, i);
      // The additional cost is price-rounded, unlike freight prices.
      t << i + 1 << kFirstProduct + d.Below(products) << Amount(d.Between(5, 250), mark, d);
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "CUSTOMERPRICE", {"CUSTOMERPRICEID", "BUSINESSPARTNERID", "PRODUCTID", "CURRENCYCODE", "PRICE",
                                    "DISCOUNTAMOUNT", "EFFECTIVEDATE", "EXPIRYDATE"});
    for (int64_t i = 0; i < s.customerPrices; ++i) {
      Dice d(kCustomerSalt, i);
      // Customers go round the partners by index; the currency is rebuilt through Partner, so it
      // matches that partner's BUSINESSPARTNER row.
      const int64_t partner = i % s.partners;
      const Currency& c = *Partner(partner).currency;  // a customer's prices are in its own money
      const int64_t price = Quote(d.Between(2, 4000), c, d);
      const Validity v = AnyValidity(d);
      t << i + 1 << kFirstPartner + partner << kFirstProduct + d.Below(products) << c.code
        << Minor(price, c.decimals)
        << (d.Percent(50) ? Minor(0, c.decimals) : Part(price, 0.05 + 0.01 * d.Below(10), c.decimals)) << v.from
        << v.to;
      t.Send();
    }
    t.End();
  }
}

// A requisition as RequisitionAt derives it; the header, line and invoice tables each rebuild it
// from its index.
struct Requisition {
  int64_t id;
  std::string prefix;
  const Currency* currency;
  bool closed;
  // Number of REQUISITIONLINE rows written for it, chosen by whether it is closed.
  int lines;
};

Requisition RequisitionAt(const SampleSize& s, int64_t j) {
  const int64_t total = s.openRequisitions + s.closedRequisitions;
  // Closed ones are spread evenly among the open ones.
  const bool closed = (j + 1) * s.closedRequisitions / total > j * s.closedRequisitions / total;
  Dice d(kRequisitionSalt, j);
  std::string prefix;
  // Two uppercase letters; prefixes may repeat.
  prefix += static_cast<char>('A' + d.Below(26));
  prefix += static_cast<char>('A' + d.Below(26));
  const Currency& c = d.Percent(75) ? Find("DEM") : AnyCurrency(d);
  return {kFirstRequisition + j, prefix, &c, closed,
          closed ? SampleSize::kClosedRequisitionLines : SampleSize::kOpenRequisitionLines};
}

void WriteAcquire(const SampleSize& s, SampleRowSink& sink) {
  const int64_t products = Products(s);
  static const char* const kDepartments[] = {"IT", "FAC", "MKT", "HR", "LOG", "PRD", "FIN", "RND"};
  static const char* const kDepartmentNames[] = {"IT equipment", "Facilities", "Marketing", "Personnel",
                                                 "Logistics", "Production", "Finance", "Research"};
  // Budget 1 is always in dollars, the rest 70% marks; BUDGET and BUDGETLINES both call this and
  // the fixed seed makes them agree.
  auto budgetCurrency = [](int64_t b) -> const Currency& {
    if (b == 1) return Find("USD");
    Dice d(kBudgetSalt, b);
    return d.Percent(70) ? Find("DEM") : AnyCurrency(d);
  };
  auto budgetCode = [](int64_t b) {
    // Codes stay unique: the first eight are one per department for 2001, b = 3 gives HR-2001;
    // later ones add a year and b itself, b = 10 gives MKT-2000-10.
    if (b < 8) return std::string(kDepartments[b]) + "-2001";
    return std::string(kDepartments[b % 8]) + "-" + std::to_string(1999 + b % 3) + "-" + std::to_string(b);
  };
  {
    Table t(sink, "BUDGET", {"BUDGETCODE", "DESCRIPTION", "CURRENCYCODE"});
    for (int64_t b = 0; b < s.budgets; ++b) {
      // Budget 1 is named for the dollar office instead of its department.
      std::string description = b == 1 ? "US office" : kDepartmentNames[b % 8];
      if (b >= 8) description += " " + std::to_string(1999 + b % 3);
      t << budgetCode(b) << description << budgetCurrency(b).code;
      t.Send();
    }
    t.End();
  }
  {
    static const char* const kLines[] = {"Hardware", "Software licences", "Travel", "Training", "Consulting",
                                         "Furniture", "Office supplies", "Maintenance"};
    Table t(sink, "BUDGETLINES", {"BUDGETLINEID", "BUDGETCODE", "DESCRIPTION", "BUDGETAMNT", "USEDAPPROVEDAMNT",
                                  "USEDSENDAMNT", "USEDNOTAPPROVEDAMNT", "USEDCLOSEDAMNT", "AVAILABLEAMNT",
                                  "USEDPOAMNT", "USEDRECEIVEDAMNT"});
    int64_t id = 1;
    for (int64_t b = 0; b < s.budgets; ++b) {
      const Currency& c = budgetCurrency(b);
      // Line ids run on across budgets, and each line is seeded with its id.
      for (int line = 0; line < SampleSize::kBudgetLines; ++line, ++id) {
        Dice d(kBudgetLineSalt, id);
        // Budgets are whole thousands for currencies without decimals and whole hundreds (10000
        // cents) for the others.
        const int64_t unit = Scale(c.decimals) * (c.decimals == 0 ? 1000 : 100);
        // Rounded down and then one unit added, so a budget is never zero: 1234567 cents becomes
        // 1230000 + 10000, i.e. 12400.00.
        const int64_t budget = Quote(d.Between(2000, 250000), c, d, false) / unit * unit + unit;
        const int64_t approved = static_cast<int64_t>(static_cast<double>(budget) * 0.6 * d.Unit());
        const int64_t sent = static_cast<int64_t>(static_cast<double>(approved) * 0.5 * d.Unit());
        // Approved stays below 60% of the budget, sent below half of approved, closed below 30% of
        // approved and pending below 20% of the unapproved rest, so the available amount budget -
        // approved - pending is never negative.
        const int64_t pending = static_cast<int64_t>(static_cast<double>(budget - approved) * 0.2 * d.Unit());
        const int64_t closed = static_cast<int64_t>(static_cast<double>(approved) * 0.3 * d.Unit());
        // The order and receipt columns are present for 60% of lines, as the sent amount and half
        // of it.
        const bool ordering = d.Percent(60);
        t << id << budgetCode(b) << kLines[(b + line) % 8] << Minor(budget, c.decimals)
          << Minor(approved, c.decimals) << Minor(sent, c.decimals) << Minor(pending, c.decimals)
          << Minor(closed, c.decimals) << Minor(budget - approved - pending, c.decimals)
          << Maybe(ordering, Minor(sent, c.decimals)) << Maybe(ordering, Part(sent, 0.5, c.decimals));
        t.Send();
      }
    }
    t.End();
  }
  {
    static const char* const kTiers[] = {"Team lead approval", "Manager approval", "Director approval"};
    static const double kFrom[] = {0, 1000, 10000};
    static const double kTo[] = {1000, 10000, 100000};
    static const char* const kRuleCurrencies[] = {"DEM", "FRF", "NLG", "ITL", "ATS", "USD", "GBP", "BEF"};
    Table t(sink, "DOCUMENTRULES", {"DOCUMENTRULEID", "DESCRIPTION", "CURRENCYCODE", "COSTFROM", "COSTTO"});
    for (int64_t i = 0; i < s.documentRules; ++i) {
      // Rules come in threes, one per tier, and each three uses the next of the eight currencies;
      // after 24 rules the cycle repeats with a set number, e.g. i = 30 is Team lead approval in
      // NLG, set 2.
      const Currency& c = Find(kRuleCurrencies[(i / 3) % 8]);
      std::string description = kTiers[i % 3];
      if (i >= 24) description += " (set " + std::to_string(i / 24 + 1) + ")";
      // Tier bounds in marks restated in the currency's minor units and rounded: 1000 marks in DEM
      // is 100000 cents, written 1000.00.
      const auto bound = [&](double marks) {
        return Minor(std::llround(marks * c.perMark * static_cast<double>(Scale(c.decimals))), c.decimals);
      };
      t << i + 1 << description << c.code << bound(kFrom[i % 3]) << bound(kTo[i % 3]);
      t.Send();
    }
    t.End();
  }
  static const char* const kGoods[] = {"Office chairs", "Copier paper", "Laptops", "Toner cartridges",
                                       "Desk lamps", "Filing cabinets", "Monitors", "Printer service",
                                       "Safety shoes", "Pallets", "Cleaning supplies", "Conference catering"};
  const int64_t requisitions = s.openRequisitions + s.closedRequisitions;
  {
    Table t(sink, "REQUISITIONHEADER",
            {"REQUISITIONID", "REQUISITIONERPREFIX", "DESCRIPTION", "CURRENCYCODE", "STATUS"});
    for (int64_t j = 0; j < requisitions; ++j) {
      const Requisition r = RequisitionAt(s, j);
      std::string description = kGoods[j % 12];
      if (r.closed) description += " (closed)";
      // Status 2 for closed requisitions, 1 for open ones.
      t << r.id << r.prefix << description << r.currency->code << static_cast<int64_t>(r.closed ? 2 : 1);
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "REQUISITIONLINE", {"REQUISITIONID", "RequisitionLineNumber", "PRODUCTID", "QUANTITY", "UNITCOST",
                                      "FREIGHT_COST", "DISCOUNTAMOUNT"});
    for (int64_t j = 0; j < requisitions; ++j) {
      const Requisition r = RequisitionAt(s, j);
      const Currency& c = *r.currency;
      for (int line = 1; line <= r.lines; ++line) {
        // The seed r.id * 8 + line keeps different requisitions apart while line numbers stay
        // below 8.
        Dice d(kRequisitionLineSalt, r.id * 8 + line);
        const int64_t cost = Quote(d.Between(2, 2500), c, d);
        // Quantity is 1 to 12; freight is present on half the lines; 30% of lines get a 5%
        // discount.
        t << r.id << static_cast<int64_t>(line) << kFirstProduct + d.Below(products) << 1 + d.Below(12)
          << Minor(cost, c.decimals) << Maybe(d.Percent(50), Amount(d.Between(2.5, 40), c, d, false))
          << (d.Percent(70) ? Minor(0, c.decimals) : Part(cost, 0.05, c.decimals));
        t.Send();
      }
    }
    t.End();
  }
  {
    Table t(sink, "INVOICELINES", {"INVOICELINEID", "INVOICEID", "REQUISITIONREFERENCE", "CURRENCY",
                                   "AMOUNTINVOICECURRENCY", "SHIPPINGCHARGES", "TAXAMOUNT", "AMOUNTHOMECURRENCY",
                                   "AMOUNTORIGINALTRANSACTIONCURRENCY"});
    const Currency& mark = Find("DEM");
    for (int64_t i = 0; i < s.invoiceLines; ++i) {
      Dice d(kInvoiceSalt, i);
      // Each invoice line points at a random requisition, rebuilt so its id, prefix and line count
      // match the requisition tables.
      const Requisition r = RequisitionAt(s, d.Below(requisitions));
      const Currency& c = d.Percent(90) ? *r.currency : AnyCurrency(d);
      const double marks = d.Between(5, 5000);
      const int64_t amount = Quote(marks, c, d, false);
      // Tax is 16% of the invoiced amount, rounded to the currency's unit.
      const int64_t tax = static_cast<int64_t>(std::llround(static_cast<double>(amount) * 0.16));
      // Three lines per invoice from id 900, and references read like 4715-AB-2. The home amount
      // is the drawn mark value in cents, not the quoted amount converted back, so the two can
      // differ slightly.
      t << i + 1 << 900 + i / 3
        << std::to_string(r.id) + "-" + r.prefix + "-" + std::to_string(1 + d.Below(r.lines)) << c.code
        << Minor(amount, c.decimals) << (d.Percent(60) ? Minor(0, c.decimals) : Amount(d.Between(5, 60), c, d, false))
        << Minor(tax, c.decimals) << Minor(std::llround(marks * 100), mark.decimals) << Minor(amount, c.decimals);
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "MODIFY_PRODUCT", {"PRODUCTID", "BUSINESSPARTNERID", "DESCRIPTION"});
    for (int64_t i = 0; i < s.modifiedPrices; ++i) {
      // The product cycles with i and the partner moves on after each full round: with 15
      // products, rows 15-29 belong to the second partner.
      t << kFirstProduct + i % products << kFirstPartner + (i / products) % s.partners
        << std::string("Special ") + kGoods[i % 12];
      t.Send();
    }
    t.End();
  }
  {
    Table t(sink, "MODIFY_PRODPRICE", {"MODIFY_PRODPRICEID", "PRODUCTID", "CURRENCYCODE", "PRICE", "DISCOUNTAMOUNT"});
    for (int64_t i = 0; i < s.modifiedPrices; ++i) {
      Dice d(kModifiedSalt, i);
      // Uses the partner of the MODIFY_PRODUCT row with the same index, so both tables agree on
      // it.
      const Currency& c = *Partner((i / products) % s.partners).currency;
      const int64_t price = Quote(d.Between(2, 2500), c, d);
      t << i + 1 << kFirstProduct + i % products << c.code << Minor(price, c.decimals)
        << (d.Percent(70) ? Minor(0, c.decimals) : Part(price, 0.04, c.decimals));
      t.Send();
    }
    t.End();
  }
}

// Rounds full * n and never goes below least: at n = 0.01 offices are max(10, 50) = 50 and freight
// prices max(3, 10) = 10.
int64_t ScaledCount(double n, int64_t full, int64_t least) {
  return std::max<int64_t>(least, std::llround(static_cast<double>(full) * n));
}

// "de Vries" as the part of a mail address: "de-vries".
std::string MailName(std::string text) {
  text = qv::text::AsciiLower(std::move(text));
  // Only spaces become hyphens; every other character stays.
  std::replace(text.begin(), text.end(), ' ', '-');
  return text;
}

}  // namespace

// Partners and offices equal the named lists, so only named partners and offices appear.
SampleSize SampleSize::Small() {
  SampleSize s;
  s.partners = kNamedPartnerCount;
  s.offices = kNamedOfficeCount;
  s.members = 24;
  s.catalogPrices = 60;
  s.contractLines = 24;
  s.productPrices = 40;
  s.freightPrices = 3;
  s.freightProducts = 8;
  s.customerPrices = 30;
  s.budgets = 6;
  s.documentRules = 9;
  s.openRequisitions = 10;
  s.closedRequisitions = 4;
  s.invoiceLines = 20;
  s.modifiedPrices = 8;
  return s;
}

SampleSize SampleSize::Scaled(double n) {
  // NaN fails both comparisons and is refused as well.
  if (!(n > 0 && n <= 100)) throw std::invalid_argument("the scale must lie above 0 and at most 100");
  SampleSize s;
  // The minimums keep all named partners and offices, the five fixed members, the three named
  // freight prices, the dollar budget 1, one full set of rule tiers and at least one requisition
  // of each kind.
  s.partners = ScaledCount(n, 20000, kNamedPartnerCount);
  s.offices = ScaledCount(n, 5000, kNamedOfficeCount);
  s.members = ScaledCount(n, 20000, 5);
  s.catalogPrices = ScaledCount(n, 1000000, 1);
  s.contractLines = ScaledCount(n, 100000, 1);
  s.productPrices = ScaledCount(n, 200000, 1);
  s.freightPrices = ScaledCount(n, 1000, 3);
  s.freightProducts = ScaledCount(n, 20000, 1);
  s.customerPrices = ScaledCount(n, 500000, 1);
  s.budgets = ScaledCount(n, 20000, 2);
  s.documentRules = ScaledCount(n, 2400, 3);
  s.openRequisitions = ScaledCount(n, 50000, 1);
  s.closedRequisitions = ScaledCount(n, 10000, 1);
  s.invoiceLines = ScaledCount(n, 100000, 1);
  s.modifiedPrices = ScaledCount(n, 50000, 1);
  return s;
}

double ParseSampleScale(const std::string& text) {
  size_t digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.') ++dots;
    else digits = 0, dots = 2;  // anything else is refused below
  }
  // dots is forced to 2 on any other character because a later digit would make digits nonzero
  // again; so an empty text, ".", "1.2.3", "-1" and "1e3" are refused here.
  if (digits == 0 || dots > 1)
    throw std::invalid_argument("--scale needs a decimal number such as 0.01 or 1, not \"" + text + "\"");
  // Read by hand: strtod would follow the locale's decimal separator.
  double value = 0, weight = 0;
  // Before the point weight stays 0 and digits build the whole part; after it each digit adds
  // digit times weight: 12.05 gives 12, plus 0 × 0.1, plus 5 × 0.01. "5." and ".5" are accepted.
  for (char c : text) {
    if (c == '.') {
      weight = 0.1;
    } else if (weight == 0) {
      value = value * 10 + (c - '0');
    } else {
      value += (c - '0') * weight;
      weight /= 10;
    }
  }
  // Texts such as 0 or 0.000 pass the format check but are refused here.
  if (!(value > 0 && value <= 100))
    throw std::invalid_argument("--scale must lie above 0 and at most 100, not \"" + text + "\"");
  return value;
}

// A name matching none of the four writes nothing and raises no error.
void WriteSampleRows(const std::string& dataSource, const SampleSize& size, SampleRowSink& sink) {
  if (dataSource == "QVCommon") WriteCommon(size, sink);
  else if (dataSource == "QListing") WriteListing(size, sink);
  else if (dataSource == "QVendo") WriteSales(size, sink);
  else if (dataSource == "QAcquire") WriteAcquire(size, sink);
}

std::vector<SampleMember> SampleMembers(const SampleSize& size) {
  std::vector<SampleMember> members;
  members.reserve(static_cast<size_t>(size.members));
  // The people every sample has: two buyers and a requisitioner in Berlin, a buyer
  // in Paris, a warehouse clerk without a spend limit, and a partner's buyer.
  members.push_back({"hwagner", "Hanna", "Wagner", "Berlin", 5000, 2, {"Q-Vendo", "Q-Acquire"}, std::nullopt, "Buyer"});
  members.push_back({"kbauer", "Klaus", "Bauer", "Berlin", 1200, 3, {"Q-Acquire"}, std::nullopt, "Requisitioner"});
  members.push_back({"amartin", "Alain", "Martin", "Paris", 20000, 2, {"Q-Vendo"}, std::nullopt, "Buyer"});
  members.push_back({"lschmidt", "Lena", "Schmidt", "Warehouse Bonn", std::nullopt, 3, {}, std::nullopt, ""});
  members.push_back({"pvogel", "Peter", "Vogel", "Berlin", 800, 6, {}, kFirstPartner, "External"});
  // The fixed names are reserved so that a generated member with the same name gets a numbered
  // one.
  std::set<std::string> taken;
  for (const SampleMember& m : members) taken.insert(m.cn);
  // A size below five keeps only the first fixed members and generates none.
  members.resize(std::min<size_t>(members.size(), static_cast<size_t>(size.members)));
  static const int64_t kLimits[] = {250, 500, 1000, 1500, 2000, 2500, 5000, 7500, 10000, 25000, 50000};
  for (int64_t j = static_cast<int64_t>(members.size()); j < size.members; ++j) {
    Dice d(kMemberSalt, j);
    // Berlin keeps the people above; the others are spread over the other offices.
    const int64_t officeIndex = size.offices <= 1 ? 0 : 1 + (j + d.Below(size.offices)) % (size.offices - 1);
    const OfficeRow office = Office(officeIndex);
    SampleMember m;
    std::tie(m.givenName, m.sn) = Person(office.place->country, d);
    std::string base;
    base += m.givenName.substr(0, 1);
    // The cn is the given initial plus the surname's letters, lowercased: Daan de Vries gives
    // ddevries; a taken cn gets 2, 3 and so on until it is free.
    for (char c : m.sn)
      if (std::isalpha(static_cast<unsigned char>(c))) base += c;
    base = qv::text::AsciiLower(std::move(base));
    m.cn = base;
    for (int k = 2; !taken.insert(m.cn).second; ++k) m.cn = base + std::to_string(k);
    m.office = office.description;
    const int roll = static_cast<int>(d.Below(100));
    // 10% of members get no limit (rolls 0-9) and 3% a limit of 0 (rolls 10-12); the rest a round
    // figure in the office's money.
    if (roll >= 10) {
      const Currency& c = Find(office.place->currency);
      // A limit in the office's money, in round figures of that money.
      const double units = static_cast<double>(d.Pick(kLimits)) * c.perMark;
      int64_t step = 1;
      while (units / static_cast<double>(step) >= 100) step *= 10;
      m.spendLimit = roll < 13 ? 0 : std::llround(units / static_cast<double>(step)) * step;
    }
    // 30% buyers with both apps, 60% requisitioners, 10% external users tied to a random partner
    // id.
    const int kind = static_cast<int>(d.Below(10));
    if (kind < 3) {
      m.userType = 2, m.apps = {"Q-Vendo", "Q-Acquire"}, m.profile = "Buyer";
    } else if (kind < 9) {
      m.userType = 3, m.apps = {"Q-Acquire"}, m.profile = "Requisitioner";
    } else {
      m.userType = 6, m.partner = kFirstPartner + d.Below(size.partners), m.profile = "External";
    }
    members.push_back(std::move(m));
  }
  return members;
}

// Builds one entry per member, separated by blank lines, writing optional attributes only when
// present.
std::string SampleMembersLdif(const SampleSize& size) {
  std::string ldif;
  int64_t n = 0;
  for (const SampleMember& m : SampleMembers(size)) {
    ++n;
    // Seeded with -n so a GUID never shares a seed with the member rows, which use non-negative j
    // under the same salt.
    Dice d(kMemberSalt, -n);
    char guid[64];
    // Laid out as a braced random (version 4) UUID: the third group starts with 4 and the fourth
    // has its top two bits set to 10.
    std::snprintf(guid, sizeof guid, "{%08llX-%04llX-4%03llX-%04llX-%012llX}",
                  static_cast<unsigned long long>(d.Next() & 0xffffffffULL),
                  static_cast<unsigned long long>(d.Next() & 0xffffULL),
                  static_cast<unsigned long long>(d.Next() & 0xfffULL),
                  static_cast<unsigned long long>(0x8000 | (d.Next() & 0x3fffULL)),
                  static_cast<unsigned long long>(d.Next() & 0xffffffffffffULL));
    ldif += "dn: cn=" + m.cn + ",ou=Members,o=Q-Velora\nobjectClass: Member\ncn: " + m.cn + "\ngivenName: " +
            m.givenName + "\nsn: " + m.sn + "\nmail: " + MailName(m.givenName) + "." + MailName(m.sn) + "@example.com\n";
    ldif += "AdminOffice: " + m.office + "\n";
    // Tests presence, not value, so a limit of 0 is still written.
    if (m.spendLimit) ldif += "SpendLimit: " + std::to_string(*m.spendLimit) + "\n";
    ldif += "QVUserType: " + std::to_string(m.userType) + "\n";
    for (const std::string& app : m.apps) ldif += "QVApps: " + app + "\n";
    if (m.partner) ldif += "BusinessPartnerID: " + std::to_string(*m.partner) + "\n";
    ldif += std::string("GUID: ") + guid + "\n";
    // Members with an empty profile get no profile line.
    if (!m.profile.empty()) ldif += "ProfileCN: " + m.profile + "\n";
    ldif += "\n";
  }
  return ldif;
}

}  // namespace qvsite
