// ostrel-mkconfig: writes a configuration file ("config.dat") from a JSON description, so that
// scripts can set up a workstation without the configuration screens.
//
//   ostrel-mkconfig <config.dat> <config.json>     (JSON from a file, or "-" for standard input)
//   ostrel-mkconfig --dump <config.dat>            (prints a configuration file as JSON)
//
// JSON numbers without a fraction become int; other numbers double.
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include "core/variantfile.h"

namespace {

QVariant FromJson(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Object: {
      QVariantMap map;
      const QJsonObject object = value.toObject();
      for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), FromJson(it.value()));
      return map;
    }
    case QJsonValue::Array: {
      QVariantList list;
      for (const QJsonValue& item : value.toArray()) list.append(FromJson(item));
      return list;
    }
    case QJsonValue::Double: {
      const double d = value.toDouble();
      if (d == static_cast<double>(static_cast<int>(d))) return static_cast<int>(d);
      return d;
    }
    case QJsonValue::Bool:
      return value.toBool();
    case QJsonValue::String:
      return value.toString();
    default:
      return QVariant();
  }
}

int Fail(const QString& text) {
  QTextStream(stderr) << "ostrel-mkconfig: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 3 && args[1] == QLatin1String("--dump")) {
    QVariantMap map;
    if (VariantFile::Load(args[2], &map) != VariantFile::LoadResult::Ok)
      return Fail("cannot read " + args[2]);
    QTextStream(stdout) << QJsonDocument(QJsonObject::fromVariantMap(map)).toJson();
    return 0;
  }
  if (args.size() != 3)
    return Fail("usage: ostrel-mkconfig <config.dat> <config.json|->  |  --dump <config.dat>");
  QFile in;
  if (args[2] == QLatin1String("-")) {
    if (!in.open(stdin, QIODevice::ReadOnly)) return Fail("cannot read standard input");
  } else {
    in.setFileName(args[2]);
    if (!in.open(QIODevice::ReadOnly)) return Fail("cannot read " + args[2]);
  }
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &error);
  if (!doc.isObject()) return Fail("not a JSON object: " + error.errorString());
  QString save_error;
  if (!VariantFile::Save(args[1], FromJson(doc.object()).toMap(), &save_error))
    return Fail("cannot write " + args[1] + ": " + save_error);
  return 0;
}
