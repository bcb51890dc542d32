// The .reg document model: the text kept line by line so that a write changes
// only the lines it must, the logical key tree it describes, the text encodings
// and the formatting of values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv/registry.h"

namespace qv::reg::detail {

// A failure of the store, with the Win32 code the Reg* calls return for it and a
// description naming the file (and the line, for a broken file).
class RegError : public std::runtime_error {
 public:
  RegError(LONG code, const std::string& message) : std::runtime_error(message), code_(code) {}
  LONG code() const noexcept { return code_; }

 private:
  LONG code_;
};

// How the file's bytes are turned into the document's text (UTF-8 inside).
enum class Encoding {
  Utf8,     // UTF-8, with or without BOM
  Utf16Le,  // regedit's own: UTF-16 little endian, normally with BOM
  Ansi,     // Windows-1252 bytes (an old REGEDIT4 export that is not valid UTF-8)
};

// Case folding of key and value names (ASCII, Latin-1, Latin Extended-A, Cyrillic).
std::string Fold(const std::string& name);

// Text conversions. Utf16LeToUtf8 keeps unpaired surrogates (as 3-byte sequences)
// so that a UTF-16 file goes back to exactly the same bytes.
std::string Utf16LeToUtf8(const std::string& bytes);
std::string Utf8ToUtf16Le(const std::string& text);
bool IsValidUtf8(const std::string& bytes);
std::string AnsiToUtf8(const std::string& bytes);
// Text handed to the registry calls: UTF-8 as it is; bytes that are not UTF-8 are
// Windows-1252 (the ANSI text of the A calls), as in a file that is not UTF-8.
std::string TextAsUtf8(const std::string& text);
// Throws RegError when a character has no Windows-1252 form.
std::string Utf8ToAnsi(const std::string& text, const std::string& fileName);

// The long names of the roots a key path may start with.
const char* RootLongName(HKEY root);  // nullptr for a handle that is not a root
std::string CanonicalRoot(const std::string& name);  // "" when unknown; accepts HKLM etc.

using Path = std::vector<std::string>;  // [0] is the root's long name
std::string JoinPath(const Path& path);
std::string PathKey(const Path& path);  // folded, for comparisons

struct Node {
  std::string name;
  std::vector<std::unique_ptr<Node>> kids;  // in order of first appearance
  std::unordered_map<std::string, Node*> index;
  std::vector<Value> values;  // in order of first appearance

  Node* kid(const std::string& anyCaseName) const;
  Node* addKid(const std::string& name);
  void removeKid(const std::string& anyCaseName);
  const Value* value(const std::string& anyCaseName) const;
  void setValue(const Value& v);  // keeps position and the stored name's case
  bool removeValue(const std::string& anyCaseName);
};

enum class ChunkKind { Trivia, Section, Value };

// One logical line of the file (a value with continuation lines spans several
// physical lines), with its exact text including line terminators.
struct Chunk {
  ChunkKind kind = ChunkKind::Trivia;
  std::string raw;
  int line = 0;
  // Section
  Path path;
  std::string key;  // PathKey(path)
  bool deleteKey = false;
  // Value
  Value value;
  std::string foldName;
  bool deleteValue = false;
};

class Document {
 public:
  // A missing file: an empty registry that is written with a version 5 header.
  static Document Empty();
  // Throws RegError(ERROR_BADDB) naming fileName and the line for a broken file.
  static Document Parse(const std::string& bytes, const std::string& fileName);

  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  std::string Serialize() const;

  const Node* Find(const Path& path) const;
  const Node& Root() const { return *tree_; }
  Path CanonicalCase(const Path& path) const;  // stored spelling of existing parts

  // Changes; each returns whether the registry changed and touches only the
  // lines it must.
  bool SetValue(const Path& path, const Value& v);  // the key must exist
  bool DeleteValue(const Path& path, const std::string& name);
  bool CreateKey(const Path& path);
  bool DeleteTree(const Path& path);

  Encoding encoding() const { return enc_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }

  // A value in this file's notation (without the line terminator).
  std::string FormatValue(const Value& v) const;

 private:
  Document() = default;
  void Rebuild();
  std::vector<size_t> LiveSections(const std::string& key) const;
  size_t SectionEnd(size_t i) const;
  void EnsureHeader();
  void EnsureTerminated();
  void AppendSection(const Path& path, const std::vector<Value>& values);
  Chunk MakeValueChunk(const Value& v, const std::string& terminator) const;

  std::string fileName_;
  Encoding enc_ = Encoding::Utf8;
  bool bom_ = false;
  bool v5_ = true;
  std::string eol_ = "\n";
  std::string header_;  // header line with its terminator; "" for an empty file
  std::vector<Chunk> chunks_;
  std::unique_ptr<Node> tree_;
};

// Formats a value the way regedit writes it ("Name"="text", dword:, hex(N): with
// lines of at most 80 characters).
std::string FormatValueLine(const Value& v, bool v5, Encoding enc, const std::string& eol,
                            const std::string& fileName);

}  // namespace qv::reg::detail
