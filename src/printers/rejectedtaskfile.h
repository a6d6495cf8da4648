#pragma once

#include <QByteArray>
#include <QString>

#include "printers/directprinttask.h"

// The XML form of the rejected-task file "rejecteddirectprint.xml".
//
//   <root>
//    <task fiscal_amount="12300" particial_cut="on" fiscal_mode="1" cashier_inn="..."
//          cashier_name="..." subject="service" possibly_registered="on">receipt text<line name="..."
//          count="1" price="12300"/></task>
//   </root>
//
// "fiscal_amount" (only when above 0), "particial_cut" (only when set) and the element text
// (the content) are the long-standing form; a reader that knows only those still finds them, as
// the other fields are extra attributes and attribute-only child elements that add no text.
// The extra attributes are written only when they differ from a default task.
namespace RejectedTaskFile {

QByteArray Serialize(const DirectPrintTaskList& tasks);

// Parses a file's bytes. Returns false (with a reason) when they are not XML; then the list is
// empty. Fields that do not parse keep the task's defaults.
bool Parse(const QByteArray& bytes, DirectPrintTaskList* tasks, QString* error = nullptr);

// Reads a file of tasks; a missing or empty file is an empty list. False (with a reason) when the
// file cannot be read, or is not valid XML: then it is kept aside as "<path>.damaged-<time>", so
// that the next write does not overwrite it.
bool Read(const QString& path, DirectPrintTaskList* tasks, QString* error);
// Writes the tasks through a temporary file and a rename: a cut mid-write leaves the old file.
bool Write(const QString& path, const DirectPrintTaskList& tasks, QString* error);

}  // namespace RejectedTaskFile
