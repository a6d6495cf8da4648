/*
 * Reads the hub's cache index XML into path/revision entries, one per distinct path. Skipped,
 * defaulted or duplicate entries add a line to the caller's notes.
 */
#include "cacheindex.h"

#include <QDomDocument>
#include <QSet>

namespace CacheIndex {

Result Parse(const QString& text, int max_files, QList<Entry>* entries, QStringList* notes) {
  // Entries are cleared first, so every non-OK result leaves the list empty; notes are only
  // appended to.
  entries->clear();
  QDomDocument document;
  if (!document.setContent(text)) return PARSE_NOT_XML;
  // elementsByTagName searches all descendants of the root, not only its direct children.
  const QDomNodeList files = document.documentElement().elementsByTagName(QStringLiteral("file"));
  // The limit counts every "file" element, including ones later skipped for a missing path or a
  // repeated one.
  if (files.size() > max_files) return PARSE_TOO_MANY;
  QSet<QString> taken;
  for (int i = 0; i < files.size(); ++i) {
    const QDomElement file = files.at(i).toElement();
    const QString path = file.attribute(QStringLiteral("path"));
    if (path.isEmpty()) {
      *notes << QStringLiteral("Wrong file description in cache index: no path, skip");
      continue;
    }
    // A missing revision is only noted; attribute() then returns an empty string and the entry is
    // still taken.
    if (!file.hasAttribute(QStringLiteral("revision")))
      *notes << QStringLiteral("Wrong file description in cache index: no revision, use empty revision");
    // The first element with a path wins; later ones with the same path are skipped.
    if (taken.contains(path)) {
      *notes << QStringLiteral("ignore duplicat cache path \"") + path + QLatin1Char('"');
      continue;
    }
    taken.insert(path);
    entries->append(Entry{path, file.attribute(QStringLiteral("revision"))});
  }
  return PARSE_OK;
}

}  // namespace CacheIndex
