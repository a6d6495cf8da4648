#pragma once

#include <QString>

// Text that a peer chooses (device uids, journal and tree names, field values) goes into the
// hub's log and its listings in a printable form: it cannot start a line of its own nor hide
// behind control characters.
namespace HubText {

// Backslash, control and format characters and line or paragraph separators become escapes
// ("\\", "\n", "\r", "\t", "\xHH", "\uHHHH"); everything else is kept. A text without any of
// these comes back unchanged.
QString Printable(const QString& text);
// The inverse of Printable, so that a uid copied from a listing names the same device. An
// unknown or incomplete escape is kept as it stands.
QString Unescape(const QString& text);

}  // namespace HubText
