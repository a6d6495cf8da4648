/*
 * Turns the stored values of a device entry's "params" map into typed values and says what a good
 * value looks like when a stored one is refused. Each DeviceParam reads one key through its type's
 * rule, falling back to its default. DeviceParams walks its table in order to build a ParamValues
 * record and a list of problems. Check is the same walk with the record thrown away. ToText and
 * FromText carry values to and from a form's text fields, and FromText hands text it cannot type
 * back unchanged so that Read can report it.
 */
#include "deviceparams.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cctype>
#include <climits>

namespace {

QString Tr(const char* text) {
  return QCoreApplication::translate("DeviceParams", text);
}

bool IsWholeNumberType(int type) {
  switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
      return true;
    default:
      return false;
  }
}

bool IsTextType(int type) {
  return type == QMetaType::QString || type == QMetaType::QByteArray;
}

// A whole number from a number or its decimal text (blanks around it allowed).
bool WholeNumber(const QVariant& v, qint64* n) {
  const int type = v.userType();
  if (type == QMetaType::Double || type == QMetaType::Float) {
    const double d = v.toDouble();
    // Refuses NaN, values outside ±9e15 and fractions. Within that bound every whole double is
    // exact and the cast is defined, so 3.0 gives 3 while 3.5 and 1e20 are refused.
    if (!(d >= -9.0e15 && d <= 9.0e15) || d != static_cast<double>(static_cast<qint64>(d))) return false;
    *n = static_cast<qint64>(d);
    return true;
  }
  bool ok = false;
  if (type == QMetaType::ULongLong) {
    const qulonglong u = v.toULongLong(&ok);
    // An unsigned 64-bit value above LLONG_MAX cannot be held in qint64, so it is refused rather
    // than wrapped to a negative number.
    if (!ok || u > qulonglong(LLONG_MAX)) return false;
    *n = qint64(u);
    return true;
  }
  if (IsWholeNumberType(type)) {
    *n = v.toLongLong(&ok);
    return ok;
  }
  if (!IsTextType(type)) return false;
  *n = v.toString().trimmed().toLongLong(&ok, 10);
  return ok;
}

}  // namespace

// --- DeviceParam ---

DeviceParam::DeviceParam(const char* param_key, Type param_type, const QVariant& value,
                         const char* param_label)
    : key(QString::fromLatin1(param_key)), type(param_type), default_value(value), label(param_label) {}

DeviceParam DeviceParam::Bool(const char* key, bool default_value, const char* label) {
  return DeviceParam(key, BOOL, default_value, label);
}

DeviceParam DeviceParam::UInt(const char* key, quint32 default_value, quint32 min, quint32 max,
                              const char* label) {
  DeviceParam param(key, UINT, uint(default_value), label);
  param.min = min;
  // A max below min is raised to min, so UInt(key, d, 10, 5, label) accepts only 10.
  param.max = qMax(min, max);
  return param;
}

DeviceParam DeviceParam::Hex(const char* key, int bytes, const QByteArray& default_value, const char* label) {
  DeviceParam param(key, HEX, default_value, label);
  param.bytes = bytes;
  return param;
}

DeviceParam DeviceParam::HostList(const char* key, const char* label) {
  return DeviceParam(key, HOST_LIST, QStringList(), label);
}

DeviceParam DeviceParam::Text(const char* key, const QString& default_value, const char* label) {
  return DeviceParam(key, TEXT, default_value, label);
}

DeviceParam& DeviceParam::Secret() {
  secret = true;
  return *this;
}

DeviceParam& DeviceParam::Choices(std::initializer_list<const char*> names) {
  choices = names;
  return *this;
}

QString DeviceParam::Label() const {
  return Tr(label);
}

QStringList DeviceParam::ChoiceLabels() const {
  QStringList labels;
  for (const char* name : choices) labels << Tr(name);
  return labels;
}

QList<QPair<QString, int>> DeviceParam::HostItems(const QVariant& stored, int* refused) {
  QStringList items;
  if (stored.userType() == QMetaType::QVariantList || stored.userType() == QMetaType::QStringList) {
    for (const QVariant& v : stored.toList()) items << v.toString();
  } else {
    // A single text is split on any run of commas, semicolons or whitespace, so "a:1; b:2, c:3"
    // gives three items.
    items = stored.toString().split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts);
  }
  QList<QPair<QString, int>> hosts;
  int bad = 0;
  for (const QString& raw : qAsConst(items)) {
    const QString item = raw.trimmed();
    // The last colon splits host from port, and it must not be the first character, so ":80" and
    // "host" are refused. "Example.org:8080" becomes ("example.org", 8080), and a port of 0 or
    // above 65535 is counted as refused.
    const int colon = item.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int port = colon > 0 ? item.mid(colon + 1).toInt(&ok) : 0;
    if (!ok || port <= 0 || port > 65535) {
      ++bad;
      continue;
    }
    hosts.append(qMakePair(item.left(colon).toLower(), port));
  }
  if (refused) *refused = bad;
  return hosts;
}

bool DeviceParam::Read(const QVariant& stored, QVariant* value, QString* why) const {
  // An absent (invalid) stored value skips every check and reads as the default with no problem.
  QVariant result = default_value;
  QString problem;
  if (stored.isValid()) {
    switch (type) {
      case BOOL: {
        const int t = stored.userType();
        qint64 n = 0;
        const QString text = IsTextType(t) ? stored.toString().trimmed().toLower() : QString();
        // Texts are judged only by their words, so the text "2" is refused while the number 2
        // reads as true through WholeNumber.
        if (t == QMetaType::Bool)
          result = stored.toBool();
        else if (!IsTextType(t) && WholeNumber(stored, &n))
          result = n != 0;
        else if (text == QLatin1String("true") || text == QLatin1String("1"))
          result = true;
        else if (text == QLatin1String("false") || text == QLatin1String("0"))
          result = false;
        else
          problem = Tr("нужно «да» или «нет» (true или false)");
        break;
      }
      case UINT: {
        qint64 n = 0;
        // The range check is done in qint64, so a negative number or text such as "-1" fails
        // instead of wrapping into uint.
        if (WholeNumber(stored, &n) && n >= qint64(min) && n <= qint64(max))
          result = uint(n);
        else
          problem = Tr("нужно целое число от %1 до %2").arg(min).arg(max);
        break;
      }
      case HEX: {
        QString text = IsTextType(stored.userType()) ? stored.toString() : QString();
        text.remove(QLatin1Char(' '));
        // After blanks are removed the text must have exactly two digits per byte. With bytes 2,
        // "0a 1b" becomes "0a1b" and reads as the bytes 0x0a 0x1b, and a number stored as a number
        // is refused.
        bool digits = IsTextType(stored.userType()) && text.size() == 2 * bytes;
        // Every character must be an ASCII hex digit; a character above 0x7f is refused whatever
        // toLatin1 maps it to.
        for (const QChar c : qAsConst(text))
          if (!digits || !std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7f)
            digits = false;
        if (digits)
          result = QByteArray::fromHex(text.toLatin1());
        else
          problem = Tr("нужно %1 шестнадцатеричных цифр").arg(2 * bytes);
        break;
      }
      case HOST_LIST: {
        const int t = stored.userType();
        int refused = 0;
        QStringList items;
        for (const auto& host : HostItems(stored, &refused))
          items << host.first + QLatin1Char(':') + QString::number(host.second);
        // The result is rebuilt from the items that do read, in lower case as "host:port", so the
        // stored spelling is normalised.
        result = items;
        if (!IsTextType(t) && t != QMetaType::QVariantList && t != QMetaType::QStringList)
          problem = Tr("нужен список адресов хост:порт");
        else if (refused > 0)
          problem = Tr("нужны адреса вида хост:порт (порт от 1 до 65535) через запятую");
        break;
      }
      case TEXT:
        if (IsTextType(stored.userType()))
          result = stored.toString();
        else
          problem = Tr("нужен текст");
        break;
    }
  }
  // A host list keeps its readable items even when some were refused; every other type falls back
  // to its default.
  if (!problem.isEmpty() && type != HOST_LIST) result = default_value;
  if (value) *value = result;
  if (why) *why = problem;
  return problem.isEmpty();
}

QString DeviceParam::ToText(const QVariant& value) const {
  switch (type) {
    case BOOL:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case UINT:
      return QString::number(value.toUInt());
    case HEX:
      // Lower-case hex digits with no blanks, which Read accepts back unchanged.
      return QString::fromLatin1(value.toByteArray().toHex());
    case HOST_LIST:
      return value.toStringList().join(QStringLiteral(", "));
    case TEXT:
      return value.toString();
  }
  return value.toString();
}

QVariant DeviceParam::FromText(const QString& text) const {
  QVariant value;
  switch (type) {
    case BOOL:
    case UINT:
      // A number or a boolean in its own type when it reads; the text as it stands when it does
      // not, so that the check names what is wrong with it.
      return Read(text.trimmed(), &value) ? value : QVariant(text);
    case HEX:
    case HOST_LIST:
    case TEXT:
      break;
  }
  // Text-like types are stored trimmed and are checked only when they are read.
  return text.trimmed();
}

// --- DeviceParams ---

DeviceParams::DeviceParams(std::initializer_list<DeviceParam> list) : params(list) {}

DeviceParams& DeviceParams::OwnDialog(const char* name) {
  own_dialog = QString::fromLatin1(name);
  return *this;
}

const DeviceParam* DeviceParams::Find(const QString& key) const {
  // A linear search that returns the first parameter with the key.
  for (const DeviceParam& param : params)
    if (param.Key() == key) return &param;
  return nullptr;
}

QList<DeviceParams::Problem> DeviceParams::Check(const QVariantMap& stored) const {
  QList<Problem> problems;
  Read(stored, &problems);
  return problems;
}

ParamValues DeviceParams::Read(const QVariantMap& stored, QList<Problem>* problems) const {
  ParamValues record;
  for (const DeviceParam& param : params) {
    const auto it = stored.constFind(param.Key());
    const QVariant value = it == stored.constEnd() ? QVariant() : it.value();
    // Presence is recorded before the check, so Has is true even for a key whose value was
    // refused.
    if (it != stored.constEnd()) record.present.insert(param.Key());
    QVariant typed;
    QString why;
    // Problems come in table order, keys the table does not name are never visited, and every
    // table key gets a value in the record.
    if (!param.Read(value, &typed, &why) && problems) problems->append(Problem{param.Key(), why});
    record.values.insert(param.Key(), typed);
  }
  return record;
}
