/*
 * Formats numbers as byte strings through snprintf, with one overload for each integer type plus
 * double.
 */
#include "valtostring.h"

#include <cstdio>

namespace {
template <typename T>
QByteArray Format(const char* format, T value) {
  // Longer output, such as a huge double, is cut to 31 characters.
  char buffer[32] = {0};
  std::snprintf(buffer, sizeof(buffer), format, value);
  return QByteArray(buffer);
}
}  // namespace

QByteArray ValToString(int value) {
  return Format("%d", value);
}
QByteArray ValToString(unsigned int value) {
  return Format("%u", value);
}
QByteArray ValToString(long value) {
  return Format("%ld", value);
}
QByteArray ValToString(unsigned long value) {
  return Format("%lu", value);
}
QByteArray ValToString(long long value) {
  return Format("%lld", value);
}
QByteArray ValToString(unsigned long long value) {
  return Format("%llu", value);
}
QByteArray ValToString(double value) {
  // Two decimals: 3.14159 gives "3.14" and 5 gives "5.00".
  return Format("%2.2lf", value);
}
