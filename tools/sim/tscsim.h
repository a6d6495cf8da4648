#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "simulator.h"

// A TSC label printer's side of the line, without any I/O: reads TSPL commands into labels
// (size, direction, barcodes with position and content) and answers the status query 1B 21 3F
// with the status byte a test sets. Not thread-safe on its own.
class TscSimCore {
 public:
  struct Barcode {
    int x = 0;
    int y = 0;
    QString type;     // "128"
    QString fields;   // height, human-readable, rotation, narrow, wide as sent
    QString content;  // with the language's escapes resolved
  };

  struct Text {
    int x = 0;
    int y = 0;
    QString fields;   // font, rotation, x and y multiplication as sent
    QString content;  // decoded from the code page, escapes resolved
  };
  struct Label {
    int size_w = -1;  // millimetres; -1 when no SIZE command came
    int size_h = -1;
    int direction = -1;
    int codepage = 0;  // CODEPAGE; 0 when none came
    int copies = 0;
    QList<Barcode> barcodes;
    QList<Text> texts;
    QStringList unknown;  // commands the printer did not understand
    QByteArray text;      // the TSPL text of the label
  };

  TscSimCore() = default;

  // Takes bytes from the line; returns the answer to send back (empty: none).
  QByteArray Feed(const QByteArray& bytes);

  void SetStatus(unsigned char status) { status_byte = status; }
  unsigned char GetStatus() const { return status_byte; }
  // A printer that does not answer the status query.
  void SetStatusSilent(bool silent) { status_silent = silent; }

  int GetStatusRequestCount() const { return status_requests; }
  QList<Label> GetLabels() const { return labels; }
  QList<Label> TakeLabels();

  // A label as a person reads it: its size and its barcodes.
  static QString Render(const Label& label);
  // The fields of a TSPL command's argument list (quoted strings unquoted and unescaped).
  static QStringList SplitArguments(const QString& arguments);

 private:
  void Command(const QByteArray& line);

  QByteArray pending;  // a command line not yet ended
  unsigned char status_byte = 0;
  bool status_silent = false;
  int status_requests = 0;
  Label open;
  QList<Label> labels;
};

// The TSC printer on a pseudo-terminal. Every accessor is thread-safe.
class TscSimulator : public Simulator {
 public:
  TscSimulator();
  ~TscSimulator() override;

  void SetStatus(unsigned char status);
  void SetStatusSilent(bool silent);
  int GetStatusRequestCount() const;
  QList<TscSimCore::Label> GetLabels() const;
  bool WaitForLabels(int n, int timeout_msec) const;
  bool WaitForStatusRequests(int n, int timeout_msec) const;
  // Called on the simulator's thread with each printed label.
  void SetLabelHandler(std::function<void(const TscSimCore::Label&)> handler);

 protected:
  QByteArray Answer(const QByteArray& received) override;

 private:
  mutable std::mutex mutex;
  TscSimCore core;
  std::function<void(const TscSimCore::Label&)> label_handler;
  int labels_reported = 0;
};

// For ostrel-sim: a TSC printer that prints every label (size and barcodes) on stdout.
// Options: --status <hex byte>, --no-status. Null on a bad option.
Simulator* CreateTscSimulator(const QStringList& options);
