#pragma once

#include <QByteArray>
#include <QMap>

namespace Sync {

class Element;

// Key to value (byte strings, byte-wise key order), plus the keys whose value is null.
class ParamMap : public QMap<QByteArray, QByteArray> {
 public:
  ParamMap() = default;

  // Each Set stores the value and clears the key's null mark.
  void Set(const QByteArray& key, const QByteArray& text);
  void Set(const QByteArray& key, const char* text);
  void Set(const QByteArray& key, int value);
  void Set(const QByteArray& key, unsigned value);
  void Set(const QByteArray& key, qlonglong value);
  void Set(const QByteArray& key, qulonglong value);
  // Stores the empty value and marks the key null.
  void SetNull(const QByteArray& key);
  bool IsNull(const QByteArray& key) const { return null_values_map.value(key, false); }

  // Appends one child named name per key, in key order: attribute n = key and, unless the key is
  // marked null, v = value.
  void Dump(Element& element, const QByteArray& name) const;
  // Clears both maps, then reads every child of element named name: n is the key; v the value,
  // or, without v, the empty value marked null. A repeated key keeps the last value.
  void Load(const Element& element, const QByteArray& name);

  // Both maps emptied.
  void ClearAll();

  QMap<QByteArray, bool> null_values_map;
};

}  // namespace Sync
