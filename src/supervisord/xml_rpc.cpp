#include "supervisord/xml_rpc.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <pugixml.hpp>

namespace mapkeeper {
namespace {

//----------------------------------------------------------------------------
// Writing

// The code point that starts "text" and its length in bytes; std::nullopt
// when the bytes there are not UTF-8 (overlong forms and surrogates
// included).
std::optional<std::pair<char32_t, size_t>> NextCodePoint(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return std::pair<char32_t, size_t>{lead, 1};
  size_t len = 0;
  char32_t cp = 0, min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, len};
}

// The characters XML 1.0 documents may hold.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends "text" as character data. A carriage return is written as a
// reference because a reader would otherwise turn it into a line feed.
Status AppendText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    std::optional<std::pair<char32_t, size_t>> next = NextCodePoint(text.substr(i));
    if (!next) return Error::New("text is not valid UTF-8");
    auto [c, len] = *next;
    if (!IsXmlChar(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
      return Error::New("text holds " + std::string(hex) + ", which XML cannot carry");
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out.append(text.substr(i, len));
    }
    i += len;
  }
  return {};
}

// Appends <tag>text</tag>.
Status AppendTextElement(std::string& out, std::string_view tag, std::string_view text) {
  out.append("<").append(tag).append(">");
  if (Status s = AppendText(out, text); !s.ok()) return s;
  out.append("</").append(tag).append(">");
  return {};
}

Status AppendValue(std::string& out, const XmlRpcValue& value) {
  out += "<value>";
  if (!value.string_value.empty()) {
    if (Status s = AppendTextElement(out, "string", value.string_value); !s.ok()) return s;
  }
  if (value.int_value != 0) out += "<int>" + std::to_string(value.int_value) + "</int>";
  if (value.double_value != 0) {
    if (!std::isfinite(value.double_value)) {
      return Error::New("a NaN or infinite number has no XML-RPC form");
    }
    char digits[32];
    auto end = std::to_chars(digits, digits + sizeof digits, value.double_value).ptr;
    out.append("<double>").append(digits, end).append("</double>");
  }
  if (value.boolean_value) out += "<boolean>1</boolean>";
  if (value.array_value) {
    out += "<array><data>";
    for (const XmlRpcValue& v : value.array_value->data) {
      if (Status s = AppendValue(out, v); !s.ok()) return s;
    }
    out += "</data></array>";
  }
  if (value.struct_value) {
    out += "<struct>";
    for (const XmlRpcStructMember& m : value.struct_value->members) {
      out += "<member>";
      if (Status s = AppendTextElement(out, "name", m.name); !s.ok()) return s;
      if (Status s = AppendValue(out, m.value); !s.ok()) return s;
      out += "</member>";
    }
    out += "</struct>";
  }
  out += "</value>";
  return {};
}

//----------------------------------------------------------------------------
// Reading

// Deeper nesting is refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 200;

// The <methodResponse> element of "body"; "doc" keeps it alive.
Result<pugi::xml_node> ParseAnswer(std::string_view body, pugi::xml_document& doc) {
  pugi::xml_parse_result parsed = doc.load_buffer(
      body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) {
    return Error::New("XML syntax error at byte " + std::to_string(parsed.offset) + ": " +
                      parsed.description());
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "methodResponse") {
    return Error::New("expected element <methodResponse>, found <" + std::string(root.name()) +
                      ">");
  }
  return root;
}

// The character data directly inside "element", CDATA sections included.
std::string DirectText(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node n : element.children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
  }
  return text;
}

// The decimal text of "element" without surrounding whitespace and without
// a leading "+" (which from_chars does not take).
std::string_view NumberText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

template <typename Number>
Result<Number> ReadNumber(pugi::xml_node element, const char* what) {
  std::string text = DirectText(element);
  std::string_view digits = NumberText(text);
  Number n{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    std::string message = "<";
    message.append(element.name()).append("> \"").append(text).append("\" is not ").append(what);
    return Error::New(std::move(message));
  }
  return n;
}

Result<int64_t> ReadInt(pugi::xml_node element) {
  return ReadNumber<int64_t>(element, "a 64-bit integer");
}

Status ReadValue(pugi::xml_node element, XmlRpcRespValue& value, int depth);

Status ReadStruct(pugi::xml_node element, XmlRpcRespStruct& record, int depth) {
  for (pugi::xml_node member : element.children("member")) {
    XmlRpcRespStructMember m;
    for (pugi::xml_node child : member.children()) {
      std::string_view name = child.name();
      if (name == "name") {
        m.name = DirectText(child);
      } else if (name == "value") {
        if (Status s = ReadValue(child, m.value, depth + 1); !s.ok()) return s;
      }
    }
    record.members.push_back(std::move(m));
  }
  return {};
}

Status ReadArray(pugi::xml_node element, XmlRpcRespArray& record, int depth) {
  for (pugi::xml_node data : element.children("data")) {
    for (pugi::xml_node child : data.children("value")) {
      XmlRpcRespValue v;
      if (Status s = ReadValue(child, v, depth + 1); !s.ok()) return s;
      record.data.push_back(std::move(v));
    }
  }
  return {};
}

// Fills "value" from the elements of one <value>; a repeated one overrides
// (or, for a struct or an array, adds to) what an earlier one set.
Status ReadValue(pugi::xml_node element, XmlRpcRespValue& value, int depth) {
  if (depth > kMaxDepth) {
    return Error::New("values nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  for (pugi::xml_node child : element.children()) {
    std::string_view name = child.name();
    if (name == "string") {
      value.string_value = DirectText(child);
    } else if (name == "int") {
      Result<int64_t> n = ReadInt(child);
      if (!n.ok()) return n.error();
      value.int_value = *n;
    } else if (name == "double") {
      Result<double> n = ReadNumber<double>(child, "a number");
      if (!n.ok()) return n.error();
      value.double_value = *n;
    } else if (name == "struct") {
      if (!value.struct_value) value.struct_value.emplace();
      if (Status s = ReadStruct(child, *value.struct_value, depth); !s.ok()) return s;
    } else if (name == "array") {
      if (!value.array_value) value.array_value.emplace();
      if (Status s = ReadArray(child, *value.array_value, depth); !s.ok()) return s;
    }
  }
  return {};
}

// A fault's <member>: its name, and the text and integer of its value.
Result<XmlRpcFaultMember> ReadFaultMember(pugi::xml_node member) {
  XmlRpcFaultMember m;
  for (pugi::xml_node child : member.children()) {
    std::string_view name = child.name();
    if (name == "name") m.name = DirectText(child);
    if (name != "value") continue;
    for (pugi::xml_node kind : child.children()) {
      std::string_view k = kind.name();
      if (k == "string") {
        m.string_value = DirectText(kind);
      } else if (k == "int") {
        Result<int64_t> n = ReadInt(kind);
        if (!n.ok()) return n.error();
        m.int_value = *n;
      }
    }
  }
  return m;
}

}  // namespace

//----------------------------------------------------------------------------

XmlRpcValue ToXmlRpcValue(const XmlRpcArg& arg) {
  XmlRpcValue v;
  if (const auto* s = std::get_if<std::string>(&arg)) v.string_value = *s;
  if (const auto* b = std::get_if<bool>(&arg)) v.boolean_value = *b;
  if (const auto* i = std::get_if<int64_t>(&arg)) v.int_value = *i;
  if (const auto* d = std::get_if<double>(&arg)) v.double_value = *d;
  return v;
}

Result<std::string> EncodeMethodCall(const XmlRpcMethodCall& call) {
  std::string out = "<methodCall>";
  if (Status s = AppendTextElement(out, "methodName", call.method_name); !s.ok()) return s.error();
  out += "<params>";
  for (const XmlRpcParam& param : call.params) {
    out += "<param>";
    for (const XmlRpcValue& v : param.values) {
      if (Status s = AppendValue(out, v); !s.ok()) return s.error();
    }
    out += "</param>";
  }
  out += "</params></methodCall>";
  return out;
}

Result<XmlRpcMethodResponse> DecodeMethodResponse(std::string_view body) {
  pugi::xml_document doc;
  Result<pugi::xml_node> root = ParseAnswer(body, doc);
  if (!root.ok()) return root.error();
  XmlRpcMethodResponse response;
  // One pass in document order, so the first bad number is the one reported.
  for (pugi::xml_node child : root->children()) {
    std::string_view name = child.name();
    if (name == "params") {
      for (pugi::xml_node param : child.children("param")) {
        XmlRpcRespParam p;
        for (pugi::xml_node value : param.children("value")) {
          XmlRpcRespValue v;
          if (Status s = ReadValue(value, v, 0); !s.ok()) return s.error();
          p.values.push_back(std::move(v));
        }
        response.params.push_back(std::move(p));
      }
    } else if (name == "fault") {
      if (!response.fault) response.fault.emplace();
      for (pugi::xml_node value : child.children("value")) {
        if (Status s = ReadValue(value, response.fault->value, 0); !s.ok()) return s.error();
      }
    }
  }
  return response;
}

Result<XmlRpcFaultView> DecodeFaultView(std::string_view body) {
  pugi::xml_document doc;
  Result<pugi::xml_node> root = ParseAnswer(body, doc);
  if (!root.ok()) return root.error();
  XmlRpcFaultView view;
  for (pugi::xml_node fault : root->children("fault")) {
    view.has_fault = true;
    for (pugi::xml_node value : fault.children("value")) {
      for (pugi::xml_node record : value.children("struct")) {
        for (pugi::xml_node member : record.children("member")) {
          Result<XmlRpcFaultMember> m = ReadFaultMember(member);
          if (!m.ok()) return m.error();
          view.members.push_back(std::move(m).value());
        }
      }
    }
  }
  return view;
}

}  // namespace mapkeeper
