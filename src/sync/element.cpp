/*
 * Holds the node type of protocol messages and the helpers that turn such nodes into wire text,
 * plus base64 and attribute-number readers. Each Element owns its children by value in a lazily
 * made deque, and every copy, move or append re-points the affected children's parent links at
 * their new owner. DumpTo walks the tree depth first and escapes attribute values and text so that
 * the output stays well-formed XML. ReadDigits is the single digit scanner behind both the signed
 * and the 64-bit attribute readers, and it clamps instead of overflowing.
 */
#include "sync/element.h"

#include <QDomElement>
#include <QString>
#include <QTextStream>

#include <cstring>
#include <limits>

namespace Sync {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Control characters XML does not admit (tab, line feed and carriage return aside): a strict
// reader at the other end would drop the connection, and the row holding one would be resent
// for ever. They go out as "?".
const char* ForbiddenControl(char c) {
  // Bytes of 0x80 and above, which includes every UTF-8 lead and continuation byte, are not
  // controls; the unsigned view keeps them from testing below 0x20.
  const unsigned char b = static_cast<unsigned char>(c);
  return b < 0x20 && c != '\t' && c != '\n' && c != '\r' ? "?" : nullptr;
}

// Writes value with the bytes that need it replaced by entities; runs of plain bytes are copied
// in one go. The UTF-8 forms of U+FFFE and U+FFFF, which XML does not admit either, become "?".
template <typename EntityFn>
void AppendEscaped(QByteArray& out, const QByteArray& value, EntityFn entity_of) {
  const char* data = value.constData();
  const int size = value.size();
  int start = 0;
  for (int i = 0; i < size; ++i) {
    int length = 1;
    const char* entity = entity_of(data[i]);
    // U+FFFE is EF BF BE and U+FFFF is EF BF BF. The i + 2 < size test leaves a sequence cut off
    // at the end of value untouched, copying it as plain bytes.
    if (!entity && data[i] == '\xEF' && i + 2 < size && data[i + 1] == '\xBF' &&
        (data[i + 2] == '\xBE' || data[i + 2] == '\xBF')) {
      entity = "?";
      length = 3;
    }
    if (!entity) continue;
    if (i > start) out.append(data + start, i - start);
    out.append(entity);
    // Skips every byte that was replaced; the loop's ++i then lands on the first unread byte. For
    // "a" EF BF BE "b", the match at i=1 writes "a?", sets start=4 and i=3, and the next pass
    // reads "b".
    start = i + length;
    i += length - 1;
  }
  if (size > start) out.append(data + start, size - start);
}

const char* AttributeEntity(char c) {
  switch (c) {
    // Tab, line feed and carriage return inside an attribute go out as character references,
    // because a reader's attribute normalisation would otherwise turn them into spaces.
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return ForbiddenControl(c);
  }
}

// Text needs no quote escaping: only &, < and > are replaced, besides forbidden controls.
const char* TextEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return ForbiddenControl(c);
  }
}

void AppendAttributeValue(QByteArray& out, const QByteArray& value) {
  AppendEscaped(out, value, AttributeEntity);
}

void AppendText(QByteArray& out, const QByteArray& value) {
  AppendEscaped(out, value, TextEntity);
}

// Digits up to the first other character, clamped at limit.
quint64 ReadDigits(const char*& p, const char* end, quint64 limit) {
  quint64 value = 0;
  for (; p != end && IsDigit(*p); ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // This is value*10+digit > limit rearranged so it cannot overflow. With limit 2147483647 and
    // value 214748364, digit 7 still fits, while digit 8 gives (2147483639)/10 = 214748363 < value
    // and clamps. Once value is clamped it stays at limit, but the remaining digits are still
    // consumed.
    if (value > (limit - digit) / 10) {
      value = limit;
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

// Gives Children() an empty deque to refer to without allocating one per childless element.
const std::deque<Element> Element::kNoChildren;

Element::Element(const QByteArray& element_name) : name(element_name) {}

Element::Element(const QByteArray& element_name, const ElementAttributes& element_attributes)
    : name(element_name), attributes(element_attributes) {}

// The deque copy runs this copy constructor on each child, which links the grandchildren; the
// direct children are linked here. parent is never copied, so the copy starts detached.
Element::Element(const Element& other)
    : name(other.name),
      childs(other.childs ? new std::deque<Element>(*other.childs) : nullptr),
      attributes(other.attributes),
      text(other.text) {
  AdoptChildren();
}

// The children keep their addresses but still point at other until they are relinked; this
// element's parent stays null.
Element::Element(Element&& other) noexcept
    : name(std::move(other.name)),
      childs(std::move(other.childs)),
      attributes(std::move(other.attributes)),
      text(std::move(other.text)) {
  AdoptChildren();
}

Element& Element::operator=(const Element& other) {
  if (this != &other) {
    // Copy first: other may be a descendant of this element.
    Element copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Element& Element::operator=(Element&& other) noexcept {
  if (this != &other) {
    name = std::move(other.name);
    // Ours go last: other may be one of them (or below one).
    std::unique_ptr<std::deque<Element>> moved(std::move(other.childs));
    childs.swap(moved);
    attributes = std::move(other.attributes);
    text = std::move(other.text);
    // Links the adopted children to this element; this element's own parent link is not touched.
    AdoptChildren();
  }
  return *this;
}

void Element::AdoptChildren() {
  if (!childs) return;
  for (Element& child : *childs) child.parent = this;
}

Element& Element::AddChild(const QByteArray& child_name, const ElementAttributes& child_attributes) {
  if (!childs) childs.reset(new std::deque<Element>);
  childs->emplace_back(child_name, child_attributes);
  Element& child = childs->back();
  child.parent = this;
  return child;
}

Element& Element::AddChild(const Element& child) {
  // Copy first: child may be this element or one of its descendants.
  Element copy(child);
  if (!childs) childs.reset(new std::deque<Element>);
  childs->push_back(std::move(copy));
  Element& added = childs->back();
  added.parent = this;
  return added;
}

void Element::RemoveLastChild() {
  // Destroys the whole subtree, so any pointer GetChild or GetChilds returned to it, or to one of
  // its descendants, dangles afterwards.
  if (childs && !childs->empty()) childs->pop_back();
}

void Element::AddAttribute(const QByteArray& attr_name, const QByteArray& value) {
  attributes.insert(attr_name, value);
}

bool Element::HasAttribute(const QByteArray& attr_name) const {
  return attributes.contains(attr_name);
}

QByteArray Element::GetAttribute(const QByteArray& attr_name) const {
  return attributes.value(attr_name);
}

int Element::GetIntAttribute(const QByteArray& attr_name) const {
  const auto it = attributes.constFind(attr_name);
  if (it == attributes.constEnd()) return 0;
  const char* p = it->constData();
  const char* end = p + it->size();
  while (p != end && IsBlank(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // The negative limit is one larger so that "-2147483648" can be read. -static_cast<int>(value)
  // below only ever sees values up to INT_MAX. "-99999999999" clamps to 2147483648 and returns
  // INT_MIN; " +12abc" gives 12.
  const quint64 limit =
      negative ? quint64(std::numeric_limits<int>::max()) + 1 : quint64(std::numeric_limits<int>::max());
  const quint64 value = ReadDigits(p, end, limit);
  if (negative) return value == limit ? std::numeric_limits<int>::min() : -static_cast<int>(value);
  return static_cast<int>(value);
}

Element* Element::GetChild(int index) {
  if (index < 0 || index >= ChildCount()) return nullptr;
  return &(*childs)[static_cast<size_t>(index)];
}

const Element* Element::GetChild(int index) const {
  if (index < 0 || index >= ChildCount()) return nullptr;
  return &(*childs)[static_cast<size_t>(index)];
}

Element* Element::GetChild(const QByteArray& child_name, int index) {
  // The const lookup does the search; this object is non-const, so the const is dropped from the
  // result.
  return const_cast<Element*>(static_cast<const Element*>(this)->GetChild(child_name, index));
}

const Element* Element::GetChild(const QByteArray& child_name, int index) const {
  if (index < 0) return nullptr;
  for (const Element& child : Children()) {
    // index counts down only on children with a matching name, so index 1 returns the second match
    // and skips any other children in between.
    if (child.name == child_name && index-- == 0) return &child;
  }
  return nullptr;
}

Elements Element::GetChilds() {
  Elements result;
  if (!childs) return result;
  result.reserve(ChildCount());
  for (Element& child : *childs) result.append(&child);
  return result;
}

ConstElements Element::GetChilds() const {
  ConstElements result;
  result.reserve(ChildCount());
  for (const Element& child : Children()) result.append(&child);
  return result;
}

Elements Element::GetChilds(const QByteArray& child_name) {
  Elements result;
  if (!childs) return result;
  for (Element& child : *childs) {
    if (child.name == child_name) result.append(&child);
  }
  return result;
}

ConstElements Element::GetChilds(const QByteArray& child_name) const {
  ConstElements result;
  for (const Element& child : Children()) {
    if (child.name == child_name) result.append(&child);
  }
  return result;
}

void Element::Clear() {
  name.clear();
  attributes.clear();
  childs.reset();
  text.clear();
}

QByteArray Element::Dump(bool trace) const {
  QByteArray out;
  out.reserve(256);
  DumpTo(out, trace);
  return out;
}

void Element::DumpTo(QByteArray& out, bool trace) const {
  out.append('<');
  out.append(name);
  for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
    out.append(' ');
    out.append(it.key());
    out.append("=\"");
    AppendAttributeValue(out, it.value());
    out.append('"');
  }
  // An element that has attributes but no children and no text still self-closes.
  if (!ChildCount() && text.isEmpty()) {
    out.append("/>");
    return;
  }
  out.append('>');
  // Text is always written after all children, whatever its position among them was when it was
  // appended.
  for (const Element& child : Children()) child.DumpTo(out, trace);
  if (!text.isEmpty()) {
    if (trace) {
      out.append("...skipped [");
      // The length is the byte count of the unescaped text.
      out.append(QByteArray::number(text.size()));
      out.append("]...");
    } else {
      Sync::AppendText(out, text);
    }
  }
  out.append("</");
  out.append(name);
  out.append('>');
}

void Encode64(const char* data, size_t size, char* out) {
  // fromRawData wraps the input without copying it; the length goes through int, so size must fit
  // in one.
  const QByteArray text = QByteArray::fromRawData(data, static_cast<int>(size)).toBase64();
  memcpy(out, text.constData(), static_cast<size_t>(text.size()));
  out[text.size()] = '\0';
}

void Decode64(const char* text, char* out, size_t& out_size) {
  // The input length comes from strlen, so the text ends at its first NUL. The decoded bytes never
  // outnumber the input characters.
  const QByteArray bytes =
      QByteArray::fromBase64(QByteArray::fromRawData(text, static_cast<int>(strlen(text))));
  memcpy(out, bytes.constData(), static_cast<size_t>(bytes.size()));
  out_size = static_cast<size_t>(bytes.size());
}

QByteArray Encode64(const QByteArray& data) {
  return data.toBase64();
}

QByteArray Decode64(const QByteArray& text) {
  // Qt's decoder skips every character outside the alphabet (padding, blanks, NUL bytes) and
  // turns a dangling group of two or three characters into one or two bytes.
  return QByteArray::fromBase64(text);
}

bool HasAttribute(const AttributeMap& map, const QByteArray& name) {
  return map.contains(name);
}

bool GetAttribute(const AttributeMap& map, const QByteArray& name, QByteArray& value) {
  const auto it = map.constFind(name);
  if (it == map.constEnd()) return false;
  value = it.value();
  return true;
}

bool GetAttributeUint64(const AttributeMap& map, const QByteArray& name, quint64& value) {
  const auto it = map.constFind(name);
  if (it == map.constEnd()) return false;
  const char* p = it->constData();
  // Unlike GetIntAttribute this skips neither blanks nor a sign, so " 5" or "+5" reads as 0, yet
  // the function still returns true.
  value = ReadDigits(p, p + it->size(), std::numeric_limits<quint64>::max());
  return true;
}

QByteArray XmlToString(const QDomElement& element) {
  QString text;
  QTextStream stream(&text);
  element.save(stream, 0);
  stream.flush();
  return text.toLatin1();
}

}  // namespace Sync
