/*
 * Expands receipt templates line by line, replacing each <%name%> placeholder from a parameter
 * map. A line whose placeholders name list values is emitted once per element of the longest such
 * list. ExpandPrintTemplate splits the template on newlines, hands each line to
 * ExpandPrintTemplateLine and joins every output line back with a trailing newline.
 */
#include "printtemplate.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const QRegularExpression& PlaceholderRe() {
  static const QRegularExpression re(QStringLiteral("<%(\\w+)%>"),
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

}  // namespace

QStringList ExpandPrintTemplateLine(const QString& line, const QVariantMap& param_map) {
  QStringList out;
  int repeat_count = 0;
  int i = 0;
  // repeat_count grows while the first pass scans, so the do-while always emits one line and then
  // repeats while i is below the longest list seen; e.g. lists of 3 and 1 elements give three
  // lines, and the shorter list prints "-" in the second and third.
  do {
    QString expanded;
    expanded.reserve(line.size());
    int last = 0;
    QRegularExpressionMatchIterator it = PlaceholderRe().globalMatch(line);
    while (it.hasNext()) {
      const QRegularExpressionMatch match = it.next();
      expanded += line.midRef(last, match.capturedStart() - last);
      last = match.capturedEnd();

      QString replacement = QStringLiteral("-");
      const auto value_it = param_map.constFind(match.captured(1));
      if (value_it != param_map.constEnd()) {
        const QVariant& value = value_it.value();
        if (value.userType() == QMetaType::QVariantList) {
          const QVariantList list = value.toList();
          repeat_count = qMax(repeat_count, list.size());
          if (i < list.size()) replacement = list.at(i).toString();
        } else {
          replacement = value.toString();
        }
      }
      expanded += replacement;
    }
    expanded += line.midRef(last);
    out.append(expanded);
    ++i;
  } while (i < repeat_count);
  return out;
}

QString ExpandPrintTemplate(const QString& print_template, const QVariantMap& param_map) {
  QString result;
  const QStringList lines = print_template.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
  for (const QString& line : lines) {
    for (const QString& out_line : ExpandPrintTemplateLine(line, param_map)) {
      result += out_line;
      result += QLatin1Char('\n');
    }
  }
  return result;
}
