#include "variantfile.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>

#include "core/privatefile.h"

namespace VariantFile {

QByteArray Serialize(const QVariantMap& map) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_4_8);
  out << map;
  return bytes;
}

namespace {

// A reader for the variant types that our files hold, with every count checked against the
// bytes left, so that a garbled length can neither allocate gigabytes nor run past the end.
class Reader {
 public:
  explicit Reader(const QByteArray& bytes) : data(bytes) {
    buffer.setBuffer(&data);
    buffer.open(QIODevice::ReadOnly);
    in.setDevice(&buffer);
    in.setVersion(QDataStream::Qt_4_8);
  }

  bool Ok() const { return ok && in.status() == QDataStream::Ok; }
  bool AtEnd() const { return buffer.atEnd(); }
  qint64 Left() const { return buffer.size() - buffer.pos(); }

  quint32 Count(int min_item_size) {
    quint32 n = 0;
    in >> n;
    if (!Ok()) return 0;
    if (static_cast<qint64>(n) * min_item_size > Left()) ok = false;
    return ok ? n : 0;
  }

  QString String() {
    QString s;
    in >> s;  // reads in bounded steps and stops at the end of the data
    return s;
  }

  // The files are written in Qt 4.8's format, which numbers the extended core types (long,
  // short, char, float ...) from 128; the stream itself reads them as today's ids less 97. Ids
  // between the core types and 128 are not ones such a stream carries: damage.
  static quint32 FromStreamType(quint32 type) {
    if (type >= 128) return type - 97;
    if (type > QMetaType::QVariantHash) return 0xffffffffu;
    return type;
  }

  QVariant Variant(int depth) {
    if (depth > 64) {
      ok = false;
      return QVariant();
    }
    const qint64 start = buffer.pos();
    quint32 type = 0;
    qint8 is_null = 0;
    in >> type >> is_null;
    if (!Ok()) return QVariant();
    switch (FromStreamType(type)) {
      case QMetaType::UnknownType:
        String();
        return QVariant();
      case QMetaType::QVariantMap: {
        QVariantMap map;
        Map(&map, depth + 1);
        return map;
      }
      case QMetaType::QVariantList: {
        QVariantList list;
        const quint32 n = Count(5);
        for (quint32 i = 0; i < n && Ok(); ++i) list.append(Variant(depth + 1));
        return list;
      }
      case QMetaType::QStringList: {
        QStringList list;
        const quint32 n = Count(4);
        for (quint32 i = 0; i < n && Ok(); ++i) list.append(String());
        return list;
      }
      case QMetaType::QString: {
        const QString s = String();
        return s;
      }
      case QMetaType::QVariantHash: {
        QVariantHash hash;
        const quint32 n = Count(9);
        for (quint32 i = 0; i < n && Ok(); ++i) {
          const QString key = String();
          const QVariant value = Variant(depth + 1);
          if (Ok() && !hash.contains(key)) hash.insert(key, value);
        }
        return hash;
      }
      // Values of a fixed size, and byte arrays, dates and URLs, which the stream reads in
      // bounded steps: the stream reads them from the start of the variant.
      case QMetaType::Bool:
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
      case QMetaType::Double:
      case QMetaType::Float:
      case QMetaType::QChar:
      case QMetaType::Long:
      case QMetaType::ULong:
      case QMetaType::Short:
      case QMetaType::UShort:
      case QMetaType::Char:
      case QMetaType::SChar:
      case QMetaType::UChar:
      case QMetaType::QByteArray:
      case QMetaType::QDate:
      case QMetaType::QTime:
      case QMetaType::QDateTime:
      case QMetaType::QUrl: {
        buffer.seek(start);
        QVariant v;
        in >> v;
        if (!v.isValid() && Ok()) ok = false;
        return v;
      }
      default:
        // Anything else (containers the stream would size from the count it reads, types our
        // files never hold) is damage.
        ok = false;
        return QVariant();
    }
  }

  void Map(QVariantMap* map, int depth) {
    const quint32 n = Count(8);
    for (quint32 i = 0; i < n && Ok(); ++i) {
      const QString key = String();
      const QVariant value = Variant(depth);
      if (!Ok()) return;
      // Keys come from the greatest down; insertMulti order aside, the first read wins.
      if (!map->contains(key)) map->insert(key, value);
    }
  }

 private:
  QByteArray data;
  QBuffer buffer;
  QDataStream in;
  bool ok = true;
};

}  // namespace

LoadResult Deserialize(const QByteArray& bytes, QVariantMap* map) {
  map->clear();
  if (bytes.isEmpty()) return LoadResult::Ok;
  Reader reader(bytes);
  reader.Map(map, 0);
  return reader.Ok() && reader.AtEnd() ? LoadResult::Ok : LoadResult::Damaged;
}

LoadResult Load(const QString& path, QVariantMap* map) {
  map->clear();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return LoadResult::NotOpened;
  return Deserialize(file.readAll(), map);
}

bool Save(const QString& path, const QVariantMap& map, QString* error) {
  return PrivateFile::Write(path, Serialize(map), error);
}

}  // namespace VariantFile
