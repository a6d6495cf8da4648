#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <initializer_list>

// One driver parameter as the "params" map of a device entry holds it: its key, the type of its
// value, the value an absent key stands for, the check a stored value must pass and the label an
// operator reads. A driver's parameters form one DeviceParams table, entered with the driver into
// the device table: the configuration dialogs are drawn from it, the device map checks an entry
// against it before it starts the device, and the driver reads its typed record through it.
class DeviceParam {
 public:
  enum Type {
    BOOL,       // true or false; also a number (0 is false) or one of the texts true, false, 1, 0
    UINT,       // a whole number from min to max; also its decimal text; read as uint
    HEX,        // a number of bytes as hexadecimal text, blanks allowed; read as the bytes (QByteArray)
    HOST_LIST,  // "host:port" items, one text (separated by commas, semicolons or blanks) or a list;
                // read as the items (QStringList, host names in lower case)
    TEXT        // any text; read as QString
  };

  // Labels are UTF-8 literals marked with QT_TRANSLATE_NOOP("DeviceParams", ...); Label()
  // translates them.
  static DeviceParam Bool(const char* key, bool default_value, const char* label);
  static DeviceParam UInt(const char* key, quint32 default_value, quint32 min, quint32 max,
                          const char* label);
  static DeviceParam Hex(const char* key, int bytes, const QByteArray& default_value, const char* label);
  static DeviceParam HostList(const char* key, const char* label);
  static DeviceParam Text(const char* key, const QString& default_value, const char* label);

  // The value is a secret: no log line, check message or form shows it (the form shows an empty
  // field for the default).
  DeviceParam& Secret();
  // Names for the values min, min + 1, ... of a UINT, offered by a form as a list. A value past
  // the names is still good when it is within min and max.
  DeviceParam& Choices(std::initializer_list<const char*> names);

  QString Key() const { return key; }
  Type GetType() const { return type; }
  // In the type's own form (bool, uint, QByteArray, QStringList, QString).
  QVariant Default() const { return default_value; }
  quint32 Min() const { return min; }
  quint32 Max() const { return max; }
  int Bytes() const { return bytes; }
  bool IsSecret() const { return secret; }
  QString Label() const;
  QStringList ChoiceLabels() const;

  // Reads a stored value. True with *value in the type's own form; false for a value the check
  // refuses, with *why saying what a good value looks like (never quoting the value) and *value
  // holding the default (for a host list: the items that do read). An absent (invalid) value is
  // good and reads as the default.
  bool Read(const QVariant& stored, QVariant* value, QString* why = nullptr) const;
  // The type's own form as one line of text for a form's field ("a:1, b:2"; hex digits), and a
  // field's text as a value to store (the text itself for text-like types, numbers and booleans
  // in their own types).
  QString ToText(const QVariant& value) const;
  QVariant FromText(const QString& text) const;

  // The "host:port" items of a host list, lower case, in order; *refused counts the items that
  // are not of that form (a port from 1 to 65535).
  static QList<QPair<QString, int>> HostItems(const QVariant& stored, int* refused = nullptr);

 private:
  DeviceParam(const char* key, Type type, const QVariant& default_value, const char* label);

  QString key;
  Type type = TEXT;
  QVariant default_value;
  quint32 min = 0;
  quint32 max = 0xFFFFFFFFu;
  int bytes = 0;
  const char* label = "";
  QList<const char*> choices;
  bool secret = false;
};

// A driver's record as read through its table: every key of the table with a value of its type
// (the default where the entry has none or a refused one).
class ParamValues {
 public:
  bool Bool(const QString& key) const { return values.value(key).toBool(); }
  quint32 UInt(const QString& key) const { return values.value(key).toUInt(); }
  QByteArray Bytes(const QString& key) const { return values.value(key).toByteArray(); }
  QStringList List(const QString& key) const { return values.value(key).toStringList(); }
  QString Text(const QString& key) const { return values.value(key).toString(); }
  // Whether the entry names the key at all (a refused value included).
  bool Has(const QString& key) const { return present.contains(key); }

 private:
  friend class DeviceParams;
  QVariantMap values;
  QSet<QString> present;
};

// The parameters of one driver, in the order a form shows them.
class DeviceParams {
 public:
  // A value that a table refuses: the key and what a good value looks like.
  struct Problem {
    QString key;
    QString why;
  };

  DeviceParams() = default;
  DeviceParams(std::initializer_list<DeviceParam> params);

  // The name of a dialog of the driver's own, which the configuration window keeps under that
  // name; without one, the configuration window draws a form from the table.
  DeviceParams& OwnDialog(const char* name);
  QString GetOwnDialog() const { return own_dialog; }

  bool IsEmpty() const { return params.isEmpty(); }
  const QList<DeviceParam>& Entries() const { return params; }
  const DeviceParam* Find(const QString& key) const;

  // Every value of the entry's "params" that the table refuses, in table order. Keys the table
  // does not know are not looked at.
  QList<Problem> Check(const QVariantMap& stored) const;
  // The typed record; refused values read as their defaults and are listed in *problems.
  ParamValues Read(const QVariantMap& stored, QList<Problem>* problems = nullptr) const;

 private:
  QList<DeviceParam> params;
  QString own_dialog;
};
