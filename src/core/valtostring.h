#pragma once

#include <QByteArray>

// Numbers to 8-bit text with fixed printf formats.
QByteArray ValToString(int value);
QByteArray ValToString(unsigned int value);
QByteArray ValToString(long value);
QByteArray ValToString(unsigned long value);
QByteArray ValToString(long long value);
QByteArray ValToString(unsigned long long value);
QByteArray ValToString(double value);
