#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <vector>

#include "hardcore/device.h"

// One row of a device's status table: which bit of which answer byte raises which error word.
struct StatusBit {
  enum Severity {
    FATAL,   // the device cannot do its work while the bit is set
    WARNING  // the device still works; the operator is told (paper near its end, say)
  };

  int byte = 0;            // index in the answer
  unsigned char mask = 0;  // bits to test
  const char* error = "";  // the error word (UTF-8)
  int value = -1;          // < 0: any of the masked bits set matches; >= 0: the masked byte equals it
  Device::Error::Type type = Device::Error::DEVICE_ERROR_TMP;  // temporary or latched
  Severity severity = FATAL;

  bool Matches(const QByteArray& answer) const;
};

// A status table and its one evaluation: a driver's status bits are data, read by this code only.
class StatusBits {
 public:
  // The errors one answer raises, by lifetime.
  struct Errors {
    Device::ErrstrSet temporary;
    Device::ErrstrSet latched;
    bool IsEmpty() const { return temporary.isEmpty() && latched.isEmpty(); }
    // Every error word, of either lifetime.
    Device::ErrstrSet All() const { return temporary + latched; }
  };

  StatusBits() = default;
  StatusBits(std::initializer_list<StatusBit> rows) : table(rows) {}
  template <typename It>
  StatusBits(It begin, It end) : table(begin, end) {}

  // Rows whose byte lies beyond the answer match nothing.
  Errors Evaluate(const QByteArray& answer) const;
  Errors Evaluate(const char* data, int size) const;
  // Whether the table marks the error word as a warning (the device still works).
  bool IsWarning(const QString& error) const;
  // Applies the errors to the device: the temporary ones replace its temporary errors (latched
  // ones stay), latched ones are added.
  static void Apply(Device* device, const Errors& errors);

  const std::vector<StatusBit>& Rows() const { return table; }
  bool IsEmpty() const { return table.empty(); }

 private:
  std::vector<StatusBit> table;
};
