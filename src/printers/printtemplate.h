#pragma once

#include <QString>
#include <QVariantMap>

// Receipt template expansion: placeholders are "<%name%>".
//
// Every template line is expanded into one or more output lines, each followed by '\n' (so an
// empty template gives "\n"). A placeholder takes its value from the map converted to text, "-"
// when the name is missing. A line that refers to list values is repeated once per element of
// the longest list it refers to; in repetition i every list placeholder takes element i ("-" when
// that list is shorter, or empty) and every scalar placeholder its one value. Only variant lists
// count as lists.
//
// Substituted values are inserted as they are and never scanned again, so a value that itself
// looks like a placeholder is printed literally.
QString ExpandPrintTemplate(const QString& print_template, const QVariantMap& param_map);

// Expands one template line into its output lines (without the trailing '\n').
QStringList ExpandPrintTemplateLine(const QString& line, const QVariantMap& param_map);
