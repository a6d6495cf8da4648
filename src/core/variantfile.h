#pragma once

#include <QString>
#include <QVariantMap>

// Binary variant maps in the fleet's file format: QDataStream, Qt 4.8 stream version, no header.
namespace VariantFile {

enum class LoadResult {
  Ok,         // the whole map was read
  NotOpened,  // missing or unreadable: the map is empty
  Damaged,    // truncated or garbled: the map holds what could be read
};

QByteArray Serialize(const QVariantMap& map);
// Reads as many complete entries as the bytes hold.
LoadResult Deserialize(const QByteArray& bytes, QVariantMap* map);

LoadResult Load(const QString& path, QVariantMap* map);
// Writes through a temporary file and a rename, readable by the owner only.
// Returns false (and leaves the old file) when the file cannot be written.
bool Save(const QString& path, const QVariantMap& map, QString* error = nullptr);

}  // namespace VariantFile
