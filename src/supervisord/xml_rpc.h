// The XML-RPC documents exchanged with supervisord: the method call written
// for every request and the method response read from every answer.
//
// Element names are XML-RPC's own. A call is written compactly (no
// whitespace between elements) and without the XML declaration, which the
// caller puts in front. An answer is read leniently: elements that are not
// listed below are skipped, the boolean, "i4" and other kinds of value are
// not read, and a record met twice where one is expected is filled from both
// in document order.
//
// Plain values and free functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace mapkeeper {

// The declaration that precedes every call document, on a line of its own.
inline constexpr char kXmlDeclaration[] = R"(<?xml version="1.0" encoding="UTF-8"?>)";

//----------------------------------------------------------------------------
// The call

struct XmlRpcValue;
struct XmlRpcStructMember;

// <array><data>...</data></array>
struct XmlRpcArray {
  std::vector<XmlRpcValue> data;
};

// <struct><member>...</member>...</struct>
struct XmlRpcStruct {
  std::vector<XmlRpcStructMember> members;
};

// <value> holding one element per field that is set, in this order; a text
// that is empty, a number that is 0 and a false boolean are left out.
struct XmlRpcValue {
  std::string string_value;                  // <string>
  int64_t int_value = 0;                     // <int>, in decimal
  double double_value = 0;                   // <double>, shortest round-trip form
  bool boolean_value = false;                // <boolean>1</boolean>
  std::optional<XmlRpcArray> array_value;    // <array>
  std::optional<XmlRpcStruct> struct_value;  // <struct>
};

// <member><name>...</name><value>...</value></member>, both always written.
struct XmlRpcStructMember {
  std::string name;
  XmlRpcValue value;
};

// <param> holding one <value> per entry.
struct XmlRpcParam {
  std::vector<XmlRpcValue> values;
};

// <methodCall><methodName>...</methodName><params>...</params></methodCall>;
// the params element is written even when there are none.
struct XmlRpcMethodCall {
  std::string method_name;
  std::vector<XmlRpcParam> params;
};

// One argument of a call, as callers hand it over.
using XmlRpcArg = std::variant<std::string, bool, int64_t, double>;

// The value that carries "arg": a text in <string>, a boolean in <boolean>,
// an integer in <int>, a floating-point number in <double>.
XmlRpcValue ToXmlRpcValue(const XmlRpcArg& arg);

// The compact call document, without the declaration. Text is escaped as XML
// requires ("&", "<", ">" and carriage returns become references). Fails
// when a text is not UTF-8 or holds a character XML cannot carry (most
// control characters), or a number is NaN or infinite: sending something
// else than the caller asked for would only move the failure to the peer.
Result<std::string> EncodeMethodCall(const XmlRpcMethodCall& call);

//----------------------------------------------------------------------------
// The answer

struct XmlRpcRespValue;
struct XmlRpcRespStructMember;

struct XmlRpcRespArray {
  std::vector<XmlRpcRespValue> data;  // the <value>s inside <data>
};

struct XmlRpcRespStruct {
  std::vector<XmlRpcRespStructMember> members;
};

// A <value>. A text is the character data directly inside its element
// (CDATA included, child elements skipped). A number is decimal text,
// surrounding whitespace allowed; text that does not parse fails the whole
// answer.
struct XmlRpcRespValue {
  std::string string_value;                      // <string>
  int64_t int_value = 0;                         // <int>
  double double_value = 0;                       // <double>
  std::optional<XmlRpcRespStruct> struct_value;  // <struct>
  std::optional<XmlRpcRespArray> array_value;    // <array>
};

struct XmlRpcRespStructMember {
  std::string name;
  XmlRpcRespValue value;
};

// A <param> inside <params>.
struct XmlRpcRespParam {
  std::vector<XmlRpcRespValue> values;
};

// <fault><value>...</value></fault>
struct XmlRpcFault {
  XmlRpcRespValue value;
};

struct XmlRpcMethodResponse {
  std::vector<XmlRpcRespParam> params;
  std::optional<XmlRpcFault> fault;
};

// Reads a whole answer. Fails when "body" is not well-formed XML, when its
// first element is not <methodResponse>, or when a number anywhere in the
// records above does not parse.
Result<XmlRpcMethodResponse> DecodeMethodResponse(std::string_view body);

// A narrower view of the same answer, enough to tell a fault: the members
// of <methodResponse><fault><value><struct>, each with its name and, of its
// value, only the text and the integer.
struct XmlRpcFaultMember {
  std::string name;
  std::string string_value;
  int64_t int_value = 0;
};

struct XmlRpcFaultView {
  bool has_fault = false;  // whether <fault> is present at all
  std::vector<XmlRpcFaultMember> members;
};

// Reads "body" through the fault view. Fails as DecodeMethodResponse does,
// except that only numbers inside the fault's members are read.
Result<XmlRpcFaultView> DecodeFaultView(std::string_view body);

}  // namespace mapkeeper
