/*
 * Turns journal rows into attribute-escaped XML text and back, and implements two key/value
 * storages that keep that text under each journal's "unsynced" name. MemStorage keeps a ParamMap
 * per object in memory. QFileStorage keeps a map of maps, writes it whole in the Qt 4.8
 * QDataStream layout through QSaveFile on every change, and loads it with a bounded reader. Where
 * a file is damaged, the reader keeps the entries it could read, and a copy of the damaged file is
 * set aside.
 */
#include "sync/storage.h"

#include <QDataStream>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace Sync {

namespace {

// Each byte becomes one code unit, so toLatin1 on the way back gives the same bytes.
QString Latin1(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.constData(), bytes.size());
}

// Variant type ids of the Qt 4.8 stream format that the file holds.
enum : quint32 {
  kTypeInvalid = 0,
  kTypeMap = 8,
  kTypeString = 10,
  kTypeByteArray = 12,
};

// A big-endian reader of the stream layout that checks every length against the bytes left.
class Reader {
 public:
  explicit Reader(const QByteArray& bytes)
      : p(reinterpret_cast<const uchar*>(bytes.constData())), end(p + bytes.size()) {}

  bool Ok() const { return ok; }
  bool AtEnd() const { return p == end; }
  qint64 Left() const { return end - p; }

  quint32 U32() {
    // Fail returns 0 and moves p to end, so every later read fails too; a caller can make several
    // reads and check Ok once.
    if (!ok || Left() < 4) return Fail();
    const quint32 v = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
    p += 4;
    return v;
  }

  quint8 U8() {
    if (!ok || Left() < 1) return Fail();
    return *p++;
  }

  // A count of items of at least min_item_size bytes each.
  quint32 Count(qint64 min_item_size) {
    const quint32 n = U32();
    // This rejects counts above the int range and counts that could not fit in the bytes left. For
    // example, n = 1000 items of at least 13 bytes need 13000 bytes, so with 100 left it fails
    // before any loop runs.
    if (ok && (n > 0x7fffffffu || qint64(n) * min_item_size > Left())) return Fail();
    return n;
  }

  QString String() {
    const quint32 bytes = U32();
    // All ones is the stream's null string: it reads as a null QString and does not fail.
    if (!ok || bytes == 0xffffffffu) return QString();
    // The text is UTF-16 with the high byte first, so an odd byte count cannot be a string.
    if ((bytes & 1) || qint64(bytes) > Left()) {
      Fail();
      return QString();
    }
    QString s(int(bytes / 2), Qt::Uninitialized);
    QChar* out = s.data();
    for (quint32 i = 0; i < bytes / 2; ++i) out[i] = QChar(ushort((ushort(p[2 * i]) << 8) | p[2 * i + 1]));
    p += bytes;
    return s;
  }

  QByteArray Bytes() {
    const quint32 bytes = U32();
    // The same all-ones length marks a null byte array.
    if (!ok || bytes == 0xffffffffu) return QByteArray();
    if (qint64(bytes) > Left()) {
      Fail();
      return QByteArray();
    }
    QByteArray b(reinterpret_cast<const char*>(p), int(bytes));
    p += bytes;
    return b;
  }

  // One inner value: text as written by the storage; a byte array or an invalid variant are
  // taken as text too. Any other type cannot be skipped safely and ends the read.
  bool InnerValue(QString& value) {
    const quint32 type = U32();
    // The null flag is read only to step past it; its value is ignored.
    U8();  // null flag
    if (!ok) return false;
    switch (type) {
      case kTypeString:
        value = String();
        break;
      case kTypeByteArray:
        value = Latin1(Bytes());
        break;
      case kTypeInvalid:
        // A string follows the invalid type; it is read and dropped, and the value becomes empty.
        String();
        value.clear();
        break;
      default:
        // For any other type the length of the payload is unknown, so nothing after it can be
        // found.
        Fail();
        break;
    }
    return ok;
  }

  bool InnerMap(QVariantMap& map) {
    const quint32 type = U32();
    U8();  // null flag
    if (!ok) return false;
    // Fail returns 0, so this returns false.
    if (type != kTypeMap) return Fail() != 0;
    // The smallest item is a name length (4) plus a value's type (4) and null flag (1).
    const quint32 n = Count(4 + 5);
    for (quint32 i = 0; i < n && ok; ++i) {
      const QString name = String();
      QString value;
      if (!InnerValue(value)) break;
      // Within one object the first value of a repeated name is kept.
      if (!map.contains(name)) map.insert(name, value);
    }
    return ok;
  }

 private:
  quint32 Fail() {
    ok = false;
    p = end;
    return 0;
  }

  const uchar* p;
  const uchar* end;
  bool ok = true;
};

// An attribute value as the DOM writes it.
void AppendDomAttribute(QByteArray& out, const QByteArray& value) {
  // Text between special characters is copied in runs. For "a<b" it appends "a", then "&lt;", then
  // "b" after the loop. Newline, carriage return and tab become character references so that
  // parsing the attribute does not turn them into spaces.
  int start = 0;
  for (int i = 0; i < value.size(); ++i) {
    const char* entity = nullptr;
    switch (value[i]) {
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '\n':
        entity = "&#xa;";
        break;
      case '\r':
        entity = "&#xd;";
        break;
      case '\t':
        entity = "&#x9;";
        break;
      default:
        continue;
    }
    out.append(value.constData() + start, i - start);
    out.append(entity);
    start = i + 1;
  }
  out.append(value.constData() + start, value.size() - start);
}

// The unsent rows in the form that the DOM gives ("rows", "r" with "idx", "p" with "n" and "v",
// one element per line), written directly: the text is rewritten whenever rows change.
QByteArray RowsTextOf(const JournalRowList& rows) {
  QByteArray out;
  // The estimate only sizes the reserve; a low guess costs a reallocation, not bytes.
  int estimate = 16;
  for (const JournalRowData& row : rows) {
    estimate += 24 + row.idx.size();
    for (auto it = row.param_map.constBegin(); it != row.param_map.constEnd(); ++it) {
      estimate += 20 + it.key().size() + it.value().size();
    }
  }
  out.reserve(estimate);
  out.append("<rows>\n");
  for (const JournalRowData& row : rows) {
    out.append("<r idx=\"");
    AppendDomAttribute(out, row.idx);
    // A row without parameters is written as an empty element.
    if (row.param_map.isEmpty()) {
      out.append("\"/>\n");
      continue;
    }
    out.append("\">\n");
    for (auto it = row.param_map.constBegin(); it != row.param_map.constEnd(); ++it) {
      out.append("<p n=\"");
      AppendDomAttribute(out, it.key());
      out.append("\" v=\"");
      AppendDomAttribute(out, it.value());
      out.append("\"/>\n");
    }
    out.append("</r>\n");
  }
  out.append("</rows>\n");
  return out;
}

}  // namespace

Storage::~Storage() = default;

QByteArray Storage::RowsText(const JournalRowList& rows) {
  return RowsTextOf(rows);
}

bool Storage::ParseRowsText(const QByteArray& text, JournalRowList& rows) {
  rows.clear();
  if (text.isEmpty()) return true;
  QDomDocument doc;
  // The text is read as Latin-1, matching the toLatin1 calls below, so each byte comes back as
  // written. On a parse error rows stays empty and false is returned.
  if (!doc.setContent(QString::fromLatin1(text.constData(), text.size()))) return false;
  for (QDomElement r = doc.documentElement().firstChildElement("r"); !r.isNull();
       r = r.nextSiblingElement("r")) {
    JournalRowData row;
    row.idx = r.attribute("idx").toLatin1();
    for (QDomElement p = r.firstChildElement("p"); !p.isNull(); p = p.nextSiblingElement("p"))
      row.param_map.Set(p.attribute("n").toLatin1(), p.attribute("v").toLatin1());
    rows.append(row);
  }
  return true;
}

bool Storage::WriteJournalRows(const QByteArray& journal, const JournalRowList& rows, const JournalRowList&,
                               const QList<QByteArray>&) {
  // The added rows and removals are ignored here: the whole list is rewritten, and an empty list
  // deletes the entry instead of storing empty text.
  if (rows.isEmpty()) return Remove(journal, "unsynced");
  return Store(journal, "unsynced", RowsText(rows));
}

bool Storage::ReadJournalRows(const QByteArray& journal, JournalRowList& rows) {
  rows.clear();
  QByteArray text;
  // No stored entry means no rows, which counts as success.
  if (!Get(journal, "unsynced", text)) return true;
  return ParseRowsText(text, rows);
}

QList<QByteArray> Storage::JournalsWithRows() {
  return QList<QByteArray>();
}

QList<QByteArray> MemStorage::JournalsWithRows() {
  QList<QByteArray> uids;
  for (auto it = object_param_map.constBegin(); it != object_param_map.constEnd(); ++it)
    if (!it->value("unsynced").isEmpty()) uids.append(it.key());
  return uids;
}

QList<QByteArray> QFileStorage::JournalsWithRows() {
  QList<QByteArray> uids;
  for (auto it = object_param_map.constBegin(); it != object_param_map.constEnd(); ++it)
    if (!it.value().toMap().value(QStringLiteral("unsynced")).toString().isEmpty())
      uids.append(it.key().toLatin1());
  // The uids are sorted byte-wise.
  std::sort(uids.begin(), uids.end());
  return uids;
}

bool MemStorage::Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) {
  // Writing to memory cannot fail.
  object_param_map[object].Set(name, value);
  return true;
}

bool MemStorage::Remove(const QByteArray& object, const QByteArray& name) {
  auto it = object_param_map.find(object);
  if (it != object_param_map.end()) {
    it->remove(name);
    // The null mark is dropped with the value, so a later Store starts clean.
    it->null_values_map.remove(name);
  }
  return true;
}

bool MemStorage::Get(const QByteArray& object, const QByteArray& name, QByteArray& value) {
  const auto it = object_param_map.constFind(object);
  if (it == object_param_map.constEnd()) return false;
  const auto value_it = it->constFind(name);
  if (value_it == it->constEnd()) return false;
  value = value_it.value();
  return true;
}

QFileStorage::QFileStorage(const QString& file_path) : path(file_path), log("SyncQFileStorage") {
  QFile file(path);
  // An unreadable file leaves the map empty and is recorded as missing.
  if (!file.open(QIODevice::ReadOnly)) {
    load_result = LOAD_MISSING;
    return;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  load_result = Deserialize(bytes, object_param_map);
  if (load_result == LOAD_DAMAGED) {
    // Keep the damaged original next to the file before the next save replaces it.
    const QString copy = path + QStringLiteral(".damaged");
    // QFile::copy does not overwrite, so an older copy is removed first.
    QFile::remove(copy);
    QFile::copy(path, copy);
    log.Warning() << "storage file " << path << " is damaged, " << int(object_param_map.size())
                  << " objects read; the original is kept as " << copy;
  }
}

bool QFileStorage::Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) {
  const QString key = Latin1(object);
  // Every Store rewrites the whole file. If Save fails, false is returned but the map in memory
  // already holds the new value.
  QVariantMap inner = object_param_map.value(key).toMap();
  inner.insert(Latin1(name), Latin1(value));
  object_param_map.insert(key, inner);
  return Save();
}

bool QFileStorage::Remove(const QByteArray& object, const QByteArray& name) {
  const QString key = Latin1(object);
  const auto it = object_param_map.find(key);
  // An absent object or name changes nothing, so there is no save.
  if (it == object_param_map.end()) return true;
  QVariantMap inner = it->toMap();
  if (inner.remove(Latin1(name)) == 0) return true;
  *it = inner;
  return Save();
}

bool QFileStorage::Get(const QByteArray& object, const QByteArray& name, QByteArray& value) {
  const auto it = object_param_map.constFind(Latin1(object));
  // A missing object is not reported: value is left as it was, and a missing name sets it empty.
  if (it == object_param_map.constEnd()) return true;
  value = it->toMap().value(Latin1(name)).toString().toLatin1();
  return true;
}

bool QFileStorage::Save() {
  QSaveFile file(path);
  // Without the fallback, QSaveFile only ever replaces the file by renaming its temporary copy, so
  // a failed write leaves the old file whole.
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) {
    log.Error() << "cannot write " << path << ": " << file.errorString();
    return false;
  }
  // Only the owner may read or write the file.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QByteArray bytes = Serialize(object_param_map);
  // A short write or a failed commit returns false, and the file on disk is not replaced.
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    log.Error() << "cannot write " << path << ": " << file.errorString();
    return false;
  }
  return true;
}

QByteArray QFileStorage::Serialize(const QVariantMap& map) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_4_8);
  // The entry count and then each key and value pair, the layout Deserialize reads back.
  out << qint32(map.size());
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) out << it.key() << it.value();
  return bytes;
}

QFileStorage::LoadResult QFileStorage::Deserialize(const QByteArray& bytes, QVariantMap& map) {
  map.clear();
  // An empty file holds no objects and is not damaged.
  if (bytes.isEmpty()) return LOAD_OK;
  Reader in(bytes);
  // Smallest entry: a key (4) and a variant map header (5) with its count (4).
  const quint32 n = in.Count(4 + 5 + 4);
  for (quint32 i = 0; i < n && in.Ok(); ++i) {
    const QString key = in.String();
    QVariantMap inner;
    const bool complete = in.InnerMap(inner);
    // The complete entries of a damaged object still count.
    if ((complete || !inner.isEmpty()) && !map.contains(key)) map.insert(key, inner);
  }
  // The load is clean only when every entry was read and no bytes are left over.
  return in.Ok() && in.AtEnd() ? LOAD_OK : LOAD_DAMAGED;
}

}  // namespace Sync
