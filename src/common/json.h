// JSON for the wire: one encoder that every reply and request goes through,
// and one decoder that fills records from JSON objects.
//
// Records are built as Json objects with their keys in declaration order
// (nlohmann::ordered_json keeps insertion order). Bodies built as key-value
// maps use SortedObject() so their keys come out in ascending byte order.
#pragma once

#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace mapkeeper {

using Json = nlohmann::ordered_json;

// Compact JSON text of "value", without a trailing line feed. Strings are
// UTF-8 with the usual escapes; besides, "<", ">", "&", U+2028 and U+2029 are
// written as \u003c, \u003e, \u0026, \u2028, \u2029 so a reply is safe to
// embed in HTML, and invalid UTF-8 bytes become \ufffd. Numbers are written
// in their shortest form (100, not 100.0).
std::string EncodeJson(const Json& value);

// As EncodeJson, laid out for people to read: each array element and object
// member on a line of its own, indented by two blanks per level, "key": value;
// empty arrays and objects as "[]" and "{}"; no line feed at the end.
std::string EncodeJsonIndented(const Json& value);

// An object holding "fields" with keys in ascending byte order.
Json SortedObject(std::map<std::string, Json> fields);

// Writes compact JSON text straight into a string, with the escapes of
// EncodeJson: for replies of many records, which would cost more to build
// as a Json value first than to write. Commas are put in as elements and
// members are added. The caller pairs every Begin with its End and puts a
// Key before every member of an object.
class JsonWriter {
 public:
  // "expected_size" is room set aside for the text, to spare regrowing it.
  explicit JsonWriter(size_t expected_size = 0);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Null();
  // Any value, written as EncodeJson writes it.
  JsonWriter& Value(const Json& value);

  // The text written so far.
  std::string_view text() const { return std::string_view(out_).substr(0, used_); }
  // The text; the writer is left empty.
  std::string Release();

 private:
  // Puts a comma before a value that is not the first of its container.
  void startValue();
  // Starts or ends an object or array with "bracket".
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  // Where the next "n" bytes go, after making room for them.
  char* room(size_t n);
  // Writes "s" as a quoted JSON string.
  void putString(std::string_view s);
  void put(std::string_view text);
  void put(char c) { put(std::string_view(&c, 1)); }

  // The text is written in place into the string's first "used_" bytes;
  // the rest is room for what follows, so that each piece is written
  // without growing the string a little at a time.
  std::string out_;
  size_t used_ = 0;
  bool first_ = true;       // nothing written yet in the innermost container
  bool after_key_ = false;  // a key was written; its value comes next
};

// Binds the fields of a record to the JSON keys it is read from, then fills
// them from an object. The bound pointers must outlive the JsonFields.
class JsonFields {
 public:
  JsonFields& Text(std::string key, std::string* field);
  JsonFields& Flag(std::string key, bool* field);
  // A field of any other shape: "decode" is called with the value of the key
  // (never with null) and reports a value of the wrong kind as an error.
  JsonFields& Custom(std::string key, std::function<Status(const Json&)> decode);

  // Fills the bound fields from "value", which must be an object or null
  // (null leaves every field as it is). Keys match without regard to ASCII
  // letter case; keys not bound are ignored; a null member leaves its field
  // as it is; where several keys match one field the last one wins. A value
  // of the wrong JSON kind is an error.
  Status Decode(const Json& value) const;

 private:
  struct Binding {
    std::string key;
    std::function<Status(const Json&)> decode;
  };

  std::vector<Binding> bindings_;
};

// The error of a member "key" whose value is not of the kind "want":
// cannot read number into "url" of type string. For decoders bound with
// JsonFields::Custom. "kind" is the name Json::type_name() gives the value's
// kind ("number", "string", "boolean", "null", "array", "object").
Error WrongJsonKind(std::string_view key, const Json& value, std::string_view want);
Error WrongJsonKind(std::string_view key, std::string_view kind, std::string_view want);

// Whether "a" and "b" are equal when ASCII letters are compared without
// regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The entry of "bindings" for the member key "key": one bound to exactly
// that key, else the first whose key differs from it only in ASCII letter
// case; null when there is none. "Binding" has a string member "key".
template <typename Range>
auto FindJsonBinding(const Range& bindings, std::string_view key)
    -> decltype(&*std::begin(bindings)) {
  for (const auto& b : bindings) {
    if (b.key == key) return &b;
  }
  for (const auto& b : bindings) {
    if (EqualFoldAscii(b.key, key)) return &b;
  }
  return nullptr;
}

// Reads the first JSON value of "body" into "fields"; whatever follows that
// value is not read. An empty body, a body that does not start with a JSON
// value, or a value of the wrong shape is an error.
Status DecodeJsonBody(std::string_view body, const JsonFields& fields);

// Parses "text" as exactly one JSON value (white space around it allowed).
Result<Json> ParseJson(std::string_view text);

}  // namespace mapkeeper
