#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One sale line of a fiscal receipt.
struct DirectPrintTaskLine {
  QString name;      // goods or service name, printed and registered
  qint32 count = 0;  // quantity in whole units
  qint32 price = 0;  // unit price in kopecks

  bool operator==(const DirectPrintTaskLine& o) const {
    return name == o.name && count == o.count && price == o.price;
  }
};

// One print job. A non-zero fiscal_amount makes it a fiscal receipt on the fiscal register.
class DirectPrintTask {
 public:
  enum FiscalMode {
    CASH = 0,       // sale paid in cash
    CARD = 1,       // sale paid by card
    CASH_BACK = 2,  // refund of a cash sale
    CARD_BACK = 3   // refund of a card sale
  };

  QString content;           // receipt text, lines separated by '\n', may hold markup lines
  qint32 fiscal_amount = 0;  // total in kopecks; 0 means a plain (non-fiscal) print
  FiscalMode fiscal_mode = CASH;
  bool particial_cut = false;  // the driver's partial-cut ending instead of its normal cut
  QString cashier_inn;
  QString cashier_name;
  QList<DirectPrintTaskLine> lines;
  QString subject = QStringLiteral("product");  // "service" marks services
  // Kept for reprint, but the register may have registered it (found unfinished at start-up, or
  // its close's answer was lost): the operator checks the register's journal before reprinting.
  bool possibly_registered = false;
  // In memory only: the printer's number for the job in its spool of unfinished jobs (0: none).
  // Neither stored nor compared.
  quint64 spool_id = 0;
  // In memory only: the page's name for the job, to tell it the job's outcome (empty: none).
  QString job_id;
  // In memory only: the card purchase (its record's number) that the page says this receipt is
  // paid with (0: not named). Neither stored nor compared.
  qint64 card_purchase_id = 0;

  static bool IsValidFiscalMode(int mode) { return mode >= CASH && mode <= CARD_BACK; }
  // The one answer to "is this a fiscal receipt?": an amount above 0. Anything else prints plain.
  bool IsFiscal() const { return fiscal_amount > 0; }

  bool operator==(const DirectPrintTask& o) const {
    return content == o.content && fiscal_amount == o.fiscal_amount && fiscal_mode == o.fiscal_mode &&
           particial_cut == o.particial_cut && cashier_inn == o.cashier_inn &&
           cashier_name == o.cashier_name && lines == o.lines && subject == o.subject &&
           possibly_registered == o.possibly_registered;
  }
  bool operator!=(const DirectPrintTask& o) const { return !(*this == o); }
};

// First in, first out; each list owns copies of its tasks.
typedef QList<DirectPrintTask> DirectPrintTaskList;

// A print request filled from a named receipt template.
struct PrintTask {
  quint32 amount = 0;  // becomes the job's fiscal_amount
  bool fiscal_mode = false;
  bool test_mode = false;
  QVariantMap print_param_map;  // template parameters
  QString template_uid;         // template name
};

Q_DECLARE_METATYPE(DirectPrintTask)
