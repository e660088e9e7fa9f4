#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace mapkeeper {
namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 if the bytes there are
// not one (overlong forms, surrogates and code points above U+10FFFF
// included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Writes "\u" and four hexadecimal digits at "p"; returns the end.
char* PutUnicodeEscape(char* p, unsigned code) {
  *p++ = '\\';
  *p++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(code >> shift) & 0xF];
  return p;
}

// The escape of an ASCII byte other than a plain one, written at "p".
char* PutAsciiEscape(char* p, unsigned char c) {
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    default:  // "<", ">", "&" and the other control characters
      return PutUnicodeEscape(p, c);
  }
  *p++ = '\\';
  *p++ = short_form;
  return p;
}

// Bytes written as they are: printable ASCII other than the quote, the
// backslash and the three HTML characters.
bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr uint64_t kEachByte = 0x0101010101010101;  // times a byte: the byte in every lane
constexpr uint64_t kHighBits = 0x8080808080808080;

// Non-zero when some byte of "w" is below "n" (n <= 0x80).
constexpr uint64_t AnyByteBelow(uint64_t w, uint8_t n) {
  return (w - kEachByte * n) & ~w & kHighBits;
}

// Whether all eight bytes of "w" are plain, tested together.
bool AllPlain(uint64_t w) {
  uint64_t special = (w & kHighBits) | AnyByteBelow(w, 0x20);
  for (uint8_t c : {'"', '\\', '<', '>', '&'}) special |= AnyByteBelow(w ^ (kEachByte * c), 1);
  return special == 0;
}

// The number of plain bytes at the start of "s": most text is plain, so
// it is scanned a word at a time.
size_t PlainPrefix(std::string_view s) {
  size_t i = 0;
  for (uint64_t w; i + sizeof w <= s.size(); i += sizeof w) {
    std::memcpy(&w, s.data() + i, sizeof w);
    if (!AllPlain(w)) break;
  }
  while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Writes at "p" the escape or UTF-8 sequence that starts with the byte
// s[i], which is not plain, and advances "i" past it; returns the end.
char* PutSpecial(char* p, std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return PutAsciiEscape(p, c);
  }
  size_t n = Utf8SequenceLength(s, i);
  if (n == 0) {
    ++i;
    return PutUnicodeEscape(p, 0xFFFD);
  }
  // U+2028 and U+2029 end lines in JavaScript source.
  if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
    p = PutUnicodeEscape(p, s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
  } else {
    p = std::copy_n(s.data() + i, n, p);
  }
  i += n;
  return p;
}

// The most a string of "n" bytes takes written: every byte as \uXXXX.
constexpr size_t MaxStringSize(size_t n) { return 2 + 6 * n; }

// Writes "s" as a quoted JSON string at "p", which has room for
// MaxStringSize(s.size()) bytes; returns the end.
char* PutString(char* p, std::string_view s) {
  *p++ = '"';
  for (size_t i = 0; i < s.size();) {
    size_t plain = PlainPrefix(s.substr(i));
    p = std::copy_n(s.data() + i, plain, p);
    i += plain;
    if (i < s.size()) p = PutSpecial(p, s, i);
  }
  *p++ = '"';
  return p;
}

void AppendString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out.resize(start + MaxStringSize(s.size()));
  char* end = PutString(out.data() + start, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  // The reader takes "-0" for the integer 0: a negative zero keeps its
  // sign only written as a fraction.
  if (f == 0 && std::signbit(f)) {
    out += "-0.0";
    return;
  }
  // Plain notation for ordinary magnitudes, exponent notation otherwise.
  double a = std::fabs(f);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  // "1e-07" reads better as "1e-7".
  size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

// Appends "v". With "indent" >= 0 every element and member goes on a line of
// its own, indented by two blanks per level ("indent" is the current level),
// and a colon is followed by one blank; empty arrays and objects stay "[]"
// and "{}". With "indent" < 0 the text is compact.
void Append(std::string& out, const Json& v, int indent) {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(2 * level), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(indent + 1);
        Append(out, e, pretty ? indent + 1 : indent);
      }
      if (pretty && !v.empty()) newline(indent);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(indent + 1);
        AppendString(out, key);
        out += pretty ? ": " : ":";
        Append(out, e, pretty ? indent + 1 : indent);
      }
      if (pretty && !v.empty()) newline(indent);
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

// The library's message without its "[json.exception...] " tag.
Error ParseError(const Json::exception& e) {
  std::string_view text = e.what();
  if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  return Error::New(std::string(text));
}

}  // namespace

Error WrongJsonKind(std::string_view key, const Json& value, std::string_view want) {
  return WrongJsonKind(key, std::string_view(value.type_name()), want);
}

Error WrongJsonKind(std::string_view key, std::string_view kind, std::string_view want) {
  return Error::New("cannot read " + std::string(kind) + " into \"" + std::string(key) +
                    "\" of type " + std::string(want));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string EncodeJson(const Json& value) {
  std::string out;
  Append(out, value, -1);
  return out;
}

std::string EncodeJsonIndented(const Json& value) {
  std::string out;
  Append(out, value, 0);
  return out;
}

Json SortedObject(std::map<std::string, Json> fields) {
  Json object = Json::object();
  for (auto& [key, value] : fields) object[key] = std::move(value);
  return object;
}

JsonWriter::JsonWriter(size_t expected_size) : out_(expected_size, '\0') {}

JsonWriter& JsonWriter::BeginObject() { return open('{'); }
JsonWriter& JsonWriter::EndObject() { return close('}'); }
JsonWriter& JsonWriter::BeginArray() { return open('['); }
JsonWriter& JsonWriter::EndArray() { return close(']'); }

JsonWriter& JsonWriter::open(char bracket) {
  startValue();
  put(bracket);
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  put(bracket);
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  startValue();
  putString(key);
  put(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  startValue();
  putString(text);
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  startValue();
  put("null");
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::Value(const Json& value) {
  startValue();
  out_.resize(used_);  // the encoder appends to the text itself
  Append(out_, value, -1);
  used_ = out_.size();
  first_ = false;
  return *this;
}

std::string JsonWriter::Release() {
  out_.resize(used_);
  used_ = 0;
  return std::move(out_);
}

void JsonWriter::startValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    put(',');
  }
}

char* JsonWriter::room(size_t n) {
  if (out_.size() - used_ < n) out_.resize(std::max(2 * out_.size(), used_ + n));
  return out_.data() + used_;
}

void JsonWriter::putString(std::string_view s) {
  used_ = static_cast<size_t>(PutString(room(MaxStringSize(s.size())), s) - out_.data());
}

void JsonWriter::put(std::string_view text) {
  std::copy_n(text.data(), text.size(), room(text.size()));
  used_ += text.size();
}

JsonFields& JsonFields::Text(std::string key, std::string* field) {
  std::string name = key;
  return Custom(std::move(key), [field, name](const Json& v) -> Status {
    if (!v.is_string()) return WrongJsonKind(name, v, "string");
    *field = v.get<std::string>();
    return {};
  });
}

JsonFields& JsonFields::Flag(std::string key, bool* field) {
  std::string name = key;
  return Custom(std::move(key), [field, name](const Json& v) -> Status {
    if (!v.is_boolean()) return WrongJsonKind(name, v, "bool");
    *field = v.get<bool>();
    return {};
  });
}

JsonFields& JsonFields::Custom(std::string key, std::function<Status(const Json&)> decode) {
  bindings_.push_back(Binding{std::move(key), std::move(decode)});
  return *this;
}

Status JsonFields::Decode(const Json& value) const {
  if (value.is_null()) return {};
  if (!value.is_object()) return WrongJsonKind("", value, "object");
  for (const auto& [key, member] : value.items()) {
    const Binding* b = FindJsonBinding(bindings_, key);
    if (b == nullptr || member.is_null()) continue;
    if (Status s = b->decode(member); !s.ok()) return s;
  }
  return {};
}

Status DecodeJsonBody(std::string_view body, const JsonFields& fields) {
  std::istringstream in{std::string(body)};
  Json value;
  try {
    in >> value;  // reads one value and leaves the rest of the stream alone
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
  return fields.Decode(value);
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return ParseError(e);
  }
}

}  // namespace mapkeeper
