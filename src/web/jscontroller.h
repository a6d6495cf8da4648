#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include "web/pageobjects.h"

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

  // The stand-ins handed to the page by this controller and by its window.
  PageObjects& GetPageObjects() { return page_objects; }

 public slots:
  // True when a printer was found and the receipt (and its extra copies) were handed to it.
  QVariant Print(QVariant content, QVariant options);
  QVariant Print(QVariant content);
  // {"ready": bool, "errors": "" when ready, else a list of {"latched", "errstr"}}.
  QVariant PrinterStatus(QVariant options);
  QVariant PrinterStatus();
  // Runs the administration window modally; undefined to the script.
  QVariant Admin();
  QObject* GetIdProcessorDevice(QVariantMap options);
  QObject* GetBankCardProcessorDevice(QVariantMap options);

 private:
  Webwindow* webwindow;
  PageObjects page_objects;
};
