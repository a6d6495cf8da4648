#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantMap>

#include "web/pageobjects.h"

class PrinterDevice;
class Webwindow;

// The page's "controller": prints receipts on a chosen printer, reports a printer's state, opens
// the administration window and hands out the identifier and bank-card processors. It keeps no
// state of its own: every call looks the devices up in the device map. The devices it hands out
// are their page stand-ins (see pageobjects.h), never the devices themselves.
class JSController : public PageObject {
  Q_OBJECT
 public:
  explicit JSController(Webwindow* window);

  // Longest receipt text accepted from a page (a receipt is a few kilobytes).
  static const int kMaxContentLength = 1 << 20;
  // Most extra copies printed after a receipt, whatever the configuration says.
  static const unsigned int kMaxExtraCount = 10;
  // Longest "job_id" a page may name a receipt with.
  static const int kMaxJobIdLength = 128;

  // The window-lived stand-ins of the devices and the hub client; a page reaches them (and this
  // controller) only through the forwarders of its own PageScope.
  PageObjects& GetPageObjects() { return page_objects; }

 public slots:
  // True when a printer was found and the receipt (and its extra copies) were handed to it. That
  // is not yet printed: a page that names the receipt with options "job_id" (text) hears how it
  // ended from PrintOutcome.
  QVariant Print(QVariant content, QVariant options);
  QVariant Print(QVariant content);
  // {"ready": bool, "errors": "" when ready, else a list of {"latched", "errstr"}}.
  QVariant PrinterStatus(QVariant options);
  QVariant PrinterStatus();
  // Runs the administration window modally; undefined to the script.
  QVariant Admin();
  QObject* GetIdProcessorDevice(QVariantMap options);
  QObject* GetBankCardProcessorDevice(QVariantMap options);

 signals:
  // {"job_id": the page's name, "outcome": "registered" (a fiscal receipt the register registered),
  // "printed" (a plain receipt), "kept" (kept for reprinting: not registered, the goods are not to
  // be handed out without a receipt) or "failed" (a plain receipt that did not print), "message":
  // the text for the cashier}. Only for receipts handed over with a "job_id".
  void PrintOutcome(QVariantMap outcome);

 private:
  void Listen(PrinterDevice* printer);

  Webwindow* webwindow;
  PageObjects page_objects;
  QList<QPointer<PrinterDevice>> listened;
};
