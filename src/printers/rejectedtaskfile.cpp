/*
 * Converts lists of print tasks to and from the XML of the rejected-task file, and reads or writes
 * that file. Serialize emits one task element per task, with only the fields that differ from a
 * default task, the content as element text and the sale lines as attribute-only child elements.
 * Parse reverses this and keeps the defaults where attributes are missing or do not parse. Read
 * treats a missing or blank file as an empty list and moves an unparsable one aside; Write hands
 * the serialized bytes to PrivateFile.
 */
#include "rejectedtaskfile.h"

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>
#include <QVector>

#include "core/damagedfile.h"
#include "core/privatefile.h"

namespace RejectedTaskFile {

namespace {

const QString kRoot = QStringLiteral("root");
const QString kTask = QStringLiteral("task");
const QString kLine = QStringLiteral("line");
const QString kFiscalAmount = QStringLiteral("fiscal_amount");
const QString kParticialCut = QStringLiteral("particial_cut");
const QString kFiscalMode = QStringLiteral("fiscal_mode");
const QString kCashierInn = QStringLiteral("cashier_inn");
const QString kCashierName = QStringLiteral("cashier_name");
const QString kSubject = QStringLiteral("subject");
const QString kPossiblyRegistered = QStringLiteral("possibly_registered");
// The card purchase a card-paid receipt was paid with (written only when the page named one).
const QString kCardPurchase = QStringLiteral("card_purchase");
const QString kName = QStringLiteral("name");
const QString kCount = QStringLiteral("count");
const QString kPrice = QStringLiteral("price");
const QString kContentBase64 = QStringLiteral("content_base64");

// The XML 1.0 character set: tab, line feed, carriage return and the ranges above, which leave out
// the other control characters, surrogate code points and U+FFFE/U+FFFF.
bool IsXmlChar(uint c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// XML 1.0 cannot carry control characters (not even as references): drop them.
QString XmlSafe(const QString& text, bool* changed = nullptr) {
  if (changed) *changed = false;
  // Working in UCS-4 tests whole code points, so a character outside the basic plane (e.g.
  // U+1F600) is judged as one unit rather than as two surrogate halves.
  const QVector<uint> code_points = text.toUcs4();
  bool clean = true;
  for (uint c : code_points) clean = clean && IsXmlChar(c);
  if (clean) return text;
  if (changed) *changed = true;
  QVector<uint> kept;
  kept.reserve(code_points.size());
  for (uint c : code_points)
    if (IsXmlChar(c)) kept.append(c);
  return QString::fromUcs4(kept.constData(), kept.size());
}

// A missing or non-numeric attribute reads as 0; e.g. count="abc" gives a count of 0.
qint32 IntAttribute(const QDomElement& element, const QString& name) {
  bool ok = false;
  const int value = element.attribute(name).toInt(&ok, 10);
  return ok ? value : 0;
}

}  // namespace

QByteArray Serialize(const DirectPrintTaskList& tasks) {
  // A default task is the reference: an attribute is written only when its field differs from it,
  // so Parse falls back to the same default.
  const DirectPrintTask defaults;
  QDomDocument doc;
  QDomElement root = doc.createElement(kRoot);
  doc.appendChild(root);
  for (const DirectPrintTask& task : tasks) {
    QDomElement element = doc.createElement(kTask);
    // IsFiscal decides whether the amount is written; a non-fiscal task omits it and reads back
    // with the default amount.
    if (task.IsFiscal()) element.setAttribute(kFiscalAmount, task.fiscal_amount);
    if (task.particial_cut) element.setAttribute(kParticialCut, QStringLiteral("on"));
    if (task.fiscal_mode != defaults.fiscal_mode) element.setAttribute(kFiscalMode, int(task.fiscal_mode));
    if (!task.cashier_inn.isEmpty()) element.setAttribute(kCashierInn, XmlSafe(task.cashier_inn));
    if (!task.cashier_name.isEmpty()) element.setAttribute(kCashierName, XmlSafe(task.cashier_name));
    if (task.subject != defaults.subject) element.setAttribute(kSubject, XmlSafe(task.subject));
    if (task.possibly_registered) element.setAttribute(kPossiblyRegistered, QStringLiteral("on"));
    if (task.card_purchase_id > 0)
      element.setAttribute(kCardPurchase, QString::number(task.card_purchase_id));
    // Content with control characters (printer commands) keeps its exact form in an attribute;
    // the text then holds it without them for readers that know only the text.
    bool keep_exact = false;
    const QString text = XmlSafe(task.content, &keep_exact);
    // XML readers drop text that is only white space: keep such content exactly as well.
    if (!keep_exact && !text.isEmpty() && text.trimmed().isEmpty()) keep_exact = true;
    if (keep_exact)
      element.setAttribute(kContentBase64, QString::fromLatin1(task.content.toUtf8().toBase64()));
    // The text first: the sale lines after it carry attributes only, so the element's text
    // stays exactly the content.
    if (!text.isEmpty()) element.appendChild(doc.createTextNode(text));
    for (const DirectPrintTaskLine& line : task.lines) {
      QDomElement line_element = doc.createElement(kLine);
      line_element.setAttribute(kName, XmlSafe(line.name));
      line_element.setAttribute(kCount, line.count);
      line_element.setAttribute(kPrice, line.price);
      element.appendChild(line_element);
    }
    root.appendChild(element);
  }
  return doc.toByteArray(1);
}

bool Parse(const QByteArray& bytes, DirectPrintTaskList* tasks, QString* error) {
  // Cleared first, so the list is empty when parsing fails.
  tasks->clear();
  QDomDocument doc;
  QString message;
  int line = 0;
  int column = 0;
  if (!doc.setContent(bytes, &message, &line, &column)) {
    if (error) *error = QStringLiteral("%1 at line %2, column %3").arg(message).arg(line).arg(column);
    return false;
  }
  // Tasks are found by tag at any depth below the document element, not only among its direct
  // children.
  const QDomNodeList nodes = doc.documentElement().elementsByTagName(kTask);
  for (int i = 0; i < nodes.size(); ++i) {
    const QDomElement element = nodes.at(i).toElement();
    DirectPrintTask task;
    if (element.hasAttribute(kFiscalAmount)) task.fiscal_amount = IntAttribute(element, kFiscalAmount);
    // Any value counts: the attribute is only ever written as "on".
    task.particial_cut = element.hasAttribute(kParticialCut);
    if (element.hasAttribute(kFiscalMode)) {
      const int mode = IntAttribute(element, kFiscalMode);
      // An out-of-range mode is ignored and the task keeps its default mode.
      if (DirectPrintTask::IsValidFiscalMode(mode)) task.fiscal_mode = DirectPrintTask::FiscalMode(mode);
    }
    task.cashier_inn = element.attribute(kCashierInn);
    task.cashier_name = element.attribute(kCashierName);
    if (element.hasAttribute(kSubject)) task.subject = element.attribute(kSubject);
    task.possibly_registered = element.hasAttribute(kPossiblyRegistered);
    if (element.hasAttribute(kCardPurchase)) {
      bool ok = false;
      const qint64 id = element.attribute(kCardPurchase).toLongLong(&ok, 10);
      if (ok && id > 0) task.card_purchase_id = id;
    }
    // text() joins all descendant text; sale-line elements carry none, so this is the content as
    // written.
    task.content = element.text();
    if (element.hasAttribute(kContentBase64)) {
      const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
          element.attribute(kContentBase64).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      // Invalid base64 is rejected as a whole, and the plain text, stripped of control characters,
      // is kept instead.
      if (decoded) task.content = QString::fromUtf8(decoded.decoded);
    }
    for (QDomElement line_element = element.firstChildElement(kLine); !line_element.isNull();
         line_element = line_element.nextSiblingElement(kLine)) {
      DirectPrintTaskLine sale_line;
      sale_line.name = line_element.attribute(kName);
      sale_line.count = IntAttribute(line_element, kCount);
      sale_line.price = IntAttribute(line_element, kPrice);
      task.lines.append(sale_line);
    }
    tasks->append(task);
  }
  return true;
}

bool Read(const QString& path, DirectPrintTaskList* tasks, QString* error) {
  tasks->clear();
  QFile file(path);
  // No file means nothing has been rejected yet: success with an empty list.
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    *error = file.errorString();
    return false;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  QString reason;
  // Blank bytes are an empty list rather than damage; anything else must parse.
  if (bytes.trimmed().isEmpty() || Parse(bytes, tasks, &reason)) return true;
  // Moving the damaged file aside keeps its tasks on disk instead of letting the next Write
  // replace them; an empty name means the move failed, and the error then names the original path.
  const QString aside = DamagedFile::SetAside(path);
  const bool renamed = !aside.isEmpty();
  *error = QStringLiteral("not valid XML: ") + reason + QStringLiteral("; kept as ") +
           (renamed ? aside : path) + (renamed ? QString() : QStringLiteral(" (rename failed)"));
  return false;
}

bool Write(const QString& path, const DirectPrintTaskList& tasks, QString* error) {
  const QByteArray bytes = Serialize(tasks);
  return PrivateFile::Write(path, bytes, error);
}

}  // namespace RejectedTaskFile
