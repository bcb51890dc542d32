// Recordsets: detached query results and in-memory sets (defined fields, added
// rows, sorting), read with ADO's navigation and field access.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

#include "db_impl.h"

namespace qv::db {

using detail::IEquals;
using detail::Raise;

namespace {

// Raised by requireCurrent and MoveNext whenever the position is outside the rows.
const char* const kNoCurrentRecord =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";
const char* const kMultipleStep = "Multiple-step operation generated errors. Check each status value.";
constexpr int32_t kNotUpdatable = static_cast<int32_t>(0x800A0CB3u);  // adErrFeatureNotAvailable

}  // namespace

Recordset::Recordset() = default;
Recordset::~Recordset() = default;

// Replaces the fields and rows, stands on the first row and marks the set read-only, so AddNew,
// SetValue and Update refuse a query result.
void Recordset::setResult(std::vector<FieldInfo> fields, std::vector<std::vector<Variant>> rows) {
  fields_ = std::move(fields);
  rows_ = std::move(rows);
  pos_ = 0;
  open_ = true;
  readOnly_ = true;
}

// The connection lives only for this call and is closed on both the success and the failure path;
// the returned set keeps its rows after the close.
RecordsetPtr Recordset::Open(const std::string& sql, const std::string& connectionString) {
  Connection cnn;
  cnn.Open(connectionString);
  RecordsetPtr rs;
  try {
    rs = cnn.Query(sql);
  } catch (...) {
    cnn.Close();
    throw;
  }
  cnn.Close();
  return rs;
}

void Recordset::requireOpen() const {
  if (!open_)
    Raise(err::ObjectClosed, "Operation is not allowed when the object is closed.");
}

// A current record needs 0 <= pos_ < row count: with 3 rows, pos_ 3 is EOF and raises.
void Recordset::requireCurrent() const {
  requireOpen();
  if (pos_ < 0 || pos_ >= static_cast<int64_t>(rows_.size())) Raise(err::BofOrEof, kNoCurrentRecord);
}

// The lookup ignores case and takes the first match; a missing name raises ItemNotFound.
size_t Recordset::fieldIndex(const std::string& name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (IEquals(fields_[i].name, name)) return i;
  Raise(err::ItemNotFound, "Item cannot be found in the collection corresponding to the requested "
                           "name or ordinal.");
}

// An empty set is EOF and BOF at once, whatever pos_ holds.
bool Recordset::IsEOF() const {
  requireOpen();
  return rows_.empty() || pos_ >= static_cast<int64_t>(rows_.size());
}

bool Recordset::BOF() const {
  requireOpen();
  return rows_.empty() || pos_ < 0;
}

void Recordset::MoveFirst() {
  requireOpen();
  pos_ = 0;  // on an empty set this is the end, as both BOF and EOF
}

// The last row may step on to EOF, but a second step from there raises: with 2 rows, pos_ goes 1
// to 2, and the next call fails.
void Recordset::MoveNext() {
  requireOpen();
  if (pos_ >= static_cast<int64_t>(rows_.size())) Raise(err::BofOrEof, kNoCurrentRecord);
  ++pos_;
}

// The name is checked before the position, so an unknown field reports ItemNotFound even at EOF.
Variant Recordset::Value(const std::string& fieldName) const {
  requireOpen();
  size_t i = fieldIndex(fieldName);
  requireCurrent();
  return rows_[static_cast<size_t>(pos_)][i];
}

int32_t Recordset::RecordCount() const {
  requireOpen();
  return static_cast<int32_t>(rows_.size());
}

int32_t Recordset::State() const { return open_ ? adStateOpen : adStateClosed; }

// Fields stay defined after Close, so OpenInMemory can reopen with the same fields; closing a
// closed set raises.
void Recordset::Close() {
  requireOpen();
  open_ = false;
  rows_.clear();
  pos_ = 0;
}

const std::vector<FieldInfo>& Recordset::Fields() const { return fields_; }

// ---- in-memory sets ----

void Recordset::AppendField(const std::string& name, DataType type, int32_t definedSize,
                            int32_t attributes) {
  // Fields can only be defined while the set is closed, and names must be unique without regard to
  // case.
  if (open_)
    Raise(kNotUpdatable, "Operation is not allowed when the object is open.");
  if (name.empty()) Raise(err::InvalidArgument, "A field needs a name.");
  for (const auto& f : fields_)
    if (IEquals(f.name, name)) Raise(err::InvalidArgument, "The field \"" + name + "\" is defined twice.");
  fields_.push_back(FieldInfo{name, type, definedSize, attributes});
}

// The set opens with no rows, so it is at EOF until the first AddNew; unlike setResult it is
// writable.
void Recordset::OpenInMemory() {
  if (open_) Raise(kNotUpdatable, "Operation is not allowed when the object is open.");
  if (fields_.empty()) Raise(err::InvalidArgument, "The recordset has no fields.");
  rows_.clear();
  pos_ = 0;
  open_ = true;
  readOnly_ = false;
}

void Recordset::AddNew() {
  requireOpen();
  if (readOnly_)
    Raise(kNotUpdatable, "Current Recordset does not support updating. This may be a limitation of "
                         "the provider, or of the selected locktype.");
  std::vector<Variant> row;
  row.reserve(fields_.size());
  for (const auto& f : fields_) {
    // A field is nullable only with adFldIsNullable set and attributes not -1; other new cells
    // start Empty.
    bool nullable = f.attributes != -1 && (f.attributes & adFldIsNullable);
    row.push_back(nullable ? Variant::null() : Variant());
  }
  rows_.push_back(std::move(row));
  // The new row becomes the current one, so SetValue calls that follow fill it.
  pos_ = static_cast<int64_t>(rows_.size()) - 1;
}

namespace {

Variant Convert(const FieldInfo& f, const Variant& v) {
  if (v.isNull() || v.isEmpty()) {
    // -1 is "unspecified": such a field takes no Null, as an ADO field without
    // adFldIsNullable.
    bool nullable = f.attributes != -1 && (f.attributes & adFldIsNullable);
    // An adVariant field takes Null even without adFldIsNullable; Empty input is stored as Null as
    // well.
    if (!nullable && f.type != adVariant) Raise(err::DataConversion, kMultipleStep);
    return Variant::null();
  }
  if (v.isArray() || v.isObject()) {
    if (f.type == adVariant) return v;
    Raise(err::DataConversion, kMultipleStep);
  }
  try {
    switch (f.type) {
      case adVarChar:
      case adVarWChar:
      case adLongVarChar: {
        std::string s = v.toString();
        // definedSize limits the text's byte length, and 0 or less means no limit: with
        // definedSize 5, "abcdef" (6 bytes) raises.
        if (f.definedSize > 0 && s.size() > static_cast<size_t>(f.definedSize))
          Raise(err::DataConversion, kMultipleStep);
        return Variant(std::move(s));
      }
      case adSmallInt:
        return Variant(v.toInteger());
      case adInteger:
        return Variant(v.toLong());
      case adBigInt: {
        double d = v.toDouble();
        // In the default rounding mode std::nearbyint sends a half to the even neighbour, so 2.5
        // becomes 2. Values within int32 are stored as int32, and 3e9 stays a double.
        if (d != std::nearbyint(d)) d = std::nearbyint(d);
        if (d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())
          return Variant(static_cast<int32_t>(d));
        return Variant(d);
      }
      case adDouble:
      case adNumeric:
        return Variant(v.toDouble());
      case adCurrency:
        return Variant(v.toCurrency());
      case adDate:
      case adDBTimeStamp:
        return Variant(v.toDate());
      case adBoolean:
        return Variant(v.toBool());
      default:
        return v;
    }
  } catch (const ComError& e) {
    // A DataConversion passes through unchanged; any other ComError from a conversion becomes
    // DataConversion with the multiple-step text.
    if (e.number() == err::DataConversion) throw;
    Raise(err::DataConversion, kMultipleStep);
  }
}

}  // namespace

void Recordset::SetValue(const std::string& fieldName, const Variant& value) {
  requireOpen();
  if (readOnly_)
    Raise(kNotUpdatable, "Current Recordset does not support updating. This may be a limitation of "
                         "the provider, or of the selected locktype.");
  size_t i = fieldIndex(fieldName);
  requireCurrent();
  // The value is converted before it is stored, so a failed conversion leaves the cell as it was.
  rows_[static_cast<size_t>(pos_)][i] = Convert(fields_[i], value);
}

// Update stores nothing, since SetValue already wrote the cell; it only checks that the set is
// writable and has a current record.
void Recordset::Update() {
  requireOpen();
  if (readOnly_)
    Raise(kNotUpdatable, "Current Recordset does not support updating. This may be a limitation of "
                         "the provider, or of the selected locktype.");
  requireCurrent();
}

namespace {

// Order of two field values: Null (and Empty) first, numbers by value, texts
// without regard to case, dates by time.
int Compare(const Variant& a, const Variant& b) {
  bool an = a.isNull() || a.isEmpty(), bn = b.isNull() || b.isEmpty();
  // Null and Empty are equal to each other and sort before every other value.
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  if (a.isString() && b.isString()) {
    return text::CompareNoCase(std::get<std::string>(a.storage()), std::get<std::string>(b.storage()));
  }
  // Dates compare by serial and numbers by their double, so a date against a number compares the
  // serial with the number.
  auto num = [](const Variant& v, double& out) {
    if (const auto* d = std::get_if<Date>(&v.storage())) {
      out = d->serial;
      return true;
    }
    if (v.isNumeric()) {
      out = v.toDouble();
      return true;
    }
    return false;
  };
  double x, y;
  if (num(a, x) && num(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
  // Mixed kinds: by their texts.
  std::string sx, sy;
  try {
    sx = a.toString();
    sy = b.toString();
  } catch (const ComError&) {
    return 0;
  }
  return sx < sy ? -1 : (sx > sy ? 1 : 0);
}

}  // namespace

void Recordset::Sort(const std::string& sortText) {
  requireOpen();
  struct Key {
    size_t index;
    bool descending;
  };
  std::vector<Key> keys;
  std::stringstream in(sortText);
  std::string part;
  // Each comma-separated part is "name [ASC|DESC]", and blank parts are skipped; every key is
  // checked before any row moves, so a bad key leaves the order as it was.
  while (std::getline(in, part, ',')) {
    std::vector<std::string> words;
    std::stringstream ws(part);
    std::string w;
    while (ws >> w) words.push_back(w);
    if (words.empty()) continue;
    bool desc = false;
    if (words.size() > 2 ||
        (words.size() == 2 && !IEquals(words[1], "ASC") && !IEquals(words[1], "DESC")))
      Raise(err::InvalidArgument, "The sort order \"" + sortText + "\" is not valid.");
    if (words.size() == 2) desc = IEquals(words[1], "DESC");
    std::string name = words[0];
    // Brackets are stripped from a single word: "[Price] desc" sorts by Price descending. A name
    // with a space splits into two words and raises.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    keys.push_back(Key{fieldIndex(name), desc});
  }
  // The stable sort keeps rows with equal keys in their previous order; with no keys, nothing
  // moves.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [&](const std::vector<Variant>& a, const std::vector<Variant>& b) {
                     for (const Key& k : keys) {
                       int c = Compare(a[k.index], b[k.index]);
                       if (c != 0) return k.descending ? c > 0 : c < 0;
                     }
                     return false;
                   });
  // After sorting, the first row is the current one.
  pos_ = 0;
}

}  // namespace qv::db
