/*
 * Serves files from one web application directory. SetRoot fixes the root and its canonical path,
 * and RelativePath turns a request's url into a cleaned relative path. Resolve checks that path
 * against the canonical root, hidden names, file type, readability and size; Read and CacheIndex
 * both go through it. CacheIndex hashes each servable file with SHA-256 and keeps the results in
 * hash_memo. It reuses a hash while the file's size and modification time stay the same, and
 * SetRoot clears the memo.
 */
#include "webappdir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QRegularExpression>
#include <QXmlStreamWriter>

WebAppDir::WebAppDir(const QString& root_dir, qint64 max_size) : max_file_size(max_size) {
  SetRoot(root_dir);
}

WebAppDir::~WebAppDir() {}

void WebAppDir::SetRoot(const QString& root_dir) {
  root = root_dir;
  // The canonical path follows links and is empty when the directory does not exist. It is
  // computed only here, so a directory created later stays invalid until SetRoot runs again.
  canonical_root = root_dir.isEmpty() ? QString() : QFileInfo(root_dir).canonicalFilePath();
  hash_memo.clear();
}

bool WebAppDir::IsValid() const {
  return !canonical_root.isEmpty() && QFileInfo(canonical_root).isDir();
}

QString WebAppDir::RelativePath(const QString& url, bool* valid) {
  if (valid) *valid = false;
  QString path = url;
  // A whole URL ("http://host/a/b?x"): take its path; a plain path may still carry a query.
  const QUrl parsed(url);
  // A one-letter scheme, as in "c:/x", is not taken as a URL; such text goes to the plain-path
  // branch.
  if (parsed.isValid() && !parsed.scheme().isEmpty() && parsed.scheme().size() > 1)
    path = parsed.path(QUrl::FullyDecoded);
  else {
    const int cut = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0) path.truncate(cut);
    // Decoding comes after the cut: "%3F" stays in the path as "?" instead of ending it. "%2e%2e"
    // becomes ".." and is refused below.
    path = QUrl::fromPercentEncoding(path.toUtf8());
  }
  // Checked after decoding, so "%00" and "%5C" are refused too.
  if (path.contains(QChar(0)) || path.contains(QLatin1Char('\\'))) return QString();
  // Empty parts are dropped: "//a///b/" gives "a/b", and "/" gives "" with valid set to true.
  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QStringList clean;
  for (const QString& part : parts) {
    if (part == QLatin1String(".")) continue;
    // Any ".." refuses the whole path instead of removing a component, so "a/../b" is invalid.
    if (part == QLatin1String("..")) return QString();
    clean << part;
  }
  if (valid) *valid = true;
  return clean.join(QLatin1Char('/'));
}

namespace {

// Whether a relative path names something hidden (a component starting with "."), such as
// ".git/config" or ".env".
bool IsHidden(const QString& relative) {
  for (const QStringRef& part : relative.splitRef(QLatin1Char('/'), Qt::SkipEmptyParts))
    if (part.startsWith(QLatin1Char('.'))) return true;
  return false;
}

}  // namespace

QString WebAppDir::Resolve(const QString& relative) const {
  // Hidden names are checked on the requested path here and again on the canonical target below.
  if (!IsValid() || relative.isEmpty() || IsHidden(relative)) return QString();
  const QFileInfo info(canonical_root + QLatin1Char('/') + relative);
  const QString canonical = info.canonicalFilePath();  // follows links; empty when missing
  // The appended slash keeps a sibling such as /srv/app2 from passing for root /srv/app. The root
  // itself never passes.
  if (canonical.isEmpty() || !canonical.startsWith(canonical_root + QLatin1Char('/'))) return QString();
  // Nor through a link that leads to a hidden file.
  if (IsHidden(canonical.mid(canonical_root.size() + 1))) return QString();
  const QFileInfo target(canonical);
  // Size is checked here and again in Read, because the file can grow in between.
  if (!target.isFile() || !target.isReadable() || target.size() > max_file_size) return QString();
  return canonical;
}

bool WebAppDir::Read(const QString& url, QByteArray* content, QString* content_type) const {
  const QString relative = RelativePath(url);
  const QString file_path = Resolve(relative);
  if (file_path.isEmpty()) return false;
  QFile file(file_path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // Reading one byte past the limit shows whether the file grew beyond it after Resolve.
  const QByteArray bytes = file.read(max_file_size + 1);
  if (bytes.size() > max_file_size) return false;
  if (content) *content = bytes;
  // The type comes from the requested name, not from the name of a link's target.
  if (content_type) *content_type = ContentType(relative);
  return true;
}

QByteArray WebAppDir::CacheIndex() {
  QMap<QString, Entry> listed;
  if (IsValid()) {
    // Hidden entries are listed by the iterator, but Resolve drops them.
    QDirIterator it(canonical_root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      it.next();
      // Iterator paths begin with canonical_root, which the iterator was given as its root, so
      // cutting that many characters plus the slash leaves the relative path.
      const QString relative = it.filePath().mid(canonical_root.size() + 1);
      if (Resolve(relative).isEmpty()) continue;  // outside through a link, too big, unreadable
      const QFileInfo info = it.fileInfo();
      Entry entry;
      entry.size = info.size();
      entry.modified = info.lastModified();
      const auto memo = hash_memo.constFind(relative);
      // The old hash is reused only when both size and modification time match. A content change
      // that keeps both is not seen.
      if (memo != hash_memo.constEnd() && memo->size == entry.size && memo->modified == entry.modified) {
        entry.revision = memo->revision;
      } else {
        // Resolving again gives the canonical path to open, which is a link's target.
        QFile file(Resolve(relative));
        if (!file.open(QIODevice::ReadOnly)) continue;
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        entry.revision = QString::fromLatin1(hash.result().toHex());
      }
      listed.insert(relative, entry);
    }
  }
  // Replacing the memo with this listing drops the entries of files that are gone.
  hash_memo = listed;

  QByteArray out;
  QXmlStreamWriter xml(&out);
  xml.writeStartDocument();
  xml.writeStartElement(QStringLiteral("cache"));
  // QMap iterates in key order, which is the sorted order the index promises.
  for (auto it = listed.constBegin(); it != listed.constEnd(); ++it) {
    xml.writeEmptyElement(QStringLiteral("file"));
    xml.writeAttribute(QStringLiteral("path"), it.key());
    xml.writeAttribute(QStringLiteral("revision"), it->revision);
  }
  xml.writeEndElement();
  xml.writeEndDocument();
  return out;
}

QString WebAppDir::ContentType(const QString& path) {
  static const QMap<QString, QString> types = {
      {QStringLiteral("html"), QStringLiteral("text/html; charset=utf-8")},
      {QStringLiteral("htm"), QStringLiteral("text/html; charset=utf-8")},
      {QStringLiteral("js"), QStringLiteral("application/javascript; charset=utf-8")},
      {QStringLiteral("css"), QStringLiteral("text/css; charset=utf-8")},
      {QStringLiteral("json"), QStringLiteral("application/json")},
      {QStringLiteral("xml"), QStringLiteral("text/xml; charset=utf-8")},
      {QStringLiteral("txt"), QStringLiteral("text/plain; charset=utf-8")},
      {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
      {QStringLiteral("png"), QStringLiteral("image/png")},
      {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
      {QStringLiteral("gif"), QStringLiteral("image/gif")},
      {QStringLiteral("ico"), QStringLiteral("image/x-icon")},
      {QStringLiteral("woff"), QStringLiteral("font/woff")},
      {QStringLiteral("woff2"), QStringLiteral("font/woff2")},
      {QStringLiteral("ttf"), QStringLiteral("font/ttf")},
      {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
  };
  // Only the last suffix counts, lowercased: "app.min.JS" gets the js type. No suffix, or an
  // unknown one, gives application/octet-stream.
  const QString suffix = QFileInfo(path).suffix().toLower();
  return types.value(suffix, QStringLiteral("application/octet-stream"));
}
