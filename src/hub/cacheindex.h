#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The hub's "/cache.xml": every element named "file" below the root describes one file by its
// "path" and "revision" attributes.
namespace CacheIndex {

struct Entry {
  QString path;
  QString revision;
};

enum Result {
  PARSE_OK,
  PARSE_NOT_XML,   // "Failed to parse cache index"
  PARSE_TOO_MANY,  // more file entries than allowed: nothing taken
};

// Fills entries in index order, each path once. Entries without a path are skipped, entries
// without a revision taken with an empty one; every such case adds a line to notes.
Result Parse(const QString& text, int max_files, QList<Entry>* entries, QStringList* notes);

}  // namespace CacheIndex
