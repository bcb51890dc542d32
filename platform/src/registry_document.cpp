// The .reg document: parsing, the key tree it describes, formatting of values and
// the line-preserving changes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "registry_document.h"
#include "qv/text.h"

namespace qv::reg::detail {
namespace {

// Reads a registry export file into a list of chunks: blank or comment lines, key sections and
// value entries, each keeping its exact physical text. It then replays those chunks into a
// case-insensitive tree of Nodes for lookups. Parse detects the encoding and header, splits the
// text into lines, joins backslash-continued values and classifies each line; Rebuild applies
// sections and values in file order, honouring key and value deletions. The change methods edit
// the chunk list in place so untouched lines keep their text, then update or rebuild the tree.
// Serialize joins header and raw chunk text and re-encodes it with the file's own encoding and
// BOM.
constexpr const char* kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char* kHeader4 = "REGEDIT4";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string TrimRight(const std::string& s) { return std::string(text::TrimEnd(s)); }

std::string Trim(const std::string& s) { return std::string(text::Trim(s)); }

// These types carry text whose bytes are converted between the file's encoding and the UTF-8 kept
// in memory.
bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == 1;
}

bool IsBlankRaw(const std::string& raw) { return Trim(raw).empty(); }

bool StartsWithCI(const std::string& s, size_t pos, std::string_view prefix) {
  // Compares case-insensitively the prefix.size() characters at pos; false when fewer than that
  // remain.
  return s.size() - pos >= prefix.size() && text::EqualsNoCase(std::string_view(s).substr(pos, prefix.size()), prefix);
}

// Whether a value line continues on the next one: it ends, outside of quotes and
// before any comment, with a backslash.
bool EndsWithContinuation(const std::string& line) {
  bool quoted = false;
  size_t end = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      // A semicolon outside quotes starts a comment, which ends the scan.
      end = i;
      break;
    }
  }
  // An unclosed quote means any trailing backslash belongs to text, so the line does not continue.
  if (quoted) return false;
  std::string body = TrimRight(line.substr(0, end));
  return !body.empty() && body.back() == '\\' && end == line.size();
}

// Cursor over one trimmed logical line. pos_ is public so Parse can step over single characters
// such as "@" and "=" itself; Fail throws with the file name and line number.
class LineParser {
 public:
  LineParser(const std::string& text, const std::string& file, int line)
      : s_(text), file_(file), line_(line) {}

  [[noreturn]] void Fail(const std::string& what) const {
    throw RegError(ERROR_BADDB, "registry file " + file_ + ", line " + std::to_string(line_) +
                                    ": " + what);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  // Starts at the opening quote and leaves pos_ just after the closing one. Only
  // backslash-backslash and backslash-quote are unescaped; any other backslash is kept literally,
  // so a backslash followed by n stays two characters.
  std::string Quoted(const char* what) {
    // at the opening quote
    ++pos_;
    std::string out;
    while (true) {
      if (AtEnd()) Fail(std::string("unterminated ") + what + " (missing closing \")");
      char c = s_[pos_++];
      if (c == '"') break;
      // A backslash as the last character is kept; the next pass then hits the end and fails as
      // unterminated.
      if (c == '\\' && !AtEnd()) {
        char n = s_[pos_];
        if (n == '\\' || n == '"') {
          out += n;
          ++pos_;
          continue;
        }
      }
      out += c;
    }
    return out;
  }

  // The rest of the line after the data: blanks and an optional comment.
  void ExpectEnd() {
    SkipSpace();
    if (!AtEnd() && Peek() != ';') Fail("unexpected text after the value" + What());
  }

  // Reads comma-separated hex bytes up to the end or a comment. "a,1f" gives 0x0a then 0x1f; no
  // bytes gives an empty vector, and a trailing comma just ends the list.
  std::vector<BYTE> HexBytes() {
    std::vector<BYTE> out;
    while (true) {
      SkipSpace();
      if (AtEnd() || Peek() == ';') break;
      int h = text::HexDigitValue(Peek());
      if (h < 0) Fail("invalid hex byte" + What());
      ++pos_;
      // A byte may have a single digit; the second is only consumed when it is a hex digit.
      int l = AtEnd() ? -1 : text::HexDigitValue(Peek());
      int v = h;
      if (l >= 0) {
        v = h * 16 + l;
        ++pos_;
      }
      out.push_back(static_cast<BYTE>(v));
      SkipSpace();
      if (AtEnd() || Peek() == ';') break;
      if (Peek() != ',') Fail("expected \",\" between hex bytes" + What());
      ++pos_;
    }
    return out;
  }

  // Names the value in messages; its data is never repeated (it may be a password).
  std::string What() const { return named_ ? " of value \"" + name_ + "\"" : std::string(); }
  void Named(const std::string& n) {
    named_ = true;
    // The default value, whose name is empty, is shown in messages as @.
    name_ = n.empty() ? "@" : n;
  }

  size_t pos_ = 0;

 private:
  bool named_ = false;
  std::string name_;
  // s_ and file_ are references, so the parser must not outlive the strings it was built from.
  const std::string& s_;
  const std::string& file_;
  int line_;
};

std::vector<BYTE> ToBytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }
std::string FromBytes(const std::vector<BYTE>& b) { return std::string(b.begin(), b.end()); }

// Text bytes of a hex(1)/hex(2)/hex(7) value in the file to the UTF-8 the calls return.
std::vector<BYTE> StringBytesIn(const std::vector<BYTE>& raw, bool v5, Encoding enc) {
  // Version 5 files hold string data in hex as UTF-16LE. REGEDIT4 files hold it as 8-bit text,
  // read as ANSI when the file is ANSI or the bytes are not valid UTF-8.
  std::string s = FromBytes(raw);
  if (v5) return ToBytes(Utf16LeToUtf8(s));
  if (enc == Encoding::Ansi || !IsValidUtf8(s)) return ToBytes(AnsiToUtf8(s));
  return raw;
}

std::vector<BYTE> StringBytesOut(const std::vector<BYTE>& utf8, bool v5, Encoding enc,
                                 const std::string& file) {
  std::string s = FromBytes(utf8);
  // Reverse of StringBytesIn: UTF-16LE for version 5, ANSI for an ANSI file, and the UTF-8 bytes
  // unchanged otherwise.
  if (v5) return ToBytes(Utf8ToUtf16Le(s));
  if (enc == Encoding::Ansi) return ToBytes(Utf8ToAnsi(s, file));
  return utf8;
}

// Prefixes backslash and double quote with a backslash, the only two escapes Quoted undoes, so
// text without line breaks survives a round trip.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// ---- Node ----

Node* Node::kid(const std::string& anyCaseName) const {
  // index is keyed by the folded name, so lookups ignore case while kids owns the nodes with their
  // first spelling.
  auto it = index.find(Fold(anyCaseName));
  return it == index.end() ? nullptr : it->second;
}

Node* Node::addKid(const std::string& kidName) {
  // An existing child that matches in any case is returned as it is, keeping its original
  // spelling.
  if (Node* k = kid(kidName)) return k;
  auto n = std::make_unique<Node>();
  n->name = kidName;
  Node* p = n.get();
  kids.push_back(std::move(n));
  index[Fold(kidName)] = p;
  return p;
}

void Node::removeKid(const std::string& anyCaseName) {
  std::string f = Fold(anyCaseName);
  auto it = index.find(f);
  if (it == index.end()) return;
  Node* p = it->second;
  index.erase(it);
  // Dropping the owning unique_ptr destroys the whole subtree; the index entry is removed first so
  // it never points to a freed node.
  kids.erase(std::remove_if(kids.begin(), kids.end(), [&](auto& k) { return k.get() == p; }),
             kids.end());
}

const Value* Node::value(const std::string& anyCaseName) const {
  std::string f = Fold(anyCaseName);
  // Linear scan comparing folded names, so "Path" finds a value stored as "PATH".
  for (const Value& v : values) {
    if (Fold(v.name) == f) return &v;
  }
  return nullptr;
}

void Node::setValue(const Value& v) {
  std::string f = Fold(v.name);
  // A match keeps its stored name spelling and only takes the new type and data; new names are
  // appended, so order follows first appearance.
  for (Value& old : values) {
    if (Fold(old.name) == f) {
      old.type = v.type;
      old.data = v.data;
      return;
    }
  }
  values.push_back(v);
}

bool Node::removeValue(const std::string& anyCaseName) {
  std::string f = Fold(anyCaseName);
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const Value& v) { return Fold(v.name) == f; });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

// ---- formatting ----

void CheckName(const std::string& name, const char* what) {
  // A NUL, CR or LF would break the one-line key and value formats. The explicit length 3 keeps
  // the NUL in the search set.
  if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw RegError(ERROR_INVALID_PARAMETER,
                   std::string("a registry ") + what + " name cannot contain a line break");
  }
}

// Chooses the most readable form. Quoted text is used for REG_SZ without NUL or line breaks, and
// dword: for a 4-byte REG_DWORD. Everything else becomes hex: for REG_BINARY or hex(N): for other
// types, with string types re-encoded first.
std::string FormatValueLine(const Value& v, bool v5, Encoding enc, const std::string& eol,
                            const std::string& file) {
  CheckName(v.name, "value");
  std::string line = v.name.empty() ? "@=" : "\"" + Escape(v.name) + "\"=";
  if (v.type == REG_SZ) {
    std::string text = FromBytes(v.data);
    // The stored terminator is dropped because the quoted form implies it; Parse appends it again.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    // Text with an inner NUL or a line break cannot be quoted and falls through to hex(1):.
    if (text.find_first_of(std::string("\0\r\n", 3)) == std::string::npos) {
      return line + "\"" + Escape(text) + "\"";
    }
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    // The data is little-endian: bytes 78 56 34 12 print as dword:12345678.
    uint32_t d = static_cast<uint32_t>(v.data[0]) | (static_cast<uint32_t>(v.data[1]) << 8) |
                 (static_cast<uint32_t>(v.data[2]) << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    return line + buf;
  }
  std::vector<BYTE> bytes = v.data;
  if (IsStringType(v.type)) bytes = StringBytesOut(v.data, v5, enc, file);
  if (v.type == REG_BINARY) {
    line += "hex:";
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    line += buf;
  }
  // regedit's wrapping: lines of at most 80 characters, continued with "\" and
  // indented by two blanks.
  std::string out;
  std::string cur = line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    bool last = i + 1 == bytes.size();
    std::string piece = std::string(buf) + (last ? "" : ",");
    // The extra 1 reserves room for the backslash a wrap would add. With cur at 77 characters,
    // "ab," plus 1 gives 81 > 80, so the line breaks first; a final "ab" at 77 gives 79 and fits.
    if (cur.size() + piece.size() + (last ? 0 : 1) > 80) {
      out += cur + "\\" + eol;
      // Continuation lines start with two blanks, which Parse strips when joining.
      cur = "  ";
    }
    cur += piece;
  }
  return out + cur;
}

std::string Document::FormatValue(const Value& v) const {
  return FormatValueLine(v, v5_, enc_, eol_, fileName_);
}

// ---- parsing ----

Document Document::Empty() {
  // No header is set; EnsureHeader writes one on the first change.
  Document d;
  d.Rebuild();
  return d;
}

Document Document::Parse(const std::string& bytes, const std::string& file) {
  Document d;
  d.fileName_ = file;
  std::string text;
  // BOM checks come first. FF FE is UTF-16LE, FE FF is rejected, and EF BB BF is UTF-8; bom_
  // records that a BOM must be written back.
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    d.enc_ = Encoding::Utf16Le;
    d.bom_ = true;
    if (bytes.size() % 2 != 0) {
      throw RegError(ERROR_BADDB, "registry file " + file +
                                      ": UTF-16 text with an odd number of bytes (truncated file?)");
    }
    text = Utf16LeToUtf8(bytes.substr(2));
  } else if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
             static_cast<uint8_t>(bytes[1]) == 0xFF) {
    throw RegError(ERROR_BADDB, "registry file " + file +
                                    ": UTF-16 big-endian files are not supported; save it as "
                                    "UTF-16 little-endian or UTF-8");
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    d.enc_ = Encoding::Utf8;
    d.bom_ = true;
    text = bytes.substr(3);
  } else if (bytes.size() >= 4 && bytes[1] == '\0' && bytes[3] == '\0' && bytes[0] != '\0') {
    d.enc_ = Encoding::Utf16Le;  // UTF-16 without its BOM
    if (bytes.size() % 2 != 0) {
      throw RegError(ERROR_BADDB, "registry file " + file +
                                      ": UTF-16 text with an odd number of bytes (truncated file?)");
    }
    text = Utf16LeToUtf8(bytes);
  } else if (IsValidUtf8(bytes)) {
    text = bytes;
  } else {
    d.enc_ = Encoding::Ansi;
    text = AnsiToUtf8(bytes);
  }

  // Physical lines with their terminators.
  std::vector<std::string> lines;
  // Each line keeps its '\n', so concatenating the raw texts reproduces the file byte for byte.
  for (size_t p = 0; p < text.size();) {
    size_t nl = text.find('\n', p);
    size_t e = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(p, e - p));
    p = e;
  }
  // Strips LF and then one CR, giving the line text for both CRLF and LF files.
  auto content = [](const std::string& l) {
    std::string c = l;
    if (!c.empty() && c.back() == '\n') c.pop_back();
    if (!c.empty() && c.back() == '\r') c.pop_back();
    return c;
  };

  if (Trim(text).empty()) {
    // An empty file reads as an empty registry; the first write adds the header.
    d.Rebuild();
    return d;
  }
  // The header must match exactly after trimming, including case.
  std::string first = Trim(content(lines[0]));
  if (first == kHeader5) {
    d.v5_ = true;
  } else if (first == kHeader4) {
    d.v5_ = false;
  } else {
    throw RegError(ERROR_BADDB, "registry file " + file +
                                    ", line 1: not a registry file (the first line must be \"" +
                                    kHeader5 + "\" or \"" + kHeader4 + "\")");
  }
  // The header keeps its terminator, and eol_ is taken from it so added lines match the file's
  // style.
  d.header_ = lines[0];
  if (d.header_.size() >= 2 && d.header_.compare(d.header_.size() - 2, 2, "\r\n") == 0) {
    d.eol_ = "\r\n";
  } else if (!d.header_.empty() && d.header_.back() == '\n') {
    d.eol_ = "\n";
  } else {
    // A file that is only the header, without a newline, defaults to CRLF for UTF-16 and LF
    // otherwise.
    d.eol_ = d.enc_ == Encoding::Utf16Le ? "\r\n" : "\n";
  }

  // After a [-...] line this is also true, so values there parse but Rebuild ignores them.
  bool inSection = false;
  for (size_t i = 1; i < lines.size();) {
    // 1-based number of the chunk's first physical line, used in errors.
    int lineNo = static_cast<int>(i) + 1;
    std::string c = content(lines[i]);
    std::string t = Trim(c);
    Chunk ch;
    ch.line = lineNo;
    // Blank and comment lines are kept verbatim as Trivia.
    if (t.empty() || t[0] == ';') {
      ch.kind = ChunkKind::Trivia;
      ch.raw = lines[i++];
      d.chunks_.push_back(std::move(ch));
      continue;
    }
    LineParser lp(t, file, lineNo);
    if (t[0] == '[') {
      // The last ']' closes the key, so a key name may contain ']'. Only blanks or a comment may
      // follow it.
      size_t close = t.rfind(']');
      if (close == std::string::npos) lp.Fail("a key line must end with \"]\"");
      std::string rest = Trim(t.substr(close + 1));
      if (!rest.empty() && rest[0] != ';') lp.Fail("unexpected text \"" + rest + "\" after the key");
      std::string inner = t.substr(1, close - 1);
      ch.kind = ChunkKind::Section;
      if (!inner.empty() && inner[0] == '-') {
        ch.deleteKey = true;
        inner.erase(0, 1);
      }
      Path path;
      size_t p = 0;
      // Splits on backslashes. "[HKEY_CURRENT_USER\Software\]" accepts its trailing backslash, but
      // an empty part elsewhere, as in a doubled backslash, fails.
      while (true) {
        size_t bs = inner.find('\\', p);
        std::string part = inner.substr(p, bs == std::string::npos ? std::string::npos : bs - p);
        if (part.empty()) {
          if (bs == std::string::npos && !path.empty()) break;  // a trailing "\"
          lp.Fail("empty key name in \"[" + t.substr(1, close - 1) + "]\"");
        }
        path.push_back(part);
        if (bs == std::string::npos) break;
        p = bs + 1;
      }
      // The root is stored in its canonical spelling, so sections naming the same root compare
      // equal.
      std::string root = CanonicalRoot(path[0]);
      if (root.empty()) lp.Fail("unknown root key \"" + path[0] + "\"");
      path[0] = root;
      ch.path = std::move(path);
      // key is what LiveSections and DeleteTree compare sections by.
      ch.key = PathKey(ch.path);
      ch.raw = lines[i++];
      inSection = true;
      d.chunks_.push_back(std::move(ch));
      continue;
    }
    // A value, possibly continued over several lines.
    ch.kind = ChunkKind::Value;
    std::string logical = c;
    ch.raw = lines[i++];
    // Joins continued lines: strips trailing blanks and the backslash, then drops the next line's
    // leading blanks. "hex:01,\" plus "  02" becomes "hex:01,02", while raw collects both physical
    // lines.
    while (EndsWithContinuation(logical) && i < lines.size()) {
      logical = TrimRight(logical);
      logical.pop_back();
      std::string next = content(lines[i]);
      size_t b = 0;
      while (b < next.size() && IsSpace(next[b])) ++b;
      logical += next.substr(b);
      ch.raw += lines[i++];
    }
    std::string lt = Trim(logical);
    LineParser vp(lt, file, lineNo);
    if (!inSection) vp.Fail("value outside of any key (a \"[HKEY_...]\" line must come first)");
    // @ names the default value, which is stored with an empty name.
    if (vp.Peek() == '@') {
      ch.value.name.clear();
      ++vp.pos_;
    } else if (vp.Peek() == '"') {
      ch.value.name = vp.Quoted("value name");
    } else {
      vp.Fail("expected a value name in double quotes or @");
    }
    vp.Named(ch.value.name);
    vp.SkipSpace();
    if (vp.Peek() != '=') vp.Fail("expected \"=\" after the value name");
    ++vp.pos_;
    vp.SkipSpace();
    // "name"=- marks the value for deletion and carries no data.
    if (vp.Peek() == '-') {
      ++vp.pos_;
      ch.deleteValue = true;
    } else if (vp.Peek() == '"') {
      std::string s = vp.Quoted("text");
      ch.value.type = REG_SZ;
      ch.value.data = ToBytes(s);
      // Quoted text is stored as REG_SZ with a NUL terminator, matching what SetValue stores.
      ch.value.data.push_back(0);
    } else if (StartsWithCI(lt, vp.pos_, "dword:")) {
      vp.pos_ += 6;
      vp.SkipSpace();
      uint32_t v = 0;
      int digits = 0;
      while (!vp.AtEnd() && text::HexDigitValue(vp.Peek()) >= 0) {
        v = (v << 4) | static_cast<uint32_t>(text::HexDigitValue(vp.Peek()));
        ++vp.pos_;
        ++digits;
      }
      // At most 8 digits, so the shift never drops bits: dword:ff gives 255, while a 9-digit value
      // fails.
      if (digits == 0 || digits > 8) vp.Fail("a dword needs 1 to 8 hex digits");
      ch.value = Value::dword(ch.value.name, v);
    } else if (StartsWithCI(lt, vp.pos_, "hex:")) {
      vp.pos_ += 4;
      ch.value.type = REG_BINARY;
      ch.value.data = vp.HexBytes();
    } else if (StartsWithCI(lt, vp.pos_, "hex(")) {
      vp.pos_ += 4;
      uint32_t type = 0;
      int digits = 0;
      while (!vp.AtEnd() && text::HexDigitValue(vp.Peek()) >= 0) {
        type = (type << 4) | static_cast<uint32_t>(text::HexDigitValue(vp.Peek()));
        ++vp.pos_;
        if (++digits > 8) vp.Fail("value type in hex(...) too long");
      }
      if (digits == 0 || vp.Peek() != ')') vp.Fail("expected hex(N): with a hex type number");
      ++vp.pos_;
      if (vp.Peek() != ':') vp.Fail("expected \":\" after hex(N)");
      ++vp.pos_;
      ch.value.type = type;
      ch.value.data = vp.HexBytes();
      // String types are turned into UTF-8 here, so the tree always holds UTF-8 text.
      if (IsStringType(type)) ch.value.data = StringBytesIn(ch.value.data, d.v5_, d.enc_);
    } else {
      vp.Fail("unrecognised data" + vp.What() + " (expected \"text\", dword:, hex:, hex(N): or -)");
    }
    vp.ExpectEnd();
    // The folded name is cached so SetValue and DeleteValue can match lines without folding again.
    ch.foldName = Fold(ch.value.name);
    d.chunks_.push_back(std::move(ch));
  }
  d.Rebuild();
  return d;
}

std::string Document::Serialize() const {
  std::string text = header_;
  // Raw text is held as UTF-8, so the whole file is re-encoded at once in the encoding it was read
  // in.
  for (const Chunk& c : chunks_) text += c.raw;
  switch (enc_) {
    case Encoding::Utf16Le:
      return (bom_ ? std::string("\xFF\xFE") : std::string()) + Utf8ToUtf16Le(text);
    case Encoding::Ansi:
      return Utf8ToAnsi(text, fileName_);
    case Encoding::Utf8:
      break;
  }
  return (bom_ ? std::string("\xEF\xBB\xBF") : std::string()) + text;
}

// ---- the tree ----

void Document::Rebuild() {
  tree_ = std::make_unique<Node>();
  // The five roots are created first, so Find on a root works even for an empty file.
  for (const char* r : {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                        "HKEY_USERS", "HKEY_CURRENT_CONFIG"}) {
    tree_->addKid(r);
  }
  Node* cur = nullptr;
  for (const Chunk& c : chunks_) {
    if (c.kind == ChunkKind::Section) {
      if (c.deleteKey) {
        Node* parent = tree_.get();
        // Walks to the parent of the deleted key; if any step is missing, there is nothing to
        // delete.
        for (size_t k = 0; parent && k + 1 < c.path.size(); ++k) parent = parent->kid(c.path[k]);
        if (parent && c.path.size() > 1) {
          parent->removeKid(c.path.back());
        } else if (parent && c.path.size() == 1) {
          Node* root = parent->kid(c.path[0]);
          root->kids.clear();
          root->index.clear();
          root->values.clear();
        }
        // Values after a key deletion have no current key and are skipped.
        cur = nullptr;
      } else {
        cur = tree_.get();
        // addKid creates intermediate keys, so [A\B\C] implies A and A\B.
        for (const std::string& part : c.path) cur = cur->addKid(part);
      }
    } else if (c.kind == ChunkKind::Value && cur) {
      if (c.deleteValue) {
        cur->removeValue(c.value.name);
      } else {
        cur->setValue(c.value);
      }
    }
  }
}

const Node* Document::Find(const Path& path) const {
  const Node* n = tree_.get();
  for (const std::string& part : path) {
    n = n->kid(part);
    if (!n) return nullptr;
  }
  return n;
}

Path Document::CanonicalCase(const Path& path) const {
  Path out = path;
  const Node* n = tree_.get();
  // Existing parts take the tree's spelling; parts past the deepest existing key keep the caller's
  // spelling.
  for (size_t k = 0; k < out.size() && n; ++k) {
    n = n->kid(out[k]);
    if (n) out[k] = n->name;
  }
  return out;
}

// ---- changes ----

std::vector<size_t> Document::LiveSections(const std::string& key) const {
  // Only sections after the last deletion of key or any ancestor still matter, because Rebuild
  // wiped the earlier ones. With [A\B], [-A], [A\B], only the third is live.
  size_t start = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const Chunk& c = chunks_[i];
    if (c.kind == ChunkKind::Section && c.deleteKey &&
        (key == c.key || (key.size() > c.key.size() && key.compare(0, c.key.size(), c.key) == 0 &&
                          key[c.key.size()] == '\\'))) {
      start = i + 1;
    }
  }
  std::vector<size_t> out;
  for (size_t i = start; i < chunks_.size(); ++i) {
    const Chunk& c = chunks_[i];
    if (c.kind == ChunkKind::Section && !c.deleteKey && c.key == key) out.push_back(i);
  }
  return out;
}

size_t Document::SectionEnd(size_t i) const {
  // The section's lines run up to the next Section chunk or the end; values and trivia lie
  // between.
  size_t j = i + 1;
  while (j < chunks_.size() && chunks_[j].kind != ChunkKind::Section) ++j;
  return j;
}

void Document::EnsureHeader() {
  // Only a document without a header, new or read from an empty file, gets the version 5 header;
  // chunks_ is cleared so it starts with just that line.
  if (!header_.empty()) return;
  v5_ = true;
  if (enc_ == Encoding::Utf16Le) eol_ = "\r\n";
  header_ = std::string(kHeader5) + eol_;
  chunks_.clear();
}

void Document::EnsureTerminated() {
  // Makes the last line end with a newline, so appended text starts on its own line.
  std::string& last = chunks_.empty() ? header_ : chunks_.back().raw;
  if (last.empty() || last.back() != '\n') last += eol_;
}

Chunk Document::MakeValueChunk(const Value& v, const std::string& terminator) const {
  Chunk c;
  c.kind = ChunkKind::Value;
  c.value = v;
  c.foldName = Fold(v.name);
  // terminator is given by the caller, so a replaced line can keep the old line's ending, even
  // none.
  c.raw = FormatValue(v) + terminator;
  return c;
}

void Document::AppendSection(const Path& path, const std::vector<Value>& values) {
  // Names are checked before anything changes, so a failure leaves the document untouched.
  for (const std::string& part : path) CheckName(part, "key");
  EnsureHeader();
  EnsureTerminated();
  // A blank line separates the new section from earlier text unless one is already there; another
  // blank follows the section.
  bool lastBlank = !chunks_.empty() && chunks_.back().kind == ChunkKind::Trivia &&
                   IsBlankRaw(chunks_.back().raw);
  if (!lastBlank) {
    Chunk blank;
    blank.raw = eol_;
    chunks_.push_back(std::move(blank));
  }
  Chunk s;
  s.kind = ChunkKind::Section;
  s.path = path;
  s.key = PathKey(path);
  s.raw = "[" + JoinPath(path) + "]" + eol_;
  chunks_.push_back(std::move(s));
  for (const Value& v : values) chunks_.push_back(MakeValueChunk(v, eol_));
  Chunk blank;
  blank.raw = eol_;
  chunks_.push_back(std::move(blank));
}

bool Document::SetValue(const Path& path, const Value& v) {
  Node* node = const_cast<Node*>(Find(path));
  // Throws when the key is missing and returns false when the value already has the same type and
  // data.
  if (!node) throw RegError(ERROR_FILE_NOT_FOUND, "registry key " + JoinPath(path) + " not found");
  Value nv = v;
  nv.name = TextAsUtf8(nv.name);
  if (IsStringType(nv.type)) nv.data = ToBytes(TextAsUtf8(FromBytes(nv.data)));
  // Terminating REG_SZ and REG_EXPAND_SZ the way Parse does keeps the equality check below from
  // seeing a spurious change.
  if ((nv.type == REG_SZ || nv.type == REG_EXPAND_SZ) && (nv.data.empty() || nv.data.back() != 0)) {
    nv.data.push_back(0);  // the file keeps strings with their terminator
  }
  if (const Value* old = node->value(nv.name)) {
    if (old->type == nv.type && old->data == nv.data) return false;
    // An existing value keeps its stored name spelling in both the file and the tree.
    nv.name = old->name;
  }
  EnsureHeader();
  std::string key = PathKey(path);
  std::vector<size_t> live = LiveSections(key);
  if (live.empty()) {
    // No live section: a new one is appended at the end with the tree's spelling of the path.
    AppendSection(CanonicalCase(path), {nv});
  } else {
    std::string f = Fold(nv.name);
    size_t found = chunks_.size();
    // Of several lines for the same name, the last one in file order wins, as it does in Rebuild,
    // so that is the one replaced.
    for (size_t s : live) {
      for (size_t j = s + 1; j < SectionEnd(s); ++j) {
        if (chunks_[j].kind == ChunkKind::Value && chunks_[j].foldName == f) found = j;
      }
    }
    if (found < chunks_.size()) {
      const std::string& old = chunks_[found].raw;
      // The old line's terminator is kept, so a replaced last line without a newline stays without
      // one.
      std::string term;
      if (old.size() >= 2 && old.compare(old.size() - 2, 2, "\r\n") == 0) {
        term = "\r\n";
      } else if (!old.empty() && old.back() == '\n') {
        term = "\n";
      }
      Chunk c = MakeValueChunk(nv, term);
      c.line = chunks_[found].line;
      chunks_[found] = std::move(c);
    } else {
      // A new value goes after the last value line of the last live section, before its trailing
      // blanks or comments, or right after the section line if it has no values.
      size_t s = live.back();
      size_t at = s + 1;
      for (size_t j = s + 1; j < SectionEnd(s); ++j) {
        if (chunks_[j].kind == ChunkKind::Value) at = j + 1;
      }
      std::string& prev = chunks_[at - 1].raw;
      if (prev.empty() || prev.back() != '\n') prev += eol_;
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at), MakeValueChunk(nv, eol_));
    }
  }
  // The tree is updated directly, with no full Rebuild.
  node->setValue(nv);
  return true;
}

bool Document::DeleteValue(const Path& path, const std::string& name) {
  Node* node = const_cast<Node*>(Find(path));
  if (!node || !node->value(name)) return false;
  std::string f = Fold(name);
  // Every line for the name in live sections is removed, including "=-" lines; earlier lines have
  // no effect and stay.
  std::vector<size_t> live = LiveSections(PathKey(path));
  std::vector<size_t> drop;
  for (size_t s : live) {
    for (size_t j = s + 1; j < SectionEnd(s); ++j) {
      if (chunks_[j].kind == ChunkKind::Value && chunks_[j].foldName == f) drop.push_back(j);
    }
  }
  // Erasing from the back keeps the smaller collected indices valid.
  for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  node->removeValue(name);
  return true;
}

bool Document::CreateKey(const Path& anyPath) {
  Path path = anyPath;
  for (std::string& part : path) part = TextAsUtf8(part);
  // Returns false when the key already exists in any case.
  if (Find(path)) return false;
  Path canon = CanonicalCase(path);
  AppendSection(canon, {});
  Node* n = tree_.get();
  // The key is added to the tree directly to match the appended section.
  for (const std::string& part : canon) n = n->addKid(part);
  return true;
}

// Removes every section for the key or any descendant, [-...] lines included, with the lines that
// follow each. The tree is then rebuilt from what remains.
bool Document::DeleteTree(const Path& path) {
  if (!Find(path)) return false;
  std::string key = PathKey(path);
  size_t firstRemoved = chunks_.size();
  std::vector<Chunk> kept;
  for (size_t i = 0; i < chunks_.size();) {
    const Chunk& c = chunks_[i];
    bool under = c.kind == ChunkKind::Section &&
                 (c.key == key || (c.key.size() > key.size() && c.key.compare(0, key.size(), key) == 0 &&
                                   c.key[key.size()] == '\\'));
    if (under) {
      // Records where in kept the first removed section was, so a parent section can go back in
      // that place.
      if (firstRemoved == chunks_.size()) firstRemoved = kept.size();
      i = SectionEnd(i);
      continue;
    }
    kept.push_back(std::move(chunks_[i]));
    ++i;
  }
  chunks_ = std::move(kept);
  Rebuild();
  // A key two levels deep has a root as its parent, which always exists; deeper parents may have
  // existed only through the removed sections.
  if (path.size() > 2) {
    Path parent(path.begin(), path.end() - 1);
    if (!Find(parent)) {
      // The parent existed only through the removed keys: keep it.
      Chunk s;
      s.kind = ChunkKind::Section;
      s.path = parent;
      s.key = PathKey(parent);
      s.raw = "[" + JoinPath(parent) + "]" + eol_;
      Chunk blank;
      blank.raw = eol_;
      if (firstRemoved > 0) {
        std::string& prev = chunks_[firstRemoved - 1].raw;
        if (prev.empty() || prev.back() != '\n') prev += eol_;
      } else if (header_.empty() || header_.back() != '\n') {
        header_ += eol_;
      }
      auto at = chunks_.begin() + static_cast<std::ptrdiff_t>(std::min(firstRemoved, chunks_.size()));
      at = chunks_.insert(at, std::move(blank));
      // The blank is inserted first and the section before it, giving the section line followed by
      // a blank line.
      chunks_.insert(at, std::move(s));
      Rebuild();
    }
  } else if (path.size() == 1) {
    Rebuild();
  }
  return true;
}

}  // namespace qv::reg::detail
