#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <cstddef>
#include <deque>
#include <memory>

class QDomElement;

namespace Sync {

// Attribute name to value, ordered by byte-wise comparison of the names.
typedef QMap<QByteArray, QByteArray> ElementAttributes;
typedef ElementAttributes AttributeMap;

class Element;
// Pointers into an element's own children: valid until a child is appended to or removed from it.
typedef QList<Element*> Elements;
typedef QList<const Element*> ConstElements;

// One node of a protocol message. Names, attribute values and text are 8-bit byte strings.
//
// An element owns its children by value. Children live in a deque, so appending a child never
// moves the earlier ones and the parent links of an open chain stay valid while it is filled. The
// deque is made with the first child: most elements of a message (fields, values) have none, and
// an empty deque already takes two allocations of about 600 bytes.
// Copying an element copies the whole subtree and links the copied children to the copy; the
// copy itself has no parent.
class Element {
 public:
  explicit Element(const QByteArray& name = QByteArray());
  Element(const QByteArray& name, const ElementAttributes& attributes);
  Element(const Element& other);
  Element(Element&& other) noexcept;
  // Assignment keeps this element's own parent link.
  Element& operator=(const Element& other);
  Element& operator=(Element&& other) noexcept;
  ~Element() = default;

  const QByteArray& GetName() const { return name; }
  void SetName(const QByteArray& value) { name = value; }

  // Appends a new last child and returns it; its parent is this element.
  Element& AddChild(const QByteArray& child_name, const ElementAttributes& child_attributes = {});
  // Appends a copy of a whole subtree as the last child.
  Element& AddChild(const Element& child);
  // Removes the last child with its subtree; does nothing when there is none.
  void RemoveLastChild();

  void AddAttribute(const QByteArray& attr_name, const QByteArray& value);
  bool HasAttribute(const QByteArray& attr_name) const;
  // The value, empty when absent.
  QByteArray GetAttribute(const QByteArray& attr_name) const;
  // Leading blanks, optional sign, digits up to the first other character; 0 without digits.
  // Values beyond the int range are clamped to it.
  int GetIntAttribute(const QByteArray& attr_name) const;
  const ElementAttributes& GetAttributes() const { return attributes; }

  int ChildCount() const { return childs ? static_cast<int>(childs->size()) : 0; }
  // Null when index is not below the number of children.
  Element* GetChild(int index);
  const Element* GetChild(int index) const;
  // The index-th child (from 0) among those named child_name; null when there are not that many.
  Element* GetChild(const QByteArray& child_name, int index = 0);
  const Element* GetChild(const QByteArray& child_name, int index = 0) const;
  Elements GetChilds();
  ConstElements GetChilds() const;
  Elements GetChilds(const QByteArray& child_name);
  ConstElements GetChilds(const QByteArray& child_name) const;
  Element* GetParent() const { return parent; }

  void AppendText(const QByteArray& value) { text.append(value); }
  void AppendText(const char* data, int size) { text.append(data, size); }
  void SetText(const QByteArray& value) { text = value; }
  const QByteArray& GetText() const { return text; }

  // Empties name, attributes, children and text (the parent link stays).
  void Clear();

  // The text form: attributes in name order, children, then the escaped text; an element without
  // children and text is self-closing. The trace form writes "...skipped [<length>]..." in place
  // of the text, for log lines. The wire always carries Dump(false).
  QByteArray Dump(bool trace = false) const;
  // Appends the text form to out (one buffer for a whole message).
  void DumpTo(QByteArray& out, bool trace = false) const;

 private:
  void AdoptChildren();
  // The children, empty when there are none.
  const std::deque<Element>& Children() const { return childs ? *childs : kNoChildren; }

  static const std::deque<Element> kNoChildren;

  QByteArray name;
  Element* parent = nullptr;
  std::unique_ptr<std::deque<Element>> childs;  // null until the first child
  ElementAttributes attributes;
  QByteArray text;
};

// Base64 with the standard alphabet and "=" padding, no line breaks.
// Writes the text of size bytes at data into out, NUL-terminated; out must hold
// 4 * ceil(size / 3) + 1 characters.
void Encode64(const char* data, size_t size, char* out);
// Decodes the NUL-terminated text into out, ignoring every character outside the alphabet;
// out must hold at least strlen(text) bytes. out_size receives the number of bytes written.
void Decode64(const char* text, char* out, size_t& out_size);
// Convenience forms over byte arrays.
QByteArray Encode64(const QByteArray& data);
QByteArray Decode64(const QByteArray& text);

// Attribute lookup over plain attribute maps (as the parser builds them).
bool HasAttribute(const AttributeMap& map, const QByteArray& name);
// Copies the value and returns true when present; otherwise returns false, value untouched.
bool GetAttribute(const AttributeMap& map, const QByteArray& name, QByteArray& value);
// Reads the value as an unsigned decimal (digits up to the first other character, 0 without
// digits, clamped to the 64-bit range) and returns true when present; else false.
bool GetAttributeUint64(const AttributeMap& map, const QByteArray& name, quint64& value);

// A DOM element in the DOM's own serialisation (indent 0), converted to 8 bits with Latin-1.
QByteArray XmlToString(const QDomElement& element);

}  // namespace Sync
