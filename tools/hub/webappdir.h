#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

// The web application directory the hub serves: the "/cache.xml" index (every file with the
// hash of its content as revision) and the files themselves. Every path is confined to the
// directory: no "..", no link that leads outside, regular files only, nothing hidden (no name
// starting with ".", so ".git" or ".env" in the directory are neither listed nor served).
class WebAppDir {
 public:
  // Files above this size are neither listed nor served (they would travel as one message).
  static const qint64 kDefaultMaxFileSize = 16 * 1024 * 1024;

  explicit WebAppDir(const QString& root = QString(), qint64 max_file_size = kDefaultMaxFileSize);
  virtual ~WebAppDir();

  void SetRoot(const QString& root);
  QString Root() const { return root; }
  bool IsValid() const;

  // The index: <cache><file path="a/b.html" revision="sha256 hex"/>...</cache>, paths relative,
  // without a leading slash, in sorted order.
  virtual QByteArray CacheIndex();

  // Resolves a request's "url" (a path or a whole URL) to a file. Leading slashes, the query and
  // the fragment are ignored. Returns false for anything outside the directory or not a file.
  bool Read(const QString& url, QByteArray* content, QString* content_type) const;

  // The relative path a request's "url" names ("" when it cannot name a file). *valid tells
  // the directory's own root ("" or "/", valid) from a path that is refused ("..", a backslash,
  // a NUL: not valid).
  static QString RelativePath(const QString& url, bool* valid = nullptr);
  static QString ContentType(const QString& path);

 private:
  struct Entry {
    qint64 size = 0;
    QDateTime modified;
    QString revision;
  };
  QString Resolve(const QString& relative) const;

  QString root;
  QString canonical_root;
  qint64 max_file_size;
  QMap<QString, Entry> hash_memo;  // relative path -> last hash, reused while size and time match
};
