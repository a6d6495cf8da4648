/*
 * The typed Set overloads format their value as decimal text and pass it to the byte-string Set,
 * so every write ends in one place that clears the null mark. SetNull stores an empty value and
 * sets the mark, and Dump and Load carry the mark as a missing v attribute.
 */
#include "sync/parammap.h"

#include "sync/element.h"

namespace Sync {

void ParamMap::Set(const QByteArray& key, const QByteArray& text) {
  insert(key, text);
  // Removing the key rather than storing false keeps null_values_map holding only null keys;
  // IsNull reads an absent key as not null.
  null_values_map.remove(key);
}

void ParamMap::Set(const QByteArray& key, const char* text) {
  Set(key, QByteArray(text));
}

void ParamMap::Set(const QByteArray& key, int value) {
  Set(key, QByteArray::number(value));
}

void ParamMap::Set(const QByteArray& key, unsigned value) {
  Set(key, QByteArray::number(value));
}

void ParamMap::Set(const QByteArray& key, qlonglong value) {
  Set(key, QByteArray::number(value));
}

void ParamMap::Set(const QByteArray& key, qulonglong value) {
  Set(key, QByteArray::number(value));
}

void ParamMap::SetNull(const QByteArray& key) {
  insert(key, QByteArray());
  null_values_map.insert(key, true);
}

void ParamMap::Dump(Element& element, const QByteArray& name) const {
  for (auto it = constBegin(); it != constEnd(); ++it) {
    Element& child = element.AddChild(name);
    child.AddAttribute("n", it.key());
    // A missing v is the only way a null travels, so an empty value that is not null still carries
    // v="" and Load restores it as plain empty text.
    if (!IsNull(it.key())) child.AddAttribute("v", it.value());
  }
}

void ParamMap::Load(const Element& element, const QByteArray& name) {
  ClearAll();
  for (const Element* child : element.GetChilds(name)) {
    const QByteArray key = child->GetAttribute("n");
    if (child->HasAttribute("v")) {
      Set(key, child->GetAttribute("v"));
    } else {
      SetNull(key);
    }
  }
}

void ParamMap::ClearAll() {
  clear();
  null_values_map.clear();
}

}  // namespace Sync
